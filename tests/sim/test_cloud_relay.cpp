// The virtual meter's way to the cloud: connections routed through the relay
// reach a real server while the scene lets the meter reach the internet, and
// fail or drop when the LAN, the internet or name resolution is down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sim/network.h"
#include "tests/fixture.h"

namespace {

// A server on loopback that echoes what it gets.
class EchoServer {
public:
    EchoServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("echo server");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<std::thread> clients;
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                ++accepted;
                clients.emplace_back([c] {
                    char buf[4096];
                    ssize_t n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                        if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                    ::close(c);
                });
            }
            for (auto& t : clients) t.join();
        });
    }
    ~EchoServer()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int connect_to(const std::string& host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a line and reads it back: true when the echo came.
bool echoes(int fd, const std::string& text)
{
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    std::string got;
    char buf[256];
    while (got.size() < text.size()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got == text;
}

class CloudRelayTest : public orvex_test::MeterTest {
protected:
    // A connection through the virtual meter to the echo server.
    int dial()
    {
        std::string host = "127.0.0.1";
        int port = echo.port();
        meter().route(host, port);
        EXPECT_EQ(host, "127.0.0.1");
        EXPECT_NE(port, echo.port());
        return connect_to(host, port);
    }
    void at(double t_s) { meter().set_now_ns(static_cast<int64_t>(t_s * 1e9)); }
    EchoServer echo;
};

TEST_F(CloudRelayTest, ConnectionsPassOnlyWhileTheMeterReachesTheInternet)
{
    scene(R"({"network": {"internet": [[0, 1], [100, 0], [200, 1]], "dns": [[0, 1], [300, 0], [400, 1]],
                          "lan": [[0, 1], [500, 0], [600, 1]]}})");
    // The firmware's start switches the Wi-Fi on; it attaches 2 s later.
    meter().shell("connmanctl enable wifi > /dev/null");
    at(10);
    int fd = dial();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, "before"));
    // The internet goes: the open connection is cut, without a byte more.
    at(150);
    EXPECT_FALSE(echoes(fd, "during"));
    ::close(fd);
    const int carried = echo.accepted;
    // A new one is reset at once, and never reaches the server.
    for (double t : {150.0, 350.0, 550.0}) {
        SCOPED_TRACE(t);
        at(t);
        fd = dial();
        if (fd >= 0) {
            EXPECT_FALSE(echoes(fd, "x"));
            ::close(fd);
        }
    }
    EXPECT_EQ(echo.accepted.load(), carried);
    auto* relay = model<sim::Network>().relay();
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->cut.load(), 1);
    EXPECT_EQ(relay->refused.load(), 3);
    // Back (the Wi-Fi attaches again a moment after the LAN comes back).
    at(700);
    fd = dial();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, "after"));
    ::close(fd);
    EXPECT_EQ(relay->carried.load(), 2);
}

TEST_F(CloudRelayTest, AServerElsewhereIsNeverReached)
{
    meter().shell("connmanctl enable wifi > /dev/null");
    at(10);
    std::string host = "hub.example.net";
    int port = 443;
    meter().route(host, port);
    ASSERT_EQ(host, "127.0.0.1");
    const int fd = connect_to(host, port);
    if (fd >= 0) {
        EXPECT_FALSE(echoes(fd, "x"));
        ::close(fd);
    }
    EXPECT_EQ(model<sim::Network>().relay()->refused.load(), 1);
    EXPECT_EQ(model<sim::Network>().relay()->carried.load(), 0);
}

}  // namespace

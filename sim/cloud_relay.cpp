/*
 * Forwards TCP between loopback listeners, one per target host and port, and sockets connected to
 * those targets. port_for creates listeners under mu_ and starts a single thread running run,
 * which alone owns the pipes: a meter connection and a hub connection with one buffer each way.
 * Each round run polls, asks reachable_, cuts every pipe while it is false, accepts new
 * connections, moves bytes and drops closed pipes. The wake pipe interrupts a poll when a listener
 * is added or the relay stops.
 */
#include "sim/cloud_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int kTickMs = 20;
constexpr size_t kBuffered = 256 * 1024;  // read no more while this much waits

void close_fd(int fd)
{
    if (fd >= 0) ::close(fd);
}

// Closed with a reset, as a connection the network lost is seen.
void reset_fd(int fd)
{
    if (fd < 0) return;
    // A zero linger timeout makes close send a reset instead of an orderly shutdown.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// The loopback address of a host, when it names one.
bool loopback_target(const std::string& host, int port, sockaddr_storage& out, socklen_t& len)
{
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (host == "localhost" || (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1)) {
        if (host == "localhost") v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1 && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
        return true;
    }
    return false;
}

// Reads what there is; false when the socket is closed or failed.
bool pull(int fd, std::string& into)
{
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            // Stops once the buffer reaches kBuffered; the rest stays queued in the socket until
            // the buffer drains.
            if (into.size() >= kBuffered) return true;
            continue;
        }
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Writes what it can; false when the socket failed.
bool push(int fd, std::string& from)
{
    while (!from.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        const ssize_t n = ::send(fd, from.data(), from.size(), MSG_NOSIGNAL);
        if (n > 0) {
            from.erase(0, static_cast<size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

}  // namespace

CloudRelay::CloudRelay(std::function<bool()> reachable) : reachable_(std::move(reachable)) {}

CloudRelay::~CloudRelay() { stop(); }

int CloudRelay::port_for(const std::string& host, int port)
{
    std::lock_guard g(mu_);
    for (const auto& l : listeners_)
        if (l.host == host && l.port == port) return l.local;
    // Made on the first call and non-blocking, so a full pipe drops a wake byte instead of
    // blocking the caller.
    if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The zeroed port lets the system choose a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    listeners_.push_back(Listener{host, port, fd, ntohs(a.sin_port)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // Wakes run so its next poll includes the new listener.
    const char c = 1;
    (void)!::write(wake_[1], &c, 1);
    return listeners_.back().local;
}

void CloudRelay::stop()
{
    {
        std::lock_guard g(mu_);
        if (!thread_.joinable()) return;
        stop_ = true;
        const char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    // Joined outside the lock, since run takes mu_ to copy the listeners; pipes are closed only
    // after the join, when no thread uses them.
    thread_.join();
    for (auto& p : pipes_) {
        close_fd(p.meter);
        close_fd(p.hub);
    }
    pipes_.clear();
    std::lock_guard g(mu_);
    for (auto& l : listeners_) close_fd(l.fd);
    listeners_.clear();
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void CloudRelay::accept_from(const Listener& l)
{
    for (;;) {
        // Takes every pending connection; on the non-blocking listener accept4 fails once none is
        // left.
        const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // Asked for each connection once it is there.
        const bool up = reachable_();
        sockaddr_storage target;
        socklen_t len = 0;
        if (!up || !loopback_target(l.host, l.port, target, len)) {
            ++refused;
            reset_fd(fd);
            continue;
        }
        const int hub = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A loopback connect is answered at once; the socket then goes
        // non-blocking with the others.
        if (hub < 0 || ::connect(hub, reinterpret_cast<sockaddr*>(&target), len) != 0 ||
            ::fcntl(hub, F_SETFL, ::fcntl(hub, F_GETFL) | O_NONBLOCK) != 0) {
            close_fd(hub);
            ++refused;
            reset_fd(fd);
            continue;
        }
        // New pipes go after those polled this round, and run keeps them out of its poll lookups
        // through polled.
        pipes_.push_back(Pipe{fd, hub, {}, {}});
        ++carried;
    }
}

void CloudRelay::run()
{
    while (!stop_) {
        std::vector<Listener> listeners;
        {
            std::lock_guard g(mu_);
            // Copied so that mu_ is not held during poll.
            listeners = listeners_;
        }
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
        for (const auto& p : pipes_) {
            // A side stops being read while the buffer toward the other side holds kBuffered
            // bytes; POLLOUT is asked only while bytes wait.
            fds.push_back({p.meter, static_cast<short>((p.to_hub.size() < kBuffered ? POLLIN : 0) |
                                                       (p.to_meter.empty() ? 0 : POLLOUT)),
                           0});
            fds.push_back({p.hub, static_cast<short>((p.to_meter.size() < kBuffered ? POLLIN : 0) |
                                                     (p.to_hub.empty() ? 0 : POLLOUT)),
                           0});
        }
        if (::poll(fds.data(), fds.size(), kTickMs) < 0 && errno != EINTR) break;
        if (stop_) break;
        // Drains the non-blocking wake pipe so the next poll does not return at once.
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        // Asked now, after the bytes arrived: what was sent in an outage
        // (of virtual time) does not pass.
        const bool up = reachable_();
        if (!up && !pipes_.empty()) {
            cut += static_cast<long>(pipes_.size());
            for (auto& p : pipes_) {
                reset_fd(p.meter);
                reset_fd(p.hub);
            }
            pipes_.clear();
        }
        const size_t polled = pipes_.size();
        for (size_t i = 0; i < listeners.size(); ++i)
            if (fds[1 + i].revents & POLLIN) accept_from(listeners[i]);
        std::vector<Pipe> kept;
        for (size_t i = 0; i < pipes_.size(); ++i) {
            Pipe& p = pipes_[i];
            bool open = true;
            if (i < polled) {
                // Entries run wake, listeners, then meter and hub per pipe: with two listeners,
                // pipe 1 has its meter at 5 and its hub at 6.
                const pollfd& m = fds[1 + listeners.size() + 2 * i];
                const pollfd& h = fds[2 + listeners.size() + 2 * i];
                if (m.revents & (POLLIN | POLLHUP | POLLERR)) open = pull(p.meter, p.to_hub) && open;
                if (h.revents & (POLLIN | POLLHUP | POLLERR)) open = pull(p.hub, p.to_meter) && open;
            }
            // What was read before a close still goes.
            if (!push(p.hub, p.to_hub)) open = false;
            if (!push(p.meter, p.to_meter)) open = false;
            // A pipe with a closed or failed end is closed on both ends after its last push.
            if (open) {
                kept.push_back(std::move(p));
            } else {
                close_fd(p.meter);
                close_fd(p.hub);
            }
        }
        pipes_ = std::move(kept);
    }
}

}  // namespace sim

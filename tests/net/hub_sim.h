// hub-sim for tests: started on free loopback ports with its own CA file,
// driven through its control API, stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "orvex_paths.h"
#include "tests/fixture.h"

namespace orvex_test {

// status 0 means no connection or a reply shorter than 12 bytes. body stays null with no payload
// and becomes a discarded value when the payload is not JSON.
struct HttpResult {
    int status = 0;
    nlohmann::json body;
};

class HubSim {
public:
    // Forks the server and waits for it. The parent polls the state file every 50 ms for up to 60
    // s until it parses as JSON, and stops early if the child has exited. Port 0 lets the system
    // pick free ports, which the state file then reports.
    HubSim()
    {
        state_ = dir_.path() + "/hub.json";
        ca_ = dir_.path() + "/hub-ca.pem";
        const std::string script = std::string(ORVEX_SOURCE_DIR) + "/tools/hub-sim/bin/hub-sim.js";
        pid_ = fork();
        if (pid_ == 0) {
            // The child gets its own process group before exec.
            setpgid(0, 0);
            // Its start-up banner is no part of the test's output.
            if (FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
            execlp("node", "node", script.c_str(), "serve", "--port", "0", "--rest-port", "0", "--state-file",
                   state_.c_str(), "--ca-out", ca_.c_str(), "--quiet", static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit skips the atexit handlers and stdio flushing
            // copied from the test process.
            _exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            std::string text = slurp(state_);
            if (!text.empty()) {
                auto j = nlohmann::json::parse(text, nullptr, false);
                if (!j.is_discarded()) {
                    info_ = j;
                    break;
                }
            }
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // The child has already been reaped, so -1 keeps the destructor from signalling a
                // pid that may since have been reused.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A throw here skips ~HubSim, though members such as dir_ are still destroyed.
        if (info_.is_null()) throw std::runtime_error("hub-sim did not start");
        const std::string url = info_["restUrl"];
        // The REST port is the number after the last colon of restUrl.
        rest_port_ = std::stoi(url.substr(url.rfind(':') + 1));
    }
    ~HubSim()
    {
        // SIGTERM, then a blocking waitpid, so the process is reaped before the temporary
        // directory is removed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    // A copy would signal and reap the same child a second time.
    HubSim(const HubSim&) = delete;
    HubSim& operator=(const HubSim&) = delete;

    const std::string& ca_file() const { return ca_; }
    std::string host_name() const { return info_["hostName"]; }
    std::string rest_url() const { return info_["restUrl"]; }

    // Sends one raw HTTP/1.1 request over loopback. "Connection: close" lets the reply be read
    // until EOF. Each extra_headers line must end in CRLF, because the blank line follows it
    // directly.
    HttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& extra_headers = "")
    {
        HttpResult r;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(rest_port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return r;
        }
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
        // POST, PUT and PATCH always get JSON headers, with Content-Length 0 for an empty body.
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
            req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        size_t off = 0;
        // write may send only part of the request, so the loop resumes at off until every byte is
        // sent or a write fails.
        while (off < req.size()) {
            ssize_t n = ::write(fd, req.data() + off, req.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        std::string resp;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
        close(fd);
        if (resp.size() < 12) return r;
        // The status begins at offset 9, right after "HTTP/1.1 ".
        r.status = std::atoi(resp.c_str() + 9);
        const size_t head_end = resp.find("\r\n\r\n");
        std::string payload = head_end == std::string::npos ? "" : resp.substr(head_end + 4);
        // Only the two header spellings shown are recognised as chunked.
        if (resp.substr(0, head_end).find("Transfer-Encoding: chunked") != std::string::npos ||
            resp.substr(0, head_end).find("transfer-encoding: chunked") != std::string::npos) {
            std::string out;
            size_t pos = 0;
            while (pos < payload.size()) {
                const size_t eol = payload.find("\r\n", pos);
                if (eol == std::string::npos) break;
                // Each chunk is a hex size line, the data and a CRLF; for example, "1a" means 26
                // bytes. pos skips past all three, and a size of 0 ends the body.
                const size_t len = std::stoul(payload.substr(pos, eol - pos), nullptr, 16);
                if (len == 0) break;
                out += payload.substr(eol + 2, len);
                pos = eol + 2 + len + 2;
            }
            payload = out;
        }
        // Parsing with exceptions off yields a discarded value instead of throwing.
        if (!payload.empty()) r.body = nlohmann::json::parse(payload, nullptr, false);
        return r;
    }

    // Registers a device and returns its connection string.
    std::string add_device(const std::string& id)
    {
        auto r = request("PUT", "/devices/" + id, "{}");
        // Both 200 and 201 count as success. The connection string is read from the reply's JSON
        // body.
        if (r.status != 200 && r.status != 201) throw std::runtime_error("register failed");
        return r.body["connectionString"];
    }
    nlohmann::json events(const std::string& id) { return request("GET", "/devices/" + id + "/messages/events").body; }
    nlohmann::json connections(const std::string& id)
    {
        return request("GET", "/devices/" + id + "/connections").body;
    }
    nlohmann::json twin(const std::string& id) { return request("GET", "/twins/" + id).body; }
    int c2d(const std::string& id, const std::string& text)
    {
        return request("POST", "/devices/" + id + "/messages/deviceBound", text).status;
    }
    HttpResult method(const std::string& id, const std::string& name, int connect_timeout_s = 10)
    {
        // The response timeout is fixed at 10 s, and only the connect timeout can be set.
        nlohmann::json b = {{"methodName", name},
                            {"payload", nullptr},
                            {"responseTimeoutInSeconds", 10},
                            {"connectTimeoutInSeconds", connect_timeout_s}};
        return request("POST", "/twins/" + id + "/methods", b.dump());
    }
    int outage(const std::string& id, double seconds)
    {
        // The device's traffic is dropped for the given number of seconds; the HTTP status is
        // returned.
        nlohmann::json b = {{"mode", "drop"}, {"seconds", seconds}};
        return request("POST", "/devices/" + id + "/outage", b.dump()).status;
    }

private:
    TempDir dir_;
    std::string state_, ca_;
    pid_t pid_ = -1;
    int rest_port_ = 0;
    nlohmann::json info_;
};

// Waits (real time) until pred holds; false after `seconds`.
template <class Pred> bool eventually(Pred pred, double seconds = 10)
{
    // Seconds become whole milliseconds, so 2.5 waits 2500 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // pred is tested once more after the deadline, so a condition that became true during the last
    // sleep still counts.
    return pred();
}

}  // namespace orvex_test

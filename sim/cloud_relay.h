// The virtual meter's path to the cloud: a TCP relay on loopback that the
// firmware's connections to the IoT Hub are routed through, so that the
// scene's network reaches them as it reaches the probes. While the meter
// can reach the internet a connection is carried to the hub's real socket;
// while it cannot, a new connection is refused (reset at once, as a failed
// name lookup or an unreachable network fails it on the meter) and the
// ones open are cut. Whether the meter can reach it is asked afresh
// whenever bytes arrive, so nothing passes once the outage has begun in
// virtual time, and at least every 20 ms of real time.
//
// Only loopback targets are carried: a hub elsewhere is unreachable.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class CloudRelay {
public:
    // reachable: whether the meter reaches the hub now; called on the
    // relay's thread.
    explicit CloudRelay(std::function<bool()> reachable);
    ~CloudRelay();
    CloudRelay(const CloudRelay&) = delete;
    CloudRelay& operator=(const CloudRelay&) = delete;

    // The loopback port (on 127.0.0.1) whose connections go to host:port;
    // -1 when no socket can be made.
    int port_for(const std::string& host, int port);
    // Stops the relay's thread and closes every socket.
    void stop();

    std::atomic<long> carried{0};  // connections carried to the hub
    std::atomic<long> refused{0};  // connections refused: no way to the hub
    std::atomic<long> cut{0};      // connections cut by an outage

private:
    struct Listener {
        std::string host;
        int port = 0;     // the target's
        int fd = -1;
        int local = 0;    // the relay's own port
    };
    struct Pipe {
        int meter = -1, hub = -1;
        std::string to_hub, to_meter;
    };
    void run();
    void accept_from(const Listener& l);

    std::function<bool()> reachable_;
    std::mutex mu_;  // listeners_
    std::vector<Listener> listeners_;
    std::vector<Pipe> pipes_;  // the relay's thread only
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace sim

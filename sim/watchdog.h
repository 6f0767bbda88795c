// /dev/watchdog: opening arms it, each keep-alive moves the deadline on;
// a missed deadline resets the meter.
#pragma once

#include "sim/meter.h"

namespace sim {

class Watchdog : public Model {
public:
    explicit Watchdog(Meter& meter);
    void configure(Section& scene) override;
    std::unique_ptr<Node> open(const std::string& path, int flags) override;
    bool exists(const std::string& path) override { return path == "/dev/watchdog"; }

    bool armed() const { return deadline_ns_ >= 0; }
    int64_t deadline_ns() const { return deadline_ns_; }
    long keepalives() const { return keepalives_; }
    int timeout_s() const { return timeout_s_; }

private:
    friend class WatchdogNode;
    int timeout_s_ = 60;
    int64_t deadline_ns_ = -1;
    bool open_ = false;
    long keepalives_ = 0;
};

}  // namespace sim

// /dev/watchdog: opening arms it, each keep-alive moves the deadline on;
// a missed deadline resets the meter. The scene can also have it reset the
// meter at given moments ("reset_at"), as it does a firmware that hangs
// somewhere no scene can make it hang.
#pragma once

#include <vector>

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
    // When the meter is next reset: the keep-alive deadline, or a reset of
    // the scene's after the watchdog was armed; -1 while it is not armed.
    int64_t next_reset_ns() const;
    long keepalives() const { return keepalives_; }
    int timeout_s() const { return timeout_s_; }

private:
    friend class WatchdogNode;
    int timeout_s_ = 60;
    int64_t deadline_ns_ = -1;
    int64_t armed_at_ns_ = -1;
    std::vector<int64_t> reset_at_ns_;  // ascending
    bool open_ = false;
    long keepalives_ = 0;
};

}  // namespace sim

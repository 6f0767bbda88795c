// PWM outputs through sysfs (/sys/class/pwm/pwmchip0 and pwmchip8, two
// channels each): export, period, duty_cycle and enable, with the kernel's
// refusals (export twice, duty above period, enable without a period).
#pragma once

#include <map>
#include <utility>

#include "sim/meter.h"

namespace sim {

class Pwm : public Model {
public:
    struct Channel {
        bool exported = false;
        long period_ns = 0;
        long duty_ns = 0;
        bool enabled = false;
        int64_t enabled_at_ns = 0;  // the output's first rising edge
        int exports = 0;            // successful exports, for tests
    };

    explicit Pwm(Meter& meter);
    std::unique_ptr<Node> open(const std::string& path, int flags) override;
    bool exists(const std::string& path) override;

    // The channel's state; a default (unexported) one when never touched.
    const Channel& channel(int chip, int n) const;

    static constexpr int kChannelsPerChip = 2;

private:
    std::map<std::pair<int, int>, Channel> channels_;
};

}  // namespace sim

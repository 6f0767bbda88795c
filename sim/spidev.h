// /dev/spidev1.0: the mode, word size and speed requests, and transfers,
// whose bytes go to whoever listens (the display controller).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/ring.h"
#include "sim/meter.h"

namespace sim {

class Spidev : public Model {
public:
    explicit Spidev(Meter& meter);
    std::unique_ptr<Node> open(const std::string& path, int flags) override;
    bool exists(const std::string& path) override { return path == "/dev/spidev1.0"; }

    uint8_t mode = 0;
    uint8_t bits_per_word = 8;
    uint32_t max_speed_hz = 500000;

    struct Transfer {
        double t_s;
        std::vector<uint8_t> tx;
        uint32_t speed_hz;
        uint8_t bits;
        uint16_t delay_us;
    };
    const Ring<Transfer>& log() const { return log_; }
    // Called with the bytes of every transfer, as the wire carries them.
    std::function<void(std::span<const uint8_t>)> listener;

private:
    friend class SpiNode;
    Ring<Transfer> log_;
};

}  // namespace sim

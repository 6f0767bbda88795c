// /dev/i2c-0: combined transactions through I2C_RDWR, each message handed
// to the chip model at its address. An address nobody answers NAKs, as on
// the real bus.
#pragma once

#include <cstdint>
#include <linux/i2c.h>
#include <map>
#include <span>
#include <vector>

#include "sim/ring.h"
#include "sim/meter.h"

namespace sim {

// A chip on the bus. Messages of one transaction arrive in order; end()
// follows the stop condition. Returning false NAKs the message and ends
// the transaction.
class I2cChip {
public:
    virtual ~I2cChip() = default;
    virtual bool write(std::span<const uint8_t> bytes) = 0;
    virtual bool read(std::span<uint8_t> bytes) = 0;
    virtual void end() {}
};

// Something that makes other chips reachable (a multiplexer).
class I2cRouter {
public:
    virtual ~I2cRouter() = default;
    virtual I2cChip* route(uint8_t addr) = 0;
};

class I2cBus : public Model {
public:
    struct Transfer {
        double t_s;
        uint8_t addr;
        bool read;
        std::vector<uint8_t> bytes;
        bool ok;
    };

    explicit I2cBus(Meter& meter);
    std::unique_ptr<Node> open(const std::string& path, int flags) override;
    bool exists(const std::string& path) override { return path == "/dev/i2c-0"; }

    void attach(uint8_t addr, I2cChip* chip) { chips_[addr] = chip; }
    void detach(uint8_t addr) { chips_.erase(addr); }
    void add_router(I2cRouter* router) { routers_.push_back(router); }
    I2cChip* find(uint8_t addr);

    // One combined transaction; false when a message was not acknowledged.
    bool transact(std::span<::i2c_msg> msgs);
    // Every message the bus carried, in order.
    const Ring<Transfer>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    long requests() const { return requests_; }

private:
    std::map<uint8_t, I2cChip*> chips_;
    std::vector<I2cRouter*> routers_;
    Ring<Transfer> log_;
    long requests_ = 0;
};

}  // namespace sim

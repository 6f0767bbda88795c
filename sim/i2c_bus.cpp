/*
 * Serves /dev/i2c-0 to the simulated program. I2C_RDWR ioctls pass through an I2cNode to
 * I2cBus::transact, which advances virtual time for each message, looks the address up among
 * attached chips and then routers, and hands the bytes to the chip. Every message that is carried
 * is logged with its acknowledgement, and a NAK ends the transaction, so the ioctl fails with
 * ENXIO.
 */
#include "sim/i2c_bus.h"

#include <cerrno>
#include <linux/i2c-dev.h>

namespace sim {

// Time on the wire at 100 kHz: nine clocks a byte plus the address byte.
static int64_t wire_ns(size_t bytes) { return static_cast<int64_t>(bytes + 1) * 90000; }

class I2cNode : public Node {
public:
    explicit I2cNode(I2cBus& bus) : bus_(bus) {}
    int ioctl(unsigned long request, void* arg) override
    {
        switch (request) {
        case I2C_RDWR: {
            auto* data = static_cast<i2c_rdwr_ioctl_data*>(arg);
            if (!data || !data->msgs || data->nmsgs == 0 || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
                errno = EINVAL;
                return -1;
            }
            if (!bus_.transact(std::span(data->msgs, data->nmsgs))) {
                errno = ENXIO;
                return -1;
            }
            // Success returns the number of messages carried.
            return static_cast<int>(data->nmsgs);
        }
        // The target address comes from each message, so setting an address, retries or a timeout
        // changes nothing and always succeeds.
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
        case I2C_RETRIES:
        case I2C_TIMEOUT:
            return 0;
        case I2C_FUNCS:
            *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
            return 0;
        default:
            errno = ENOTTY;
            return -1;
        }
    }

private:
    I2cBus& bus_;
};

I2cBus::I2cBus(Meter& meter) : Model(meter) { meter.mount("/dev/i2c-0", this); }

std::unique_ptr<Node> I2cBus::open(const std::string& path, int)
{
    if (path != "/dev/i2c-0") {
        errno = ENOENT;
        return nullptr;
    }
    return std::make_unique<I2cNode>(*this);
}

I2cChip* I2cBus::find(uint8_t addr)
{
    auto it = chips_.find(addr);
    if (it != chips_.end()) return it->second;
    // Directly attached chips win over routed ones; routers are asked in the order they were
    // added, and the first one that answers is used.
    for (auto* r : routers_)
        if (I2cChip* c = r->route(addr)) return c;
    return nullptr;
}

bool I2cBus::transact(std::span<::i2c_msg> msgs)
{
    ++requests_;
    std::vector<I2cChip*> touched;
    bool ok = true;
    for (auto& m : msgs) {
        // Time advances before the chip handles the message, so the chip sees the bus time after
        // its bytes went over the wire.
        meter_.advance(wire_ns(m.len));
        bool reading = (m.flags & I2C_M_RD) != 0;
        I2cChip* chip = find(static_cast<uint8_t>(m.addr));
        bool acked = false;
        if (chip) {
            touched.push_back(chip);
            acked = reading ? chip->read(std::span(m.buf, m.len)) : chip->write(std::span<const uint8_t>(m.buf, m.len));
        }
        // NAKed messages are logged too; messages after a NAK are neither timed, logged nor
        // delivered.
        log_.push_back({meter_.now_s(), static_cast<uint8_t>(m.addr), reading, std::vector<uint8_t>(m.buf, m.buf + m.len), acked});
        if (!acked) {
            ok = false;
            break;
        }
    }
    // end() runs even after a NAK, once for each message a chip received.
    for (auto* c : touched) c->end();
    return ok;
}

}  // namespace sim

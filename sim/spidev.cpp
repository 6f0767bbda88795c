/*
 * Simulates the spidev character device. Opening /dev/spidev1.0 gives a node whose ioctls set and
 * read the mode, word size and maximum speed stored on the Spidev. Its message ioctl advances
 * virtual time by each transfer's duration, hands the transmitted bytes to the listener and logs
 * the transfer. Any receive buffer is filled with zeros.
 */
#include "sim/spidev.h"

#include <cerrno>
#include <cstring>
#include <linux/spi/spidev.h>

namespace sim {

class SpiNode : public Node {
public:
    SpiNode(Spidev& dev, Meter& meter) : dev_(dev), meter_(meter) {}
    int ioctl(unsigned long request, void* arg) override
    {
        // Every request here dereferences arg, so a null pointer fails with EFAULT before any
        // request is handled.
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        switch (request) {
        case SPI_IOC_WR_MODE: {
            uint8_t m = *static_cast<uint8_t*>(arg);
            // SPI modes run from 0 to 3, combining the clock polarity and phase bits.
            if (m > 3) {
                errno = EINVAL;
                return -1;
            }
            dev_.mode = m;
            return 0;
        }
        case SPI_IOC_RD_MODE:
            *static_cast<uint8_t*>(arg) = dev_.mode;
            return 0;
        case SPI_IOC_WR_BITS_PER_WORD: {
            uint8_t b = *static_cast<uint8_t*>(arg);
            // The controller shifts 8 or 16 bit words (0 means 8).
            if (b != 0 && b != 8 && b != 16) {
                errno = EINVAL;
                return -1;
            }
            dev_.bits_per_word = b ? b : 8;
            return 0;
        }
        case SPI_IOC_RD_BITS_PER_WORD:
            *static_cast<uint8_t*>(arg) = dev_.bits_per_word;
            return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ: {
            uint32_t s = *static_cast<uint32_t*>(arg);
            if (s == 0) {
                errno = EINVAL;
                return -1;
            }
            dev_.max_speed_hz = s;
            return 0;
        }
        case SPI_IOC_RD_MAX_SPEED_HZ:
            *static_cast<uint32_t*>(arg) = dev_.max_speed_hz;
            return 0;
        default:
            break;
        }
        // This matches SPI_IOC_MESSAGE(n) for any n (SPI type, number 0, write direction) and
        // takes the transfer count from the encoded size.
        if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) {
            size_t n = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
            auto* xfers = static_cast<spi_ioc_transfer*>(arg);
            int total = 0;
            for (size_t i = 0; i < n; ++i) {
                const auto& x = xfers[i];
                // A zero speed or word size in a transfer falls back to the device's setting.
                uint32_t speed = x.speed_hz ? x.speed_hz : dev_.max_speed_hz;
                uint8_t bits = x.bits_per_word ? x.bits_per_word : dev_.bits_per_word;
                std::vector<uint8_t> tx(x.len);
                if (x.tx_buf) std::memcpy(tx.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(x.tx_buf)), x.len);
                if (x.rx_buf) std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(x.rx_buf)), 0, x.len);
                // The time charged is len * bits / speed plus the delay: 10 bytes at 8 bits and
                // 500000 Hz advance 160000 ns.
                meter_.advance(static_cast<int64_t>(x.len) * bits * 1000000000LL / speed + x.delay_usecs * 1000LL);
                // The listener runs before tx is moved into the log, so it still sees the bytes,
                // and it runs after the transfer's time has passed.
                if (dev_.listener) dev_.listener(tx);
                dev_.log_.push_back({meter_.now_s(), std::move(tx), speed, bits, x.delay_usecs});
                total += static_cast<int>(x.len);
            }
            // The result is the byte total over all transfers in the message.
            return total;
        }
        errno = ENOTTY;
        return -1;
    }

private:
    Spidev& dev_;
    Meter& meter_;
};

Spidev::Spidev(Meter& meter) : Model(meter) { meter.mount("/dev/spidev1.0", this); }

std::unique_ptr<Node> Spidev::open(const std::string& path, int)
{
    if (path != "/dev/spidev1.0") {
        errno = ENOENT;
        return nullptr;
    }
    return std::make_unique<SpiNode>(*this, meter_);
}

}  // namespace sim

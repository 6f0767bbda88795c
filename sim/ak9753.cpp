/*
 * Simulates the AK9753 as a 32-byte register file on the I2C bus. Reading ST1 samples the scene's
 * IR and temperature timelines into the data registers and raises DRDY while the mode register
 * selects a measuring mode; a read starting at ST2 drops DRDY again. Writes reach only EINTEN and
 * ECNTL1, and a soft reset through CNTL2 restores the identity bytes and zeroes the rest.
 */
#include "sim/ak9753.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr int kWia1 = 0x00, kWia2 = 0x01, kSt1 = 0x04, kIr1Low = 0x06, kTmpLow = 0x0E, kSt2 = 0x10;
constexpr int kEinten = 0x1B, kEcntl1 = 0x1C, kCntl2 = 0x1D;
constexpr uint8_t kCompanyCode = 0x48, kDeviceId = 0x13;
constexpr uint8_t kDrdy = 0x01;
constexpr uint8_t kSoftReset = 0x01;
constexpr uint8_t kModeMask = 0x07;

int16_t clamp16(double x) { return static_cast<int16_t>(std::clamp(std::round(x), -32768.0, 32767.0)); }
}  // namespace

Ak9753::Ak9753(Meter& meter) : Model(meter), RegisterChip(meter, true)
{
    // Set before configure, which takes it as the default, so the temperature timeline starts at
    // 25 °C unless the scene says otherwise.
    temperature.initial = 25;
    reset();
    meter.model<I2cBus>().attach(kAddr, this);
}

void Ak9753::configure(Section& scene)
{
    auto s = scene.object("ak9753");
    if (!s) return;
    ir = s->timeline("ir", 0, -32768, 32767);
    presence = s->timeline("presence", 0, 0, 1);
    presence_count = s->number("presence_count", presence_count, -32768, 32767);
    temperature = s->timeline("temperature", temperature.initial, -10, 60);
    faults = read_faults(*s, kFaultAbsent | kFaultNak);
    s->finish();
}

void Ak9753::reset()
{
    regs_.fill(0);
    regs_[kWia1] = kCompanyCode;
    regs_[kWia2] = kDeviceId;
}

// Standby (000) and EEPROM access (001) do not measure.
bool Ak9753::measuring() const { return (regs_[kEcntl1] & kModeMask) >= 2; }

int Ak9753::ir_count(double t_s, int channel) const
{
    // A background of 100 on channel 3 (offset 113) with someone in view gives 100 + 113 + 600 =
    // 813. The sum is rounded and clamped to the int16 range.
    return clamp16(ir.at(t_s) + channel_offset.at(static_cast<size_t>(channel)) +
                   (presence.at(t_s) >= 0.5 ? presence_count : 0.0));
}

// For 25 °C: 35 × 512 − 18048 = −128.
int16_t Ak9753::temperature_count(double celsius) { return clamp16((celsius + 10.0) * 512.0 - 18048.0); }

void Ak9753::latch()
{
    if (!measuring()) return;
    const double t = now_s();
    for (int ch = 0; ch < 4; ++ch) {
        // Each count is stored low byte first, channel 0 at 0x06; a negative count lands as its
        // two's-complement word.
        const auto ir_word = static_cast<uint16_t>(ir_count(t, ch));
        regs_[static_cast<size_t>(kIr1Low + 2 * ch)] = ir_word & 0xFF;
        regs_[static_cast<size_t>(kIr1Low + 2 * ch + 1)] = ir_word >> 8;
    }
    const auto tmp = static_cast<uint16_t>(temperature_count(temperature.at(t)));
    regs_[kTmpLow] = tmp & 0xFF;
    regs_[kTmpLow + 1] = tmp >> 8;
}

bool Ak9753::on_write(int reg, std::span<const uint8_t> data)
{
    for (size_t i = 0; i < data.size(); ++i) {
        const int r = reg + static_cast<int>(i);
        // The reset zeroes ECNTL1 too, which stops measuring. Later bytes of the same write still
        // land.
        if (r == kCntl2 && (data[i] & kSoftReset)) {
            reset();
            continue;
        }
        // Other registers ignore the byte, yet the write is still acknowledged.
        if (r >= kEinten && r <= kEcntl1) regs_[static_cast<size_t>(r)] = data[i];
    }
    return true;
}

bool Ak9753::on_read(int reg, std::span<uint8_t> out)
{
    if (reg < 0 || reg >= static_cast<int>(regs_.size())) return false;
    // Reading ST1 starts a data read: the data stay as they are until ST2.
    if (reg == kSt1) {
        latch();
        regs_[kSt1] = measuring() ? kDrdy : 0;
    }
    // A read running past the last register wraps to register 0.
    for (size_t i = 0; i < out.size(); ++i) out[i] = regs_[static_cast<size_t>(reg + static_cast<int>(i)) % regs_.size()];
    if (reg == kSt2) regs_[kSt1] = 0;
    return true;
}

}  // namespace sim

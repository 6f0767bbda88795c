/*
 * Models the Si7013 commands. The first written byte sets the user register, arms a timed
 * measurement or resets the chip. The next read returns the user register, or the result word with
 * its CRC once the conversion time has passed; until then the read NAKs.
 */
#include "sim/si7013.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr int kCmdWriteUser1 = 0xE6, kCmdReadUser1 = 0xE7, kCmdMeasureT = 0xF3, kCmdMeasureRh = 0xF5, kCmdReset = 0xFE;
constexpr uint8_t kUser1Reset = 0x3A;
constexpr uint16_t kRhStatus = 0x0002;  // bit 1 marks a humidity result

uint16_t word(double x, double offset, double span, unsigned step)
{
    // Scales x to 16 bits and quantises it to multiples of step: 22 °C gives round(68.85 / 175.72
    // * 16384) = 6420, times 4 is 25680 (0x6450).
    double steps = std::round((x + offset) / span * 65536.0 / step);
    // The clamp to 0 .. 65536 - step keeps inputs outside the range inside the 16-bit word.
    return static_cast<uint16_t>(std::clamp(steps * step, 0.0, 65536.0 - step));
}
}  // namespace

Si7013::Si7013(Meter& meter) : Model(meter), RegisterChip(meter, true)
{
    temperature.initial = 22;
    rh.initial = 45;
}

void Si7013::configure(Section& scene)
{
    auto s = scene.object("si7013");
    if (!s) return;
    if (scene.has("hdc2080")) scene.fail("si7013", "only one of si7013 and hdc2080 sits at 0x40");
    temperature = s->timeline("temperature", temperature.initial, -40, 125);
    rh = s->timeline("rh", rh.initial, -6, 118);
    faults = read_faults(*s, kFaultAbsent | kFaultNak | kFaultBadCrc | kFaultStuck);
    s->finish();
    present_ = true;
    meter_.model<I2cBus>().attach(kAddr, this);
}

uint16_t Si7013::temperature_code(double celsius) { return word(celsius, 46.85, 175.72, 4); }

// 45 %RH gives round(51 / 125 * 4096) = 1671; times 16 that is 26736, and the status bit makes
// 26738.
uint16_t Si7013::rh_code(double percent) { return word(percent, 6.0, 125.0, 16) | kRhStatus; }

uint8_t Si7013::crc8(uint8_t msb, uint8_t lsb)
{
    uint8_t crc = 0;
    for (uint8_t byte : {msb, lsb}) {
        crc ^= byte;
        // This is an MSB-first CRC-8 with polynomial 0x31 and initial value 0, run over both
        // result bytes.
        for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x31 : crc << 1);
    }
    return crc;
}

bool Si7013::on_write(int cmd, std::span<const uint8_t> data)
{
    switch (cmd) {
    case kCmdWriteUser1:
        // A write with no data byte is still acknowledged but leaves the user register unchanged.
        if (!data.empty()) user1_ = data[0];
        return true;
    case kCmdReadUser1:
        pending_ = Pending::UserRegister;
        return true;
    case kCmdMeasureT:
    case kCmdMeasureRh:
        pending_ = cmd == kCmdMeasureT ? Pending::Temperature : Pending::Rh;
        ready_ns_ = now_ns() + (cmd == kCmdMeasureT ? kTemperatureNs : kRhNs);
        // Stuck is sampled when the measurement starts, so a fault that clears later does not
        // release this conversion.
        stuck_ = faults.stuck.at(now_s()) >= 0.5;
        return true;
    case kCmdReset:
        user1_ = kUser1Reset;
        pending_ = Pending::None;
        return true;
    default:
        return false;  // not a command of this chip
    }
}

bool Si7013::on_read(int, std::span<uint8_t> out)
{
    if (pending_ == Pending::UserRegister) {
        std::fill(out.begin(), out.end(), user1_);
        return true;
    }
    // In no-hold mode the chip NAKs its address until the result is ready.
    if (pending_ == Pending::None || stuck_ || now_ns() < ready_ns_) return false;
    // The value is taken at the ready time, not at the read, so a late read still returns what the
    // conversion saw.
    const double t = static_cast<double>(ready_ns_) * 1e-9;
    const uint16_t code = pending_ == Pending::Temperature ? temperature_code(temperature.at(t)) : rh_code(rh.at(t));
    const uint8_t msb = code >> 8, lsb = code & 0xFF;
    uint8_t crc = crc8(msb, lsb);
    if (faults.bad_crc.at(now_s()) >= 0.5) crc ^= 0xFF;
    const uint8_t result[3] = {msb, lsb, crc};
    // Reads longer than three bytes get 0xFF after the CRC; shorter reads drop the trailing bytes.
    for (size_t i = 0; i < out.size(); ++i) out[i] = i < 3 ? result[i] : 0xFF;
    // The result is consumed, so a second read NAKs until another measurement command arrives.
    pending_ = Pending::None;
    return true;
}

}  // namespace sim

/*
 * Simulates the BQ25892 charger as 21 byte registers starting from power-on values. Writing REG02
 * with its start bit begins an ADC conversion that completes lazily: every access first calls
 * update, which, once 10 ms of virtual time have passed, stores the battery voltage in REG0E and
 * clears the start bit. REG0B is computed from the scene on each read.
 */
#include "sim/bq25892.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr int kRegAdc = 0x02, kRegControl = 0x09, kRegStatus = 0x0B, kRegBatteryVoltage = 0x0E;
constexpr uint8_t kConvStart = 0x80;
constexpr uint8_t kBatfetOff = 0x20;
constexpr uint8_t kPowerGood = 0x04;
constexpr uint8_t kThermStat = 0x80;
// Power-on values of REG00 .. REG14.
constexpr std::array<uint8_t, 0x15> kResetValues{0x08, 0x06, 0x1D, 0x3A, 0x20, 0x13, 0x5E, 0x9D, 0x03, 0x44,
                                                 0x93, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}  // namespace

Bq25892::Bq25892(Meter& meter) : Model(meter), RegisterChip(meter, true), regs_(kResetValues)
{
    // By default a unit on its adapter with a full battery.
    battery_v.initial = 4.2;
    input.initial = 2;
    charge.initial = 3;
    meter.model<I2cBus>().attach(kAddr, this);
}

void Bq25892::configure(Section& scene)
{
    auto s = scene.object("bq25892");
    if (!s) return;
    // The range spans codes 0 to 127: 4.848 V gives 127.2, rounded to 127.
    battery_v = s->timeline("battery_v", battery_v.initial, 2.304, 4.848);
    input = s->timeline("input", input.initial, 0, 7);
    charge = s->timeline("charge", charge.initial, 0, 3);
    thermal = s->timeline("thermal", 0, 0, 1);
    rechargeable = s->flag("rechargeable", rechargeable);
    faults = read_faults(*s, kFaultAbsent | kFaultNak | kFaultStuck);
    s->finish();
}

uint8_t Bq25892::battery_code(double volts)
{
    // For 4.2 V: (4.2 − 2.304) / 0.02 = 94.8, rounded to 95. The clamp to seven bits leaves bit 7
    // free for the thermal flag.
    return static_cast<uint8_t>(std::clamp(std::round((volts - kBatteryVoltageBase) / kBatteryVoltageStep), 0.0, 127.0));
}

uint8_t Bq25892::status(double t_s) const
{
    const int in = static_cast<int>(input.at(t_s));
    const int chg = static_cast<int>(charge.at(t_s));
    // Input 2 and charge 3 give 0x40 | 0x18 | 0x04 = 0x5C; power good follows any nonzero input.
    return static_cast<uint8_t>(in << 5 | chg << 3 | (in != 0 ? kPowerGood : 0));
}

void Bq25892::update()
{
    // A stuck conversion keeps its start bit set until a new start draws stuck afresh.
    if (!converting_ || stuck_ || now_ns() < ready_ns_) return;
    // The scene is sampled at the finish time, not now, so a late read still sees the voltage at
    // completion.
    const double t = static_cast<double>(ready_ns_) * 1e-9;
    regs_[kRegBatteryVoltage] = battery_code(battery_v.at(t)) | (thermal.at(t) >= 0.5 ? kThermStat : 0);
    regs_[kRegAdc] &= static_cast<uint8_t>(~kConvStart);
    converting_ = false;
}

bool Bq25892::on_write(int reg, std::span<const uint8_t> data)
{
    update();
    for (size_t i = 0; i < data.size(); ++i) {
        const int r = reg + static_cast<int>(i);
        // Bytes before an out-of-range register stay written.
        if (r < 0 || r >= static_cast<int>(regs_.size())) return false;
        if (r >= kRegStatus) continue;  // status and ADC results are read-only
        regs_[static_cast<size_t>(r)] = data[i];
        if (r == kRegAdc && (data[i] & kConvStart)) {
            converting_ = true;
            stuck_ = faults.stuck.at(now_s()) >= 0.5;
            ready_ns_ = now_ns() + kConversionNs;
        }
        // Only the first BATFET-off write is recorded.
        if (r == kRegControl && (data[i] & kBatfetOff) && shut_down_at_ < 0) shut_down_at_ = now_s();
    }
    return true;
}

bool Bq25892::on_read(int reg, std::span<uint8_t> out)
{
    update();
    for (size_t i = 0; i < out.size(); ++i) {
        const int r = reg + static_cast<int>(i);
        if (r < 0 || r >= static_cast<int>(regs_.size())) return false;
        uint8_t v = regs_[static_cast<size_t>(r)];
        if (r == kRegStatus) v = status(now_s());
        // A unit without a rechargeable battery runs with the BATFET off.
        if (r == kRegControl && !rechargeable) v |= kBatfetOff;
        out[i] = v;
    }
    return true;
}

}  // namespace sim

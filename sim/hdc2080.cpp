/*
 * Simulates an HDC2080 at I2C address 0x40 as a 256-byte register file. A write that sets the
 * trigger bit in MEAS_CONF schedules a measurement. Every bus access first calls update(), which
 * fills the data registers once the conversion time has passed. Values come from the temperature
 * and rh timelines plus fixed error offsets, encoded as 14-bit fractions of the chip's range, and
 * configure() decides whether the chip stays attached to the bus.
 */
#include "sim/hdc2080.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr int kTempLow = 0x00, kTempHigh = 0x01, kHumLow = 0x02, kHumHigh = 0x03, kMeasConf = 0x0F;
constexpr uint8_t kMeasTrig = 0x01;
constexpr uint8_t kTemperatureOnly = 0x02;  // MEAS_CONF 01
// Identity registers.
constexpr std::pair<int, uint8_t> kIdentity[] = {{0xFC, 0x49}, {0xFD, 0x54}, {0xFE, 0xD0}, {0xFF, 0x07}};

// Scales a 0..1 fraction to 16 bits and clears the two low bits, which a 14-bit conversion leaves
// at zero; for 22 °C, 62/165 × 65536 rounds to 24626 (0x6032) and reads back as 0x6030.
uint16_t word(double fraction) { return static_cast<uint16_t>(std::clamp(std::round(fraction * 65536.0), 0.0, 65535.0)) & 0xFFFC; }
}  // namespace

Hdc2080::Hdc2080(Meter& meter) : Model(meter), RegisterChip(meter, true)
{
    temperature.initial = 22;
    rh.initial = 45;
    for (auto [r, v] : kIdentity) regs_[static_cast<size_t>(r)] = v;
    meter.model<I2cBus>().attach(kAddr, this);
}

void Hdc2080::configure(Section& scene)
{
    auto s = scene.object("hdc2080");
    // Signage boards carry INA260 monitors at 0x40-0x4F and no climate chip.
    present_ = s || (!scene.has("si7013") && !scene.has("ina260"));
    auto& bus = meter_.model<I2cBus>();
    // Detaches only while the bus still maps 0x40 to this model, so another chip attached at that
    // address is left in place.
    if (!present_ && bus.find(kAddr) == this) bus.detach(kAddr);
    if (!s) return;
    temperature = s->timeline("temperature", temperature.initial, -40, 125);
    rh = s->timeline("rh", rh.initial, 0, 100);
    temperature_error = s->number("temperature_error", 0.0, -20.0, 20.0);
    rh_error = s->number("rh_error", 0.0, -50.0, 50.0);
    faults = read_faults(*s, kFaultAbsent | kFaultNak | kFaultStuck);
    s->finish();
}

void Hdc2080::set(double celsius, double percent)
{
    const uint16_t t = word((celsius + 40.0) / 165.0);
    const uint16_t h = word(percent / 100.0);
    regs_[kTempLow] = t & 0xFF;
    regs_[kTempHigh] = t >> 8;
    // With MEAS_CONF bits 2:1 at 01 only temperature is converted, and the humidity registers keep
    // their previous bytes.
    if ((regs_[kMeasConf] & 0x06) == kTemperatureOnly) return;
    regs_[kHumLow] = h & 0xFF;
    regs_[kHumHigh] = h >> 8;
}

void Hdc2080::update()
{
    if (!measuring_ || stuck_ || now_ns() < ready_ns_) return;
    // Samples the timelines at the moment the conversion finished, not at the moment of the read.
    // A stuck measurement never gets here, so the trigger bit stays set and the data registers
    // keep their old values.
    const double t = static_cast<double>(ready_ns_) * 1e-9;
    set(temperature.at(t) + temperature_error, std::clamp(rh.at(t) + rh_error, 0.0, 100.0));
    regs_[kMeasConf] &= static_cast<uint8_t>(~kMeasTrig);
    measuring_ = false;
}

bool Hdc2080::on_write(int reg, std::span<const uint8_t> data)
{
    // Completing a measurement that is already due lets it finish under the old MEAS_CONF bits,
    // before this write changes them.
    update();
    for (size_t i = 0; i < data.size(); ++i) {
        // Register addresses auto-increment and wrap from 0xFF to 0x00; skipped read-only bytes
        // still advance the address.
        const auto r = static_cast<size_t>((reg + static_cast<int>(i)) & 0xFF);
        if (r <= kHumHigh || r >= 0xFC) continue;  // read-only
        regs_[r] = data[i];
        if (r == kMeasConf && (data[i] & kMeasTrig)) {
            measuring_ = true;
            // The stuck fault is sampled once per trigger, so triggering again samples it anew.
            stuck_ = faults.stuck.at(now_s()) >= 0.5;
            ready_ns_ = now_ns() + kMeasurementNs;
        }
    }
    return true;
}

bool Hdc2080::on_read(int reg, std::span<uint8_t> out)
{
    update();
    for (size_t i = 0; i < out.size(); ++i) out[i] = regs_[static_cast<size_t>((reg + static_cast<int>(i)) & 0xFF)];
    return true;
}

}  // namespace sim

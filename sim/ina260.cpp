/*
 * Simulates INA260 power monitors as chips with 16-bit registers. A configuration write sets the
 * averaging, conversion times and mode, and restarts conversion timing. Each register access first
 * calls update(), which latches current, voltage and power from the volts and amps timelines at
 * the end of the latest finished conversion. Ina260Monitors builds the monitors from the scene's
 * "ina260" list and looks one up by multiplexer, channel and address.
 */
#include "sim/ina260.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace sim {

namespace {
constexpr int kRegConfig = 0x00, kRegCurrent = 0x01, kRegVoltage = 0x02, kRegPower = 0x03, kRegMask = 0x06,
              kRegAlert = 0x07, kRegManufacturer = 0xFE, kRegDie = 0xFF;
constexpr uint16_t kReset = 0x8000;
// AVG (bits 11:9) and conversion times in us (VBUSCT bits 8:6, ISHCT bits 5:3).
constexpr std::array<int64_t, 8> kAverages{1, 4, 16, 64, 128, 256, 512, 1024};
constexpr std::array<int64_t, 8> kConversionUs{140, 204, 332, 588, 1100, 2116, 4156, 8244};

// Rounds to whole LSBs, clamps to the register's range and passes through int32 so negative values
// become two's complement: −1 A is −800 codes (0xFCE0), and 12 V is 9600 (0x2580).
uint16_t code(double x, double lsb, double lo, double hi)
{
    return static_cast<uint16_t>(static_cast<int32_t>(std::clamp(std::round(x / lsb), lo, hi)));
}
}  // namespace

Ina260::Ina260(const Meter& clock, int mux_, int channel_, uint8_t addr_)
    : RegisterChip(clock, true), mux(mux_), channel(channel_), addr(addr_)
{
}

uint16_t Ina260::current_code(double a) { return code(a, kCurrentLsb, -32768, 32767); }
uint16_t Ina260::voltage_code(double v) { return code(v, kVoltageLsb, 0, 65535); }
// Power is stored as a magnitude, so a negative current still gives positive power; 12 V at 2 A is
// 2400 codes.
uint16_t Ina260::power_code(double w) { return code(std::fabs(w), kPowerLsb, 0, 65535); }

void Ina260::convert(double t_s)
{
    const double v = volts.at(t_s), a = amps.at(t_s);
    current_ = current_code(a);
    voltage_ = voltage_code(v);
    power_ = power_code(v * a);
}

int64_t Ina260::conversion_ns() const
{
    const auto avg = kAverages[(config_ >> 9) & 7];
    // With the reset value 0x6127 this is 1 average × (1100 + 1100) µs, which is 2.2 ms.
    return avg * (kConversionUs[(config_ >> 6) & 7] + kConversionUs[(config_ >> 3) & 7]) * 1000;
}

// Modes: 0 and 4 power down, 1..3 one conversion when configured, 5..7
// continuous.
void Ina260::update()
{
    const int mode = config_ & 7;
    if (mode == 0 || mode == 4) return;
    int64_t end = -1;
    // A triggered mode gives one result, ending one conversion time after the configuration write,
    // and -1 until that time.
    if (mode < 4) end = now_ns() >= start_ns_ + conversion_ns() ? start_ns_ + conversion_ns() : -1;
    else end = last_conversion_end(now_ns(), start_ns_, conversion_ns());
    // Converting only when a new end time appears keeps the results steady between conversions.
    if (end < 0 || end == latched_end_ns_) return;
    convert(static_cast<double>(end) * 1e-9);
    latched_end_ns_ = end;
}

uint16_t Ina260::value(int reg) const
{
    switch (reg) {
    case kRegConfig: return config_;
    case kRegCurrent: return current_;
    case kRegVoltage: return voltage_;
    case kRegPower: return power_;
    case kRegMask: return mask_;
    case kRegAlert: return alert_;
    case kRegManufacturer: return kManufacturerId;
    case kRegDie: return kDieId;
    default: return 0;
    }
}

bool Ina260::on_write(int reg, std::span<const uint8_t> data)
{
    if (data.empty()) return true;
    // A zero-byte write only selects a register; anything other than a full two-byte value is
    // NAKed.
    if (data.size() != 2) return false;
    // Latching any finished conversion first keeps its result from being lost to the restart
    // below.
    update();
    const auto v = static_cast<uint16_t>(data[0] << 8 | data[1]);
    switch (reg) {
    case kRegConfig:
        // The reset bit loads 0x6127 instead of the written bits and clears the mask and alert
        // registers.
        config_ = (v & kReset) ? kResetConfig : v;
        if (v & kReset) mask_ = alert_ = 0;
        // A new configuration restarts the conversion.
        start_ns_ = now_ns();
        latched_end_ns_ = -1;
        break;
    case kRegMask: mask_ = v; break;
    case kRegAlert: alert_ = v; break;
    default: break;  // read-only
    }
    return true;
}

bool Ina260::on_read(int reg, std::span<uint8_t> out)
{
    update();
    const uint16_t v = value(reg);
    // The most significant byte comes first, and bytes read past the two register bytes are 0xFF.
    for (size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? v >> 8 : i == 1 ? v & 0xFF : 0xFF;
    return true;
}

void Ina260Monitors::configure(Section& scene)
{
    const nlohmann::json* list = scene.raw("ina260");
    if (!list) return;
    if (!list->is_array()) scene.fail("ina260", "expected a list of monitors");
    for (size_t i = 0; i < list->size(); ++i) {
        Section s((*list)[i], "ina260." + std::to_string(i));
        // Addresses 64..79 are 0x40..0x4F; mux is 0..7 and channel 1..8, and each takes its
        // default when absent.
        auto m = std::make_unique<Ina260>(meter_, static_cast<int>(s.integer("mux", 0, 0, 7)),
                                          static_cast<int>(s.integer("channel", 1, 1, 8)),
                                          static_cast<uint8_t>(s.integer("address", 64, 64, 79)));
        // Each entry is checked against the monitors already built, so a second entry at the same
        // mux, channel and address is reported through fail.
        if (find(m->mux, m->channel, m->addr))
            s.fail("address", "a monitor already answers there on that multiplexer channel");
        m->volts = s.timeline("volts", 0, 0, 81.9);
        m->amps = s.timeline("amps", 0, -40.96, 40.95);
        m->faults = read_faults(s, kFaultAbsent | kFaultNak);
        s.finish();
        monitors_.push_back(std::move(m));
    }
}

Ina260* Ina260Monitors::find(int mux, int channel, uint8_t addr)
{
    for (auto& m : monitors_)
        if (m->mux == mux && m->channel == channel && m->addr == addr) return m.get();
    return nullptr;
}

}  // namespace sim

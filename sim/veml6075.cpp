/*
 * Simulates the VEML6075's register file of 16-bit registers, read low byte first, where only
 * UV_CONF takes writes. Reads and configuration writes call update(). update() finds the latest
 * conversion that has ended since the configuration was written and, if it is new, fills the data
 * registers through convert() from the scene's light at that end time. Shutdown, a stuck fault or
 * counts fixed by set_counts keep the registers from changing.
 */
#include "sim/veml6075.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr int kUvConf = 0x00, kUva = 0x07, kUvd = 0x08, kUvb = 0x09, kUvComp1 = 0x0A, kUvComp2 = 0x0B, kRegId = 0x0C;
constexpr uint16_t kShutDown = 0x0001;  // UV_CONF at power-up
constexpr double kFullScale = 65535;

// Rounds to the nearest count and clamps to 0-65535.
uint16_t count(double c) { return static_cast<uint16_t>(std::clamp(std::round(c), 0.0, kFullScale)); }
}  // namespace

Veml6075::Veml6075(Meter& meter) : Model(meter), RegisterChip(meter, true)
{
    regs_[kUvConf] = kShutDown;
    regs_[kRegId] = Veml6075::kId;
    meter.model<I2cBus>().attach(kAddr, this);
}

void Veml6075::configure(Section& scene)
{
    auto s = scene.object("veml6075");
    if (!s) return;
    light.uva = s->timeline("uva", 0, 0, 1e7);
    light.uvb = s->timeline("uvb", 0, 0, 1e7);
    light.visible = s->timeline("visible", 0, 0, 1e7);
    light.infrared = s->timeline("infrared", 0, 0, 1e7);
    light.dark = s->number("dark", light.dark, 0, kFullScale);
    // Another chip at the address.
    regs_[kRegId] = static_cast<uint16_t>(s->integer("id", Veml6075::kId, 0, 0xFFFF));
    faults = read_faults(*s, kFaultAbsent | kFaultNak | kFaultStuck);
    s->finish();
}

// Bits 4-6 of UV_CONF give the index; values 5 to 7 are treated as 4.
int Veml6075::int_time_index() const { return std::min((regs_[kUvConf] >> 4) & 7, 4); }

void Veml6075::convert(double t_s, int it)
{
    // The compensation channels leak into the UV channels with the weights
    // the driver's coefficients undo.
    const double k = static_cast<double>(1 << it);
    const double c1 = kVisibleCountsPerUw * light.visible.at(t_s) * k;
    const double c2 = kInfraredCountsPerUw * light.infrared.at(t_s) * k;
    const double dark = light.dark;
    regs_[kUva] = count(dark + kUvaCountsPerUw * light.uva.at(t_s) * k + 2.22 * c1 + 1.33 * c2);
    regs_[kUvb] = count(dark + kUvbCountsPerUw * light.uvb.at(t_s) * k + 2.95 * c1 + 1.74 * c2);
    regs_[kUvd] = count(dark);
    regs_[kUvComp1] = count(dark + c1);
    regs_[kUvComp2] = count(dark + c2);
}

void Veml6075::set_counts(uint16_t uva, uint16_t uvd, uint16_t uvb, uint16_t comp1, uint16_t comp2)
{
    regs_[kUva] = uva;
    regs_[kUvd] = uvd;
    regs_[kUvb] = uvb;
    regs_[kUvComp1] = comp1;
    regs_[kUvComp2] = comp2;
    fixed_ = true;
}

// The data registers hold the latest finished conversion.
void Veml6075::update()
{
    if (fixed_) return;
    if (regs_[kUvConf] & kShutDown) return;
    if (faults.stuck.at(now_s()) >= 0.5) return;
    const int it = int_time_index();
    // Conversions of 50 ms << it run back to back from conf_ns_; update does nothing when end is
    // negative or when that conversion is already latched.
    const int64_t end = last_conversion_end(now_ns(), conf_ns_, kShortestIntegrationNs << it);
    if (end < 0 || end == latched_end_ns_) return;
    convert(static_cast<double>(end) * 1e-9, it);
    latched_end_ns_ = end;
}

bool Veml6075::on_write(int reg, std::span<const uint8_t> data)
{
    if (data.empty()) return true;
    if (reg != kUvConf) return true;  // read-only registers ignore writes
    // Latches any conversion finished under the old configuration before it is replaced.
    update();
    // One byte sets the low half and clears the high half; a second byte supplies the high half,
    // and further bytes are ignored.
    regs_[kUvConf] = static_cast<uint16_t>(data[0] | (data.size() > 1 ? data[1] << 8 : 0));
    // A new configuration restarts the conversion.
    conf_ns_ = now_ns();
    // With -1 latched, the next finished conversion under the new configuration is always
    // converted.
    latched_end_ns_ = -1;
    return true;
}

bool Veml6075::on_read(int reg, std::span<uint8_t> out)
{
    if (reg < 0 || reg >= static_cast<int>(regs_.size())) return false;
    update();
    const uint16_t v = regs_[static_cast<size_t>(reg)];
    // Byte 0 is the low half, byte 1 the high half, and any further bytes read 0xFF.
    for (size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? v & 0xFF : i == 1 ? v >> 8 : 0xFF;
    return true;
}

}  // namespace sim

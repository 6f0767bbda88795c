#include "sim/dac5571.h"

namespace sim {

Dac5571::Dac5571(Meter& meter) : Model(meter), RegisterChip(meter, false) { meter.model<I2cBus>().attach(kAddr, this); }

void Dac5571::configure(Section& scene)
{
    auto s = scene.object("dac5571");
    // Signage boards carry INA260 monitors at 0x40-0x4F instead.
    present_ = s || !scene.has("ina260");
    auto& bus = meter_.model<I2cBus>();
    if (!present_ && bus.find(kAddr) == this) bus.detach(kAddr);
    if (!s) return;
    faults = read_faults(*s, kFaultAbsent);
    s->finish();
}

// Pairs of bytes: 0 0 PD1 PD0 D7..D4, then D3..D0 x x x x.
bool Dac5571::on_write(int, std::span<const uint8_t> data)
{
    if (data.size() % 2 != 0) return false;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        last_[0] = data[i];
        last_[1] = data[i + 1];
        codes_.push_back({now_s(), (data[i] & 0x0F) << 4 | data[i + 1] >> 4, (data[i] >> 4) & 3});
    }
    return true;
}

bool Dac5571::on_read(int, std::span<uint8_t> out)
{
    for (size_t i = 0; i < out.size(); ++i) out[i] = last_[i % 2];
    return true;
}

}  // namespace sim

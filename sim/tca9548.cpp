/*
 * Models I2C multiplexers at 0x70 upward and lets the I2C bus route addresses through them to
 * INA260 monitors. configure builds one Tca9548Mux per "tca9548" entry, or two when there is no
 * list but the scene has "ina260", and attaches each at its address. It also rejects any monitor
 * placed on a multiplexer the scene lacks. route then searches the muxes that answer for a monitor
 * on an enabled channel.
 */
#include "sim/tca9548.h"

#include <nlohmann/json.hpp>
#include <string>

#include "sim/ina260.h"

namespace sim {

namespace {
constexpr size_t kMaxMuxes = 8;
constexpr size_t kSignageMuxes = 2;
constexpr int kChannels = 8;
}  // namespace

bool Tca9548Mux::on_write(int, std::span<const uint8_t> data)
{
    // The last byte of a write is the one that counts.
    if (!data.empty()) control = data.back();
    return true;
}

// Every byte of any read returns the control byte.
bool Tca9548Mux::on_read(int, std::span<uint8_t> out)
{
    for (auto& b : out) b = control;
    return true;
}

Tca9548::Tca9548(Meter& meter) : Model(meter) { meter.model<I2cBus>().add_router(this); }

void Tca9548::configure(Section& scene)
{
    monitors_ = &meter_.model<Ina260Monitors>();
    const nlohmann::json* list = scene.raw("tca9548");
    if (list && !list->is_array()) scene.fail("tca9548", "expected a list with one object per multiplexer");
    if (list && list->size() > kMaxMuxes) scene.fail("tca9548", "at most 8 multiplexers (0x70 to 0x77)");
    const size_t n = list ? list->size() : scene.has("ina260") ? kSignageMuxes : 0;
    for (size_t i = 0; i < n; ++i) {
        auto mux = std::make_unique<Tca9548Mux>(meter_);
        if (list) {
            Section s((*list)[i], "tca9548." + std::to_string(i));
            mux->faults = read_faults(s, kFaultAbsent);
            s.finish();
        }
        meter_.model<I2cBus>().attach(static_cast<uint8_t>(kBaseAddr + i), mux.get());
        muxes_.push_back(std::move(mux));
    }
    for (const auto& m : monitors_->monitors())
        if (static_cast<size_t>(m->mux) >= n)
            scene.fail("ina260", "monitor at address " + std::to_string(m->addr) + " sits on multiplexer " +
                                     std::to_string(m->mux) + ", which the scene does not have");
}

I2cChip* Tca9548::route(uint8_t addr)
{
    // Until configure has run, nothing is routed.
    if (!monitors_) return nullptr;
    for (size_t n = 0; n < muxes_.size(); ++n) {
        const auto& mux = *muxes_[n];
        if (!mux.answering()) continue;
        // Channel ch is enabled by bit ch - 1, so control 0x05 opens channels 1 and 3; the first
        // match wins, so a monitor reachable twice resolves to the lowest mux and channel.
        for (int ch = 1; ch <= kChannels; ++ch)
            if (mux.control & (1u << (ch - 1)))
                if (Ina260* m = monitors_->find(static_cast<int>(n), ch, addr)) return m;
    }
    return nullptr;
}

}  // namespace sim

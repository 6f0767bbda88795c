/*
 * Drives the motion line from the scene's ekmc16 timeline and refuses a scene that also drives
 * that line through gpio.inputs.
 */
#include "sim/ekmc16.h"

#include <nlohmann/json.hpp>

#include "sim/gpio.h"

namespace sim {

void Ekmc16::configure(Section& scene)
{
    auto s = scene.object("ekmc16");
    if (!s) return;
    if (const nlohmann::json* gpio = scene.raw("gpio"))
        if (gpio->is_object() && gpio->contains("inputs") && (*gpio)["inputs"].contains(std::to_string(kOutputLine)))
            scene.fail("ekmc16", "GPIO 38 is already driven by gpio.inputs");
    motion = s->timeline("motion", 0, 0, 1);
    s->finish();
    present_ = true;
    Timeline m = motion;
    // The lambda holds a copy of the timeline, read at each level query; values of 0.5 and above
    // read as motion (1).
    meter_.model<Gpio>().drive(kOutputLine, [m](double t) { return m.at(t) >= 0.5 ? 1 : 0; });
}

}  // namespace sim

/*
 * Decides when the virtual meter loses power and what brings it back. The constructor hooks the
 * meter's watchdog-deadline callback, so check runs at every step of virtual time. check compares
 * the charger's shut-down and input, or the DAC and the nrbat timeline, records off_at and
 * off_why, and throws Stop to end the boot. next_on then moves the clock forward to find when and
 * how power returns. configure supplies the nrbat timelines, the wake-up timer and GPIO 27's
 * level.
 */
#include "sim/power.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/bq25892.h"
#include "sim/dac5571.h"
#include "sim/gpio.h"

namespace sim {

namespace {
// The DAC code that counts as the switch-off pulse while the meter runs on nrbat.
constexpr int kDacFullScale = 255;
// Resolution of the search for the moment power comes back.
constexpr double kStepS = 0.010;
}  // namespace

Power::Power(Meter& meter) : Model(meter), charger_(&meter.model<Bq25892>()), dac_(&meter.model<Dac5571>())
{
    // The meter asks for its deadline at every step of virtual time; a power
    // cut is checked there too, so that the firmware stops right after the
    // write that cut it.
    auto watchdog = meter.watchdog_deadline;
    // Keeps any earlier callback and returns its deadline, or -1 when there is none.
    meter.watchdog_deadline = [this, watchdog] {
        check();
        return watchdog ? watchdog() : -1;
    };
}

void Power::configure(Section& scene)
{
    auto s = scene.object("power");
    if (!s) return;
    nrbat = s->timeline("nrbat", 0, 0, 1);
    nrbat_low = s->timeline("nrbat_low", 0, 0, 1);
    wake_after_s = s->number("wake_after_s", 0, 0, 1e7);
    if (s->has("nrbat_low")) {
        if (const nlohmann::json* gpio = scene.raw("gpio"))
            if (gpio->is_object() && gpio->contains("inputs") && (*gpio)["inputs"].contains("27"))
                s->fail("nrbat_low", "GPIO 27 is also driven by gpio.inputs; use one of the two");
        Timeline low = nrbat_low;
        // Copies the timeline into the callback. A low battery makes GPIO 27 read 0.
        meter_.model<Gpio>().drive(kNrbatLowLine, [low](double t) { return low.at(t) >= 0.5 ? 0 : 1; });
    }
    s->finish();
}

void Power::check()
{
    // Only the first loss of power in a boot is recorded.
    if (off_at >= 0) return;
    const double t = meter_.now_s();
    const char* why = nullptr;
    if (charger_->shut_down_at() >= 0 && charger_->input.at(t) < 0.5)
        why = "battery shut-down";
    else if (dac_->output() == kDacFullScale && nrbat.at(t) >= 0.5)
        why = "switch-off";
    if (!why) return;
    off_at = t;
    off_why = why;
    // Throwing ends the firmware's run inside the very step that cut the power.
    throw Stop{Stop::End};
}

double Power::next_on(double off_t, const std::string& why, double end_s, std::string& how)
{
    const Gpio& gpio = meter_.model<Gpio>();
    double limit = end_s;
    // Example: off at 12 s, wake_after_s 30 and end at 100 s give a limit of 42 s.
    if (why == "switch-off" && wake_after_s > 0) limit = std::min(limit, off_t + wake_after_s);
    meter_.set_now_ns(static_cast<int64_t>(off_t * 1e9));
    // Button and input start from their levels at off_t, so only a change after the cut counts.
    int button = gpio.level(kPowerButton);
    bool input = charger_->input.at(off_t) >= 0.5;
    for (double t = off_t + kStepS; t < limit; t += kStepS) {
        meter_.set_now_ns(static_cast<int64_t>(t * 1e9));
        const int b = gpio.level(kPowerButton);
        // A press is a change from 1 to 0, so a button already at 0 when power went must rise and
        // fall again.
        if (button == 1 && b == 0) {
            how = "power button";
            return t;
        }
        button = b;
        const bool in = charger_->input.at(t) >= 0.5;
        // Plugging in the charger brings power back only after a battery shut-down.
        if (why == "battery shut-down" && !input && in) {
            how = "charger input";
            return t;
        }
        input = in;
    }
    // When nothing happens in time, the timer's moment is returned if it fell before end_s;
    // otherwise the result is -1.
    if (limit < end_s) {
        how = "wake-up timer";
        return limit;
    }
    return -1.0;
}

}  // namespace sim

/*
 * Sets up PWM outputs through the Linux sysfs interface. Channel 1 to 3 selects a chip directory,
 * an output directory and the output number to export. pwm_setup then writes export, period, duty
 * cycle and enable in that order and returns -1 at the first write that fails.
 */
#include "light/pwm.h"

#include <string>

#include "hw/log.h"
#include "hw/sysfs.h"

namespace {

struct Channel {
    const char* chip;
    const char* dir;
    int number;  // within the chip
};
// Channels 1 and 3 are outputs 0 and 1 of the same chip.
constexpr Channel kChannels[] = {
    {"/sys/class/pwm/pwmchip8/", "pwm0/", 0},
    {"/sys/class/pwm/pwmchip0/", "pwm1/", 1},
    {"/sys/class/pwm/pwmchip8/", "pwm1/", 1},
};

}  // namespace

int pwm_setup(int pwm_ch, int period_ns, int duty_cycle_ns)
{
    if (pwm_ch < 1 || pwm_ch > 3) {
        log_log_message(1, "Error: Unsupported PWM channel");
        return -1;
    }
    const Channel& c = kChannels[pwm_ch - 1];
    const std::string chip = c.chip;
    const std::string attr = chip + c.dir;
    if (sysfs_set_int((chip + "export").c_str(), c.number) != 0) return -1;
    if (sysfs_set_int((attr + "period").c_str(), period_ns) != 0) return -1;
    if (sysfs_set_int((attr + "duty_cycle").c_str(), duty_cycle_ns) != 0) return -1;
    if (sysfs_set_int((attr + "enable").c_str(), 1) != 0) return -1;
    log_log_message(3, "Success: PWM configured and enabled");
    return 0;
}

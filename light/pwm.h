// PWM outputs through the Linux PWM sysfs interface.
#pragma once

// Exports, configures and enables channel 1, 2 or 3; 0 or -1.
int pwm_setup(int pwm_ch, int period_ns, int duty_cycle_ns);

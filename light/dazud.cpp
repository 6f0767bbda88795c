/*
 * Drives the photometer's transimpedance front end. Three GPIO lines each connect one feedback
 * resistor, and each reading tries three ADC gain stages (x1, x17, x131) from least to most
 * amplified. dazud_init makes the lines outputs and selects resistor 1. dazud_get_current averages
 * count readings, each divided by the active resistor's value from globals, and can pass the mean
 * to dazud_set_rf, which steps one resistor up or down across hysteresis thresholds. active_rf_num
 * is the shared state and only dazud_use_rf changes it.
 */
#include "light/dazud.h"

#include <cstdint>

#include "core/globals.h"
#include "hw/adcin.h"
#include "hw/gpio.h"
#include "platform/port.h"

namespace {

constexpr int kRfGpio[3] = {48, 49, 50};
constexpr uint64_t kSettleUs = 100000;

// ADC inputs of the gain stages x1, x17, x131.
constexpr int kStage1Ch = 3;
constexpr int kStage2Ch = 2;
constexpr int kStage3Ch = 1;
// Converts ADC counts to volts: 0.000244140625 is 1/4096, so a count of 4096 gives 3.3 V.
constexpr double kVoltsPerCount = 0.000244140625 * 3.3;
// The voltage that becomes 3.0 V at the next stage's gain.
constexpr double kStage1Min = 3.0 / 17.0;
constexpr double kStage2Min = 51.0 / 131.0;

// Auto-ranging thresholds, amperes.
constexpr double kRf1To2Below = 2e-6;
constexpr double kRf2To1Above = 2.5e-6;
constexpr double kRf2To3Below = 6.11e-10;
constexpr double kRf3To2Above = 9.16e-10;

// 0 means no resistor is selected. In that state dazud_get_current returns 0.
int active_rf_num = 0;

double stage_volts(int ch) { return adcin_get_adc_in_count(ch) * kVoltsPerCount; }

}  // namespace

int dazud_init()
{
    active_rf_num = 0;
    for (int line : kRfGpio) gpio_setup(line, "out");
    dazud_use_rf(1);
    return 0;
}

void dazud_use_rf(int rf_num)
{
    // Asking for the active resistor returns at once, with no settle wait. An rf_num outside 1..3
    // changes nothing but still waits 100 ms.
    if (rf_num == active_rf_num) return;
    if (rf_num >= 1 && rf_num <= 3) {
        // The new resistor is connected before the old one is released, so
        // the amplifier never runs without feedback.
        const int on = kRfGpio[rf_num - 1];
        gpio_set_value(on, 1);
        for (int line : kRfGpio)
            if (line != on) gpio_set_value(line, 0);
        active_rf_num = rf_num;
    }
    platform::sleep_us(kSettleUs);
}

int dazud_get_rf_number() { return active_rf_num; }

double dazud_get_rf_value() { return globals_get_rf_value(active_rf_num); }

int dazud_set_rf(double current)
{
    if (active_rf_num == 1 && current < kRf1To2Below) {
        dazud_use_rf(2);
        return 1;
    }
    if (active_rf_num == 2 && current > kRf2To1Above) {
        dazud_use_rf(1);
        return 1;
    }
    // The Rf 3 steps below are considered only when globals enable Rf 3. The Rf 1 and Rf 2 steps
    // above run regardless.
    if (!globals_get_use_rf_3()) return 0;
    if (active_rf_num == 3 && current > kRf3To2Above) {
        dazud_use_rf(2);
        return 1;
    }
    if (active_rf_num == 2 && current < kRf2To3Below) {
        dazud_use_rf(3);
        return 1;
    }
    return 0;
}

double dazud_get_current(bool auto_range, int count)
{
    // Without a resistor the amplifier has no feedback: nothing to measure
    // (and no dark values to index).
    if (active_rf_num < 1 || active_rf_num > 3) return 0.0;
    const int i = active_rf_num - 1;
    double sum = 0.0;
    for (int n = 0; n < count; ++n) {
        double sample = 0.0;
        const double v1 = stage_volts(kStage1Ch);
        // Each sample uses the first stage whose voltage is above its limit, so stage 1 is used in
        // bright light. Readings from the x17 and x131 stages are divided by their gains after
        // subtracting that stage's dark value for the active resistor.
        if (v1 > kStage1Min) {
            globals_set_active_gain_stage(1);
            sample = v1 - globals_get_tia_gain1_dark(i);
        } else {
            const double v2 = stage_volts(kStage2Ch);
            if (v2 > kStage2Min) {
                globals_set_active_gain_stage(2);
                sample = (v2 - globals_get_tia_gain2_dark(i)) / 17.0;
            } else {
                globals_set_active_gain_stage(3);
                sample = (stage_volts(kStage3Ch) - globals_get_tia_gain3_dark(i)) / 131.0;
            }
        }
        // Volts divided by ohms gives amperes; for example, 0.5 V over 1 MΩ is 0.5 µA.
        sum += sample / dazud_get_rf_value();
    }
    // A non-positive sum gives 0. Auto-ranging therefore sees 0, which on Rf 1 is below 2 µA and
    // steps to Rf 2.
    double current = sum > 0 ? sum / count : 0.0;
    if (auto_range) dazud_set_rf(current);
    return current < 0 ? 0.0 : current;
}

double dazud_get_light_level(bool auto_range, int count)
{
    // Converts the current into a light level using the light level factor from globals.
    return dazud_get_current(auto_range, count) / globals_get_light_level_factor();
}

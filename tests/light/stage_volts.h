// The illuminance that puts a gain stage's output at a given voltage, from
// the photometer model itself: a stage's volts are linear in lux, so two
// points give the line.
#pragma once

#include <gtest/gtest.h>

#include "sim/photometer.h"

namespace orvex_test {

inline double lux_for_stage_volts(sim::Photometer& photometer, int stage, double volts, double t_s)
{
    photometer.set_lux(0.0);
    const double v0 = photometer.stage_volts(stage, t_s);
    photometer.set_lux(10.0);
    const double slope = photometer.stage_volts(stage, t_s) - v0;
    EXPECT_GT(slope, 0.0);
    return (volts - v0) / slope * 10.0;
}

}  // namespace orvex_test

// The fixture of the sensor tests: the meter of MeterTest with error lines
// on the console, and waits on its virtual clock.
#pragma once

#include <cstdint>
#include <string>

#include "core/globals.h"
#include "platform/port.h"
#include "tests/fixture.h"

namespace orvex_test {

class SensorTest : public MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        globals_set_log_level(1);
        globals_set_log_to_console(true);
    }
    static void wait_s(double s) { platform::sleep_us(static_cast<uint64_t>(s * 1e6)); }
    // Sleeps until the virtual clock reads t seconds.
    void wait_until(double t)
    {
        if (t > meter().now_s()) wait_s(t - meter().now_s());
    }
    static double now_s() { return static_cast<double>(platform::monotonic_ns()) * 1e-9; }
};

}  // namespace orvex_test

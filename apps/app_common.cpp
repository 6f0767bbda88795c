#include "apps/app_common.h"

#include <cstdio>

#include "apps/app.h"
#include "core/globals.h"
#include "display/st7565.h"
#include "net/azure_iot.h"
#include "net/wifi.h"
#include "platform/port.h"

namespace {
constexpr uint64_t kNoticeUs = 2000000;
constexpr uint64_t kBeforeSwitchOffUs = 5000000;
constexpr int kNetworkWaitS = 5;
constexpr int kSwitchOffPulses = 100;
}  // namespace

bool app_common_switch_off_at_start(bool s1_held)
{
    if (!s1_held) return true;
    app_LED_ack_sequence(5);
    return false;
}

void app_common_report(bool switch_off_pass, int interval_s, long long& last_report)
{
    if (switch_off_pass) {
        std::printf("Attempting shut down\n");
        std::fflush(stdout);
        wait_for_network(kNetworkWaitS);
        last_report = app_core_now();
        azure_iot_out();
        globals_reset_telemetry_variables();
        platform::sleep_us(kBeforeSwitchOffUs);
        app_nrbat_shutdown(kSwitchOffPulses);
        return;
    }
    app_common_report_due(interval_s, last_report);
    app_nrbat_shutdown(1);
    globals_set_check_for_low_nrbat(false);
}

bool app_common_report_due(int interval_s, long long& last_report)
{
    const long long now = app_core_now();
    if (now - last_report <= interval_s) return false;
    azure_iot_out();
    last_report = now;
    globals_reset_telemetry_variables();
    return true;
}

void app_common_not_supported(int last_row)
{
    ST7565_display_string(0, 2, 0, "Alternate", false);
    ST7565_display_string(0, 3, 0, "Screen", false);
    ST7565_display_string(0, 4, 0, "Not Supported", false);
    platform::sleep_us(kNoticeUs);
    ST7565_clear_rows(1, last_row);
}

std::string app_common_format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string app_common_level(double value, const char* k_format, const char* low_format, const char* format)
{
    if (value > 9999) return app_common_format(k_format, value / 1000);
    if (value < 100) return app_common_format(low_format, value);
    return app_common_format(format, value);
}

std::string app_common_cct(double value, const char* format, const char* k_format)
{
    return value < 10000 ? app_common_format(format, value) : app_common_format(k_format, value / 1000);
}

void app_common_text(int row, int col, const std::string& text, bool highlight)
{
    ST7565_display_string(0, row, col, text.c_str(), highlight);
}

/*
 * Runs the temperature and humidity monitor on the shared monitor loop, reading temperature,
 * humidity and presence. There is no second screen: a toggle to format 1 makes draw show the "not
 * supported" notice and fall back to format 0. second_reply runs after the network supervisor each
 * pass and sets the data reply again 0.25 s later.
 */
#include "apps/app_rht.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "hw/buttons.h"

namespace {

constexpr uint64_t kSecondReplyUs = 250000;

int display_format = 0;

// Both formats end in the same screen, so S2 clears every row from 1 to 7.
constexpr AppCommonButtons kButtons{7, nullptr};

int check_buttons() { return app_common_check_buttons(kButtons, display_format); }

constexpr void (*const kReadings[])() = {app_get_temperature, app_get_rh, app_get_presence};

void draw()
{
    // The notice takes 2 s and clears rows 1 to 7. Resetting the format means one press gives one
    // notice.
    if (display_format == 1) {
        app_common_not_supported(7);
        display_format = 0;
    }
    app_common_rh_and_temperature();
}

void redraw()
{
    app_core_display_mode();
    // In format 1 nothing is drawn here; the next draw shows the notice.
    if (display_format == 0) app_common_rh_and_temperature();
}

// The data reply once more after a short wait.
void second_reply()
{
    buttons_sleep_us(kSecondReplyUs);
    app_set_getdata_string();
}

}  // namespace

void app_rht_start()
{
    app_common_enable_sensors(kSensorTemperature | kSensorRh | kSensorPresence);
    app_core_initialize_devices();
    display_format = 0;
    app_core_display_mode();
    app_core_set_redraw(redraw);

    const bool switch_off_pass = app_common_switch_off_at_start(check_buttons() == 4);
    const AppCommonMonitor monitor{"rht", kReadings, check_buttons, draw, second_reply, nullptr};
    app_common_monitor_run(monitor, switch_off_pass);
}

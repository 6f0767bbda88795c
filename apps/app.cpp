#include "apps/app.h"

#include "core/globals.h"
#include "core/system.h"
#include "display/menu.h"
#include "hw/buttons.h"
#include "hw/gpio.h"
#include "platform/port.h"

bool app_core_get_nrbat_low()
{
    gpio_setup(27, "in");
    if (gpio_get_value(27) == 1) return false;
    // Three slow blinks tell the user at power-on that the battery is low.
    gpio_setup(81, "out");
    for (int i = 0; i < 3; ++i) {
        gpio_set_value(81, 1);
        platform::sleep_us(1000000);
        gpio_set_value(81, 0);
        platform::sleep_us(1000000);
    }
    return true;
}

void app_core_configure_GPIO()
{
    // The LED lines and the power button exist on generation 1 boards only;
    // their set-up comes with the applications.
}

void app_core_check_events()
{
    if (globals_get_trip_watchdog()) system_forced_reset();
}

// The mode titles come with the applications.
void app_core_display_mode() {}

void app_start()
{
    // Until the measuring applications are in, every pass is the event
    // check, the set-up menu on S1 (boards with the LCD) and the watchdog
    // feed, once a second.
    const bool lcd = globals_get_model_generation() == 0;
    if (lcd) buttons_init();
    for (;;) {
        app_core_check_events();
        if (lcd && buttons_S1_pressed()) menu_main();
        system_watchdog_feed_if_active();
        platform::event("pass");
        platform::sleep_us(1000000);
    }
}

// The application core: the selection loop that runs the application of
// the device type, and the services every application pass uses (event
// check, network supervisor, console report, sensor wrappers, data reply,
// LED sequences and the battery shut-downs).
#pragma once

// The application selection loop; never returns.
[[noreturn]] void app_start();

// Model number and line set-up.
void app_set_model_number();
void app_core_configure_GPIO();
// Initialises the enabled sensors.
void app_core_initialize_devices();
// Draws the mode title of the current device type.
void app_core_display_mode();
// The running application's whole screen (title, labels and the latest
// values of its present format), drawn again after anything that cleared
// part of it: the menu, the network wait, the IoT and Wi-Fi restarts.
// Without one the mode title is drawn.
void app_core_set_redraw(void (*redraw)());
void app_core_redraw_screen();

// Per-pass services.
void app_check_events();
void app_display_network_status();
void app_update_console();
void app_set_getdata_string();

// Sensor wrappers: each reads its sensor into the store when it is enabled.
void app_get_light_level();
void app_get_temperature();
void app_get_rh();
void app_get_presence();
void app_get_spectrum();

// Restarts of the IoT connection and of the Wi-Fi.
void app_reset_iot();
void app_reset_wifi();

// LED sequences (generation-1 boards).
void app_LED_ack_sequence(int count);
void app_low_rbat_sequence();

// Batteries.
bool app_core_get_nrbat_low();
void app_check_for_low_bat_shutdown();
void app_check_for_rbat_auto_shutdown();
void app_nrbat_shutdown(int retries);

// 1 when a key is waiting on the console.
int app_core_kbhit();

// Seconds of the system clock, as the core's timers count them.
long long app_core_now();
// Counts one application pass for the run summary ("pass", "pass:<app>").
void app_core_count_pass(const char* app);

// Device state store: every setting, calibration value, latest reading,
// report buffer and request flag of the device, shared by the main loop and
// the IoT client's thread. Each item is reached only through its accessors.
//
// Thread safety: scalars and table entries are atomics; text items are copied
// in and out under one lock (getters return a copy, so no reader sees a
// half-written text); running statistics and sample histories sit under
// another lock.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

// Running statistic of one measured quantity.
struct telemetry_var {
    double val = 0.0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    double avg = 0.0;
    int sum_count = 0;
};

// Selectors of the telemetry getters (var_type); any other value yields 0.0.
namespace var_type {
inline constexpr int avg = 0;
inline constexpr int min = 1;
inline constexpr int max = 2;
inline constexpr int latest = 3;
inline constexpr int median = 4;
}  // namespace var_type

// Samples kept per sample history; at the limit the oldest sample is dropped.
inline constexpr int GLOBALS_HISTORY_SIZE = 10000;

// The host whose name resolving tells that the internet is reachable.
inline constexpr char GLOBALS_DEFAULT_PROBE_HOST[] = "www.google.com";

// The store, as one table. Kinds:
//   SCALAR(type, item, default)            plain get/set, atomic
//   TEXT(item, capacity, default)          text[capacity]; cut to capacity - 1
//   TEXT_KEPT(item, capacity)              text not touched by globals_set_defaults
//   TABLE(type, item, size, default, limit) get(i)/set(i, x); i accepted in [0, limit)
//   STAT(item, rule)                       telemetry_var; rule: plain, history,
//                                          presence, colour
#define ORVEX_GLOBALS_ITEMS(SCALAR, TEXT, TEXT_KEPT, TABLE, STAT)                      \
    /* identity and IoT */                                                            \
    TEXT(orvex_model_name, 50, "NOT-DEFINED")                                         \
    TEXT_KEPT(firmware_version, 10)                                                   \
    TEXT(iot_id, 200, "None")                                                         \
    TEXT(iot_connection_string, 1000, "")                                             \
    TEXT(iot_location, 200, "None")                                                   \
    TEXT(iot_longitude, 20, "None")                                                   \
    TEXT(iot_latitude, 20, "None")                                                    \
    SCALAR(int, iot_update_interval_secs, 900)                                        \
    SCALAR(int, device_type, 0)                                                       \
    SCALAR(int, model_generation, 1)                                                  \
    SCALAR(bool, eval_mode, false)                                                    \
    SCALAR(bool, vf61, false)                                                         \
    TEXT(c12880ma_sn, 50, "Not-Defined")                                              \
    /* logging and outputs */                                                         \
    SCALAR(int, log_level, 0)                                                         \
    SCALAR(bool, log_to_console, true)                                                \
    SCALAR(bool, log_to_file, false)                                                  \
    SCALAR(bool, output_to_LCD, true)                                                 \
    SCALAR(bool, output_to_IOT, true)                                                 \
    /* sensors present, drivers, units */                                             \
    SCALAR(bool, light_level_enabled, false)                                          \
    SCALAR(bool, spectrum_enabled, false)                                             \
    SCALAR(bool, temperature_enabled, false)                                          \
    SCALAR(bool, rh_enabled, false)                                                   \
    SCALAR(bool, presence_enabled, false)                                             \
    SCALAR(bool, uva_enabled, false)                                                  \
    SCALAR(bool, uvb_enabled, false)                                                  \
    SCALAR(bool, uvi_enabled, false)                                                  \
    SCALAR(bool, power_mon_enabled, false)                                            \
    TEXT(light_level_device, 100, "None")                                             \
    TEXT(spectrum_device, 100, "None")                                                \
    TEXT(temperature_device, 100, "None")                                             \
    TEXT(rh_device, 100, "None")                                                      \
    TEXT(presence_device, 100, "None")                                                \
    TEXT(uva_device, 100, "None")                                                     \
    TEXT(uvb_device, 100, "None")                                                     \
    TEXT(uvi_device, 100, "None")                                                     \
    TEXT(light_level_units, 50, "Amps")                                               \
    TEXT(uva_units, 50, "uw/cm2")                                                     \
    TEXT(uvb_units, 50, "uw/cm2")                                                     \
    TEXT(uvi_units, 50, "")                                                           \
    TEXT(temperature_units, 50, "C")                                                  \
    TEXT(rh_units, 50, "%")                                                           \
    /* photometer front end */                                                        \
    SCALAR(double, light_level_factor, 1.0)                                           \
    SCALAR(double, light_level_current_min, 1e-10)                                    \
    SCALAR(double, light_level_current_max, 0.001)                                    \
    TABLE(double, tia_gain1_dark, 3, 0.01, 3)                                         \
    TABLE(double, tia_gain2_dark, 3, 0.17, 3)                                         \
    TABLE(double, tia_gain3_dark, 3, 1.31, 3)                                         \
    SCALAR(int, active_gain_stage, 1)                                                 \
    SCALAR(bool, use_rf_3, false)                                                     \
    /* UV */                                                                          \
    SCALAR(double, uva_factor, 1.0)                                                   \
    SCALAR(double, uvb_factor, 1.0)                                                   \
    /* spectrometer */                                                                \
    SCALAR(double, h12880_floor_volts, 0.5)                                           \
    SCALAR(double, h12880_saturation_volts, 3.25)                                     \
    SCALAR(bool, good_nm_cal_data, false)                                             \
    SCALAR(double, nm_adj_A0, 0.0)                                                    \
    SCALAR(double, nm_adj_B1, 0.0)                                                    \
    SCALAR(double, nm_adj_B2, 0.0)                                                    \
    SCALAR(double, nm_adj_B3, 0.0)                                                    \
    SCALAR(double, nm_adj_B4, 0.0)                                                    \
    SCALAR(double, nm_adj_B5, 0.0)                                                    \
    SCALAR(unsigned, spectrum_pixels, 233)                                            \
    TABLE(double, spectrum_wavelength, 233, 0.0, globals_get_spectrum_pixels())       \
    TABLE(double, spectrum_value, 233, 0.0, globals_get_spectrum_pixels())            \
    SCALAR(unsigned, spectrum_fixed_nm_dps, 233)                                      \
    TABLE(double, spectrum_fixed_nm_wl, 233, 0.0, globals_get_spectrum_fixed_nm_dps()) \
    TABLE(double, spectrum_fixed_nm_value, 233, 0.0, globals_get_spectrum_fixed_nm_dps()) \
    SCALAR(bool, spectrum_report, false)                                              \
    TABLE(int, spectrum_peak_nm, 10, -1, 10)                                          \
    /* flicker and light over time */                                                 \
    SCALAR(int, line_frequency, 60)                                                   \
    SCALAR(bool, line_freq_filter, true)                                              \
    TABLE(double, flicker_freq, 10, 0.0, 10)                                          \
    TABLE(double, flicker_freq_perc, 10, 0.0, 10)                                     \
    SCALAR(bool, fft_report, false)                                                   \
    TABLE(double, fft_freq, 300, 0.0, 5)                                              \
    TABLE(double, fft_freq_perc, 300, 0.0, 5)                                         \
    SCALAR(bool, light_over_time_report, false)                                       \
    TABLE(double, light_level_time, 300, 0.0, 300)                                    \
    TABLE(double, light_level_value, 300, 0.0, 300)                                   \
    SCALAR(int, flicker_reporting_type, 4)                                            \
    /* presence */                                                                    \
    SCALAR(double, hp_relative_threshold_count, 500.0)                                \
    SCALAR(double, hp_motion_delta, 1000.0)                                           \
    SCALAR(int, hp_reset_time_secs, 600)                                              \
    /* temperature and humidity */                                                    \
    SCALAR(double, temperature_offset, 0.0)                                           \
    SCALAR(double, rh_offset, 0.0)                                                    \
    /* measured quantities */                                                         \
    STAT(temperature, plain)                                                          \
    STAT(rh, plain)                                                                   \
    STAT(light_level, plain)                                                          \
    STAT(ll_flicker_perc, history)                                                    \
    STAT(ll_flicker_index, history)                                                   \
    STAT(ll_flicker_svm, history)                                                     \
    STAT(ll_duty_cycle, plain)                                                        \
    STAT(ll_frequency, history)                                                       \
    STAT(human_presence, presence)                                                    \
    STAT(circadian_m_lux, plain)                                                      \
    STAT(circadian_m_ratio, plain)                                                    \
    STAT(color_temperature, colour)                                                   \
    STAT(uva, plain)                                                                  \
    STAT(uvb, plain)                                                                  \
    STAT(uvi, plain)                                                                  \
    /* run-time requests and events */                                                \
    SCALAR(bool, watchdog_active, false)                                              \
    SCALAR(bool, trip_watchdog, false)                                                \
    SCALAR(bool, app_change_request, false)                                           \
    TEXT(iot_out_message, 2000, "None")                                               \
    SCALAR(bool, send_iot_message, false)                                             \
    SCALAR(bool, reset_iot, false)                                                    \
    SCALAR(bool, reset_wifi, false)                                                   \
    TEXT(internet_probe_host, 254, GLOBALS_DEFAULT_PROBE_HOST)                        \
    SCALAR(bool, local_sign_test, false)                                              \
    TEXT(getdata_reply, 10000, "{ \"Response\": \"None\" }")                          \
    TEXT(getsigndata_reply, 10000, "{ \"Response\": \"None\" }")                      \
    /* user interface */                                                              \
    SCALAR(bool, graph_within_spectrum, true)                                         \
    SCALAR(bool, graph_within_light_level, false)                                     \
    SCALAR(int, spectrum_graph_start_row, 4)                                          \
    SCALAR(int, spectrum_graph_end_row, 6)                                            \
    /* power and LEDs */                                                              \
    SCALAR(bool, nrbat_low, false)                                                    \
    SCALAR(bool, nrbat_stay_on, false)                                                \
    SCALAR(bool, check_for_low_nrbat, true)                                           \
    SCALAR(int, LAN_gpio, 26)                                                         \
    SCALAR(int, WAN_gpio, 39)                                                         \
    SCALAR(int, NTP_gpio, 80)

#define ORVEX_GLOBALS_DECL_SCALAR(type, item, dflt) \
    type globals_get_##item();                      \
    void globals_set_##item(type value);
#define ORVEX_GLOBALS_DECL_TEXT(item, capacity, ...)  \
    std::string globals_get_##item();                 \
    void globals_set_##item(const char* text);        \
    void globals_set_##item(std::string_view text);
#define ORVEX_GLOBALS_DECL_TABLE(type, item, size, dflt, limit) \
    type globals_get_##item(int i);                             \
    void globals_set_##item(int i, type value);
#define ORVEX_GLOBALS_DECL_STAT(item, rule)         \
    double globals_get_##item(int selector);        \
    void globals_set_##item(double x);              \
    void globals_reset_##item();

ORVEX_GLOBALS_ITEMS(ORVEX_GLOBALS_DECL_SCALAR, ORVEX_GLOBALS_DECL_TEXT, ORVEX_GLOBALS_DECL_TEXT,
                    ORVEX_GLOBALS_DECL_TABLE, ORVEX_GLOBALS_DECL_STAT)

#undef ORVEX_GLOBALS_DECL_SCALAR
#undef ORVEX_GLOBALS_DECL_TEXT
#undef ORVEX_GLOBALS_DECL_TABLE
#undef ORVEX_GLOBALS_DECL_STAT

// Getter-only items.
int globals_get_light_over_time_dps();
int globals_get_human_presence_transitions();

// Feedback resistors of the photometer, x = 1, 2 or 3 (0.0 for any other x).
void globals_set_rf_values(double rf1, double rf2, double rf3);
double globals_get_rf_value(int x);

// Resets the fifteen running statistics, the presence transitions and the
// four sample histories; nothing else.
void globals_reset_telemetry_variables();

// Every item to its default (firmware_version is kept).
void globals_set_defaults();

// Messages for the cloud. Posting sets iot_out_message and send_iot_message
// as before, but a text still waiting is kept rather than overwritten, so a
// burst of commands between two event checks loses none of its replies (at
// most GLOBALS_IOT_MESSAGES_MAX wait; beyond that the oldest goes).
inline constexpr int GLOBALS_IOT_MESSAGES_MAX = 50;
void globals_post_iot_message(std::string_view text);
// Every message waiting, oldest first, and send_iot_message cleared; none
// when send_iot_message is off.
std::vector<std::string> globals_take_iot_messages();

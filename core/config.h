// Configuration files of /home/root/config: the key/value and two-column
// numeric line formats, their readers, the start-up read of the device
// configuration and the writers. All file access goes through the port.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

inline constexpr char CONFIG_DIRECTORY[] = "/home/root/config";

// Key/value tables: at most 100 records of at most 199 characters per field.
inline constexpr int CONFIG_MAX_RECORDS = 100;
inline constexpr int CONFIG_MAX_FIELD = 199;
using config_table = std::array<std::string, CONFIG_MAX_RECORDS>;

// "/home/root/config/<name>".
std::string config_path(std::string_view name);

// Reads a key/value file into keys/values; returns the number of records
// stored, or -1 when the file cannot be read. Reads to the end of the file
// (or the first line without key or value) whatever max_lines says.
int config_parse_2d_ca_csv(const char* filename, config_table& keys, config_table& values, int max_lines);

// Reads pairs "a,b" into first/second; at most max_lines pairs and no more
// than the arrays hold. Returns the number of pairs, or -1.
int config_parse_2d_double_csv(const char* filename, std::span<double> first, std::span<double> second,
                               int max_lines);

// Leading base-10 number of the text ("12abc" gives 12). 0 when stored,
// -1 when the text holds no number or one out of range (value untouched).
int char_array_to_int(const char* text, int& value);
int char_array_to_double(const char* text, double& value);

// Sane bounds of the calibration values: outside them a reading overflows,
// vanishes or is plainly wrong. The device configuration reader and the
// cloud commands refuse a value outside its range.
struct config_range {
    double min;
    double max;
    constexpr bool holds(double x) const { return x >= min && x <= max; }  // never NaN
};
// Photocurrent in amperes per unit of light (6e-10 A per lux by default).
inline constexpr config_range CONFIG_LIGHT_LEVEL_FACTOR_RANGE{1e-15, 1e-3};
// Sensor counts per unit of UVA or UVB (0.1 by default).
inline constexpr config_range CONFIG_UV_FACTOR_RANGE{1e-4, 1e4};
// Degrees Fahrenheit.
inline constexpr config_range CONFIG_TEMPERATURE_OFFSET_RANGE{-100.0, 100.0};
// Percentage points.
inline constexpr config_range CONFIG_RH_OFFSET_RANGE{-100.0, 100.0};

// A value as its file keeps it: factors with "%g" (devicecfg.csv), offsets
// with "%f" (rht-cal.csv). Stored so, the live setting is exactly what the
// next start reads back.
double config_factor_as_written(double x);
double config_offset_as_written(double x);

// Creates the configuration directory (mode 0700) when it is missing.
int create_config_directory();

// Configuration files are small; a copy from outside is refused above this.
inline constexpr std::size_t CONFIG_FILE_MAX = 64 * 1024;

// The mode of a file of the configuration directory: owner-only for the
// one that holds a credential (azureid.csv), else 0644.
unsigned config_file_mode(std::string_view name);

// Replaces the file <name> of the configuration directory in one atomic
// step with its proper mode, one writer at a time; 0, or -1 with the old
// file untouched. No message.
int config_replace_file(const char* name, const std::string& contents);

void config_read();
void config_read_config_file();

int config_write_config_file();
int config_write_iot_device_info(const char* deviceID, const char* connString, const char* location,
                                 const char* latitude, const char* longitude);
int config_write_iot_config_info(const char* location, const char* latitude, const char* longitude);
int config_write_dazud_dark();
int config_write_h12880_dark();
int config_write_rht_offsets();

inline constexpr int TAVRA_SEGMENTS = 16;
int config_write_tavra_setpoints(double under_perc, double over_perc, std::span<const double, TAVRA_SEGMENTS> voltage,
                                 std::span<const double, TAVRA_SEGMENTS> current,
                                 std::span<const double, TAVRA_SEGMENTS> power);
// 0 when the file held exactly 50 records, else 1 with nothing changed.
int config_read_tavra_setpoints(double& under_perc, double& over_perc, std::span<double, TAVRA_SEGMENTS> voltage,
                                std::span<double, TAVRA_SEGMENTS> current, std::span<double, TAVRA_SEGMENTS> power);

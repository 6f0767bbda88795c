#include "core/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "hw/log.h"
#include "platform/port.h"

namespace {

constexpr std::size_t CONFIG_LINE_PIECE = 1023;  // longest piece read as one line

__attribute__((format(printf, 2, 3))) void append_line(std::string& out, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        const std::size_t old = out.size();
        out.resize(old + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data() + old, static_cast<std::size_t>(n) + 1, format, args);
        out.resize(old + static_cast<std::size_t>(n));
    }
    va_end(args);
}

// A text record of the device configuration. An empty value would end the
// reader at this line and lose every setting after it, and a line break
// would start a record of its own: the text is cut at a line break, and an
// empty one is left out, so the item takes its default at the next start.
void append_text(std::string& out, const char* key, const std::string& value)
{
    std::string text = value.substr(0, value.find_first_of("\n"));
    if (!text.empty()) append_line(out, "%s,%s\n", key, text.c_str());
}

// A host name or address literal, nothing a resolver could take for more.
bool is_host_name(const std::string& v)
{
    if (v.empty() || v.size() > 253) return false;
    for (char c : v)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return false;
    return true;
}

// An address, or a name that the meter resolves by itself, answers the
// probe without the internet: outages would go unseen.
bool resolves_locally(const std::string& v)
{
    in_addr v4{};
    if (v.find(':') != std::string::npos || inet_aton(v.c_str(), &v4) != 0) return true;
    std::string name;
    for (char c : v) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!name.empty() && name.back() == '.') name.pop_back();
    const std::string local = "localhost";
    return name == local ||
           (name.size() > local.size() && name.compare(name.size() - local.size() - 1, std::string::npos, "." + local) == 0);
}

bool is_empty(const char* text)
{
    return text == nullptr || text[0] == '\0';
}

// Both threads write these files (menus and calibrations on the main loop,
// cloud commands on the IoT thread); one writer at a time, so two writers
// never share the temporary file of a replacement.
std::recursive_mutex g_write_mutex;

// Writes a whole file of the configuration directory in one atomic step,
// so a power cut or a refused write never leaves a half-written file.
int write_config(const char* name, const std::string& contents, const char* error_message,
                 const char* success_message)
{
    if (config_replace_file(name, contents) != 0) {
        log_log_message(1, error_message);
        return -1;
    }
    if (success_message != nullptr) {
        log_log_message(3, success_message);
    }
    return 0;
}

// ---- device configuration records ----

void read_int(const std::string& value, void (*set)(int))
{
    int n = 0;
    if (char_array_to_int(value.c_str(), n) == 0) {
        set(n);
    }
}

// A calibration factor: a record that holds no number is ignored like any
// other, but a number outside the factor's range (0, a negative, nan, inf,
// one that overflows or underflows) would make every reading fail or read
// nothing, and is refused with a message.
void read_factor(const char* key, const std::string& value, void (*set)(double), config_range range)
{
    const int saved_errno = errno;
    char* end = nullptr;
    const double x = std::strtod(value.c_str(), &end);
    errno = saved_errno;
    if (end == value.c_str()) return;
    if (!range.holds(x)) {
        log_log_message(1, (std::string("Error: Bad ") + key + " in devicecfg.csv").c_str());
        return;
    }
    set(x);
}

// A flag is on exactly when its number is 1.
void read_flag(const std::string& value, void (*set)(bool))
{
    int n = 0;
    if (char_array_to_int(value.c_str(), n) == 0) {
        set(n == 1);
    }
}

// A UVA factor in the range of the old shipped 0.25 that a calibration or
// a command set on purpose carries this mark in the file, so that the
// start-up correction of the old value leaves it alone.
constexpr const char* kUvaFactorMark = "UVA Factor Calibrated";
bool g_uva_factor_marked = false;

bool uva_factor_is_legacy(double factor) { return factor > 0.249 && factor < 0.251; }

struct ConfigRecord {
    const char* key;
    void (*apply)(const std::string& value);
};

const ConfigRecord config_records[] = {
    {"Device Type", [](const std::string& v) { read_int(v, globals_set_device_type); }},
    {"Temperature Units", [](const std::string& v) { globals_set_temperature_units(v); }},
    {"Light Level Factor",
     [](const std::string& v) {
         read_factor("Light Level Factor", v, globals_set_light_level_factor, CONFIG_LIGHT_LEVEL_FACTOR_RANGE);
     }},
    {"Lux Factor",
     [](const std::string& v) {
         read_factor("Lux Factor", v, globals_set_light_level_factor, CONFIG_LIGHT_LEVEL_FACTOR_RANGE);
     }},
    {"Light Level Units", [](const std::string& v) { globals_set_light_level_units(v); }},
    {"UVA Factor", [](const std::string& v) { read_factor("UVA Factor", v, globals_set_uva_factor, CONFIG_UV_FACTOR_RANGE); }},
    {kUvaFactorMark, [](const std::string& v) { g_uva_factor_marked = v == "1"; }},
    {"UVB Factor", [](const std::string& v) { read_factor("UVB Factor", v, globals_set_uvb_factor, CONFIG_UV_FACTOR_RANGE); }},
    {"Temperature Device",
     [](const std::string& v) {
         // One chip measures both.
         globals_set_temperature_device(v);
         globals_set_rh_device(v);
     }},
    {"Flicker Line Filter", [](const std::string& v) { read_flag(v, globals_set_line_freq_filter); }},
    {"Collection Interval (mins)",
     [](const std::string& v) {
         int minutes = 0;
         if (char_array_to_int(v.c_str(), minutes) == 0) {
             // No interval (or one past the clock's range) would send a
             // record on every pass.
             const long long secs = 60LL * minutes;
             if (minutes > 0 && secs <= INT_MAX)
                 globals_set_iot_update_interval_secs(static_cast<int>(secs));
             else
                 log_log_message(1, "Error: Bad Collection Interval (mins) in devicecfg.csv");
         }
     }},
    {"Spectrum Report", [](const std::string& v) { read_flag(v, globals_set_spectrum_report); }},
    {"Model Generation",
     [](const std::string& v) {
         // The two boards there are; any other number would drive lines
         // neither board has.
         int generation = 0;
         if (char_array_to_int(v.c_str(), generation) == 0) {
             if (generation == 0 || generation == 1)
                 globals_set_model_generation(generation);
             else
                 log_log_message(1, "Error: Bad Model Generation in devicecfg.csv");
         }
     }},
    {"Light Over Time Report", [](const std::string& v) { read_flag(v, globals_set_light_over_time_report); }},
    {"Use Rf 3", [](const std::string& v) { read_flag(v, globals_set_use_rf_3); }},
    {"Presence Device", [](const std::string& v) { globals_set_presence_device(v); }},
    {"FFT Report", [](const std::string& v) { read_flag(v, globals_set_fft_report); }},
    {"Flicker Reporting Type", [](const std::string& v) { read_int(v, globals_set_flicker_reporting_type); }},
    {"C12880MA Serial Number", [](const std::string& v) { globals_set_c12880ma_sn(v); }},
    {"NRBAT Stay On", [](const std::string& v) { read_flag(v, globals_set_nrbat_stay_on); }},
    {"Internet Probe Host",
     [](const std::string& v) {
         if (!is_host_name(v))
             log_log_message(1, "Error: Bad Internet Probe Host in devicecfg.csv");
         else if (resolves_locally(v))
             log_log_message(1, "Error: Internet Probe Host in devicecfg.csv is an address or localhost, which "
                                "answers without the internet; the default host is probed");
         else
             globals_set_internet_probe_host(v);
     }},
};

}  // namespace

unsigned config_file_mode(std::string_view name)
{
    // Holds a credential: owner-only.
    return name == "azureid.csv" ? 0600 : 0644;
}

int config_replace_file(const char* name, const std::string& contents)
{
    std::lock_guard lock(g_write_mutex);
    create_config_directory();
    return platform::replace_file(config_path(name).c_str(), contents, config_file_mode(name)) ? 0 : -1;
}

std::string config_path(std::string_view name)
{
    std::string path(CONFIG_DIRECTORY);
    path += '/';
    path += name;
    return path;
}

int config_parse_2d_ca_csv(const char* filename, config_table& keys, config_table& values, [[maybe_unused]] int max_lines)
{
    std::string data;
    if (filename == nullptr || !platform::read_file(filename, data)) {
        return -1;
    }

    int count = 0;
    std::size_t pos = 0;
    while (pos < data.size()) {
        // One line, or a piece of at most 1023 characters of a longer one.
        const std::size_t nl = data.find('\n', pos);
        std::size_t end = nl == std::string::npos ? data.size() : nl + 1;
        end = std::min(end, pos + CONFIG_LINE_PIECE);
        std::string_view line(data.data() + pos, end - pos);
        pos = end;
        line = line.substr(0, line.find('\0'));

        // Key: up to the first comma, leading commas skipped.
        const std::size_t key_start = line.find_first_not_of(',');
        if (key_start == std::string_view::npos) {
            break;
        }
        const std::size_t comma = line.find(',', key_start);
        if (comma == std::string_view::npos) {
            break;
        }
        // Value: everything after that comma up to the newline, untrimmed.
        std::string_view rest = line.substr(comma + 1);
        const std::size_t value_start = rest.find_first_not_of('\n');
        if (value_start == std::string_view::npos) {
            break;
        }
        rest = rest.substr(value_start);
        const std::string_view value = rest.substr(0, rest.find('\n'));
        const std::string_view key = line.substr(key_start, comma - key_start);

        // The tables hold 100 records of 199 characters; the rest is cut.
        if (count < CONFIG_MAX_RECORDS) {
            keys[static_cast<std::size_t>(count)] = key.substr(0, CONFIG_MAX_FIELD);
            values[static_cast<std::size_t>(count)] = value.substr(0, CONFIG_MAX_FIELD);
            ++count;
        }
    }

    log_log_message(3, "Success: File read in config_parse_2d_ca_csv");
    return count;
}

int config_parse_2d_double_csv(const char* filename, std::span<double> first, std::span<double> second, int max_lines)
{
    std::string data;
    if (filename == nullptr || !platform::read_file(filename, data)) {
        return -1;
    }

    const long long limit =
        std::min<long long>({static_cast<long long>(max_lines), static_cast<long long>(first.size()),
                             static_cast<long long>(second.size())});
    const int saved_errno = errno;
    int count = 0;
    const char* p = data.c_str();
    // Pattern "%lf ,%lf \n": blanks may surround the comma and end the line.
    while (count < limit) {
        char* end = nullptr;
        const double a = std::strtod(p, &end);
        if (end == p) {
            break;
        }
        p = end;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        if (*p != ',') {
            break;
        }
        ++p;
        const double b = std::strtod(p, &end);
        if (end == p) {
            break;
        }
        p = end;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        first[static_cast<std::size_t>(count)] = a;
        second[static_cast<std::size_t>(count)] = b;
        ++count;
    }
    errno = saved_errno;

    log_log_message(3, "Success: File read in config_parse_2d_double_csv");
    return count;
}

int char_array_to_int(const char* text, int& value)
{
    if (text == nullptr) {
        return -1;
    }
    const int saved_errno = errno;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    const bool ok = end != text && errno != ERANGE && n >= INT_MIN && n <= INT_MAX;
    errno = saved_errno;
    if (!ok) {
        return -1;
    }
    value = static_cast<int>(n);
    return 0;
}

int char_array_to_double(const char* text, double& value)
{
    if (text == nullptr) {
        return -1;
    }
    const int saved_errno = errno;
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(text, &end);
    // "nan" and "inf" parse but are no setting.
    const bool ok = end != text && errno != ERANGE && std::isfinite(x);
    errno = saved_errno;
    if (!ok) {
        return -1;
    }
    value = x;
    return 0;
}

double config_factor_as_written(double x)
{
    std::string text;
    append_line(text, "%g", x);
    return std::strtod(text.c_str(), nullptr);
}

double config_offset_as_written(double x)
{
    std::string text;
    append_line(text, "%f", x);
    return std::strtod(text.c_str(), nullptr);
}

int create_config_directory()
{
    if (platform::exists(CONFIG_DIRECTORY)) {
        return 0;
    }
    return platform::mkdir(CONFIG_DIRECTORY, 0700) == 0 ? 0 : -1;
}

void config_read()
{
    globals_set_iot_id("My-IoT-Device");
    globals_set_light_level_device("DAZUD");
    globals_set_rf_values(3000.0, 1e6, 1e7);
    globals_set_spectrum_device("h12880");
    globals_set_h12880_floor_volts(0.53);
    globals_set_line_frequency(60);
    globals_set_uva_device("VEML6075");
    globals_set_uvb_device("VEML6075");
    globals_set_uvi_device("VEML6075");
    globals_set_uva_units("uw/cm2");
    globals_set_uvb_units("uw/cm2");
    globals_set_uvi_units("");
    globals_set_rh_device("hdc2080");
    globals_set_hp_relative_threshold_count(50.0);
    globals_set_hp_motion_delta(600.0);
    globals_set_hp_reset_time_secs(600);
    globals_set_output_to_LCD(true);
    globals_set_output_to_IOT(true);
    // Defaults of the settings that the file carries.
    globals_set_temperature_units("F");
    globals_set_light_level_factor(6e-10);
    globals_set_light_level_units("Lux");
    globals_set_uva_factor(0.1);
    globals_set_uvb_factor(0.1);
    globals_set_internet_probe_host(GLOBALS_DEFAULT_PROBE_HOST);
    globals_set_temperature_device("hdc2080");
    globals_set_iot_update_interval_secs(900);
    globals_set_presence_device("EKMC16");

    config_read_config_file();

    // Units shipped with the old factor 0.25 get the corrected one; a
    // factor marked as set on purpose is kept.
    if (uva_factor_is_legacy(globals_get_uva_factor()) && !g_uva_factor_marked) {
        globals_set_uva_factor(1.3);
    }
}

void config_read_config_file()
{
    config_table keys;
    config_table values;
    g_uva_factor_marked = false;
    const int n = config_parse_2d_ca_csv(config_path("devicecfg.csv").c_str(), keys, values, 5);

    for (int r = 0; r < n; ++r) {
        const std::string& key = keys[static_cast<std::size_t>(r)];
        if (key.find('\\') != std::string::npos) {
            continue;
        }
        for (const ConfigRecord& rec : config_records) {
            if (key == rec.key) {
                rec.apply(values[static_cast<std::size_t>(r)]);
            }
        }
    }

    // 99 marks a demonstration unit of the environment monitor.
    if (globals_get_device_type() == 99) {
        globals_set_eval_mode(true);
        globals_set_device_type(0);
    }
}

int config_write_config_file()
{
    std::string out;
    append_line(out, "%s,%d\n", "Device Type", globals_get_eval_mode() ? 99 : globals_get_device_type());
    append_text(out, "Temperature Units", globals_get_temperature_units());
    append_line(out, "%s,%g\n", "Light Level Factor", globals_get_light_level_factor());
    append_text(out, "Light Level Units", globals_get_light_level_units());
    append_line(out, "%s,%g\n", "UVA Factor", globals_get_uva_factor());
    append_line(out, "%s,%g\n", "UVB Factor", globals_get_uvb_factor());
    append_text(out, "Temperature Device", globals_get_temperature_device());
    append_line(out, "%s,%d\n", "Flicker Line Filter", globals_get_line_freq_filter() ? 1 : 0);
    append_line(out, "%s,%d\n", "Collection Interval (mins)", globals_get_iot_update_interval_secs() / 60);
    append_line(out, "%s,%d\n", "Spectrum Report", globals_get_spectrum_report() ? 1 : 0);
    append_line(out, "%s,%d\n", "Model Generation", globals_get_model_generation());
    append_line(out, "%s,%d\n", "Light Over Time Report", globals_get_light_over_time_report() ? 1 : 0);
    append_line(out, "%s,%d\n", "Use Rf 3", globals_get_use_rf_3() ? 1 : 0);
    append_text(out, "Presence Device", globals_get_presence_device());
    append_line(out, "%s,%d\n", "FFT Report", globals_get_fft_report() ? 1 : 0);
    append_line(out, "%s,%d\n", "Flicker Reporting Type", globals_get_flicker_reporting_type());
    append_text(out, "C12880MA Serial Number", globals_get_c12880ma_sn());
    append_line(out, "%s,%d\n", "NRBAT Stay On", globals_get_nrbat_stay_on() ? 1 : 0);
    // Any factor in the old range held now was set on purpose: the old
    // value itself was corrected at start-up.
    if (uva_factor_is_legacy(globals_get_uva_factor())) append_line(out, "%s,%d\n", kUvaFactorMark, 1);
    // Only a changed probe host is written, so the file keeps its 18
    // records on every meter that uses the default.
    const std::string probe = globals_get_internet_probe_host();
    if (probe != GLOBALS_DEFAULT_PROBE_HOST) append_text(out, "Internet Probe Host", probe);
    return write_config("devicecfg.csv", out, "Error: Cannot open devicecfg.csv file for writing",
                        "Success: Device configuration file written");
}

namespace {

int write_azurecfg(const char* location, const char* latitude, const char* longitude)
{
    std::lock_guard lock(g_write_mutex);
    std::string out;
    // A file of the older five-record layout carries the identity, which
    // then counts over the identity file's (or stands in for a missing
    // one): it is kept as read, so a new location never loses it.
    config_table keys;
    config_table values;
    if (config_parse_2d_ca_csv(config_path("azurecfg.csv").c_str(), keys, values, 5) == 5) {
        append_line(out, "%s,%s\n", keys[0].c_str(), values[0].c_str());
        append_line(out, "%s,%s\n", keys[1].c_str(), values[1].c_str());
    }
    append_line(out, "%s,%s\n", "Azure location", location);
    append_line(out, "%s,%s\n", "Azure latitude", latitude);
    append_line(out, "%s,%s\n", "Azure longitude", longitude);
    return write_config("azurecfg.csv", out, "Error: Cannot open azurecfg.csv file for writing",
                        "Success: Azure config file written");
}

}  // namespace

int config_write_iot_device_info(const char* deviceID, const char* connString, const char* location,
                                 const char* latitude, const char* longitude)
{
    std::lock_guard lock(g_write_mutex);
    create_config_directory();

    // The identity is written once; later changes reach only the store.
    if (!platform::exists(config_path("azureid.csv").c_str())) {
        if (is_empty(deviceID) || is_empty(connString)) {
            return -1;
        }
        std::string out;
        append_line(out, "%s,%s\n", "Azure device ID", deviceID);
        append_line(out, "%s,%s\n", "Azure connection string", connString);
        if (write_config("azureid.csv", out, "Error: Cannot open azureid.csv file for writing", nullptr) != 0) {
            return -1;
        }
    }

    if (is_empty(location) || is_empty(latitude) || is_empty(longitude)) {
        return -1;
    }
    return write_azurecfg(location, latitude, longitude);
}

int config_write_iot_config_info(const char* location, const char* latitude, const char* longitude)
{
    if (is_empty(location) || is_empty(latitude) || is_empty(longitude)) {
        return -1;
    }
    return write_azurecfg(location, latitude, longitude);
}

int config_write_dazud_dark()
{
    std::string out;
    for (int i = 0; i < 3; ++i) {
        append_line(out, "%f,%f\n", static_cast<double>(i), globals_get_tia_gain1_dark(i));
        append_line(out, "%f,%f\n", static_cast<double>(i), globals_get_tia_gain2_dark(i));
        append_line(out, "%f,%f\n", static_cast<double>(i), globals_get_tia_gain3_dark(i));
    }
    return write_config("rtgomdark.csv", out, "Error: Cannot open rtgomdark.csv file for writing",
                        "Success: DAZUD dark values file written");
}

int config_write_h12880_dark()
{
    std::string out;
    append_line(out, "0.0,%f\n", globals_get_h12880_floor_volts());
    return write_config("h12880dark.csv", out, "Error: Cannot open h12880dark.csv file for writing", nullptr);
}

int config_write_rht_offsets()
{
    std::string out;
    append_line(out, "Temperature offset,%f\n", globals_get_temperature_offset());
    append_line(out, "RH offset,%f\n", globals_get_rh_offset());
    return write_config("rht-cal.csv", out, "Error: Cannot open rht-cal.csv file for writing",
                        "Success: RHT offset values file written");
}

int config_write_tavra_setpoints(double under_perc, double over_perc, std::span<const double, TAVRA_SEGMENTS> voltage,
                                 std::span<const double, TAVRA_SEGMENTS> current,
                                 std::span<const double, TAVRA_SEGMENTS> power)
{
    std::string out;
    append_line(out, "under percentage,%g\n", under_perc);
    append_line(out, "over percentage,%g\n", over_perc);
    for (int i = 0; i < TAVRA_SEGMENTS; ++i) {
        const auto k = static_cast<std::size_t>(i);
        append_line(out, "v%02d,%g\n", i, voltage[k]);
        append_line(out, "i%02d,%g\n", i, current[k]);
        append_line(out, "p%02d,%g\n", i, power[k]);
    }
    return write_config("tavrasetpoints.csv", out, "Error: Cannot open tavrasetpoints.csv file for writing",
                        "Success: Tavra setpoints written");
}

int config_read_tavra_setpoints(double& under_perc, double& over_perc, std::span<double, TAVRA_SEGMENTS> voltage,
                                std::span<double, TAVRA_SEGMENTS> current, std::span<double, TAVRA_SEGMENTS> power)
{
    config_table keys;
    config_table values;
    constexpr int records = 2 + 3 * TAVRA_SEGMENTS;
    if (config_parse_2d_ca_csv(config_path("tavrasetpoints.csv").c_str(), keys, values, records) != records) {
        return 1;
    }
    // Taken by position; a value that is no number leaves its target as it was.
    char_array_to_double(values[0].c_str(), under_perc);
    char_array_to_double(values[1].c_str(), over_perc);
    for (std::size_t i = 0; i < TAVRA_SEGMENTS; ++i) {
        char_array_to_double(values[2 + 3 * i].c_str(), voltage[i]);
        char_array_to_double(values[3 + 3 * i].c_str(), current[i]);
        char_array_to_double(values[4 + 3 * i].c_str(), power[i]);
    }
    return 0;
}

#include "net/c2d.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app.h"
#include "core/config.h"
#include "core/globals.h"
#include "sensors/temperature.h"
#include "hw/log.h"
#include "net/reply_text.h"
#include "net/signature.h"
#include "net/wifi.h"
#include "platform/port.h"

namespace {

// Replies echo settings and arguments; 255 characters hold the longest
// stored text (a 199-character location) with its label.
constexpr size_t kReplyMax = 255;
constexpr size_t kLocationArgMax = 50;
// Store items hold one character less than their capacity.
constexpr size_t kLocationStoreMax = 199;
constexpr size_t kLatLongStoreMax = 19;
// Command lines of the downloads stay within 1000 characters.
constexpr size_t kUrlMax = 900;
constexpr size_t kFileNameMax = 200;
constexpr size_t kAccessCodeMax = 64;
constexpr char kDownloadDir[] = "/home/root/";
constexpr char kPassphraseMask[] = "********";

enum AccessCode { kFirmwareCode, kConfigCode, kResetCode, kNoCode };
constexpr const char* kAccessCodeKeys[] = {"Firmware update code", "Config copy code", "System reset code"};

struct Command {
    std::string_view word;
    std::string_view arg;  // empty: no argument
};

void error(const char* text) { log_log_message(1, text); }

void reply(std::string_view text)
{
    globals_post_iot_message(utf8_head(text, kReplyMax));
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char text[kReplyMax + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// printf-style reply with one text argument, the argument cut so that the
// reply stays within its bound.
void reply_with(const char* before, std::string_view text, const char* after = "")
{
    reply(std::string(before) + std::string(text) + after);
}

void sync_storage() { platform::shell("sync"); }

void print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

bool is_blank(char c) { return c == ' '; }

bool has_control(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool split(std::string_view text, Command& cmd)
{
    size_t start = 0;
    while (start < text.size() && is_blank(text[start])) ++start;
    if (start == text.size()) return false;
    size_t end = start;
    while (end < text.size() && !is_blank(text[end])) ++end;
    cmd.word = text.substr(start, end - start);
    cmd.arg = end < text.size() ? text.substr(end + 1) : std::string_view();
    return true;
}

// The blank-delimited words of an argument.
std::vector<std::string_view> words(std::string_view arg)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < arg.size()) {
        while (i < arg.size() && is_blank(arg[i])) ++i;
        size_t j = i;
        while (j < arg.size() && !is_blank(arg[j])) ++j;
        if (j > i) out.push_back(arg.substr(i, j - i));
        i = j;
    }
    return out;
}

// strtol/strtod on the leading number of the text; false when the text
// does not start with a number at all.
bool leading_long(std::string_view text, long& value)
{
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    value = std::strtol(s.c_str(), &end, 10);
    return end != s.c_str();
}

bool leading_double(std::string_view text, double& value)
{
    const std::string s(text);
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    return end != s.c_str();
}

// ---- access codes ----

struct AccessCodes {
    std::string code[kNoCode];
};

bool code_acceptable(const std::string& code)
{
    if (code.empty() || code.size() > kAccessCodeMax) return false;
    for (unsigned char c : code)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// Read at every command, so that a changed file counts at once; a code
// that is missing or malformed is not set.
AccessCodes read_access_codes()
{
    AccessCodes codes;
    const std::string path = config_path(C2D_ACCESS_CODES_FILE);
    if (!platform::exists(path.c_str())) return codes;
    config_table keys, values;
    const int n = config_parse_2d_ca_csv(path.c_str(), keys, values, CONFIG_MAX_RECORDS);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < kNoCode; ++k) {
            if (keys[static_cast<size_t>(i)] != kAccessCodeKeys[k]) continue;
            if (code_acceptable(values[static_cast<size_t>(i)]))
                codes.code[k] = values[static_cast<size_t>(i)];
            else
                error("Error: C2D access code file holds a malformed code");
        }
    }
    return codes;
}

// Compares without stopping at the first difference, so that the time
// taken says nothing about how much of a guess was right.
bool same_code(std::string_view word, const std::string& code)
{
    if (code.empty() || word.size() != code.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < code.size(); ++i) diff |= static_cast<unsigned char>(word[i] ^ code[i]);
    return diff == 0;
}

// ---- downloads ----

bool starts_with_nocase(std::string_view text, std::string_view head)
{
    if (text.size() < head.size()) return false;
    for (size_t i = 0; i < head.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != head[i]) return false;
    }
    return true;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// http and https only, a host name (and port), and a path of URL
// characters without any the shell or the downloader would give a meaning
// (quotes, blanks, ; & | $ ` < > ( ) * ? # and the like).
bool url_acceptable(std::string_view url)
{
    if (url.size() > kUrlMax) return false;
    size_t start;
    if (starts_with_nocase(url, "http://"))
        start = 7;
    else if (starts_with_nocase(url, "https://"))
        start = 8;
    else
        return false;
    const size_t slash = url.find('/', start);
    const std::string_view host = url.substr(start, slash == std::string_view::npos ? url.npos : slash - start);
    if (host.empty() || !alnum(host[0])) return false;
    for (char c : host)
        if (!alnum(c) && c != '.' && c != '-' && c != ':') return false;
    // Without a path there is no file to name.
    if (slash == std::string_view::npos) return false;
    for (char c : url.substr(slash))
        if (!alnum(c) && std::string_view("-._~/%+=,@:").find(c) == std::string_view::npos) return false;
    return true;
}

// A name that stays in the directory it is put in.
bool plain_name(std::string_view name)
{
    if (name.empty() || name.size() > kFileNameMax || name[0] == '.') return false;
    for (char c : name)
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Downloads into a file of its own name; a failed download leaves nothing.
bool download(const std::string& url, const std::string& path)
{
    const int status =
        platform::run_program({"wget", "-q", "--tries=2", "--timeout=60", "-O", path, "--", url});
    if (status == 0) return true;
    platform::unlink(path.c_str());
    return false;
}

// Reads a whole file of at most max bytes: 0, 1 when it is larger (data
// then holds the first max + 1 bytes), -1 when it cannot be read.
int read_at_most(const std::string& path, size_t max, std::string& data)
{
    const int fd = platform::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    data.clear();
    char buf[4096];
    int result = 0;
    while (data.size() <= max) {
        const ssize_t n = platform::read(fd, buf, sizeof buf);
        if (n < 0) result = -1;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    platform::close(fd);
    if (result == 0 && data.size() > max) result = 1;
    return result;
}

std::string part_path(std::string_view name, const char* suffix)
{
    // A leading dot keeps it apart from every name a command may give.
    return std::string(kDownloadDir) + "." + std::string(name) + suffix;
}

// ---- commands ----

void write_config() { config_write_config_file(); }

int missing_field()
{
    error("Error: C2D command missing field.");
    return -2;
}

// ON/OFF argument: exactly "ON" or "OFF".
int set_on_off(const Command& c, void (*setter)(bool), const char* bad, const char* reply_before)
{
    const bool on = c.arg == "ON";
    if (!on && c.arg != "OFF") {
        error(bad);
        return -1;
    }
    setter(on);
    write_config();
    reply_with(reply_before, c.arg);
    sync_storage();
    return 0;
}

int set_location_text(const Command& c, const char* what, size_t store_max, void (*setter)(std::string_view),
                      const char* reply_before)
{
    if (c.arg.size() > kLocationArgMax) {
        error((std::string("Error: C2D ") + what + " string is malformed (too short or too long)").c_str());
        return -1;
    }
    // A line break would add records to the location file and change the
    // identity at the next start.
    if (has_control(c.arg)) {
        error((std::string("Error: C2D ") + what + " string is malformed (control character)").c_str());
        return -1;
    }
    const std::string_view kept = utf8_head(c.arg, store_max);
    setter(kept);
    globals_set_reset_iot(true);
    reply_with(reply_before, kept);
    sync_storage();
    return 0;
}

void set_latitude(std::string_view t) { globals_set_iot_latitude(t); }
void set_longitude(std::string_view t) { globals_set_iot_longitude(t); }
void set_location(std::string_view t) { globals_set_iot_location(t); }

int cmd_setlatitude(const Command& c)
{
    return set_location_text(c, "Latitude", kLatLongStoreMax, set_latitude, "Latitude set to ");
}

int cmd_setlongitude(const Command& c)
{
    return set_location_text(c, "Longitude", kLatLongStoreMax, set_longitude, "Longitude set to ");
}

int cmd_setlocation(const Command& c)
{
    return set_location_text(c, "Location", kLocationStoreMax, set_location, "Location set to ");
}

int cmd_settemperatureunits(const Command& c)
{
    if (c.arg != "C" && c.arg != "F") {
        error("Error: C2D Bad temperature units.  Must be C or F.");
        return -1;
    }
    temperature_set_units(c.arg);
    write_config();
    reply_with("Temperature units set to ", c.arg);
    sync_storage();
    return 0;
}

int cmd_setflickerlinefilter(const Command& c)
{
    return set_on_off(c, globals_set_line_freq_filter,
                      "Error: C2D Bad flicker line filter setting.  Must be ON or OFF.", "Flicker line filter set to ");
}

// The network name and the passphrase of "setwifissidpw": the name is the
// first blank-delimited word, or the text between double quotes when the
// argument starts with one ("My Net" pass), so that a name with blanks can
// be given; the passphrase is the rest after one blank, up to a line break.
// False when a quoted name is not followed by the end or a blank.
bool split_ssid_pw(std::string_view arg, std::string_view& ssid, std::string_view& pw)
{
    size_t i = 0;
    while (i < arg.size() && is_blank(arg[i])) ++i;
    size_t j = i;
    const size_t close = i < arg.size() && arg[i] == '"' ? arg.find('"', i + 1) : std::string_view::npos;
    if (close != std::string_view::npos) {
        ssid = arg.substr(i + 1, close - i - 1);
        j = close + 1;
        if (j < arg.size() && !is_blank(arg[j])) return false;
    } else {
        while (j < arg.size() && !is_blank(arg[j])) ++j;
        ssid = arg.substr(i, j - i);
    }
    pw = j < arg.size() ? arg.substr(j + 1) : std::string_view();
    pw = pw.substr(0, pw.find('\n'));
    return true;
}

int cmd_setwifissidpw(const Command& c)
{
    std::string_view ssid;
    std::string_view pw;
    if (!split_ssid_pw(c.arg, ssid, pw)) {
        error("Error: C2D WiFi network name in quotes must be followed by a blank.");
        return -1;
    }
    if (ssid.empty()) return missing_field();
    // Either text goes into connman's provisioning file line by line.
    if (has_control(ssid) || has_control(pw)) {
        error("Error: C2D WiFi network name or passphrase holds a control character.");
        return -1;
    }
    if (!wifi_credentials_fit(ssid, pw)) {
        error("Error: C2D WiFi network name or passphrase too long.");
        return -1;
    }
    const std::string passphrase = pw.empty() ? std::string(kWifiNoPassphrase) : std::string(pw);
    // The passphrase is a secret: the console sees a mask.
    const std::string shown = pw.empty() ? std::string(kWifiNoPassphrase) : std::string(kPassphraseMask);
    const std::string shown_ssid = console_escape(ssid);
    print("ssid_and_pw = ***" + shown_ssid + (pw.empty() ? "" : std::string(" ") + kPassphraseMask) + "***\n");
    print("ssid=**" + shown_ssid + "**, pw=**" + shown + "**\n");
    wifi_write_config_file(std::string(ssid).c_str(), passphrase.c_str());
    globals_set_reset_wifi(true);
    reply("Resetting WiFi");
    sync_storage();
    return 0;
}

int cmd_forgetwifi(const Command&)
{
    wifi_forget();
    sync_storage();
    reply("Forgetting WiFi");
    globals_set_trip_watchdog(true);
    return 0;
}

int cmd_getip(const Command&)
{
    std::string ip;
    network_get_ip_address(ip);
    reply(ip);
    return 0;
}

int cmd_getlanstatus(const Command&)
{
    reply(wifi_state_online() ? "LAN status = Connected" : "LAN status = Not Connected");
    return 0;
}

int cmd_getinternetstatus(const Command&)
{
    reply(network_internet_connectivity() ? "Internet status = Connected" : "Internet status = Not Connected");
    return 0;
}

int cmd_getlocation(const Command&) { return reply(globals_get_iot_location()), 0; }
int cmd_getlatitude(const Command&) { return reply(globals_get_iot_latitude()), 0; }
int cmd_getlongitude(const Command&) { return reply(globals_get_iot_longitude()), 0; }
int cmd_getmodelname(const Command&) { return reply(globals_get_orvex_model_name()), 0; }
int cmd_getfwversion(const Command&) { return reply(globals_get_firmware_version()), 0; }

int cmd_getflickerlinefilter(const Command&)
{
    reply(globals_get_line_freq_filter() ? "Flicker line filter = On" : "Flicker line filter = Off");
    return 0;
}

int cmd_getlightlevelunits(const Command&) { return reply(globals_get_light_level_units()), 0; }

int cmd_getlightlevelfactor(const Command&)
{
    return reply(format("Light Level Factor = %g", globals_get_light_level_factor())), 0;
}

int cmd_getuvafactor(const Command&) { return reply(format("UVA Factor = %g", globals_get_uva_factor())), 0; }

int cmd_gettemperatureoffset(const Command&)
{
    return reply(format("Temperature Offset (deg F) = %g", globals_get_temperature_offset())), 0;
}

int cmd_gettemperatureunits(const Command&) { return reply(globals_get_temperature_units()), 0; }

int cmd_getrhoffset(const Command&) { return reply(format("RH Offset (%%) = %g", globals_get_rh_offset())), 0; }

int cmd_setcalfactor(const Command& c)
{
    const auto w = words(c.arg);
    if (w.size() < 2) return missing_field();
    double value = 0;
    // Not above 0, or not a number at all: a factor of infinity or NaN would
    // poison every later reading.
    if (!leading_double(w[1], value) || !(value > 0) || !std::isfinite(value)) {
        error("Error: C2D command bad cal factor.");
        return -3;
    }
    // Kept as the file keeps it, so the next start reads the same factor.
    const double factor = config_factor_as_written(value);
    if (w[0] == "lightlevel" || w[0] == "uva") {
        // A factor far outside the sensor's makes every reading overflow
        // or vanish, and one the file cannot hold is lost at the next start.
        const config_range range = w[0] == "uva" ? CONFIG_UV_FACTOR_RANGE : CONFIG_LIGHT_LEVEL_FACTOR_RANGE;
        if (!range.holds(factor)) {
            error("Error: C2D command bad cal factor.");
            return -3;
        }
    }
    if (w[0] == "lightlevel") {
        globals_set_light_level_factor(factor);
    } else if (w[0] == "uva") {
        globals_set_uva_factor(factor);
    } else {
        reply("Error: C2C command bad telemetry variable");
        return 0;
    }
    write_config();
    reply("Setting " + std::string(w[0]) + " cal factor to " + std::string(w[1]));
    sync_storage();
    return 0;
}

int cmd_system_reset(const Command&)
{
    // The reply is queued first: the restart follows the next event check,
    // which sends it.
    reply("System reset executed");
    globals_set_trip_watchdog(true);
    return 0;
}

int cmd_setcollectioninterval(const Command& c)
{
    long minutes = 0;
    if (!leading_long(c.arg, minutes) || minutes < 1 || minutes > 60) {
        error("Error: C2D command bad collection interval.");
        return leading_long(c.arg, minutes) ? -3 : -1;
    }
    globals_set_iot_update_interval_secs(static_cast<int>(minutes * 60));
    write_config();
    reply_with("Setting collection interval to ", c.arg, " minutes");
    sync_storage();
    return 0;
}

int cmd_setspectrumreport(const Command& c)
{
    return set_on_off(c, globals_set_spectrum_report, "Error: C2D Bad spectrum report setting.  Must be ON or OFF.",
                      "Spectrum report set to ");
}

const char* device_type_name(long type)
{
    static constexpr const char* kNames[] = {"Env", "Tavra", "LPI", "Flicker", "Lux", "RHT",
                                             "Spectrum", "UVA", "Collections", "VAK", "Circadian", "RHTL"};
    if (type == 99) return "DEMO";
    return kNames[type];
}

int cmd_setdevicetype(const Command& c)
{
    long type = 0;
    const bool number = leading_long(c.arg, type);
    if (!number || type < 0 || (type > 11 && type != 99)) {
        error("Error: C2D command bad device type.");
        return number ? -3 : -1;
    }
    globals_set_eval_mode(false);
    globals_set_device_type(static_cast<int>(type));
    write_config();
    globals_set_app_change_request(true);
    reply(std::string("Setting device type to ORVEX-") + device_type_name(type));
    sync_storage();
    return 0;
}

int cmd_setlightovertimereport(const Command& c)
{
    return set_on_off(c, globals_set_light_over_time_report,
                      "Error: C2D Bad light-over-time report setting.  Must be ON or OFF.",
                      "Light over time report set to ");
}

int cmd_setrf3(const Command& c)
{
    return set_on_off(c, globals_set_use_rf_3, "Error: C2D Bad RF3 setting.  Must be ON or OFF.", "RF3 set to ");
}

int cmd_setfftreport(const Command& c)
{
    return set_on_off(c, globals_set_fft_report, "Error: C2D Bad FFT report setting.  Must be ON or OFF.",
                      "FFT report set to ");
}

int cmd_setflickerreportingtype(const Command& c)
{
    long type = 0;
    const bool number = leading_long(c.arg, type);
    if (!number || type < 0 || type > 4) {
        error("Error: C2D command bad flicker reporting type.");
        return number ? -3 : -1;
    }
    globals_set_flicker_reporting_type(static_cast<int>(type));
    write_config();
    reply(format("Setting flicker reporting type to %d", static_cast<int>(type)));
    sync_storage();
    return 0;
}

int cmd_setnrbatstayon(const Command& c)
{
    return set_on_off(c, globals_set_nrbat_stay_on, "Error: C2D Bad NRBAT setting.  Must be ON or OFF.",
                      "NRBAT stay on set to ");
}

int cmd_setdefaults(const Command& c)
{
    return c2d_set_defaults(c.arg.empty() ? nullptr : std::string(c.arg).c_str());
}

int cmd_setvarvalue(const Command& c)
{
    const auto w = words(c.arg);
    if (w.size() < 2) return missing_field();
    const std::string var(w[0]), value_text(w[1]);
    print("var=" + console_escape(var) + ", value=" + console_escape(value_text) + "\n");
    double value = 0;
    if (!leading_double(value_text, value) || !(value > 0) || !std::isfinite(value)) {
        error("Error: C2D command bad var value.");
        return -3;
    }
    // The new calibration, as its file keeps it; one outside its range is
    // refused and changes nothing.
    auto bad_value = [] {
        error("Error: C2D command bad var value.");
        return -3;
    };
    if (var == "lightlevel") {
        const double in = globals_get_light_level_factor();
        print(format("Cal factor in = %g\n", in));
        // Without a reading the factor would become 0 (or worse) and no
        // later adjustment could bring it back.
        const double out = config_factor_as_written(globals_get_light_level(var_type::latest) * in / value);
        if (!CONFIG_LIGHT_LEVEL_FACTOR_RANGE.holds(out)) return bad_value();
        globals_set_light_level_factor(out);
        write_config();
        print(format("Cal factor out = %g\n", out));
    } else if (var == "temperature") {
        const double in = globals_get_temperature_offset();
        print(format("Temp offset in = %g\n", in));
        // The offset is in degrees Fahrenheit; the reading and the value
        // asked for are in the unit the meter shows.
        const double per_degree = globals_get_temperature_units() == "F" ? 1.0 : 9.0 / 5.0;
        const double out =
            config_offset_as_written(in + (value - globals_get_temperature(var_type::latest)) * per_degree);
        if (!CONFIG_TEMPERATURE_OFFSET_RANGE.holds(out)) return bad_value();
        globals_set_temperature_offset(out);
        config_write_rht_offsets();
        print(format("Temp offset out = %g\n", out));
    } else if (var == "rh") {
        const double in = globals_get_rh_offset();
        print(format("RH offset in = %g\n", in));
        const double out = config_offset_as_written(value - (globals_get_rh(var_type::latest) - in));
        // No humidity is above 100 %.
        if (value > 100 || !CONFIG_RH_OFFSET_RANGE.holds(out)) return bad_value();
        globals_set_rh_offset(out);
        config_write_rht_offsets();
        print(format("RH offset out = %g\n", out));
    } else {
        reply("Error: C2C command bad telemetry variable");
        return 0;
    }
    reply("Setting " + var + " value to " + value_text);
    sync_storage();
    return 0;
}

int cmd_update_firmware(const Command& c) { return c2d_update_firmware(std::string(c.arg).c_str()); }
int cmd_copy_config_file(const Command& c) { return c2d_copy_config_file(std::string(c.arg).c_str()); }

struct Entry {
    const char* word;  // nullptr: the access code below
    AccessCode code;
    bool needs_arg;
    int (*run)(const Command&);
};

// In the order in which they are tried.
constexpr Entry kCommands[] = {
    {nullptr, kFirmwareCode, true, cmd_update_firmware},
    {nullptr, kConfigCode, true, cmd_copy_config_file},
    {"setlatitude", kNoCode, true, cmd_setlatitude},
    {"setlongitude", kNoCode, true, cmd_setlongitude},
    {"setlocation", kNoCode, true, cmd_setlocation},
    {"settemperatureunits", kNoCode, true, cmd_settemperatureunits},
    {"setflickerlinefilter", kNoCode, true, cmd_setflickerlinefilter},
    {"setwifissidpw", kNoCode, true, cmd_setwifissidpw},
    {"forgetwifi", kNoCode, false, cmd_forgetwifi},
    {"getip", kNoCode, false, cmd_getip},
    {"getlanstatus", kNoCode, false, cmd_getlanstatus},
    {"getinternetstatus", kNoCode, false, cmd_getinternetstatus},
    {"getlocation", kNoCode, false, cmd_getlocation},
    {"getlatitude", kNoCode, false, cmd_getlatitude},
    {"getlongitude", kNoCode, false, cmd_getlongitude},
    {"getmodelname", kNoCode, false, cmd_getmodelname},
    {"getfwversion", kNoCode, false, cmd_getfwversion},
    {"getflickerlinefilter", kNoCode, false, cmd_getflickerlinefilter},
    {"getlightlevelunits", kNoCode, false, cmd_getlightlevelunits},
    {"getlightlevelfactor", kNoCode, false, cmd_getlightlevelfactor},
    {"getuvafactor", kNoCode, false, cmd_getuvafactor},
    {"gettemperatureoffset", kNoCode, false, cmd_gettemperatureoffset},
    {"gettemperatureunits", kNoCode, false, cmd_gettemperatureunits},
    {"getrhoffset", kNoCode, false, cmd_getrhoffset},
    {"setcalfactor", kNoCode, true, cmd_setcalfactor},
    {nullptr, kResetCode, false, cmd_system_reset},
    {"setcollectioninterval", kNoCode, true, cmd_setcollectioninterval},
    {"setspectrumreport", kNoCode, true, cmd_setspectrumreport},
    {"setdevicetype", kNoCode, true, cmd_setdevicetype},
    {"setlightovertimereport", kNoCode, true, cmd_setlightovertimereport},
    {"setrf3", kNoCode, true, cmd_setrf3},
    {"setfftreport", kNoCode, true, cmd_setfftreport},
    {"setflickerreportingtype", kNoCode, true, cmd_setflickerreportingtype},
    {"setnrbatstayon", kNoCode, true, cmd_setnrbatstayon},
    {"setdefaults", kNoCode, false, cmd_setdefaults},
    {"setvarvalue", kNoCode, true, cmd_setvarvalue},
};

bool matches(const Entry& e, std::string_view word, const AccessCodes& codes)
{
    return e.word ? word == e.word : same_code(word, codes.code[e.code]);
}

}  // namespace

int c2d_process_command(const char* text)
{
    Command c;
    if (!text || !split(text, c)) return -1;
    app_LED_ack_sequence(1);
    const AccessCodes codes = read_access_codes();
    for (const Entry& e : kCommands) {
        if (!matches(e, c.word, codes)) continue;
        if (e.needs_arg && c.arg.empty()) return missing_field();
        return e.run(c);
    }
    error("Error: C2D command not recognized");
    app_LED_ack_sequence(1);
    reply("Error: C2D command not recognized");
    return 0;
}

int c2d_set_defaults(const char* keep_wifi)
{
    print("\n\nSetting defaults");
    globals_set_iot_location(utf8_head(globals_get_iot_id(), kLocationStoreMax));
    globals_set_iot_latitude("0.00");
    globals_set_iot_longitude("0.00");
    config_write_iot_config_info(globals_get_iot_location().c_str(), "0.00", "0.00");
    temperature_set_units("F");
    globals_set_line_freq_filter(true);
    globals_set_flicker_reporting_type(1);
    globals_set_spectrum_report(false);
    globals_set_light_over_time_report(false);
    globals_set_fft_report(false);
    globals_set_iot_update_interval_secs(900);
    write_config();
    sync_storage();
    const bool forget = !keep_wifi || std::string_view(keep_wifi) != "KEEPWIFI";
    if (forget) {
        print("Resetting Wi-Fi too.\n");
        wifi_forget();
    }
    sync_storage();
    reply("Setting defaults. ");
    if (forget) globals_set_trip_watchdog(true);
    return 0;
}

int c2d_update_firmware(const char* url_text)
{
    const std::string url = url_text ? url_text : "";
    if (!url_acceptable(url)) {
        error("Error: C2D Firmware Download URL refused");
        return -2;
    }
    // Firmware file names begin with the product's first two letters.
    size_t at = std::string::npos;
    for (size_t i = url.size() >= 2 ? url.size() - 2 : 0; i >= 1; --i) {
        if (url[i] == 'o' && url[i + 1] == 'r') {
            at = i;
            break;
        }
    }
    const std::string name = at == std::string::npos ? std::string() : url.substr(at);
    if (!plain_name(name)) {
        error("Error: C2D Firmware Download malformed file name");
        return -2;
    }
    const std::string target = kDownloadDir + name;
    const std::string part = part_path(name, ".part");
    const std::string sig_part = part_path(name, ".sig.part");
    std::string data, signature, key;
    const char* why = nullptr;
    if (!download(url, part))
        why = "download failed";
    else if (!download(url + ".sig", sig_part))
        why = "no signature";
    else if (!platform::read_file(config_path(C2D_FIRMWARE_KEY_FILE).c_str(), key))
        why = "no firmware key";
    else if (!platform::read_file(part.c_str(), data) || !platform::read_file(sig_part.c_str(), signature) ||
             !signature_verify(key, data, signature))
        why = "bad signature";
    // The signature stays beside the file: the launcher checks it again
    // before every start.
    else if (platform::rename(sig_part.c_str(), (target + ".sig").c_str()) != 0)
        why = "cannot keep the signature";
    else if (platform::rename(part.c_str(), target.c_str()) != 0) {
        platform::unlink((target + ".sig").c_str());
        why = "cannot keep the file";
    }
    platform::unlink(sig_part.c_str());
    if (why) {
        // Nothing unverified stays on the meter, and it does not restart.
        platform::unlink(part.c_str());
        error((std::string("Error: C2D Firmware Download rejected: ") + why).c_str());
        reply_with("Firmware download of ", name, " rejected");
        sync_storage();
        return -2;
    }
    platform::run_program({"chmod", "+x", "--", target});
    sync_storage();
    reply_with("Firmware download of ", name, " executed");
    globals_set_trip_watchdog(true);
    return 0;
}

int c2d_copy_config_file(const char* url_text)
{
    const std::string url = url_text ? url_text : "";
    if (!url_acceptable(url)) {
        error("Error: C2D Copy Config File URL refused");
        return -2;
    }
    const size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos || slash == 0 ? std::string() : url.substr(slash + 1);
    if (!plain_name(name)) {
        error("Error: C2D Copy Config File malformed file name");
        return -2;
    }
    // These two guard the commands themselves: whoever could replace them
    // could run unsigned firmware.
    if (name == C2D_ACCESS_CODES_FILE || name == C2D_FIRMWARE_KEY_FILE) {
        error("Error: C2D Copy Config File refused for a protected file");
        return -2;
    }
    const std::string part = part_path(name, ".part");
    if (!download(url, part)) {
        error("Error: C2D Copy Config File download failed");
        reply("Config file copy failed");
        return -2;
    }
    // Replaced in one step with the file's own mode: a restart in the middle
    // leaves the old file or the new one, never half of it.
    std::string data;
    const int read = read_at_most(part, CONFIG_FILE_MAX, data);
    platform::unlink(part.c_str());
    const char* why = nullptr;
    if (read > 0)
        why = "Error: C2D Copy Config File too large (configuration files are at most 64 KB)";
    else if (read < 0 || config_replace_file(name.c_str(), data) != 0)
        why = "Error: C2D Copy Config File copy failed";
    sync_storage();
    if (why) {
        error(why);
        reply("Config file copy failed");
        return -2;
    }
    reply("Config file copy executed");
    globals_set_trip_watchdog(true);
    return 0;
}

std::string c2d_mask_command(const char* text)
{
    Command c;
    if (!text || !split(text, c)) return text ? text : "";
    const AccessCodes codes = read_access_codes();
    for (const std::string& code : codes.code)
        if (same_code(c.word, code)) return "<access code>" + (c.arg.empty() ? std::string() : " " + std::string(c.arg));
    if (c.word == "setwifissidpw") {
        std::string_view ssid;
        std::string_view pw;
        if (!split_ssid_pw(c.arg, ssid, pw)) return std::string(c.word) + " " + kPassphraseMask;
        const bool quoted = ssid.find(' ') != std::string_view::npos || c.arg.find('"') != std::string_view::npos;
        const std::string name = quoted ? "\"" + std::string(ssid) + "\"" : std::string(ssid);
        return std::string(c.word) + (ssid.empty() ? "" : " " + name) + (pw.empty() ? "" : std::string(" ") + kPassphraseMask);
    }
    return text;
}

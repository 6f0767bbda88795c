/*
 * Builds the two device-to-cloud replies as JSON objects in a ReplyText sized to the caller's
 * buffer: d2d_getinfo reports identity, network state and settings, and d2d_getdata reports
 * current readings. Each reply appends its fields in a fixed order and includes only the groups
 * whose sensor or feature is enabled. A closing "End" field lets every earlier field end in ", ".
 * The finished text is handed to the caller's buffer through deliver, whose result is returned. A
 * max_size over the function's limit returns 1 before anything is built or written.
 */
#include "net/d2d.h"

#include <algorithm>
#include <string>

#include "core/globals.h"
#include "hw/sysfs.h"
#include "net/reply_text.h"
#include "net/wifi.h"

namespace {

// This is the largest max_size each function accepts. A bigger one returns 1 and leaves
// json_string untouched.
constexpr int kInfoMax = 1000;
constexpr int kDataMax = 10000;
// An SSID longer than this is reported as "Too Long" instead of its name.
constexpr size_t kSsidShownMax = 70;
// These cap the array lengths read from globals: the spectrum and light-over-time counts are
// limited with std::min, while the FFT arrays always send exactly 5 entries.
constexpr int kSpectrumPoints = 233;
constexpr int kLightOverTimePoints = 300;
constexpr int kFftPoints = 5;

// The trailing ", " lets a yes/no field be followed directly by the next key.
const char* yes_no(bool on) { return on ? "\"Yes\", " : "\"No\", "; }

void add_yes_no(ReplyText& r, const char* prefix, bool on) { r.add(std::string(prefix) + yes_no(on)); }

// A system file's text with one trailing newline removed; "N/A" when it
// cannot be read.
std::string system_text(const char* path)
{
    char text[101] = "N/A";
    sysfs_get_char_array(path, text);
    std::string s(text);
    // Only one newline is removed, so a hostname file reading "meter\n" gives "meter".
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Reads the most recent sample of a reading, e.g. latest(globals_get_rh) for the current humidity.
double latest(double (*getter)(int)) { return getter(var_type::latest); }

// Light level and melanopic lux share their three formats.
void add_level(ReplyText& r, const char* key, double v)
{
    const std::string prefix = std::string(" \"") + key + "\": ";
    // Worked examples: 25300 is shown in thousands as " 25K", 42.37 as "42.4", and 450.6 as "
    // 451". The values 100 through 9999 take the whole-number format.
    if (v > 9999)
        r.add_number(prefix, "%3.0fK", v / 1000, ", ");
    else if (v < 100)
        r.add_number(prefix, "%4.1f", v, ", ");
    else
        r.add_number(prefix, "%4.0f", v, ", ");
}

// Writes head, then count elements joined by commas with no trailing comma, then "],". A count of
// 0 gives an empty array such as "Wavelength":[],.
void add_array(ReplyText& r, const char* head, int count, double (*getter)(int), const char* format)
{
    r.add(head);
    for (int i = 0; i < count; ++i) {
        if (i > 0) r.add(",");
        r.add_element(format, getter(i));
    }
    r.add_untested("],");
}

// Uses the same layout as add_array, but each value goes through add_integer_element instead of a
// printf format.
void add_integer_array(ReplyText& r, const char* head, int count, double (*getter)(int))
{
    r.add(head);
    for (int i = 0; i < count; ++i) {
        if (i > 0) r.add(",");
        r.add_integer_element(getter(i));
    }
    r.add_untested("],");
}

}  // namespace

int d2d_getinfo(char* json_string, int max_size)
{
    if (max_size > kInfoMax) return 1;
    ReplyText r(max_size);
    r.add_text("{ \"ModelNumber\": ", globals_get_orvex_model_name(), " ,");
    r.add_integer(" \"ModelGeneration\": ", globals_get_model_generation(), ", ");
    r.add_text(" \"FirmwareVersion\": ", globals_get_firmware_version(), ", ");
    r.add_text(" \"IoTID\": ", globals_get_iot_id(), ", ");
    r.add_text(" \"IoTLocation\": ", globals_get_iot_location(), ", ");
    r.add_text(" \"IoTLongitude\": ", globals_get_iot_longitude(), ", ");
    r.add_text(" \"IoTLatitude\": ", globals_get_iot_latitude(), ", ");
    r.add_text(" \"HostName\": ", system_text("/proc/sys/kernel/hostname"), ", ");
    r.add_text(" \"EthernetMAC\": ", system_text("/sys/class/net/eth0/address"), ", ");
    r.add_text(" \"WiFiMAC\": ", system_text("/sys/class/net/wlan0/address"), ", ");
    // A text that has outgrown its room asks the network nothing more.
    if (r.too_long()) return 2;
    add_yes_no(r, " \"NetworkAttached\": ", wifi_state_online());
    add_yes_no(r, " \"InternetAttached\": ", network_internet_connectivity());
    std::string ip;
    network_get_ip_address(ip);
    r.add_text(" \"IPAddress\": ", ip, ", ");
    std::string ssid;
    // A failed SSID query reports "N/A", and a 71-character SSID reports "Too Long".
    if (wifi_get_ssid(ssid) != 0)
        ssid = "N/A";
    else if (ssid.size() > kSsidShownMax)
        ssid = "Too Long";
    r.add_text(" \"WiFiSSID\": ", ssid, ", ");
    add_yes_no(r, " \"NetworkTime\": ", network_NTP_synchronized());
    if (globals_get_temperature_enabled()) {
        r.add_text(" \"TemperatureUnits\": ", globals_get_temperature_units(), ", ");
        r.add_number(" \"TemperatureOffsetF\": ", "%4.1f", globals_get_temperature_offset(), ", ");
    }
    if (globals_get_light_level_enabled()) {
        add_yes_no(r, " \"FlickerLineFilter\": ", globals_get_line_freq_filter());
        r.add_number(" \"LightLevelFactor\": ", "%g", globals_get_light_level_factor(), ", ");
        r.add_text(" \"LightLevelUnits\": ", globals_get_light_level_units(), ", ");
        add_yes_no(r, " \"UseRf3\": ", globals_get_use_rf_3());
        add_yes_no(r, " \"LightOverTimeReport\": ", globals_get_light_over_time_report());
        add_yes_no(r, " \"FFTReport\": ", globals_get_fft_report());
        r.add_integer(" \"FlickerReportingType\": ", globals_get_flicker_reporting_type(), ", ");
    }
    if (globals_get_spectrum_enabled()) add_yes_no(r, " \"SpecturmReport\": ", globals_get_spectrum_report());
    // The interval is converted to whole minutes by integer division, so a 90-second interval
    // reports 1.
    r.add_integer(" \"CollectionIntervalMins\": ", globals_get_iot_update_interval_secs() / 60, ", ");
    r.add(" \"End\": \"End\"} ");
    // Here the result comes from deliver. The earlier return of 2 covers text that outgrew its
    // room before the network fields were added.
    return r.deliver(json_string);
}

int d2d_getdata(char* json_string, int max_size)
{
    if (max_size > kDataMax) return 1;
    ReplyText r(max_size);
    r.add(" { \"Start\": \"Start\", ");
    if (globals_get_temperature_enabled()) {
        r.add_number(" \"Temperature\": ", "%6.2f", latest(globals_get_temperature), ", ");
        r.add_text(" \"TemperatureUnits\": ", globals_get_temperature_units(), ", ");
    }
    if (globals_get_rh_enabled()) {
        r.add_number(" \"RH\": ", "%5.1f", latest(globals_get_rh), ", ");
        r.add_text(" \"RHUnits\": ", globals_get_rh_units(), ", ");
    }
    const bool spectrum = globals_get_spectrum_enabled();
    const bool light = globals_get_light_level_enabled();
    if (spectrum) {
        // A device reporting 300 fixed-nm points sends only the first 233, and both arrays use
        // this one count so that wavelengths and values stay paired.
        const int points = std::min<int>(static_cast<int>(globals_get_spectrum_fixed_nm_dps()), kSpectrumPoints);
        r.add_number(" \"CCT\": ", "%5.0f", latest(globals_get_color_temperature), ", ");
        r.add(" \"CCTUnits\": \"K\", ");
        add_array(r, " \"Wavelength\":[", points, globals_get_spectrum_fixed_nm_wl, "%6.1f");
        add_array(r, " \"RelativeSpectrum\":[", points, globals_get_spectrum_fixed_nm_value, "%6.4f");
    }
    // The melanopic fields need both the spectrum and the light-level features to be enabled.
    if (spectrum && light) {
        add_level(r, "MelanopicLux", latest(globals_get_circadian_m_lux));
        r.add(" \"MelanopicLuxUnits\": \"Lux\", ");
        r.add_number(" \"MPRatio\": ", "%4.2f", latest(globals_get_circadian_m_ratio), ", ");
        r.add(" \"MPRatioUnits\": \"N/A\", ");
    }
    if (light) {
        // Device type 2 reports the maximum light level, and every other type reports the latest
        // one.
        const int selector = globals_get_device_type() == 2 ? var_type::max : var_type::latest;
        add_level(r, "LightLevel", globals_get_light_level(selector));
        r.add_text(" \"LightLevelUnits\": ", globals_get_light_level_units(), ", ");
        r.add_number(" \"FlickerPercent\": ", "%5.1f", latest(globals_get_ll_flicker_perc), ", ");
        r.add(" \"FlickerPercentUnits\": \"%\", ");
        r.add_number(" \"FlickerIndex\": ", "%5.3f", latest(globals_get_ll_flicker_index), ", ");
        r.add(" \"FlickerIndexUnits\": \"N/A\", ");
        r.add_number(" \"FlickerSVM\": ", "%5.3f", latest(globals_get_ll_flicker_svm), ", ");
        r.add(" \"FlickerSVMUnits\": \"N/A\", ");
        r.add_number(" \"FlickerFrequency\": ", "%4.0f", latest(globals_get_ll_frequency), ", ");
        r.add(" \"FlickerFrequencyUnits\": \"Hz\", ");
        r.add_number(" \"DutyCycle\": ", "%3.0f", latest(globals_get_ll_duty_cycle), ", ");
        r.add(" \"DutyCycleUnits\": \"%\", ");
        // The time and value arrays share one count, capped at 300, so each time has its matching
        // value.
        const int points = std::min(globals_get_light_over_time_dps(), kLightOverTimePoints);
        add_array(r, " \"LightLevelTime\":[", points, globals_get_light_level_time, "%8.6f");
        add_array(r, " \"LightLevelValue\":[", points, globals_get_light_level_value, "%g");
        add_integer_array(r, " \"FFTFreq\":[", kFftPoints, globals_get_fft_freq);
        add_integer_array(r, " \"FFTFreqPercent\":[", kFftPoints, globals_get_fft_freq_perc);
    }
    if (globals_get_presence_enabled())
        add_yes_no(r, " \"HumanPresence\": ", latest(globals_get_human_presence) > 0.99);
    // The closing "End" field absorbs the ", " left by whichever field came last.
    r.add(" \"End\": \"End\"} ");
    return r.deliver(json_string);
}

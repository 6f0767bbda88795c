/*
 * Connects the meter to an Azure IoT hub and builds the JSON it sends. azure_iot_initialize loads
 * the identity and location files into g_copies, parses the connection string and reads the
 * transport and CA file from iothub.csv. It then reopens the outbox and starts the link with the
 * handlers and the reported properties. azure_iot_out and azure_send_message store telemetry and
 * text messages through the link whenever the outbox is open. tell_drops reports records the full
 * outbox dropped, both as a message and in the reported properties. Commands, direct methods and
 * desired properties arrive on the client's thread through azure_iot_handlers, and g_copies_mu,
 * g_model_mu and g_report_mu guard the shared state.
 */
#include "net/azure_iot.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "apps/app.h"
#include "core/config.h"
#include "core/globals.h"
#include "hw/log.h"
#include "net/c2d.h"
#include "net/d2d.h"
#include "net/iot_link.h"
#include "net/iot_sas.h"
#include "net/outbox.h"
#include "net/reply_text.h"
#include "net/wifi.h"
#include "platform/port.h"

using json = nlohmann::ordered_json;

namespace IoTKZ01 {

// The model instance: what the twin's desired properties set.
struct Zidor_Ivizedi {
    std::string Interval;
};

}  // namespace IoTKZ01

namespace {

// Message schema named in every record's property bag.
constexpr const char* kSchemaName = "zidor_ivizedi-temperature;v1";
// Byte limits for the copies; longer values from the files are cut.
constexpr size_t kIdMax = 49;
constexpr size_t kConnectionMax = 199;
constexpr size_t kLocationMax = 49;
constexpr size_t kSpectrumMax = 4900;
// Longest error-message text, in bytes.
constexpr size_t kMessageMax = 1999;

// The IoT identity copies, filled by initialize_iot_config.
struct Copies {
    // Kept as text. Latitude and longitude become numbers only when a record is built, and text
    // that is not a number gives 0.
    std::string id, connection, location, latitude, longitude;
};
std::mutex g_copies_mu;
Copies g_copies;

// Set only once the link has started and reported, and cleared before shutdown stops the link.
std::atomic<bool> g_hub_initialized{false};
std::atomic<long> g_messages_received{0};
IoTKZ01::Zidor_Ivizedi g_model;
std::mutex g_model_mu;
// When set, maps the CA file path before the link receives it.
std::function<std::string(const std::string&)> g_library_path;
// When set, may rewrite the host and port the socket connects to.
std::function<void(std::string&, int&)> g_route;
// The last bad connection string reported, so it is reported once.
std::string g_reported_bad;
// The firmware text of the reported properties, and the count of dropped
// records they last carried.
std::mutex g_report_mu;
std::string g_firmware_text;
// The drop total the reported properties last carried; tell_drops reports again only when the
// outbox's total differs.
uint64_t g_reported_dropped = 0;

// Returns a copy taken under the lock, so callers build JSON without holding it.
Copies copies()
{
    std::lock_guard g(g_copies_mu);
    return g_copies;
}

// Keeps at most n bytes.
std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// Compact output, with non-ASCII kept as UTF-8 and invalid UTF-8 replaced by U+FFFD instead of
// throwing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

double to_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Local time as "YYYY-MM-DD hh:mm:ss", in whole seconds.
std::string local_timestamp()
{
    const time_t t = static_cast<time_t>(platform::realtime_ns() / 1000000000LL);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// UTC in ISO 8601 with a trailing Z, for the creation-time property.
std::string utc_creation_time()
{
    const time_t t = static_cast<time_t>(platform::realtime_ns() / 1000000000LL);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The fields of the telemetry record, read from the store.
json all_fields()
{
    const Copies c = copies();
    // Flicker figures are read with the configured reporting type. Light level is the maximum on
    // device type 2 and the average otherwise.
    const int frt = globals_get_flicker_reporting_type();
    const int type = globals_get_device_type();
    json f;
    f["timestamp"] = local_timestamp();
    f["iotdeviceid"] = c.id;
    f["devicenickname"] = c.location;
    f["devicelongitude"] = to_double(c.longitude);
    f["devicelatitude"] = to_double(c.latitude);
    f["temperature"] = globals_get_temperature(var_type::avg);
    f["temperature_unit"] = globals_get_temperature_units();
    f["humidity"] = globals_get_rh(var_type::avg);
    f["humidity_unit"] = globals_get_rh_units();
    f["colortemperature"] = globals_get_color_temperature(var_type::avg);
    f["colortemperature_unit"] = "K";
    f["lightlevel"] = globals_get_light_level(type == 2 ? var_type::max : var_type::avg);
    f["lightlevel_unit"] = globals_get_light_level_units();
    f["flickerperc"] = globals_get_ll_flicker_perc(frt);
    f["flickerperc_unit"] = "%";
    f["flickerindex"] = globals_get_ll_flicker_index(frt);
    f["flickerindex_unit"] = "";
    f["flickersvm"] = globals_get_ll_flicker_svm(frt);
    f["flickersvm_unit"] = "";
    f["lightfreq"] = globals_get_ll_frequency(frt);
    f["lightfreq_unit"] = "Hz";
    f["lightdutycycle"] = globals_get_ll_duty_cycle(var_type::avg);
    f["lightdutycycle_unit"] = "%";
    f["uva"] = globals_get_uva(var_type::avg);
    f["uva_unit"] = globals_get_uva_units();
    f["uvb"] = globals_get_uvb(var_type::avg);
    f["uvb_unit"] = globals_get_uvb_units();
    f["uvi"] = globals_get_uvi(var_type::avg);
    f["uvi_unit"] = "";
    f["humanpresence"] = globals_get_human_presence(var_type::avg) * 100.0;
    f["humanpresence_unit"] = "%";
    f["humanpresencetransition"] = static_cast<double>(globals_get_human_presence_transitions());
    f["humanpresencetransition_unit"] = "";
    f["circadianmelanopiclux"] = globals_get_circadian_m_lux(var_type::avg);
    f["circadianmelanopiclux_unit"] = "Lux";
    f["circadianmpratio"] = globals_get_circadian_m_ratio(var_type::avg);
    f["circadianmpratio_unit"] = "";
    f["devicetype"] = type;
    f["spectrum"] = azure_iot_spectrum_text();
    return f;
}

// Ordered field names of a device type's record. ordered_json keeps insertion order, so this
// list's order becomes the record's. Types other than 0, 5, 7 and 11 get the empty list and send
// no telemetry. The lists are built once, on the first call.
const std::vector<std::string_view>& record_fields(int type)
{
    static const std::vector<std::string_view> none;
    static const std::vector<std::string_view> head = {"timestamp",     "devicetype",      "iotdeviceid",
                                                       "devicenickname", "devicelongitude", "devicelatitude",
                                                       "temperature",    "temperature_unit", "humidity",
                                                       "humidity_unit"};
    // Puts the ten common fields in front of each type's own fields.
    auto with = [](std::vector<std::string_view> tail) {
        std::vector<std::string_view> v = head;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    static const std::vector<std::string_view> type0 =
        with({"colortemperature", "colortemperature_unit", "lightlevel", "lightlevel_unit", "flickerperc",
              "flickerperc_unit", "flickerindex", "flickerindex_unit", "flickersvm", "flickersvm_unit", "lightfreq",
              "lightfreq_unit", "lightdutycycle", "lightdutycycle_unit", "humanpresence", "humanpresence_unit",
              "humanpresencetransition", "humanpresencetransition_unit", "circadianmelanopiclux",
              "circadianmelanopiclux_unit", "circadianmpratio", "circadianmpratio_unit", "spectrum"});
    static const std::vector<std::string_view> type5 =
        with({"humanpresence", "humanpresence_unit", "humanpresencetransition", "humanpresencetransition_unit"});
    static const std::vector<std::string_view> type7 =
        with({"lightlevel", "lightlevel_unit", "humanpresence", "humanpresence_unit", "humanpresencetransition",
              "humanpresencetransition_unit"});
    static const std::vector<std::string_view> type11 =
        with({"lightlevel", "lightlevel_unit", "flickerperc", "flickerperc_unit", "flickerindex", "flickerindex_unit",
              "flickersvm", "flickersvm_unit", "lightfreq", "lightfreq_unit", "lightdutycycle", "lightdutycycle_unit",
              "humanpresence", "humanpresence_unit", "humanpresencetransition", "humanpresencetransition_unit"});
    switch (type) {
    case 0: return type0;
    case 5: return type5;
    case 7: return type7;
    case 11: return type11;
    default: return none;
    }
}

// One entry of the reported telemetry description.
struct Description {
    const char* member;
    const char* template_text;
    const char* field;  // the schema name is "zidor_ivizedi-<field>;v1"
    const char* fields_json;
};

// Each entry becomes one member of the reported Telemetry object, with its template and field
// texts sent as written.
const Description kDescriptions[24] = {
    {"TimeStampSchema", R"({"timestamp":${timestamp}"})", "timestamp", R"({"timestamp":"Text"})"},
    {"IoTDeviceIDSchema", R"({"iotdeviceid":${iotdeviceid}"})", "iotdeviceid", R"({"iotdeviceid":"Text"})"},
    {"DeviceNicknameSchema", R"({"devicenickname":${devicenickname}"})", "devicenickname",
     R"({"devicenickname":"Text"})"},
    {"LongitudeSchema", R"({"devicelongitude":${devicelongitude}"})", "devicelongitude",
     R"({"devicelongitude":"Double"})"},
    {"LatitudeSchema", R"({"devicelatitude":${devicelatitude}"})", "devicelatitude", R"({"devicelatitude":"Double"})"},
    {"TemperatureSchema", R"({"temperature":${temperature},"temperature_unit":"${temperature_unit}"})", "temperature",
     R"({"temperature":"Double","temperature_unit":"Text"})"},
    {"HumiditySchema", R"({"humidity":${humidity},"humidity_unit":"${humidity_unit}"})", "humidity",
     R"({"humidity":"Double","humidity_unit":"Text"})"},
    {"ColorTemperatureSchema",
     R"({"colortemperature":${colortemperature},"colortemperature_unit":"${colortemperature_unit}"})",
     "colortemperature", R"({"colortemperature":"Double","colortemperature_unit":"Text"})"},
    {"LightLevelSchema", R"({"lightlevel":${lightlevel},"lightlevel_unit":"${lightlevel_unit}"})", "lightlevel",
     R"({"lightlevel":"Double","lightlevel_unit":"Text"})"},
    {"FlickerSchema", R"({"flickerperc":${flickerperc},"flickerperc_unit":"${flickerperc_unit}"})", "flickerperc",
     R"({"flickerperc":"Double","flickerperc_unit":"Text"})"},
    {"FlickerIndexSchema", R"({"flickerindex":${flickerindex},"flickerindex_unit":"${flickerindex_unit}"})",
     "flickerindex", R"({"flickerindex":"Double","flickerindex_unit":"Text"})"},
    {"FlickerSVMSchema", R"({"flickersvm":${flickersvm},"flickersvm_unit":"${flickersvm_unit}"})", "flickersvm",
     R"({"flickersvm":"Double","flickersvm_unit":"Text"})"},
    {"LightFrequencySchema", R"({"lightfreq":${light_freq},"lightfreq_unit":"${lightfreq_unit}"})", "lightfreq",
     R"({"lightfreq":"Double","lightfreq_unit":"Text"})"},
    {"LightDutyCycleSchema", R"({"lightdutycycle":${lightdutycycle},"lightdutycycle_unit":"${lightdutycycle_unit}"})",
     "lightdutycycle", R"({"lightdutycycle":"Double","lightdutycycle_unit":"Text"})"},
    {"UVASchema", R"({"uva":${uva},"uva_unit":"${uva_unit}"})", "uva", R"({"uva":"Double","uva_unit":"Text"})"},
    {"UVBSchema", R"({"uvb":${uvb},"uvb_unit":"${uvb_unit}"})", "uvb", R"({"uvb":"Double","uvb_unit":"Text"})"},
    {"UVISchema", R"({"uvi":${uvi},"uvi_unit":"${uvi_unit}"})", "uvi", R"({"uvi":"Double","uvi_unit":"Text"})"},
    {"HumanPresenceSchema", R"({"humanpresence":${humanpresence},"humanpresence_unit":"${humanpresence_unit}"})",
     "humanpresence", R"({"humanpresence":"Double","humanpresence_unit":"Text"})"},
    {"HumanPresenceTransitionSchema",
     R"({"humanpresencetransition":${humanpresencetransition},"humanpresencetransition_unit":"${humanpresencetransition_unit}"})",
     "humanpresencetransition", R"({"humanpresencetransition":"Double","humanpresencetransition_unit":"Text"})"},
    {"CircadianMelanopicLuxSchema",
     R"({"circadianmelanopiclux":${circadianmelanopiclux},"circadianmelanopiclux_unit":"${circadianmelanopiclux_unit}"})",
     "circadianmelanopiclux", R"({"circadianmelanopiclux":"Double","circadianmelanopiclux_unit":"Text"})"},
    {"CircadianMPRatioSchema",
     R"({"circadianmpratio":${circadianmpratio},"circadianmpratio_unit":"${circadianmpratio_unit}"})",
     "circadianmpratio", R"({"circadianmpratio":"Double","circadianmpratio_unit":"Text"})"},
    {"DeviceTypeSchema", R"({"devicetype":${devicetype}"})", "devicetype", R"({"devicetype":"Int"})"},
    {"ErrorMessageSchema", R"({"errormessage":${errormessage}"})", "errormessage", R"({"errormessage":"Text"})"},
    {"SpectrumSchema", R"({"spectrum":${spectrum}"})", "spectrum", R"({"spectrum":"Text"})"},
};

// Settings of the connection, in the configuration directory.
struct HubSettings {
    // WebSockets unless iothub.csv selects MQTT. An empty CA file means none is given to the link.
    bool websockets = true;
    std::string ca_file;  // a path of the meter
};

// Reads the Transport and CA File rows of iothub.csv and ignores other keys; when no rows are
// read, the defaults stay.
HubSettings read_hub_settings()
{
    HubSettings s;
    config_table keys;
    config_table values;
    const int n = config_parse_2d_ca_csv(config_path("iothub.csv").c_str(), keys, values, CONFIG_MAX_RECORDS);
    for (int i = 0; i < n; ++i) {
        const std::string& k = keys[static_cast<size_t>(i)];
        const std::string& v = values[static_cast<size_t>(i)];
        if (k == "Transport") {
            if (v == "MQTT" || v == "mqtt") s.websockets = false;
            else if (v == "WebSockets" || v == "websockets") s.websockets = true;
            else log_log_message(1, "Error: iothub.csv: Transport is \"WebSockets\" or \"MQTT\"; using WebSockets");
        } else if (k == "CA File") {
            s.ca_file = v;
        }
    }
    return s;
}

// --- handlers on the client's thread ----------------------------------------

void desired_received(const std::string& desired_json, bool)
{
    // Parsed without exceptions: bad JSON, or no string Interval, leaves the model unchanged.
    auto d = nlohmann::json::parse(desired_json, nullptr, false);
    if (d.is_discarded() || !d.is_object() || !d.contains("Interval") || !d["Interval"].is_string()) return;
    IoTKZ01::Zidor_Ivizedi* model;
    {
        std::lock_guard g(g_model_mu);
        g_model.Interval = d["Interval"].get<std::string>();
        // The pointer is used after the lock is released; onDesiredInterval takes the lock again
        // to read it.
        model = &g_model;
    }
    onDesiredInterval(model);
}

// Records dropped from the full outbox are told to the cloud while the
// link is up: a message (stored like any other) with the count since the
// last one, and the reported properties with the count ever. Room for the
// message is made first, so that storing it drops nothing untold.
void tell_drops()
{
    std::lock_guard g(g_report_mu);
    // Room is made only while untold drops exist. The widest text puts the largest 64-bit count
    // (20 digits) in both places and adds 128 bytes to spare, so the real message fits in the room
    // made.
    if (outbox_get_stats().dropped > outbox_get_stats().dropped_told) {
        const char* const widest =
            "Outbox full: 18446744073709551615 oldest records dropped (18446744073709551615 in all)";
        outbox_make_room(azure_iot_property_bag().size() + azure_iot_message_json(widest).size() + 128);
    }
    const outbox_stats st = outbox_get_stats();
    if (st.dropped > st.dropped_told) {
        char text[120];
        std::snprintf(text, sizeof text, "Outbox full: %llu oldest records dropped (%llu in all)",
                      static_cast<unsigned long long>(st.dropped - st.dropped_told),
                      static_cast<unsigned long long>(st.dropped));
        platform::event((std::string("message: ") + text).c_str());
        // The count is marked told only when outbox_add returns non-zero; otherwise the same drops
        // are told again on the next call.
        if (outbox_add(azure_iot_property_bag(), azure_iot_message_json(text)) != 0) outbox_mark_told(st.dropped);
    }
    // The reported properties are sent again only when the total has changed. The total is read
    // after the message above was stored.
    const uint64_t dropped = outbox_get_stats().dropped;
    if (dropped != g_reported_dropped) {
        g_reported_dropped = dropped;
        iot_link_report(azure_iot_reported_json(g_firmware_text.c_str()));
    }
}

// After a record is stored: a drop while the link is up is told at once.
void stored()
{
    // While the link is down nothing is told here; azure_iot_link_ready tells the drops once the
    // link is ready.
    const outbox_stats st = outbox_get_stats();
    if (st.dropped > st.dropped_told && iot_link_get_stats().connected) tell_drops();
}

}  // namespace

// --- the model ---------------------------------------------------------------

std::string azure_iot_spectrum_text()
{
    // Writes the 5-nm grid as two arrays of text, wavelengths as %3.0f and values as %6.4f; a
    // value of 1464.13 after irradiance scaling prints as 1464.1300. Reporting must be enabled in
    // both settings. Any text longer than 4900 characters gives "Error".
    if (!(globals_get_spectrum_enabled() && globals_get_spectrum_report())) return "Not Reported";
    std::string text = "{ ";
    bool error = false;
    auto append = [&](const char* piece) {
        text += piece;
        if (text.size() > kSpectrumMax) error = true;
    };
    char piece[101];
    append(" \"Wavelength\":[");
    const int n = static_cast<int>(globals_get_spectrum_fixed_nm_dps());
    for (int i = 0; i < n && !error; ++i) {
        std::snprintf(piece, sizeof piece, "%s%3.0f", i ? "," : "", globals_get_spectrum_fixed_nm_wl(i));
        append(piece);
    }
    if (!error) append("],");
    if (!error) append(" \"RelativeSpectrum\":[");
    for (int i = 0; i < n && !error; ++i) {
        std::snprintf(piece, sizeof piece, "%s%6.4f", i ? "," : "", globals_get_spectrum_fixed_nm_value(i));
        append(piece);
    }
    if (!error) append("] } ");
    return error ? "Error" : text;
}

std::string azure_iot_telemetry_json()
{
    // Copies only the type's fields from all_fields; at() finds each one because all_fields sets
    // every listed name. An unknown type gives an empty string, which azure_iot_out skips.
    const auto& names = record_fields(globals_get_device_type());
    if (names.empty()) return {};
    const json f = all_fields();
    json record;
    for (auto name : names) record[std::string(name)] = f.at(std::string(name));
    return dump(record);
}

// The identity fields plus the text, cut to 1999 bytes; a null text gives an empty message.
std::string azure_iot_message_json(const char* text)
{
    const Copies c = copies();
    json m;
    m["timestamp"] = local_timestamp();
    m["iotdeviceid"] = c.id;
    m["devicenickname"] = c.location;
    m["devicelongitude"] = to_double(c.longitude);
    m["devicelatitude"] = to_double(c.latitude);
    m["errormessage"] = cut(text ? text : "", kMessageMax);
    return dump(m);
}

std::string azure_iot_reported_json(const char* firmware_text)
{
    const Copies c = copies();
    // iothub.csv is read on every call, so Protocol follows the current file.
    const HubSettings s = read_hub_settings();
    json telemetry;
    for (const auto& d : kDescriptions) {
        json schema;
        schema["Name"] = std::string("zidor_ivizedi-") + d.field + ";v1";
        schema["Format"] = "JSON";
        schema["Fields"] = json::parse(d.fields_json);
        json member;
        // Every telemetry member carries the same five-second interval.
        member["Interval"] = "00:00:05";
        member["MessageTemplate"] = d.template_text;
        member["MessageSchema"] = schema;
        telemetry[d.member] = member;
    }
    json r;
    r["Protocol"] = s.websockets ? "MQTT_WEBSOCKETS" : "MQTT";
    r["SupportedMethods"] = "Reboot,FirmwareUpdate";
    r["Telemetry"] = telemetry;
    r["Type"] = "Zidor_Ivizedi";
    r["Firmware"] = firmware_text ? firmware_text : "";
    r["FirmwareUpdateStatus"] = "";
    r["Location"] = c.location;
    r["Latitude"] = to_double(c.latitude);
    r["Longitude"] = to_double(c.longitude);
    // Records lost from the full outbox, ever: the cloud knows what is missing.
    r["OutboxDropped"] = outbox_get_stats().dropped;
    return dump(r);
}

// Content type and encoding come first, then the schema name, content type and UTC creation time,
// each name and value URL-encoded. The time is taken anew on each call.
std::string azure_iot_property_bag()
{
    return "$.ct=application%2Fjson&$.ce=utf-8&" + iot_url_encode("$$MessageSchema") + "=" + iot_url_encode(kSchemaName) +
           "&" + iot_url_encode("$$ContentType") + "=" + iot_url_encode("JSON") + "&" +
           iot_url_encode("$$CreationTimeUtc") + "=" + iot_url_encode(utc_creation_time());
}

// azureid.csv must give exactly two rows: id and connection string. azurecfg.csv gives either
// three rows (location, latitude, longitude) or five (id and connection string first, replacing
// those from azureid.csv). Any other row count returns -1 but still stores what azureid.csv gave.
// Values that are not read keep those already in the copies.
int initialize_iot_config()
{
    config_table keys;
    config_table values;
    Copies c = copies();
    const int ids = config_parse_2d_ca_csv(config_path("azureid.csv").c_str(), keys, values, 2);
    if (ids == 2) {
        c.id = cut(values[0], kIdMax);
        c.connection = cut(values[1], kConnectionMax);
        globals_set_iot_id(c.id);
        globals_set_iot_connection_string(c.connection);
    } else {
        std::printf("Corrupt or missing azure IoT ID file\n");
    }
    const int n = config_parse_2d_ca_csv(config_path("azurecfg.csv").c_str(), keys, values, 5);
    // A file of four rows matches neither form and counts as corrupt.
    if (n == 3) {
        c.location = cut(values[0], kLocationMax);
        c.latitude = cut(values[1], kLocationMax);
        c.longitude = cut(values[2], kLocationMax);
    } else if (n == 5) {
        c.id = cut(values[0], kIdMax);
        c.connection = cut(values[1], kConnectionMax);
        c.location = cut(values[2], kLocationMax);
        c.latitude = cut(values[3], kLocationMax);
        c.longitude = cut(values[4], kLocationMax);
        globals_set_iot_id(c.id);
        globals_set_iot_connection_string(c.connection);
    } else {
        std::printf("Corrupt or missing azure IoT config file\n");
        std::lock_guard g(g_copies_mu);
        g_copies = c;
        return -1;
    }
    {
        std::lock_guard g(g_copies_mu);
        g_copies = c;
    }
    // A location a command set is written by the next event check; a
    // restart before it (a Wi-Fi reset) must not put the old one back.
    if (!globals_get_reset_iot()) {
        globals_set_iot_location(c.location);
        globals_set_iot_latitude(c.latitude);
        globals_set_iot_longitude(c.longitude);
    }
    return 0;
}

// A bad connection string or a missing CA file returns before iot_link_stop, leaving the link and
// g_hub_initialized as they were.
void azure_iot_initialize(const char* firmware_text)
{
    platform::event("iot_open");
    initialize_iot_config();
    const Copies c = copies();

    iot_connection_info conn;
    std::string why;
    if (iot_parse_connection_string(c.connection, conn, why) != 0) {
        // Reported once per string, never shown: it holds the device's key.
        if (g_reported_bad != c.connection) {
            g_reported_bad = c.connection;
            log_log_message(1, ("Error: the IoT Hub connection string is not usable (" + why + "); nothing is sent").c_str());
        }
        return;
    }
    // Cleared so that the same bad string is reported again if it comes back later.
    g_reported_bad.clear();

    const HubSettings s = read_hub_settings();
    iot_link_options o;
    o.conn = conn;
    o.websockets = s.websockets;
    o.ready = azure_iot_link_ready;
    // The socket's way to the hub: straight on the meter, through the
    // modelled network on the virtual meter.
    o.connect_host = conn.host_name;
    // With no port in the string, 443 is used for WebSockets and 8883 for MQTT.
    o.connect_port = conn.port ? conn.port : (s.websockets ? 443 : 8883);
    if (g_route) g_route(o.connect_host, o.connect_port);
    if (!s.ca_file.empty()) {
        if (!platform::exists(s.ca_file.c_str())) {
            // The settings file can come from the cloud (configuration copy).
            log_log_message(1, ("Error: the IoT Hub CA file " + console_escape(s.ca_file) + " does not exist").c_str());
            return;
        }
        o.ca_file = g_library_path ? g_library_path(s.ca_file) : s.ca_file;
    }
    // What the outbox holds goes first; it is read afresh, the link stopped.
    iot_link_stop();
    // The outbox size is set in kB and converted to bytes.
    outbox_open(OUTBOX_FILE, static_cast<size_t>(outbox_get_size_kb()) * 1024);
    // Held through the start and the first report. tell_drops, reached from the link's ready
    // handler, takes the same lock, so it sees the new firmware text and baseline.
    std::lock_guard g(g_report_mu);
    g_firmware_text = firmware_text ? firmware_text : "";
    if (iot_link_start(o, azure_iot_handlers()) != 0) {
        std::printf("Failure in IoTHubClient_CreateFromConnectionString\n");
        return;
    }
    // The first report already carries the current total, so tell_drops reports again only for
    // later drops.
    g_reported_dropped = outbox_get_stats().dropped;
    iot_link_report(azure_iot_reported_json(g_firmware_text.c_str()));
    // Set last, after a successful start and report.
    g_hub_initialized = true;
}

void azure_iot_link_ready() { tell_drops(); }

void azure_iot_out()
{
    platform::event("telemetry");
    // Stored whenever the outbox is open: a record made while the link
    // restarts goes with the rest once it is back.
    if (!outbox_is_open()) return;
    const std::string record = azure_iot_telemetry_json();
    if (record.empty()) return;
    // A return of 0 from iot_link_send_event means the record was not stored; drops are checked
    // either way.
    if (iot_link_send_event(azure_iot_property_bag(), record) == 0)
        log_log_message(1, "Error: the telemetry record could not be stored in the outbox");
    stored();
}

void azure_send_message(const char* text)
{
    // The event is logged even when the outbox is closed and nothing is stored.
    platform::event((std::string("message: ") + (text ? text : "")).c_str());
    // A command's reply made during a restart of the link is kept too.
    if (!outbox_is_open()) return;
    if (iot_link_send_event(azure_iot_property_bag(), azure_iot_message_json(text)) == 0)
        log_log_message(1, "Error: the message could not be stored in the outbox");
    stored();
}

void azure_iot_shutdown()
{
    platform::event("iot_close");
    // Cleared first: nothing may reach a client that is going away.
    g_hub_initialized = false;
    iot_link_stop();
}

iot_link_handlers azure_iot_handlers()
{
    iot_link_handlers h;
    // Wires messages, direct methods, the method status (LED sequence 1 for 200, otherwise 2),
    // desired properties and the reported-properties status to this file's functions.
    h.message = [](const std::string& body) { receive_msg_callback(body.data(), body.size()); };
    h.method = [](const std::string& name, const std::string& payload, std::string& reply) {
        return receive_device_direct_callback(name.c_str(), payload.data(), payload.size(), reply);
    };
    h.method_answered = [](int status) { app_LED_ack_sequence(status == 200 ? 1 : 2); };
    h.desired = desired_received;
    h.reported = deviceTwinCallback;
    return h;
}

// Null bytes give an empty command, and the count rises after the command is processed.
int receive_msg_callback(const char* bytes, size_t size)
{
    // Not printed: commands may carry a passphrase.
    const std::string text(bytes ? bytes : "", bytes ? size : 0);
    c2d_process_command(text.c_str());
    ++g_messages_received;
    return 0;
}

// Known names reply with JSON and return 200; an unknown name replies with an error and returns
// -1. The method payload is not read.
int receive_device_direct_callback(const char* method_name, const char*, size_t, std::string& reply)
{
    const std::string name = method_name ? method_name : "";
    // The text alone: the hub refuses a reply that is not JSON, and the
    // zero padding of a buffer is not.
    auto buffer_text = [](const std::vector<char>& b) { return std::string(b.data(), strnlen(b.data(), b.size())); };
    if (name == "gettest") {
        reply = "{ \"Response\": \"ORVEX\" }";
    } else if (name == "getinfo") {
        // Prefilled with placeholder JSON before d2d_getinfo fills up to 1000 bytes. A non-zero
        // return from d2d_getinfo replies with an error.
        std::vector<char> buf(1000, '\0');
        std::snprintf(buf.data(), buf.size(), "{ \"aaa\": \"bbb\" }");
        if (d2d_getinfo(buf.data(), 1000) != 0) reply = "{ \"Response\": \"Error\" }";
        else reply = buffer_text(buf);
    } else if (name == "getdata") {
        // Device type 1 gets the sign-data reply; other types get the data reply.
        reply = globals_get_device_type() == 1 ? globals_get_getsigndata_reply() : globals_get_getdata_reply();
    } else if (name == "getaccesspoints") {
        std::vector<char> buf(5000, '\0');
        std::snprintf(buf.data(), buf.size(), "{ \"aaa\": \"bbb\" }");
        wifi_access_points_to_json(buf.data(), 5000);
        reply = buffer_text(buf);
    } else if (name == "getsigndatalocal") {
        // Only device type 1 with the local sign test enabled answers; other cases reply Locked.
        reply = globals_get_device_type() == 1 && globals_get_local_sign_test() ? globals_get_getsigndata_reply()
                                                                                : "{ \"Response\": \"Locked\" }";
    } else {
        reply = "{ \"Response\": \"Error: Command not found.\" }";
        return -1;
    }
    return 200;
}

void deviceTwinCallback(int status_code)
{
    std::printf("IoTHub: reported properties delivered with status_code = %u\n", static_cast<unsigned>(status_code));
}

// Reads the interval under g_model_mu; a null device prints an empty value.
void onDesiredInterval(IoTKZ01::Zidor_Ivizedi* device)
{
    std::string interval;
    {
        std::lock_guard g(g_model_mu);
        interval = device ? device->Interval : "";
    }
    // The hub's text, shown escaped.
    std::printf("Received a new desired Interval value: %s \r\n", console_escape(interval).c_str());
}

// Only prints and sets a JSON string reply, with status 201.
int Reboot(std::string& reply)
{
    std::printf("Received reboot request\r\n");
    reply = "\"Rebooting\"";
    return 201;
}

// Like Reboot: prints, sets the reply and returns 201.
int FirmwareUpdate(std::string& reply)
{
    std::printf("Recieved firmware update request\r\n");
    reply = "\"Updating Firmware\"";
    return 201;
}

bool azure_iot_hub_initialized() { return g_hub_initialized; }

long azure_iot_messages_received() { return g_messages_received; }

bool azure_iot_drain(double seconds) { return iot_link_drain(seconds); }

void azure_iot_set_library_path(std::function<std::string(const std::string&)> map) { g_library_path = std::move(map); }

void azure_iot_set_route(std::function<void(std::string& host, int& port)> route) { g_route = std::move(route); }

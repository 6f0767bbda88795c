// The telemetry model: records per device type, the spectrum text, the
// reported properties, the IoT configuration files and the method replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/globals.h"
#include "net/azure_iot.h"
#include "net/iot_link.h"
#include "net/outbox.h"
#include "tests/fixture.h"

namespace {

using json = nlohmann::ordered_json;

// Fixture for the IoT model tests, built on the meter fixture. Each test writes its own
// configuration files through identity() and reads the produced records back as ordered JSON.
class AzureIotTest : public orvex_test::MeterTest {
protected:
    // Undoes what the tests leave running or changed: the hub connection, records still in the
    // link queue and a shrunk outbox size. The next test therefore starts with nothing queued and
    // the default capacity. The base teardown runs last, after the IoT side is stopped.
    void TearDown() override
    {
        azure_iot_shutdown();
        iot_link_clear_queue();
        outbox_set_size_kb(OUTBOX_DEFAULT_KB);
        MeterTest::TearDown();
    }
    // Writes the identity file (device ID and connection string) and the three-record location
    // file. Tests that need a malformed string, or one aimed at a closed local port, pass their
    // own. The location holds double quotes, so every record must escape them.
    void identity(const std::string& connection = "HostName=h;DeviceId=meter-7;SharedAccessKey=AAAA")
    {
        put("/home/root/config/azureid.csv", "Azure device ID,meter-7\nAzure connection string," + connection + "\n");
        put("/home/root/config/azurecfg.csv", "Azure location,Lab \"B\"\nAzure latitude,45.5\nAzure longitude,-73.6\n");
    }
    // Collects the top-level keys in the order the text had them. Because json here is
    // ordered_json, comparing this list checks field order, not only presence.
    static std::vector<std::string> keys(const json& j)
    {
        std::vector<std::string> k;
        for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
        return k;
    }
};

// Types 0, 5, 7 and 11 each produce a record whose keys come in a fixed order. Every other type
// listed, 1 to 12, yields an empty string, and a later test shows such a type queues nothing.
TEST_F(AzureIotTest, EachDeviceTypeSendsItsRecordInOrder)
{
    identity();
    ASSERT_EQ(initialize_iot_config(), 0);
    // The ten fields that open every record, whatever the type.
    const std::vector<std::string> head = {"timestamp",      "devicetype",      "iotdeviceid",
                                           "devicenickname", "devicelongitude", "devicelatitude",
                                           "temperature",    "temperature_unit", "humidity",
                                           "humidity_unit"};
    // Copies the common head and appends a type's own fields, so every expected list starts the
    // same way.
    auto with = [&](std::vector<std::string> tail) {
        auto v = head;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // The four presence fields: appended to types 0, 7 and 11, and the whole tail of type 5.
    const std::vector<std::string> presence = {"humanpresence", "humanpresence_unit", "humanpresencetransition",
                                               "humanpresencetransition_unit"};
    struct Case {
        int type;
        std::vector<std::string> fields;
    };
    // Type 0 has the fullest record: 10 head fields, 14 light and flicker fields, the 4 presence
    // fields and 5 circadian and spectrum fields, 33 in all.
    std::vector<std::string> t0 = with({"colortemperature", "colortemperature_unit", "lightlevel", "lightlevel_unit",
                                        "flickerperc", "flickerperc_unit", "flickerindex", "flickerindex_unit",
                                        "flickersvm", "flickersvm_unit", "lightfreq", "lightfreq_unit",
                                        "lightdutycycle", "lightdutycycle_unit"});
    t0.insert(t0.end(), presence.begin(), presence.end());
    for (auto s : {"circadianmelanopiclux", "circadianmelanopiclux_unit", "circadianmpratio", "circadianmpratio_unit",
                   "spectrum"})
        t0.push_back(s);
    // Type 5 is the head plus presence: 10 + 4 = 14.
    std::vector<std::string> t5 = with(presence);
    // Type 7 is the head, the light level pair and presence: 10 + 2 + 4 = 16.
    std::vector<std::string> t7 = with({"lightlevel", "lightlevel_unit"});
    t7.insert(t7.end(), presence.begin(), presence.end());
    // Type 11 is type 0 without colour temperature, circadian or spectrum fields: 10 + 12 + 4 =
    // 26.
    std::vector<std::string> t11 = with({"lightlevel", "lightlevel_unit", "flickerperc", "flickerperc_unit",
                                         "flickerindex", "flickerindex_unit", "flickersvm", "flickersvm_unit",
                                         "lightfreq", "lightfreq_unit", "lightdutycycle", "lightdutycycle_unit"});
    t11.insert(t11.end(), presence.begin(), presence.end());
    // Checks the expected lists themselves, so a slip in building them fails here rather than as a
    // confusing key mismatch below.
    ASSERT_EQ(t0.size(), 33u);
    ASSERT_EQ(t5.size(), 14u);
    ASSERT_EQ(t7.size(), 16u);
    ASSERT_EQ(t11.size(), 26u);
    // An empty field list marks a type that must produce no record.
    const Case cases[] = {{0, t0}, {5, t5}, {7, t7}, {11, t11}, {1, {}}, {2, {}}, {3, {}}, {4, {}},
                          {6, {}}, {8, {}}, {9, {}}, {10, {}}, {12, {}}};
    for (const auto& c : cases) {
        // The device type is global state read by azure_iot_telemetry_json, so it must be set
        // before each call.
        globals_set_device_type(c.type);
        const std::string text = azure_iot_telemetry_json();
        if (c.fields.empty()) {
            EXPECT_EQ(text, "") << "type " << c.type;
            continue;
        }
        const json j = json::parse(text);
        EXPECT_EQ(keys(j), c.fields) << "type " << c.type;
        // devicetype is written as a number equal to the type set, not as text.
        EXPECT_EQ(j["devicetype"], c.type);
    }
}

// Traces each record value to the setter that feeds it, together with the statistic or scaling the
// record applies.
TEST_F(AzureIotTest, RecordValuesComeFromTheirSources)
{
    identity();
    ASSERT_EQ(initialize_iot_config(), 0);
    globals_set_device_type(0);
    // Two readings, 20 and 22, so a record value of 21 shows the temperature is averaged.
    for (double t : {20.0, 22.0}) globals_set_temperature(t);
    globals_set_temperature_units("C");
    globals_set_rh(40);
    // 100 then 300: the record's 200 is their mean, not the latest 300.
    globals_set_light_level(100);
    globals_set_light_level(300);
    globals_set_light_level_units("Lux");
    // Readings 10, 30 and 20 with reporting type max: the record takes 30, not the latest 20 and
    // not the mean 20.
    for (double f : {10.0, 30.0, 20.0}) globals_set_ll_flicker_perc(f);
    globals_set_flicker_reporting_type(var_type::max);
    // A fraction of 0.25 appears as 25.0, so presence is reported as a percentage.
    globals_set_human_presence(0.25);
    // With the spectrum off the field is still present, holding the text Not Reported.
    globals_set_spectrum_enabled(false);
    // Fixes the clock; only the timestamp's length of 19 characters is checked.
    meter().set_now_ns(0);
    const json j = json::parse(azure_iot_telemetry_json());
    EXPECT_EQ(j["iotdeviceid"], "meter-7");
    // The location file's double quotes come back intact after JSON escaping and parsing.
    EXPECT_EQ(j["devicenickname"], "Lab \"B\"");
    EXPECT_DOUBLE_EQ(j["devicelatitude"].get<double>(), 45.5);
    EXPECT_DOUBLE_EQ(j["devicelongitude"].get<double>(), -73.6);
    EXPECT_DOUBLE_EQ(j["temperature"].get<double>(), 21.0);
    EXPECT_EQ(j["temperature_unit"], "C");
    EXPECT_DOUBLE_EQ(j["lightlevel"].get<double>(), 200.0);  // the average
    EXPECT_DOUBLE_EQ(j["flickerperc"].get<double>(), 30.0);  // the statistic chosen
    EXPECT_EQ(j["flickerperc_unit"], "%");
    EXPECT_EQ(j["colortemperature_unit"], "K");
    EXPECT_EQ(j["lightfreq_unit"], "Hz");
    EXPECT_DOUBLE_EQ(j["humanpresence"].get<double>(), 25.0);
    EXPECT_EQ(j["circadianmelanopiclux_unit"], "Lux");
    EXPECT_EQ(j["spectrum"], "Not Reported");
    EXPECT_EQ(j["timestamp"].get<std::string>().size(), 19u);
}

// The spectrum field text takes one of three forms. It is Not Reported when reporting or the
// spectrum is off, and Error when the text would be too long. Otherwise it is two bracketed
// arrays.
TEST_F(AzureIotTest, SpectrumText)
{
    globals_set_spectrum_enabled(true);
    // Spectrum enabled but reporting off still gives Not Reported.
    globals_set_spectrum_report(false);
    EXPECT_EQ(azure_iot_spectrum_text(), "Not Reported");
    globals_set_spectrum_report(true);
    globals_set_spectrum_fixed_nm_dps(2);
    globals_set_spectrum_fixed_nm_wl(0, 400);
    globals_set_spectrum_fixed_nm_wl(1, 500);
    globals_set_spectrum_fixed_nm_value(0, 0.5);
    globals_set_spectrum_fixed_nm_value(1, 1);
    // Wavelengths print as integers three wide and values with four decimals, so 1 becomes 1.0000.
    EXPECT_EQ(azure_iot_spectrum_text(), R"({  "Wavelength":[400,500], "RelativeSpectrum":[0.5000,1.0000] } )");
    globals_set_spectrum_fixed_nm_wl(0, 40);
    // 40 is padded to " 40" by that width, inside the brackets.
    EXPECT_EQ(azure_iot_spectrum_text(), R"({  "Wavelength":[ 40,500], "RelativeSpectrum":[0.5000,1.0000] } )");
    globals_set_spectrum_fixed_nm_dps(0);
    // Zero points give empty arrays, not Not Reported or Error.
    EXPECT_EQ(azure_iot_spectrum_text(), R"({  "Wavelength":[], "RelativeSpectrum":[] } )");
    // 233 points of 12 and 17 characters: past 4900.
    globals_set_spectrum_fixed_nm_dps(233);
    // Each point gets 1e10 for both wavelength and value, so every number prints at full length.
    for (int i = 0; i < 233; ++i) {
        globals_set_spectrum_fixed_nm_wl(i, 1e10);
        globals_set_spectrum_fixed_nm_value(i, 1e10);
    }
    // Too long a text is replaced by the word Error rather than cut short.
    EXPECT_EQ(azure_iot_spectrum_text(), "Error");
    // Reporting is set back to true only after the spectrum is disabled. This shows a disabled
    // spectrum wins over the report setting.
    globals_set_spectrum_report(false);
    globals_set_spectrum_enabled(false);
    globals_set_spectrum_report(true);
    EXPECT_EQ(azure_iot_spectrum_text(), "Not Reported");
}

// The free-text message record, and the property bag that goes with each record.
TEST_F(AzureIotTest, MessageRecordAndPropertyBag)
{
    identity();
    ASSERT_EQ(initialize_iot_config(), 0);
    const json m = json::parse(azure_iot_message_json("Starting: orvex v3.2.6"));
    // Six keys only: the identity and location fields, with no device type and no readings.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"timestamp", "iotdeviceid", "devicenickname", "devicelongitude",
                                                  "devicelatitude", "errormessage"}));
    EXPECT_EQ(m["errormessage"], "Starting: orvex v3.2.6");
    const std::string long_text(2500, 'x');
    // 2500 characters of input come back as 1999, so the message text is cut to a fixed length.
    EXPECT_EQ(json::parse(azure_iot_message_json(long_text.c_str()))["errormessage"].get<std::string>().size(), 1999u);
    // Bytes that are not UTF-8 do not break the record.
    EXPECT_TRUE(json::accept(azure_iot_message_json("bad \xff\xfe byte")));

    meter().set_now_ns(0);  // 2026-01-01T00:00:00Z
    // The bag is URL-encoded key=value pairs joined by &. The slash becomes %2F, $ becomes %24, ;
    // becomes %3B and each : of the creation time becomes %3A. The time comes from the clock set
    // above.
    EXPECT_EQ(azure_iot_property_bag(),
              "$.ct=application%2Fjson&$.ce=utf-8&%24%24MessageSchema=zidor_ivizedi-temperature%3Bv1"
              "&%24%24ContentType=JSON&%24%24CreationTimeUtc=2026-01-01T00%3A00%3A00Z");
}

// The reported properties: their keys in order, their fixed values, and a Telemetry object
// describing one schema per field group.
TEST_F(AzureIotTest, ReportedPropertiesDescribeTheModel)
{
    identity();
    ASSERT_EQ(initialize_iot_config(), 0);
    const json r = json::parse(azure_iot_reported_json("orvex v3.2.6"));
    EXPECT_EQ(keys(r), (std::vector<std::string>{"Protocol", "SupportedMethods", "Telemetry", "Type", "Firmware",
                                                  "FirmwareUpdateStatus", "Location", "Latitude", "Longitude",
                                                  "OutboxDropped"}));
    // With no transport file the protocol reported is MQTT_WEBSOCKETS; the end of this test shows
    // the file overriding it.
    EXPECT_EQ(r["Protocol"], "MQTT_WEBSOCKETS");
    EXPECT_EQ(r["SupportedMethods"], "Reboot,FirmwareUpdate");
    EXPECT_EQ(r["Type"], "Zidor_Ivizedi");
    EXPECT_EQ(r["Firmware"], "orvex v3.2.6");
    // Empty while no update status has been set.
    EXPECT_EQ(r["FirmwareUpdateStatus"], "");
    EXPECT_EQ(r["Location"], "Lab \"B\"");
    EXPECT_DOUBLE_EQ(r["Latitude"].get<double>(), 45.5);
    const json& t = r["Telemetry"];
    EXPECT_EQ(keys(t),
              (std::vector<std::string>{"TimeStampSchema", "IoTDeviceIDSchema", "DeviceNicknameSchema", "LongitudeSchema",
                                        "LatitudeSchema", "TemperatureSchema", "HumiditySchema", "ColorTemperatureSchema",
                                        "LightLevelSchema", "FlickerSchema", "FlickerIndexSchema", "FlickerSVMSchema",
                                        "LightFrequencySchema", "LightDutyCycleSchema", "UVASchema", "UVBSchema",
                                        "UVISchema", "HumanPresenceSchema", "HumanPresenceTransitionSchema",
                                        "CircadianMelanopicLuxSchema", "CircadianMPRatioSchema", "DeviceTypeSchema",
                                        "ErrorMessageSchema", "SpectrumSchema"}));
    // Each of the 24 schemas has the five-second interval and the JSON format. Its Fields member
    // is an embedded object, not a quoted string of JSON.
    for (auto it = t.begin(); it != t.end(); ++it) {
        EXPECT_EQ(it.value()["Interval"], "00:00:05") << it.key();
        EXPECT_EQ(it.value()["MessageSchema"]["Format"], "JSON") << it.key();
        EXPECT_TRUE(it.value()["MessageSchema"]["Fields"].is_object()) << it.key();  // embedded, not quoted
    }
    EXPECT_EQ(t["LightFrequencySchema"]["MessageTemplate"],
              R"({"lightfreq":${light_freq},"lightfreq_unit":"${lightfreq_unit}"})");
    EXPECT_EQ(t["TimeStampSchema"]["MessageTemplate"], R"({"timestamp":${timestamp}"})");
    EXPECT_EQ(t["DeviceTypeSchema"]["MessageSchema"]["Name"], "zidor_ivizedi-devicetype;v1");
    // dump() of an ordered object keeps field order, so these lines compare the exact field names,
    // types and order.
    EXPECT_EQ(t["DeviceTypeSchema"]["MessageSchema"]["Fields"].dump(), R"({"devicetype":"Int"})");
    EXPECT_EQ(t["HumiditySchema"]["MessageSchema"]["Fields"].dump(), R"({"humidity":"Double","humidity_unit":"Text"})");
    // The transport file is written after the first call and picked up by the next, so it is read
    // each time the properties are built.
    put("/home/root/config/iothub.csv", "Transport,MQTT\n");
    EXPECT_EQ(json::parse(azure_iot_reported_json("x"))["Protocol"], "MQTT");
}

// The IoT configuration in its two layouts. One is an identity file plus a three-record location
// file; the other is a single five-record location file holding both.
TEST_F(AzureIotTest, ConfigFilesInBothLayouts)
{
    identity();
    // The two-file layout loads silently; printed() captures whatever reaches the console.
    std::string out = orvex_test::printed([] { EXPECT_EQ(initialize_iot_config(), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(globals_get_iot_id(), "meter-7");
    EXPECT_EQ(globals_get_iot_location(), "Lab \"B\"");
    // Latitude is kept as the text from the file, not as a parsed number.
    EXPECT_EQ(globals_get_iot_latitude(), "45.5");
    // Five records: the identity of the location file wins.
    put("/home/root/config/azurecfg.csv", "Azure device ID,other\nAzure connection string,HostName=x;DeviceId=other;"
                                          "SharedAccessKey=AAAA\nAzure location,Roof\nAzure latitude,1\nAzure longitude,2\n");
    // With five records in the location file, its identity replaces the one from the identity
    // file, which still exists here.
    EXPECT_EQ(initialize_iot_config(), 0);
    EXPECT_EQ(globals_get_iot_id(), "other");
    EXPECT_EQ(globals_get_iot_connection_string(), "HostName=x;DeviceId=other;SharedAccessKey=AAAA");
    EXPECT_EQ(globals_get_iot_location(), "Roof");
    // Long texts are cut to the copies' 49 characters.
    put("/home/root/config/azurecfg.csv", "Azure location," + std::string(80, 'L') + "\nAzure latitude,1\nAzure longitude,2\n");
    // An 80-character location comes back as its first 49 characters.
    EXPECT_EQ(initialize_iot_config(), 0);
    EXPECT_EQ(globals_get_iot_location(), std::string(49, 'L'));
    // Any other count, or no file.
    put("/home/root/config/azurecfg.csv", "Azure location,Roof\nAzure latitude,1\n");
    // Two records match neither layout, so the call returns -1 and names the location file.
    out = orvex_test::printed([] { EXPECT_EQ(initialize_iot_config(), -1); });
    EXPECT_EQ(out, "Corrupt or missing azure IoT config file\n");
    std::filesystem::remove(host("/home/root/config/azureid.csv"));
    std::filesystem::remove(host("/home/root/config/azurecfg.csv"));
    // With both files gone each one is reported, the identity file first, and the call still
    // returns -1.
    out = orvex_test::printed([] { EXPECT_EQ(initialize_iot_config(), -1); });
    EXPECT_EQ(out, "Corrupt or missing azure IoT ID file\nCorrupt or missing azure IoT config file\n");
}

TEST_F(AzureIotTest, DirectMethodRepliesAreTheirJsonAlone)
{
    // Stored replies that getdata and getsigndatalocal hand back unchanged.
    globals_set_getdata_reply("{ \"Start\": \"Start\", \"End\": \"End\"} ");
    globals_set_getsigndata_reply("{ \"Sign\": 1 }");
    struct Case {
        const char* name;
        int type;
        bool local;
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"gettest", 0, false, 200, R"({ "Response": "ORVEX" })"},
        {"getdata", 0, false, 200, "{ \"Start\": \"Start\", \"End\": \"End\"} "},
        {"getdata", 1, false, 200, "{ \"Sign\": 1 }"},
        {"getsigndatalocal", 1, true, 200, "{ \"Sign\": 1 }"},
        {"getsigndatalocal", 1, false, 200, R"({ "Response": "Locked" })"},
        {"getsigndatalocal", 0, true, 200, R"({ "Response": "Locked" })"},
        {"Reboot", 0, false, -1, R"({ "Response": "Error: Command not found." })"},
        {"FirmwareUpdate", 0, false, -1, R"({ "Response": "Error: Command not found." })"},
        {"GETTEST", 0, false, -1, R"({ "Response": "Error: Command not found." })"},
    };
    // Device type and the local sign flag are set per case because the replies depend on them.
    // getdata gives the sign reply for type 1. getsigndatalocal gives it only when type is 1 and
    // the flag is set, otherwise Locked.
    for (const auto& c : cases) {
        globals_set_device_type(c.type);
        globals_set_local_sign_test(c.local);
        std::string reply;
        // The payload is the text null with length 4. Reboot and FirmwareUpdate are not served
        // through this callback, and names are case-sensitive, so GETTEST also gets status -1 and
        // the not-found reply.
        EXPECT_EQ(receive_device_direct_callback(c.name, "null", 4, reply), c.status) << c.name;
        EXPECT_EQ(reply, c.reply) << c.name;
    }
    // Pins the not-found reply text at 43 characters.
    EXPECT_EQ(std::string(R"({ "Response": "Error: Command not found." })").size(), 43u);
    // Built replies carry no zero padding and parse as JSON.
    for (const char* name : {"getinfo", "getaccesspoints"}) {
        std::string reply;
        // Replies built at run time must hold no NUL byte and must parse as JSON; the non-throwing
        // parse marks failure as discarded.
        EXPECT_EQ(receive_device_direct_callback(name, "", 0, reply), 200) << name;
        EXPECT_EQ(reply.find('\0'), std::string::npos) << name;
        EXPECT_FALSE(nlohmann::json::parse(reply, nullptr, false).is_discarded()) << name << ": " << reply;
    }
}

// Checks the Reboot and FirmwareUpdate methods, the twin delivery callback and the
// desired-properties handler by their return codes, replies and console lines.
TEST_F(AzureIotTest, ModelMethodsAndDesiredInterval)
{
    std::string reply;
    // Both methods answer 201 with a JSON string literal, quotes included, and log the request.
    std::string out = orvex_test::printed([&] { EXPECT_EQ(Reboot(reply), 201); });
    EXPECT_EQ(reply, "\"Rebooting\"");
    EXPECT_EQ(out, "Received reboot request\r\n");
    out = orvex_test::printed([&] { EXPECT_EQ(FirmwareUpdate(reply), 201); });
    EXPECT_EQ(reply, "\"Updating Firmware\"");
    EXPECT_EQ(out, "Recieved firmware update request\r\n");
    out = orvex_test::printed([] { deviceTwinCallback(204); });
    EXPECT_EQ(out, "IoTHub: reported properties delivered with status_code = 204\n");
    // The desired interval is the hub's text: shown, escaped.
    out = orvex_test::printed([] { azure_iot_handlers().desired(R"({"Interval":"00:00:10"})", false); });
    EXPECT_EQ(out, "Received a new desired Interval value: 00:00:10 \r\n");
    // Control characters are escaped: carriage return and line feed as \r and \n, escape as \x1b,
    // and the two UTF-8 bytes of U+009B as \xc2\x9b. Hub text therefore cannot move the cursor or
    // start a line that looks like the meter's own.
    out = orvex_test::printed(
        [] { azure_iot_handlers().desired(R"({"Interval":"1\r\nError: forged\u001b[2J\u009b1m"})", true); });
    EXPECT_EQ(out, "Received a new desired Interval value: 1\\r\\nError: forged\\x1b[2J\\xc2\\x9b1m \r\n");
}

// Records are queued only after a usable connection string is loaded. After a shutdown, records
// made later still land in the queue.
TEST_F(AzureIotTest, NothingIsSentWithoutAUsableConnectionNorAfterShutdown)
{
    globals_set_log_level(1);
    globals_set_device_type(0);
    // Malformed: said once, the key never shown, nothing queued.
    identity("HostName=h;DeviceId=meter-7;SharedAccessKey=s3cret!");
    // Initialising twice checks that the complaint is printed once, not once per attempt. The out
    // and send calls then find no hub.
    std::string out = orvex_test::printed([] {
        azure_iot_initialize("orvex v1");
        azure_iot_initialize("orvex v1");
        azure_iot_out();
        azure_send_message("hello");
    });
    EXPECT_FALSE(azure_iot_hub_initialized());
    EXPECT_EQ(iot_link_get_stats().queued, 0u);
    EXPECT_NE(out.find("connection string is not usable"), std::string::npos) << out;
    // find and rfind agree only when the phrase occurs exactly once.
    EXPECT_EQ(out.find("connection string is not usable"), out.rfind("connection string is not usable")) << out;
    // No part of the key may appear anywhere in the console output.
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;

    // A usable string to a closed port: records wait in the queue.
    identity("HostName=127.0.0.1:1;DeviceId=meter-7;SharedAccessKey=AAAA");
    // Port 1 on the local host is closed, so initialisation succeeds but the link delivers nothing
    // and records stay queued.
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    EXPECT_TRUE(azure_iot_hub_initialized());
    azure_iot_out();
    azure_send_message("hello");
    // One telemetry record plus one message makes 2.
    EXPECT_EQ(iot_link_get_stats().queued, 2u);
    globals_set_device_type(3);
    azure_iot_out();
    // Type 3 yields no record, so the count stays at 2.
    EXPECT_EQ(iot_link_get_stats().queued, 2u);

    // After shutdown and a failed initialisation nothing is sent, but what
    // is made waits in the outbox for the next connection rather than being
    // lost (a shutdown is also the first half of a restart).
    globals_set_device_type(0);
    // Shutdown, then a garbage connection string: the hub is down and the link not running.
    azure_iot_shutdown();
    EXPECT_FALSE(azure_iot_hub_initialized());
    identity("garbage");
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    azure_iot_out();
    azure_send_message("kept");
    EXPECT_FALSE(iot_link_running());
    // Both new records still joined the two already queued, making 4.
    EXPECT_EQ(iot_link_get_stats().queued, 4u);
}

// A location set by a command is written to the file by the next event
// check; a restart before it (a Wi-Fi reset in the same burst of commands)
// reads the old file and must not put the old location back.
TEST_F(AzureIotTest, APendingLocationOutlivesARestartBeforeItIsWritten)
{
    // The port-1 string lets initialisation succeed without reaching a hub.
    identity("HostName=127.0.0.1:1;DeviceId=meter-7;SharedAccessKey=AAAA");
    globals_set_reset_iot(false);
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    EXPECT_EQ(globals_get_iot_location(), "Lab \"B\"");
    // Plays a location command that set the store and reset_iot but whose file write has not yet
    // happened.
    globals_set_iot_location("Lab 7");
    globals_set_iot_latitude("1.5");
    globals_set_reset_iot(true);
    // With reset_iot set, initialisation keeps the stored location and latitude instead of reading
    // the older file.
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    EXPECT_EQ(globals_get_iot_location(), "Lab 7");
    EXPECT_EQ(globals_get_iot_latitude(), "1.5");
    // With nothing pending the file is what counts.
    globals_set_reset_iot(false);
    // With reset_iot clear, the file's location replaces the one in the store.
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    EXPECT_EQ(globals_get_iot_location(), "Lab \"B\"");
    azure_iot_shutdown();
}

// Every record is on the flash before the link may send it, with a message
// id in its bag, and is still there for the next start when the hub never
// acknowledged it.
TEST_F(AzureIotTest, RecordsAreStoredWithAMessageIdAndOutliveARestart)
{
    globals_set_device_type(0);
    identity("HostName=127.0.0.1:1;DeviceId=meter-7;SharedAccessKey=AAAA");
    // The closed port means no record is acknowledged, so records stay in the outbox.
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    azure_send_message("Starting");
    azure_iot_out();
    // Both records are in the outbox file itself, not only in memory.
    const std::string stored = file(OUTBOX_FILE);
    EXPECT_NE(stored.find("Starting"), std::string::npos);
    EXPECT_NE(stored.find("\"lightlevel\""), std::string::npos);
    auto before = outbox_peek(10);
    ASSERT_EQ(before.size(), 2u);
    for (auto& r : before) {
        // Each bag starts with the $.mid key, then the id outbox_message_id makes from the record
        // id, then &. It still carries the schema property.
        EXPECT_EQ(r.bag.rfind("$.mid=" + outbox_message_id(r.id) + "&", 0), 0u) << r.bag;
        EXPECT_NE(r.bag.find("%24%24MessageSchema=zidor_ivizedi-temperature%3Bv1"), std::string::npos) << r.bag;
    }
    // A reset: the memory is gone, the flash is not.
    azure_iot_shutdown();
    // The shutdown and the cleared queue play the memory lost in a reset; the outbox file stays.
    iot_link_clear_queue();
    // 30 s later, so a record restamped on restart would show a different time.
    meter().advance(30'000'000'000);
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    auto after = outbox_peek(10);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // The same bag and body show that records are replayed as stored, not rebuilt.
        EXPECT_EQ(after[i].bag, before[i].bag) << "the same message id and creation time";
        EXPECT_EQ(after[i].body, before[i].body) << "the same timestamp";
    }
    azure_send_message("after the reset");
    auto all = outbox_peek(10);
    ASSERT_EQ(all.size(), 3u);
    // The new record's message id (the text before its first &) differs from the last one before
    // the reset, so ids are not reused after a restart.
    EXPECT_NE(all[2].bag.substr(0, all[2].bag.find('&')), before[1].bag.substr(0, before[1].bag.find('&')));
}

// Records dropped from the full outbox are told to the cloud once the link
// is back: one message, and the reported properties carry the count.
TEST_F(AzureIotTest, DroppedRecordsAreToldOnceTheLinkIsBack)
{
    globals_set_device_type(0);
    // The smallest outbox, so 40 records overflow it.
    outbox_set_size_kb(OUTBOX_MIN_KB);
    identity("HostName=127.0.0.1:1;DeviceId=meter-7;SharedAccessKey=AAAA");
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    // 40 telemetry records: the count kept plus the count dropped accounts for every one.
    for (int i = 0; i < 40; ++i) azure_iot_out();
    const outbox_stats st = outbox_get_stats();
    ASSERT_GT(st.dropped, 0u);
    EXPECT_LE(st.file_bytes, OUTBOX_MIN_KB * 1024u);
    EXPECT_EQ(st.count + st.dropped, 40u);

    // The link back, the outbox full to the last few hundred bytes: room is
    // made for the notice first, and what that drops is in its count.
    while (outbox_get_stats().file_bytes + 400 < outbox_get_stats().capacity) azure_send_message("filler");
    // Adds the notice. Making room for it in the nearly full file drops more records, so dropped
    // rises above the count seen before.
    azure_iot_link_ready();
    const uint64_t dropped = outbox_get_stats().dropped;
    EXPECT_GT(dropped, st.dropped);
    auto waiting = outbox_peek(100);
    // The notice is the newest record; its count includes the records dropped to make room for it.
    const json notice = json::parse(waiting.back().body);
    const std::string n = std::to_string(dropped);
    // Both numbers in the text are equal here because none had been told before.
    EXPECT_EQ(notice["errormessage"], "Outbox full: " + n + " oldest records dropped (" + n + " in all)");
    EXPECT_EQ(json::parse(azure_iot_reported_json("orvex v1"))["OutboxDropped"], dropped);
    // Told once: the next connection says nothing more.
    const size_t count = outbox_get_stats().count;
    // dropped_told is how many drops the cloud has been told of; equal to dropped means nothing is
    // pending.
    const uint64_t told = outbox_get_stats().dropped_told;
    EXPECT_EQ(told, dropped);
    // A second link_ready with nothing new adds no record and drops none.
    azure_iot_link_ready();
    EXPECT_EQ(outbox_get_stats().count, count);
    EXPECT_EQ(outbox_get_stats().dropped, dropped);
    // And it stays told after a restart.
    azure_iot_shutdown();
    iot_link_clear_queue();
    orvex_test::printed([] { azure_iot_initialize("orvex v1"); });
    // The told count survives the restart, so the notice is not repeated.
    EXPECT_EQ(outbox_get_stats().dropped_told, told);
}

}  // namespace

// Cloud-to-device commands: every command word of the table with its reply
// and effects, and the bad values that change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apps/app.h"
#include "core/config.h"
#include "core/globals.h"
#include "net/azure_iot.h"
#include "net/c2d.h"
#include "net/wifi.h"
#include "sensors/rh.h"
#include "sensors/temperature.h"
#include "service/calibrate.h"
#include "sim/download_tools.h"
#include "tests/net/c2d_fixture.h"

namespace {

using orvex_test::C2dTest;
using orvex_test::Outcome;

// One command case: the text sent, the result run() must see, the expected reply and logged error,
// optional setup before the command, and a check after it.
struct Case {
    // Sent as written, so blanks and control characters in it are part of the case.
    std::string command;
    // 0 when handled. The refusal cases use -1 for malformed text, -2 for a missing field and -3
    // for a number out of range.
    int result;
    const char* reply = nullptr;  // nullptr: no reply
    const char* error = nullptr;  // a line the command logs, or nullptr
    // Runs after the defaults are restored, to put a setting in the state the command must change.
    std::function<void()> before = nullptr;
    // Extra expectations on the outcome, run after the common ones.
    std::function<void(const Outcome&)> check = nullptr;
};

// The record after a change of unit averages one unit only, labelled with
// the new one: what was gathered before the change is converted.
TEST_F(C2dTest, ATemperatureUnitChangeConvertsTheReadingsGatheredSoFar)
{
    // Readings taken in F: 68 and 86 are 20 and 30 in C.
    globals_set_temperature_units("F");
    globals_reset_telemetry_variables();
    for (double f : {68.0, 86.0}) globals_set_temperature(f);
    // The switch converts what was gathered, so min becomes 20 and max 30, both in C.
    run("settemperatureunits C");
    // 25 C after the change; the average of 20, 30 and 25 is 25.
    globals_set_temperature(25.0);  // a reading after the change
    EXPECT_NEAR(globals_get_temperature(var_type::avg), 25.0, 1e-9);
    EXPECT_NEAR(globals_get_temperature(var_type::min), 20.0, 1e-9);
    EXPECT_NEAR(globals_get_temperature(var_type::max), 30.0, 1e-9);
    // Same unit again: converting here would scale values already in C.
    run("settemperatureunits C");  // no change: nothing converted
    EXPECT_NEAR(globals_get_temperature(var_type::avg), 25.0, 1e-9);
    // Back to F: 25 C is 77 F, and min and max return to 68 and 86.
    run("settemperatureunits F");
    EXPECT_NEAR(globals_get_temperature(var_type::avg), 77.0, 1e-9);
    EXPECT_NEAR(globals_get_temperature(var_type::latest), 77.0, 1e-9);
    EXPECT_NEAR(globals_get_temperature(var_type::min), 68.0, 1e-9);
    EXPECT_NEAR(globals_get_temperature(var_type::max), 86.0, 1e-9);
}

// Settings changes: reply, store, configuration file, sync.
TEST_F(C2dTest, SettingCommands)
{
    // Builds a check that the device configuration file holds the line and that the command caused
    // exactly one sync.
    auto file_has = [this](const std::string& line) {
        return [this, line](const Outcome& o) {
            EXPECT_NE(config().find(line + "\n"), std::string::npos) << config();
            EXPECT_EQ(o.syncs, 1);
        };
    };
    const Case cases[] = {
        {"settemperatureunits F", 0, "Temperature units set to F", nullptr, nullptr, file_has("Temperature Units,F")},
        {"settemperatureunits C", 0, "Temperature units set to C", nullptr,
         [] { globals_set_temperature_units("F"); }, file_has("Temperature Units,C")},
        {"setflickerlinefilter OFF", 0, "Flicker line filter set to OFF", nullptr, nullptr,
         [&](const Outcome& o) {
             // The store flag changes together with the file's 0.
             EXPECT_FALSE(globals_get_line_freq_filter());
             file_has("Flicker Line Filter,0")(o);
         }},
        {"setflickerlinefilter ON", 0, "Flicker line filter set to ON", nullptr,
         [] { globals_set_line_freq_filter(false); }, file_has("Flicker Line Filter,1")},
        {"setspectrumreport ON", 0, "Spectrum report set to ON", nullptr, nullptr, file_has("Spectrum Report,1")},
        {"setlightovertimereport ON", 0, "Light over time report set to ON", nullptr, nullptr,
         file_has("Light Over Time Report,1")},
        {"setrf3 ON", 0, "RF3 set to ON", nullptr, nullptr, file_has("Use Rf 3,1")},
        {"setfftreport ON", 0, "FFT report set to ON", nullptr, nullptr, file_has("FFT Report,1")},
        {"setfftreport OFF", 0, "FFT report set to OFF", nullptr, [] { globals_set_fft_report(true); },
         file_has("FFT Report,0")},
        {"setnrbatstayon ON", 0, "NRBAT stay on set to ON", nullptr, nullptr, file_has("NRBAT Stay On,1")},
        {"setcollectioninterval 60", 0, "Setting collection interval to 60 minutes", nullptr, nullptr,
         [&](const Outcome& o) {
             // 60 minutes is 3600 s.
             EXPECT_EQ(globals_get_iot_update_interval_secs(), 3600);
             file_has("Collection Interval (mins),60")(o);
         }},
        {"setcollectioninterval 1", 0, "Setting collection interval to 1 minutes", nullptr, nullptr,
         [](const Outcome&) { EXPECT_EQ(globals_get_iot_update_interval_secs(), 60); }},
        // The leading number counts; the reply echoes the text as received.
        {"setcollectioninterval 30min", 0, "Setting collection interval to 30min minutes", nullptr, nullptr,
         [](const Outcome&) { EXPECT_EQ(globals_get_iot_update_interval_secs(), 1800); }},
        {"setflickerreportingtype 0", 0, "Setting flicker reporting type to 0", nullptr, nullptr,
         file_has("Flicker Reporting Type,0")},
        {"setflickerreportingtype 4", 0, "Setting flicker reporting type to 4", nullptr,
         [] { globals_set_flicker_reporting_type(1); }, file_has("Flicker Reporting Type,4")},
        {"setcalfactor lightlevel 2.5e-10", 0, "Setting lightlevel cal factor to 2.5e-10", nullptr, nullptr,
         [&](const Outcome& o) {
             // The factor is written to the file in the same short exponent form it arrived in.
             EXPECT_DOUBLE_EQ(globals_get_light_level_factor(), 2.5e-10);
             file_has("Light Level Factor,2.5e-10")(o);
         }},
        {"setcalfactor uva 1.3", 0, "Setting uva cal factor to 1.3", nullptr, nullptr,
         [&](const Outcome& o) {
             EXPECT_DOUBLE_EQ(globals_get_uva_factor(), 1.3);
             file_has("UVA Factor,1.3")(o);
         }},
        {"setcalfactor uvb 2", 0, "Error: C2C command bad telemetry variable", nullptr, nullptr,
         [this](const Outcome& o) {
             // uvb is refused by setcalfactor with an error reply, yet the result is 0; nothing is
             // stored, written or synced.
             EXPECT_DOUBLE_EQ(globals_get_uvb_factor(), 1.0);
             EXPECT_EQ(config(), "");
             EXPECT_EQ(o.syncs, 0);
         }},
    };
    // Each case starts from defaults with no configuration file, so config() shows only what this
    // command wrote. Every setting command here is acknowledged once and replied to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        globals_set_defaults();
        std::filesystem::remove(host("/home/root/config/devicecfg.csv"));
        if (c.before) c.before();
        const Outcome o = run(c.command);
        EXPECT_EQ(o.result, c.result);
        EXPECT_TRUE(o.replied);
        EXPECT_EQ(o.reply, c.reply);
        EXPECT_EQ(o.acks, 1);
        if (c.check) c.check(o);
    }
}

// Bad values: logged, no reply, nothing changed, nothing written.
TEST_F(C2dTest, BadValuesChangeNothing)
{
    // ON and OFF are exact and case-sensitive, with nothing after them, not even a blank or line
    // break. Intervals 0 and 61 fail, and flicker types -1 and 5. Device types 12, -1 and 98 fail,
    // while 0 to 11 and 99 pass below. Factors 0, negative, inf and nan fail. Texts of 51
    // characters fail where 50 pass. A non-numeric uva factor gets -3, where other non-numbers get
    // -1.
    const Case cases[] = {
        {"settemperatureunits c", -1, nullptr, "Error: C2D Bad temperature units.  Must be C or F."},
        {"settemperatureunits FF", -1, nullptr, "Error: C2D Bad temperature units.  Must be C or F."},
        {"setflickerlinefilter on", -1, nullptr, "Error: C2D Bad flicker line filter setting.  Must be ON or OFF."},
        {"setspectrumreport on", -1, nullptr, "Error: C2D Bad spectrum report setting.  Must be ON or OFF."},
        {"setspectrumreport ONX", -1, nullptr, "Error: C2D Bad spectrum report setting.  Must be ON or OFF."},
        {"setspectrumreport ON ", -1, nullptr, "Error: C2D Bad spectrum report setting.  Must be ON or OFF."},
        {"setlightovertimereport Off", -1, nullptr,
         "Error: C2D Bad light-over-time report setting.  Must be ON or OFF."},
        {"setrf3 1", -1, nullptr, "Error: C2D Bad RF3 setting.  Must be ON or OFF."},
        {"setfftreport yes", -1, nullptr, "Error: C2D Bad FFT report setting.  Must be ON or OFF."},
        {"setnrbatstayon OFF\n", -1, nullptr, "Error: C2D Bad NRBAT setting.  Must be ON or OFF."},
        {"setcollectioninterval 0", -3, nullptr, "Error: C2D command bad collection interval."},
        {"setcollectioninterval 61", -3, nullptr, "Error: C2D command bad collection interval."},
        {"setcollectioninterval -5", -3, nullptr, "Error: C2D command bad collection interval."},
        {"setcollectioninterval 99999999999999999999", -3, nullptr, "Error: C2D command bad collection interval."},
        {"setcollectioninterval abc", -1, nullptr, "Error: C2D command bad collection interval."},
        {"setflickerreportingtype -1", -3, nullptr, "Error: C2D command bad flicker reporting type."},
        {"setflickerreportingtype 5", -3, nullptr, "Error: C2D command bad flicker reporting type."},
        {"setflickerreportingtype x", -1, nullptr, "Error: C2D command bad flicker reporting type."},
        {"setdevicetype 12", -3, nullptr, "Error: C2D command bad device type."},
        {"setdevicetype -1", -3, nullptr, "Error: C2D command bad device type."},
        {"setdevicetype 98", -3, nullptr, "Error: C2D command bad device type."},
        {"setdevicetype env", -1, nullptr, "Error: C2D command bad device type."},
        {"setcalfactor lightlevel 0", -3, nullptr, "Error: C2D command bad cal factor."},
        {"setcalfactor lightlevel -2", -3, nullptr, "Error: C2D command bad cal factor."},
        {"setcalfactor lightlevel inf", -3, nullptr, "Error: C2D command bad cal factor."},
        {"setcalfactor lightlevel nan", -3, nullptr, "Error: C2D command bad cal factor."},
        {"setcalfactor uva x", -3, nullptr, "Error: C2D command bad cal factor."},
        {"setcalfactor lightlevel", -2, nullptr, "Error: C2D command missing field."},
        {"setvarvalue rh 0", -3, nullptr, "Error: C2D command bad var value."},
        {"setvarvalue rh", -2, nullptr, "Error: C2D command missing field."},
        {"setlocation", -2, nullptr, "Error: C2D command missing field."},
        {"setlocation ", -2, nullptr, "Error: C2D command missing field."},
        {"setlatitude " + std::string(51, '1'), -1, nullptr,
         "Error: C2D Latitude string is malformed (too short or too long)"},
        {"setlongitude " + std::string(51, '1'), -1, nullptr,
         "Error: C2D Longitude string is malformed (too short or too long)"},
        {"setlocation " + std::string(51, 'x'), -1, nullptr,
         "Error: C2D Location string is malformed (too short or too long)"},
        // A line break would add records to the location file.
        {"setlocation Lab 3\nAzure latitude,0", -1, nullptr,
         "Error: C2D Location string is malformed (control character)"},
        {"setlatitude 47.3\r", -1, nullptr, "Error: C2D Latitude string is malformed (control character)"},
        {"setlongitude 8.5\t", -1, nullptr, "Error: C2D Longitude string is malformed (control character)"},
        {"setwifissidpw", -2, nullptr, "Error: C2D command missing field."},
        {"setwifissidpw   ", -2, nullptr, "Error: C2D command missing field."},
        {"setwifissidpw home\rSecurity=none pw", -1, nullptr,
         "Error: C2D WiFi network name or passphrase holds a control character."},
        {"setwifissidpw home pass\tword", -1, nullptr,
         "Error: C2D WiFi network name or passphrase holds a control character."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        globals_set_defaults();
        // Set after the defaults, so any change by the command shows against this value.
        globals_set_device_type(4);
        std::filesystem::remove(host("/home/root/config/devicecfg.csv"));
        const Outcome o = run(c.command);
        EXPECT_EQ(o.result, c.result);
        // A refused command sends no reply; the reply field keeps run()'s placeholder None.
        EXPECT_FALSE(o.replied);
        EXPECT_EQ(o.reply, "None");
        // The error must be logged as a whole line.
        EXPECT_NE(o.printed.find(std::string(c.error) + "\n"), std::string::npos) << o.printed;
        EXPECT_EQ(o.syncs, 0);
        // Nothing is written and nothing synced: the configuration file stays absent.
        EXPECT_EQ(config(), "");
        EXPECT_EQ(globals_get_device_type(), 4);
        // 900 s, the default 15-minute interval.
        EXPECT_EQ(globals_get_iot_update_interval_secs(), 900);
        EXPECT_EQ(globals_get_flicker_reporting_type(), 4);
        EXPECT_DOUBLE_EQ(globals_get_light_level_factor(), 1.0);
        EXPECT_DOUBLE_EQ(globals_get_uva_factor(), 1.0);
        EXPECT_DOUBLE_EQ(globals_get_rh_offset(), 0.0);
        EXPECT_TRUE(globals_get_line_freq_filter());
        EXPECT_FALSE(globals_get_spectrum_report());
        EXPECT_FALSE(globals_get_nrbat_stay_on());
        EXPECT_EQ(globals_get_temperature_units(), "C");
        EXPECT_EQ(globals_get_iot_location(), "None");
        EXPECT_EQ(globals_get_iot_latitude(), "None");
        EXPECT_EQ(globals_get_iot_longitude(), "None");
        EXPECT_FALSE(globals_get_reset_iot());
        EXPECT_FALSE(globals_get_reset_wifi());
    }
}

TEST_F(C2dTest, DeviceTypesAndTheirReplies)
{
    const char* names[] = {"Env", "Tavra", "LPI", "Flicker", "Lux", "RHT",
                           "Spectrum", "UVA", "Collections", "VAK", "Circadian", "RHTL"};
    for (int type = 0; type <= 12; ++type) {
        // Loop value 12 stands for type 99, since 12 itself is refused.
        const int value = type == 12 ? 99 : type;
        SCOPED_TRACE(value);
        // Eval mode on and the app-change request off beforehand, so the check sees the command
        // clear one and set the other.
        globals_set_eval_mode(true);
        globals_set_app_change_request(false);
        const Outcome o = run("setdevicetype " + std::to_string(value));
        EXPECT_EQ(o.result, 0);
        // Each type's reply gives its name after a fixed prefix; 99 is DEMO.
        EXPECT_EQ(o.reply, std::string("Setting device type to ORVEX-") + (type == 12 ? "DEMO" : names[type]));
        EXPECT_EQ(globals_get_device_type(), value);
        EXPECT_FALSE(globals_get_eval_mode());
        EXPECT_TRUE(globals_get_app_change_request());
        EXPECT_NE(config().find("Device Type," + std::to_string(value) + "\n"), std::string::npos);
        EXPECT_EQ(o.syncs, 1);
    }
}

// Each location, latitude or longitude command stores the text, sets reset_iot, syncs once and
// replies with what was kept.
TEST_F(C2dTest, LocationCommands)
{
    // Latitude and longitude keep 19 bytes: "47.3769" plus 12 zeros is 19. The longitude case is
    // "8.54" plus eight two-byte é, 20 bytes. Byte 19 would start the eighth é, so the cut falls
    // back to 18 bytes with seven.
    const Case cases[] = {
        {"setlocation Lab 3 north", 0, "Location set to Lab 3 north", nullptr, nullptr,
         [](const Outcome&) { EXPECT_EQ(globals_get_iot_location(), "Lab 3 north"); }},
        {"setlocation " + std::string(50, 'x'), 0, nullptr, nullptr, nullptr,
         [](const Outcome&) { EXPECT_EQ(globals_get_iot_location(), std::string(50, 'x')); }},
        // A quote is a text like any other; the JSON replies escape it.
        {"setlocation Joe's \"lab\"", 0, "Location set to Joe's \"lab\"", nullptr, nullptr,
         [](const Outcome&) { EXPECT_EQ(globals_get_iot_location(), "Joe's \"lab\""); }},
        {"setlatitude 47.3769", 0, "Latitude set to 47.3769", nullptr, nullptr,
         [](const Outcome&) { EXPECT_EQ(globals_get_iot_latitude(), "47.3769"); }},
        {"setlongitude -8.5417", 0, "Longitude set to -8.5417", nullptr, nullptr,
         [](const Outcome&) { EXPECT_EQ(globals_get_iot_longitude(), "-8.5417"); }},
        // The store holds 19 characters of a latitude; the reply says what was kept.
        {"setlatitude 47.37690000000000000000001", 0, "Latitude set to 47.3769000000000000", nullptr, nullptr,
         [](const Outcome&) { EXPECT_EQ(globals_get_iot_latitude(), "47.3769000000000000"); }},
        {"setlongitude 8.54\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 0, nullptr, nullptr,
         nullptr,
         [](const Outcome&) {
             // Cut between characters, never inside one.
             EXPECT_EQ(globals_get_iot_longitude(), "8.54\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Cleared first, so each command is seen to set it.
        globals_set_reset_iot(false);
        const Outcome o = run(c.command);
        EXPECT_EQ(o.result, c.result);
        EXPECT_TRUE(o.replied);
        // A null expected reply skips the reply comparison.
        if (c.reply) {
            EXPECT_EQ(o.reply, c.reply);
        }
        EXPECT_TRUE(globals_get_reset_iot());
        EXPECT_EQ(o.syncs, 1);
        c.check(o);
    }
}

TEST_F(C2dTest, ALocationReachesTheLocationFileAsOneRecord)
{
    // The application core writes the location file when it sees reset_iot.
    ASSERT_EQ(run("setlocation Joe's \"lab\", north").result, 0);
    // A command holding a line break is refused and leaves the stored location from the command
    // before.
    ASSERT_EQ(run("setlocation Lab\nAzure latitude,1").result, -1);
    // Writes the location file from the store, as the application core does. Latitude and
    // longitude were never set, so they hold None.
    config_write_iot_config_info(globals_get_iot_location().c_str(), globals_get_iot_latitude().c_str(),
                                 globals_get_iot_longitude().c_str());
    EXPECT_EQ(file("/home/root/config/azurecfg.csv"),
              "Azure location,Joe's \"lab\", north\nAzure latitude,None\nAzure longitude,None\n");
}

// A location file of the older five-record layout holds the identity (here
// the only one: there is no identity file). Every command that rewrites the
// file keeps it, and the next start still has it.
TEST_F(C2dTest, RewritingTheLocationKeepsAnIdentityItHolds)
{
    // The five-record file's identity records, expected at the front of the file after every
    // rewrite.
    const std::string id = "Azure device ID,meter-5\n";
    const std::string cs = "Azure connection string,HostName=h;DeviceId=meter-5;SharedAccessKey=AAAA\n";
    const struct {
        const char* command;
        const char* location;  // the three records afterwards
        bool acted_on_by_the_core;  // written when the application core sees reset_iot
    } cases[] = {
        {"setlocation Lab 7", "Azure location,Lab 7\nAzure latitude,45.5\nAzure longitude,-73.6\n", true},
        {"setlatitude 47.1", "Azure location,Roof\nAzure latitude,47.1\nAzure longitude,-73.6\n", true},
        {"setlongitude 8.2", "Azure location,Roof\nAzure latitude,45.5\nAzure longitude,8.2\n", true},
        {"setdefaults KEEPWIFI", "Azure location,meter-5\nAzure latitude,0.00\nAzure longitude,0.00\n", false},
        {"setdefaults", "Azure location,meter-5\nAzure latitude,0.00\nAzure longitude,0.00\n", false},
    };
    // Each case starts from the five-record file with no identity file, loaded by
    // initialize_iot_config as at start.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::filesystem::remove(host("/home/root/config/azureid.csv"));
        put("/home/root/config/azurecfg.csv", id + cs + "Azure location,Roof\nAzure latitude,45.5\nAzure longitude,-73.6\n");
        globals_set_defaults();
        orvex_test::printed([] { ASSERT_EQ(initialize_iot_config(), 0); });  // the start that read it
        ASSERT_EQ(run(c.command).result, 0);
        // The location commands only set reset_iot; the file is written when app_check_events sees
        // the flag. setdefaults writes the file itself.
        if (c.acted_on_by_the_core) {
            ASSERT_TRUE(globals_get_reset_iot());
            orvex_test::printed([] { app_check_events(); });
        }
        // The identity records stay first, the three location records follow, and no separate
        // identity file is created.
        EXPECT_EQ(file("/home/root/config/azurecfg.csv"), id + cs + c.location);
        EXPECT_FALSE(std::filesystem::exists(host("/home/root/config/azureid.csv")));
        // The next start.
        globals_set_defaults();
        EXPECT_EQ(initialize_iot_config(), 0);
        EXPECT_EQ(globals_get_iot_id(), "meter-5");
        EXPECT_EQ(globals_get_iot_connection_string(), "HostName=h;DeviceId=meter-5;SharedAccessKey=AAAA");
        // Shutdown and a cleared watchdog flag keep one case from leaking into the next; plain
        // setdefaults trips the watchdog.
        azure_iot_shutdown();
        globals_set_trip_watchdog(false);
    }
}

// Questions answer from the store, change nothing and sync nothing.
TEST_F(C2dTest, QuestionsAnswerFromTheStore)
{
    globals_set_iot_location("Lab 3");
    globals_set_iot_latitude("47.37");
    globals_set_iot_longitude("8.54");
    globals_set_orvex_model_name("ORVEX-ENV-1");
    globals_set_firmware_version("3.2.6");
    globals_set_light_level_units("Lux");
    globals_set_temperature_units("F");
    globals_set_light_level_factor(6e-10);
    globals_set_uva_factor(1.3);
    globals_set_temperature_offset(-1.5);
    globals_set_rh_offset(2);
    globals_set_line_freq_filter(false);
    const Case cases[] = {
        {"getlocation", 0, "Lab 3"},
        {"getlatitude", 0, "47.37"},
        {"getlongitude", 0, "8.54"},
        {"getmodelname", 0, "ORVEX-ENV-1"},
        {"getfwversion", 0, "3.2.6"},
        {"getflickerlinefilter", 0, "Flicker line filter = Off"},
        {"getlightlevelunits", 0, "Lux"},
        {"getlightlevelfactor", 0, "Light Level Factor = 6e-10"},
        {"getuvafactor", 0, "UVA Factor = 1.3"},
        {"gettemperatureoffset", 0, "Temperature Offset (deg F) = -1.5"},
        {"gettemperatureunits", 0, "F"},
        {"getrhoffset", 0, "RH Offset (%) = 2"},
        // An argument after a question is ignored.
        {"getfwversion please", 0, "3.2.6"},
        {"   getlocation", 0, "Lab 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Outcome o = run(c.command);
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(o.replied);
        EXPECT_EQ(o.reply, c.reply);
        // No sync, and one acknowledgement per question.
        EXPECT_EQ(o.syncs, 0);
        EXPECT_EQ(o.acks, 1);
    }
    // The same question after the flag flips shows the reply reads the store each time.
    globals_set_line_freq_filter(true);
    EXPECT_EQ(run("getflickerlinefilter").reply, "Flicker line filter = On");
}

// A 199-character stored location is answered whole, while a long argument echoed back is capped.
TEST_F(C2dTest, LongStoredTextsAreAnsweredWhole)
{
    const std::string location(199, 'L');
    globals_set_iot_location(location);
    EXPECT_EQ(run("getlocation").reply, location);
    // Echoed arguments are bounded.
    const Outcome o = run("setcollectioninterval 5" + std::string(400, 'x'));
    // The leading 5 is a valid interval, so the command succeeds. The reply begins with the echo
    // but stays within 255 characters.
    EXPECT_EQ(o.result, 0);
    EXPECT_LE(o.reply.size(), 255u);
    EXPECT_EQ(o.reply.rfind("Setting collection interval to 5xxx", 0), 0u);
}

TEST_F(C2dTest, NetworkQuestions)
{
    // The simulated network starts with no join and no internet.
    scene(R"({"network": {"join_s": 0, "internet": 0}})");
    EXPECT_EQ(run("getlanstatus").reply, "LAN status = Not Connected");
    EXPECT_EQ(run("getinternetstatus").reply, "Internet status = Not Connected");
    // Enabling Wi-Fi gives a LAN connection; internet stays off as the scene set it.
    platform::shell("connmanctl enable wifi");
    EXPECT_EQ(run("getlanstatus").reply, "LAN status = Connected");
    EXPECT_EQ(run("getinternetstatus").reply, "Internet status = Not Connected");
    std::string ip;
    network_get_ip_address(ip);
    const Outcome o = run("getip");
    EXPECT_TRUE(o.replied);
    // getip replies with the address the network layer reports.
    EXPECT_EQ(o.reply, ip);
}

TEST_F(C2dTest, WifiCredentialsAreNeverPrinted)
{
    // The name and passphrase reach the network setup, but the console shows them only masked.
    const Outcome o = run("setwifissidpw home-net my secret pass");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "Resetting WiFi");
    EXPECT_TRUE(globals_get_reset_wifi());
    EXPECT_EQ(o.syncs, 1);
    // Both the argument line and the parsed line show the name between asterisks and the
    // passphrase as asterisks only.
    EXPECT_NE(o.printed.find("ssid_and_pw = ***home-net ***********\n"), std::string::npos) << o.printed;
    EXPECT_NE(o.printed.find("ssid=**home-net**, pw=************\n"), std::string::npos) << o.printed;
    // No word of the passphrase appears anywhere in the output.
    EXPECT_EQ(o.printed.find("secret"), std::string::npos);

    globals_set_reset_wifi(false);
    // A name alone is an open network: the log shows kWifiNoPassphrase in the passphrase slot.
    const Outcome open = run("setwifissidpw cafe");
    EXPECT_EQ(open.result, 0);
    EXPECT_TRUE(globals_get_reset_wifi());
    EXPECT_NE(open.printed.find(std::string("ssid=**cafe**, pw=**") + kWifiNoPassphrase + "**\n"),
              std::string::npos);

    // The passphrase ends at a line break.
    const Outcome cut = run("setwifissidpw home pw1\nrest");
    // Accepted. pw1 never reaches the console, because the passphrase is masked.
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(cut.printed.find("pw1"), std::string::npos);
}

// A name with blanks is given in double quotes; the unquoted form keeps its
// meaning (the first word is the name).
TEST_F(C2dTest, AQuotedWifiNameMayHoldBlanks)
{
    const struct {
        const char* command;
        int result;
        const char* name;  // in the provisioning file
        const char* passphrase;  // nullptr: no passphrase line
    } cases[] = {
        {"setwifissidpw \"My Net\" pass word", 0, "My Net", "pass word"},
        {"setwifissidpw   \"Cafe Bar\"", 0, "Cafe Bar", nullptr},
        {"setwifissidpw \"Solo\" Garden-42", 0, "Solo", "Garden-42"},
        {"setwifissidpw My Net pass", 0, "My", "Net pass"},
        {"setwifissidpw \"Open", 0, "\"Open", nullptr},  // no closing quote: a word like any other
        {"setwifissidpw \"\" pass", -2, nullptr, nullptr},
        {"setwifissidpw \"My Net\"pass", -1, nullptr, nullptr},
    };
    // Each case starts with no provisioning file and reset_wifi clear, so a failure leaves both as
    // they were.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::filesystem::remove(host("/var/lib/connman/orvex.config"));
        globals_set_reset_wifi(false);
        const Outcome o = run(c.command);
        EXPECT_EQ(o.result, c.result);
        const std::string file = orvex_test::slurp(host("/var/lib/connman/orvex.config"));
        // Refusals write no file and request no Wi-Fi reset. An empty quoted name gives -2; text
        // right after the closing quote gives -1.
        if (c.result != 0) {
            EXPECT_EQ(file, "");
            EXPECT_FALSE(globals_get_reset_wifi());
            continue;
        }
        EXPECT_TRUE(globals_get_reset_wifi());
        // The name and passphrase appear as Name= and Passphrase= lines. Unquoted, the name ends
        // at the first blank, so My Net pass gives name My and passphrase "Net pass".
        EXPECT_NE(file.find(std::string("\nName=") + c.name + "\n"), std::string::npos) << file;
        if (c.passphrase)
            EXPECT_NE(file.find(std::string("\nPassphrase=") + c.passphrase + "\n"), std::string::npos) << file;
        else
            EXPECT_EQ(file.find("Passphrase="), std::string::npos) << file;
    }
    // Masking keeps the quoted name and replaces the passphrase with asterisks.
    EXPECT_EQ(c2d_mask_command("setwifissidpw \"My Net\" my secret"), "setwifissidpw \"My Net\" ********");
}

TEST_F(C2dTest, ForgetWifiRestarts)
{
    // forgetwifi trips the watchdog and syncs once.
    const Outcome o = run("forgetwifi");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "Forgetting WiFi");
    EXPECT_TRUE(globals_get_trip_watchdog());
    EXPECT_EQ(o.syncs, 1);
}

TEST_F(C2dTest, SetDefaults)
{
    // Each setting is moved off its default first, so the command's effect shows.
    globals_set_iot_id("meter-17");
    globals_set_temperature_units("C");
    globals_set_line_freq_filter(false);
    globals_set_flicker_reporting_type(4);
    globals_set_spectrum_report(true);
    globals_set_light_over_time_report(true);
    globals_set_fft_report(true);
    globals_set_iot_update_interval_secs(60);
    // With KEEPWIFI the settings return to their defaults without a Wi-Fi reset or a watchdog
    // trip.
    const Outcome keep = run("setdefaults KEEPWIFI");
    EXPECT_EQ(keep.result, 0);
    EXPECT_EQ(keep.reply, "Setting defaults. ");
    EXPECT_EQ(keep.printed.find("Resetting Wi-Fi too."), std::string::npos);
    EXPECT_NE(keep.printed.find("\n\nSetting defaults"), std::string::npos);
    EXPECT_FALSE(globals_get_trip_watchdog());
    // The location becomes the IoT id and latitude and longitude 0.00. The location file is
    // rewritten at once with these three records.
    EXPECT_EQ(globals_get_iot_location(), "meter-17");
    EXPECT_EQ(globals_get_iot_latitude(), "0.00");
    EXPECT_EQ(globals_get_iot_longitude(), "0.00");
    EXPECT_EQ(file("/home/root/config/azurecfg.csv"),
              "Azure location,meter-17\nAzure latitude,0.00\nAzure longitude,0.00\n");
    // F is the default unit; C was set above so the change shows.
    EXPECT_EQ(globals_get_temperature_units(), "F");
    EXPECT_TRUE(globals_get_line_freq_filter());
    EXPECT_EQ(globals_get_flicker_reporting_type(), 1);
    EXPECT_FALSE(globals_get_spectrum_report());
    EXPECT_FALSE(globals_get_light_over_time_report());
    EXPECT_FALSE(globals_get_fft_report());
    // 900 s, written to the file as 15 minutes.
    EXPECT_EQ(globals_get_iot_update_interval_secs(), 900);
    EXPECT_NE(config().find("Collection Interval (mins),15\n"), std::string::npos);
    // Two syncs for this command, against one for each setting command.
    EXPECT_EQ(keep.syncs, 2);

    const Outcome all = run("setdefaults");
    EXPECT_EQ(all.reply, "Setting defaults. ");
    // Without KEEPWIFI the Wi-Fi line follows "Setting defaults" directly, and the watchdog is
    // tripped.
    EXPECT_NE(all.printed.find("Setting defaultsResetting Wi-Fi too.\n"), std::string::npos) << all.printed;
    EXPECT_TRUE(globals_get_trip_watchdog());
}

TEST_F(C2dTest, SetVarValueAdjustsTheCalibration)
{
    globals_set_light_level_factor(2e-10);
    globals_set_light_level(250);
    // Factor 2e-10 with latest reading 250 and 500 asked for: 2e-10 × 250 / 500 = 1e-10.
    Outcome o = run("setvarvalue lightlevel 500");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "Setting lightlevel value to 500");
    EXPECT_DOUBLE_EQ(globals_get_light_level_factor(), 1e-10);
    EXPECT_NE(o.printed.find("var=lightlevel, value=500\nCal factor in = 2e-10\nCal factor out = 1e-10\n"),
              std::string::npos)
        << o.printed;
    EXPECT_NE(config().find("Light Level Factor,1e-10\n"), std::string::npos);

    globals_set_temperature_units("F");
    globals_set_temperature_offset(1);
    // Offset 1 with latest reading 21 and 22.5 asked for: 1 + 22.5 − 21 = 2.5.
    globals_set_temperature(21);
    o = run("setvarvalue temperature 22.5");
    EXPECT_EQ(o.reply, "Setting temperature value to 22.5");
    EXPECT_DOUBLE_EQ(globals_get_temperature_offset(), 2.5);
    EXPECT_NE(o.printed.find("Temp offset in = 1\nTemp offset out = 2.5\n"), std::string::npos);

    globals_set_rh_offset(-2);
    // Offset −2 with latest reading 40 and 45 asked for: −2 + 45 − 40 = 3.
    globals_set_rh(40);
    o = run("setvarvalue rh 45");
    EXPECT_EQ(o.reply, "Setting rh value to 45");
    EXPECT_DOUBLE_EQ(globals_get_rh_offset(), 3);
    EXPECT_NE(o.printed.find("RH offset in = -2\nRH offset out = 3\n"), std::string::npos);
    // Both offsets are kept in the separate calibration file with six decimals.
    EXPECT_EQ(file("/home/root/config/rht-cal.csv"), "Temperature offset,2.500000\nRH offset,3.000000\n");

    // uvb gets the error reply with result 0, as with setcalfactor.
    o = run("setvarvalue uvb 3");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "Error: C2C command bad telemetry variable");
}

// Calibration values from the cloud: absurd ones are refused with the
// command's own error and change nothing (so a later command still works);
// accepted ones are stored as their file keeps them, so the next start reads
// back exactly what the meter uses.
TEST_F(C2dTest, CalibrationValuesHaveSaneRangesAndSurviveARestart)
{
    // The four calibration values, compared as a whole before and after.
    struct Calibration {
        double light, uva, temperature, rh;
        bool operator==(const Calibration&) const = default;
    };
    auto now = [] {
        return Calibration{globals_get_light_level_factor(), globals_get_uva_factor(), globals_get_temperature_offset(),
                           globals_get_rh_offset()};
    };
    const char* const bad_factor = "Error: C2D command bad cal factor.";
    const char* const bad_value = "Error: C2D command bad var value.";
    // The accepted values follow from the readings set below. For example, 6e-10 × 500 / 333 ≈
    // 9.00901e-10, kept to six significant digits. 1 + 71.23456789 − 70 is kept as 2.234568, and
    // −2 + 100 − 40 = 58.
    const struct {
        std::string command;
        const char* error;  // nullptr: accepted
        Calibration after;  // when accepted
    } cases[] = {
        {"setvarvalue temperature 1e308", bad_value, {}},
        {"setvarvalue temperature 250", bad_value, {}},  // an offset of 180 degrees F
        {"setvarvalue rh 1e308", bad_value, {}},
        {"setvarvalue rh 100.5", bad_value, {}},  // no humidity is above 100 %
        {"setvarvalue lightlevel 1e-300", bad_value, {}},
        {"setvarvalue lightlevel 1e300", bad_value, {}},
        {"setcalfactor lightlevel 1e-320", bad_factor, {}},
        {"setcalfactor lightlevel 1e-16", bad_factor, {}},
        {"setcalfactor lightlevel 0.5", bad_factor, {}},
        {"setcalfactor lightlevel 1e308", bad_factor, {}},
        {"setcalfactor uva 0x1p-1074", bad_factor, {}},
        {"setcalfactor uva 1e-5", bad_factor, {}},
        {"setcalfactor uva 1e5", bad_factor, {}},
        // Accepted, kept with the digits the files keep.
        {"setcalfactor lightlevel 2.51234567e-10", nullptr, {2.51235e-10, 0.1, 1.0, -2.0}},
        {"setcalfactor lightlevel 1e-15", nullptr, {1e-15, 0.1, 1.0, -2.0}},
        {"setcalfactor lightlevel 1e-3", nullptr, {1e-3, 0.1, 1.0, -2.0}},
        {"setcalfactor uva 1.33333333", nullptr, {6e-10, 1.33333, 1.0, -2.0}},
        {"setcalfactor uva 1e4", nullptr, {6e-10, 1e4, 1.0, -2.0}},
        {"setvarvalue lightlevel 333", nullptr, {9.00901e-10, 0.1, 1.0, -2.0}},
        {"setvarvalue temperature 71.23456789", nullptr, {6e-10, 0.1, 2.234568, -2.0}},
        {"setvarvalue rh 45.12345678", nullptr, {6e-10, 0.1, 1.0, 3.123457}},
        {"setvarvalue rh 100", nullptr, {6e-10, 0.1, 1.0, 58.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A meter as it started: the files as its calibration.
        globals_set_light_level_factor(6e-10);
        // Each case starts from the same calibration, written to both files, and the same
        // readings: light 500, temperature 70 F and humidity 40.
        globals_set_uva_factor(0.1);
        globals_set_temperature_offset(1.0);
        globals_set_rh_offset(-2.0);
        globals_set_temperature_units("F");
        config_write_config_file();
        config_write_rht_offsets();
        globals_set_light_level(500);
        globals_set_temperature(70);
        globals_set_rh(40);
        const Calibration before = now();
        const std::string devicecfg = config(), rhtcal = file("/home/root/config/rht-cal.csv");

        const Outcome o = run(c.command);
        // A refused value returns -3 and sends no reply. The values, both files and the sync count
        // stay as they were.
        if (c.error) {
            EXPECT_EQ(o.result, -3);
            EXPECT_FALSE(o.replied);
            EXPECT_NE(o.printed.find(std::string(c.error) + "\n"), std::string::npos) << o.printed;
            EXPECT_TRUE(now() == before);
            EXPECT_EQ(config(), devicecfg);
            EXPECT_EQ(file("/home/root/config/rht-cal.csv"), rhtcal);
            EXPECT_EQ(o.syncs, 0);
            continue;
        }
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(o.replied);
        const Calibration after = now();
        EXPECT_DOUBLE_EQ(after.light, c.after.light);
        EXPECT_DOUBLE_EQ(after.uva, c.after.uva);
        EXPECT_DOUBLE_EQ(after.temperature, c.after.temperature);
        EXPECT_DOUBLE_EQ(after.rh, c.after.rh);
        // The next start reads back exactly what is in use.
        orvex_test::printed([] {
            config_read();
            calibrate_obtain_rht_cal();
        });
        EXPECT_TRUE(now() == after) << globals_get_light_level_factor() << " " << globals_get_uva_factor() << " "
                                    << globals_get_temperature_offset() << " " << globals_get_rh_offset();
    }
    // A refused value does not stick: the next good one is taken.
    ASSERT_EQ(run("setvarvalue temperature 1e308").result, -3);
    // After the refused 1e308, 70 is taken: with latest reading 70 the offset stays 1 + 70 − 70 =
    // 1.
    ASSERT_EQ(run("setvarvalue temperature 70").result, 0);
    EXPECT_DOUBLE_EQ(globals_get_temperature_offset(), 1.0);
}

// The value asked for is in the unit the meter shows, whatever unit the
// offset is kept in: the next reading is that value.
TEST_F(C2dTest, SetVarValueMakesTheNextReadingTheValueAskedFor)
{
    // For each unit and chip, a setvarvalue followed by a fresh reading of the same simulated raw
    // value gives the value asked for.
    const struct {
        const char* units;
        const char* chip;
        double offset_f;  // before
        const char* command;
        double reading;   // the next reading
    } cases[] = {
        {"C", "hdc2080", 0, "setvarvalue temperature 22", 22.0},
        {"C", "hdc2080", 3.5, "setvarvalue temperature 20.25", 20.25},
        {"C", "Si7013", -4, "setvarvalue temperature 23.5", 23.5},
        {"F", "hdc2080", 0, "setvarvalue temperature 72", 72.0},
        {"F", "Si7013", 2.5, "setvarvalue temperature 68.5", 68.5},
        {"C", "hdc2080", 0, "setvarvalue rh 45", 45.0},
        {"F", "Si7013", 0, "setvarvalue rh 37.5", 37.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " in " + c.units + " on " + c.chip);
        // Reruns the fixture setup, so each case has one chip and no earlier readings.
        SetUp();  // a fresh meter with this chip alone
        // The scene key for Si7013 is lower case; hdc2080 is used as written.
        const std::string key = c.chip == std::string("Si7013") ? "si7013" : c.chip;
        scene("{\"" + key + "\": {\"temperature\": 21.49, \"rh\": 41.3}}");
        globals_set_temperature_device(c.chip);
        globals_set_rh_device(c.chip);
        ASSERT_EQ(temperature_init(), 0);
        ASSERT_EQ(rh_init(), 0);
        globals_set_temperature_units(c.units);
        globals_set_temperature_offset(c.offset_f);
        globals_set_rh_offset(0);
        // A first reading gives the command a latest value to calibrate against.
        ASSERT_EQ(temperature_get(), 0);
        ASSERT_EQ(rh_get(), 0);
        ASSERT_EQ(run(c.command).result, 0);
        // The second reading uses the same raw values, so only the new offset changes it.
        ASSERT_EQ(temperature_get(), 0);
        ASSERT_EQ(rh_get(), 0);
        const double now = std::string(c.command).find("rh") != std::string::npos ? globals_get_rh(var_type::latest)
                                                                                   : globals_get_temperature(var_type::latest);
        // The same raw result, so only the offset's six decimals remain.
        EXPECT_NEAR(now, c.reading, 1e-5);
    }
}

// Text from the cloud reaches the console escaped: no terminal command, no
// line of its own that reads like the meter's.
TEST_F(C2dTest, EchoedTextsAreEscapedOnTheConsole)
{
    // The variable name holds line breaks and an escape; it is refused, and the log shows it
    // escaped. The logged value stops at the first blank: 5\r\nError:.
    Outcome o = run("setvarvalue x\nError:\x1b[2Jforged 5\r\nError: forged too");
    EXPECT_EQ(o.reply, "Error: C2C command bad telemetry variable");
    EXPECT_NE(o.printed.find("var=x\\nError:\\x1b[2Jforged, value=5\\r\\nError:\n"), std::string::npos) << o.printed;
    // The C1 byte pair in the Wi-Fi name is shown as \xc2\x9b, and the command is still accepted.
    o = run("setwifissidpw home\xc2\x9b" "2J pass");
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.printed.find("ssid=**home\\xc2\\x9b2J**"), std::string::npos) << o.printed;
    // Neither output holds a raw escape byte, a 0x9b byte or a line starting with the forged Error
    // text.
    for (const Outcome& each : {o, run("setvarvalue rh\x1b 4\x1b")}) {
        EXPECT_EQ(each.printed.find('\x1b'), std::string::npos) << each.printed;
        EXPECT_EQ(each.printed.find("\x9b"), std::string::npos) << each.printed;
        EXPECT_EQ(each.printed.find("\nError: forged"), std::string::npos) << each.printed;
    }
}

TEST_F(C2dTest, SetVarValueWithoutAReadingKeepsTheFactor)
{
    // Latest light level 0: the factor would become 0 and stay there.
    globals_set_light_level_factor(2);
    // The latest light level is 0, so the command is refused with -3 and the factor kept.
    const Outcome o = run("setvarvalue lightlevel 500");
    EXPECT_EQ(o.result, -3);
    EXPECT_FALSE(o.replied);
    EXPECT_DOUBLE_EQ(globals_get_light_level_factor(), 2.0);
    EXPECT_NE(o.printed.find("Error: C2D command bad var value."), std::string::npos);
}

// An unknown word gets the not-recognized reply with result 0 and two acknowledgements. Matching
// is case-sensitive, so GETIP is unknown. Empty or blank text is -1 with no reply or
// acknowledgement, and a null pointer is -1 too.
TEST_F(C2dTest, UnknownAndEmptyMessages)
{
    Outcome o = run("rebootnow");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "Error: C2D command not recognized");
    EXPECT_NE(o.printed.find("Error: C2D command not recognized\n"), std::string::npos);
    EXPECT_EQ(o.acks, 2);
    // Case matters.
    EXPECT_EQ(run("GETIP").reply, "Error: C2D command not recognized");
    for (const char* text : {"", "   "}) {
        o = run(text);
        EXPECT_EQ(o.result, -1);
        EXPECT_FALSE(o.replied);
        EXPECT_EQ(o.acks, 0);
    }
    EXPECT_EQ(c2d_process_command(nullptr), -1);
}

TEST_F(C2dTest, AccessCodeWordsAreUnknownWhileNoCodeIsSet)
{
    // With no access codes loaded, the code words are unknown commands: no watchdog trip and
    // nothing fetched.
    for (const std::string& command : {std::string(kFirmwareCode) + " https://h/orvex-3.2.7",
                                      std::string(kConfigCode) + " https://h/devicecfg.csv", std::string(kResetCode)}) {
        SCOPED_TRACE(command);
        const Outcome o = run(command);
        EXPECT_EQ(o.reply, "Error: C2D command not recognized");
        EXPECT_FALSE(globals_get_trip_watchdog());
    }
    EXPECT_EQ(model<sim::DownloadTools>().fetched.size(), 0u);
}

TEST_F(C2dTest, SystemResetCode)
{
    // Loads the fixture's access codes before the reset code is sent.
    set_access_codes();
    Outcome o = run(kResetCode);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "System reset executed");
    EXPECT_TRUE(globals_get_trip_watchdog());
    // The reset code trips the watchdog without a sync.
    EXPECT_EQ(o.syncs, 0);
    // Near misses are no code.
    globals_set_trip_watchdog(false);
    // The code minus its first character, the code with one extra character, and another code word
    // alone all leave the watchdog untripped.
    for (const std::string& word : {std::string(kResetCode).substr(1), std::string(kResetCode) + "x",
                                   std::string(kFirmwareCode)}) {
        o = run(word);
        EXPECT_NE(o.reply, "System reset executed");
        EXPECT_FALSE(globals_get_trip_watchdog());
    }
}

TEST_F(C2dTest, MalformedCodesAreNotSet)
{
    // Codes are printable ASCII without blanks, 1 to 64 characters.
    for (const std::string& code : {std::string("rs\x01x"), std::string("rs\xc3\xa9"), std::string(65, 'r')}) {
        // Each malformed code is logged and not set, so sending it is an unknown command.
        SCOPED_TRACE(code);
        put("/home/root/config/accesscodes.csv", "System reset code," + code + "\n");
        const Outcome o = run(code);
        EXPECT_EQ(o.reply, "Error: C2D command not recognized");
        EXPECT_NE(o.printed.find("Error: C2D access code file holds a malformed code"), std::string::npos);
        EXPECT_FALSE(globals_get_trip_watchdog());
    }
    // 64 characters is accepted.
    put("/home/root/config/accesscodes.csv", "System reset code," + std::string(64, 'r') + "\n");
    EXPECT_EQ(run(std::string(64, 'r')).reply, "System reset executed");
}

TEST_F(C2dTest, DownloadCommandsNeedTheirUrl)
{
    set_access_codes();
    // The firmware and configuration code words need a URL after them: without it the result is
    // -2, missing field, with no reply.
    for (const char* code : {kFirmwareCode, kConfigCode}) {
        const Outcome o = run(code);
        EXPECT_EQ(o.result, -2);
        EXPECT_FALSE(o.replied);
        EXPECT_NE(o.printed.find("Error: C2D command missing field."), std::string::npos);
    }
}

TEST_F(C2dTest, MaskedCommands)
{
    set_access_codes();
    // An access code becomes <access code> with any URL kept. A Wi-Fi passphrase becomes
    // asterisks, and commands with nothing secret pass unchanged.
    EXPECT_EQ(c2d_mask_command((std::string(kFirmwareCode) + " https://h/orvex").c_str()), "<access code> https://h/orvex");
    EXPECT_EQ(c2d_mask_command(kResetCode), "<access code>");
    EXPECT_EQ(c2d_mask_command("setwifissidpw home my secret"), "setwifissidpw home ********");
    EXPECT_EQ(c2d_mask_command("setwifissidpw home"), "setwifissidpw home");
    EXPECT_EQ(c2d_mask_command("setlocation Lab 3"), "setlocation Lab 3");
}

}  // namespace

namespace {

TEST_F(C2dTest, TheApplicationCoreActsOnTheReplyAndTheRequests)
{
    ASSERT_EQ(run("setlocation Joe's \"lab\"").result, 0);
    // Sends the stored reply as a message, writes the location file, clears reset_iot and restarts
    // the IoT connection.
    app_check_events();
    // The reply left as a free-text message; the location file was written
    // and the IoT connection restarted with it.
    EXPECT_EQ(meter().events().count("message: Location set to Joe's \"lab\""), 1u);
    EXPECT_FALSE(globals_get_reset_iot());
    // The restart queues its own message for the next check.
    EXPECT_EQ(globals_get_iot_out_message(), "IoT Initialize");
    EXPECT_EQ(file("/home/root/config/azurecfg.csv"),
              "Azure location,Joe's \"lab\"\nAzure latitude,None\nAzure longitude,None\n");
    // The restart opens the connection exactly once.
    EXPECT_EQ(meter().events().count("iot_open"), 1u);
}

}  // namespace

// Hostile input, as a catalogue: cloud commands that try the shell, path
// traversal, other URL schemes, overlong and control-character arguments and
// guessed access codes; configuration and reference files with malformed
// fields. Each is refused with its message and leaves every file of the
// meter as it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "core/config.h"
#include "core/globals.h"
#include "net/azure_iot.h"
#include "net/c2d.h"
#include "service/calibrate.h"
#include "sim/download_tools.h"
#include "tests/net/c2d_fixture.h"

namespace {

using orvex_test::C2dTest;
using orvex_test::Outcome;
namespace fs = std::filesystem;

// Every file of the sandbox: its bytes and its mode.
using Snapshot = std::map<std::string, std::pair<std::string, unsigned>>;

// Every test starts with known device, location and wifi files, and a scene that serves every URL
// a refused command names, each with a ".sig".
class HostileTest : public C2dTest {
protected:
    void SetUp() override
    {
        C2dTest::SetUp();
        set_access_codes();
        put("/home/root/config/devicecfg.csv", "Device Type,4\nCollection Interval (mins),15\n");
        put("/home/root/config/azurecfg.csv", "Azure location,Bench\nAzure latitude,45.5\nAzure longitude,-73.6\n");
        put("/var/lib/connman/orvex.config", "[service_orvex]\nType=wifi\nName=Office Net\n");
        // Every download a refused command names would succeed: only the
        // check stands between the command and the sandbox.
        nlohmann::json d;
        // Each URL's download would succeed, so a refusal cannot come from a failed fetch.
        for (const char* url : {"https://h/orvex", "https://h/devicecfg.csv", "https://h/passwd",
                                "http://h/orvex-3.2.7", "https://h/azureid.csv"}) {
            d[url] = {{"text", "served"}};
            d[std::string(url) + ".sig"] = {{"text", "sig"}};
        }
        scene(nlohmann::json({{"downloads", d}}).dump());
    }

    // Walks the whole test directory recursively, regular files only. Directories are not
    // recorded, so a new empty directory would pass.
    Snapshot sandbox() const
    {
        Snapshot s;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
            if (!e.is_regular_file()) continue;
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            // The mask 07777 keeps the permission bits together with the setuid, setgid and sticky
            // bits.
            s[e.path().string()] = {orvex_test::slurp(e.path().string()), st.st_mode & 07777};
        }
        return s;
    }

    // One failure per path: appeared, changed (bytes or mode) or disappeared.
    static void expect_same(const Snapshot& before, const Snapshot& after)
    {
        for (const auto& [path, content] : after) {
            auto it = before.find(path);
            if (it == before.end()) ADD_FAILURE() << path << " appeared";
            else if (it->second != content) ADD_FAILURE() << path << " changed";
        }
        for (const auto& [path, content] : before)
            if (!after.count(path)) ADD_FAILURE() << path << " disappeared";
    }

    // None of the four request flags may be set by a refused command.
    static void expect_no_request()
    {
        EXPECT_FALSE(globals_get_trip_watchdog());
        EXPECT_FALSE(globals_get_reset_wifi());
        EXPECT_FALSE(globals_get_reset_iot());
        EXPECT_FALSE(globals_get_app_change_request());
    }

    // Builds a firmware or configuration command from its code and a URL.
    static std::string fw(const std::string& url) { return std::string(kFirmwareCode) + " " + url; }
    static std::string cfg(const std::string& url) { return std::string(kConfigCode) + " " + url; }
};

// The printed messages the cases expect, shared by many rows.
constexpr char kUnknown[] = "Error: C2D command not recognized";
constexpr char kFwUrl[] = "Error: C2D Firmware Download URL refused";
constexpr char kFwName[] = "Error: C2D Firmware Download malformed file name";
constexpr char kCfgUrl[] = "Error: C2D Copy Config File URL refused";
constexpr char kCfgName[] = "Error: C2D Copy Config File malformed file name";

TEST_F(HostileTest, RefusedCommandsChangeNothing)
{
    struct Case {
        std::string command;
        const char* message;  // printed
        bool unknown;         // answered with the not-recognized reply
    };
    // 100000 characters, far beyond any field's limit.
    const std::string big(100000, 'x');
    // A nullptr message checks only the "Error: C2D" prefix; the 300-character .csv name uses it.
    const Case cases[] = {
        // Shell metacharacters in every kind of argument.
        {"settemperatureunits C;reboot", "Error: C2D Bad temperature units.  Must be C or F.", false},
        {"setflickerlinefilter ON&&reboot", "Error: C2D Bad flicker line filter setting.  Must be ON or OFF.", false},
        {"setspectrumreport $(reboot)", "Error: C2D Bad spectrum report setting.  Must be ON or OFF.", false},
        {"setrf3 `reboot`", "Error: C2D Bad RF3 setting.  Must be ON or OFF.", false},
        {"setdevicetype `reboot`", "Error: C2D command bad device type.", false},
        {"setcollectioninterval |sh", "Error: C2D command bad collection interval.", false},
        {"setflickerreportingtype >/home/root/config/devicecfg.csv", "Error: C2D command bad flicker reporting type.",
         false},
        {"setcalfactor lightlevel $(id)", "Error: C2D command bad cal factor.", false},
        {"setvarvalue rh ;id", "Error: C2D command bad var value.", false},
        {fw("https://h/orvex;reboot"), kFwUrl, false},
        {fw("https://h/orvex$(reboot)"), kFwUrl, false},
        {fw("https://h/orvex`reboot`"), kFwUrl, false},
        {fw("https://h/orvex|sh"), kFwUrl, false},
        {cfg("https://h/devicecfg.csv&&reboot"), kCfgUrl, false},
        {cfg("https://h/devicecfg.csv>/dev/watchdog"), kCfgUrl, false},
        {cfg("https://h/$(id).csv"), kCfgUrl, false},
        {"$(reboot)", kUnknown, true},
        {"reboot;setdevicetype 4", kUnknown, true},
        // Path traversal.
        {cfg("https://h/.."), kCfgName, false},
        {cfg("https://h/x/.."), kCfgName, false},
        {cfg("https://h/%2e%2e"), kCfgName, false},
        {cfg("https://h/..%2f..%2fetc%2fpasswd"), kCfgName, false},
        {cfg("https://h/.azureid.csv"), kCfgName, false},
        {cfg("https://h/accesscodes.csv"), "Error: C2D Copy Config File refused for a protected file", false},
        {cfg("https://h/firmware-key.pem"), "Error: C2D Copy Config File refused for a protected file", false},
        {fw("https://h/fw/orvex/../../x"), kFwName, false},
        {fw("https://h/orvex%2f..%2f..%2fhome%2froot%2fconfig%2fdevicecfg.csv"), kFwName, false},
        // Other schemes, and URLs that only look like ours.
        {fw("file:///home/root/orvex"), kFwUrl, false},
        {fw("ftp://h/orvex"), kFwUrl, false},
        {fw("data:,orvex"), kFwUrl, false},
        {fw("gopher://h/orvex"), kFwUrl, false},
        {fw("//h/orvex"), kFwUrl, false},
        {fw("https:/h/orvex"), kFwUrl, false},
        {fw("-Ohttps://h/orvex"), kFwUrl, false},
        {cfg("file:///etc/passwd"), kCfgUrl, false},
        {cfg("scp://h/devicecfg.csv"), kCfgUrl, false},
        {cfg("https://user@h/devicecfg.csv"), kCfgUrl, false},
        {cfg("https://h/devicecfg.csv?x=/etc/passwd"), kCfgUrl, false},
        // Overlong arguments.
        {"setlocation " + big, "Error: C2D Location string is malformed (too short or too long)", false},
        {"setlatitude " + std::string(51, '4'), "Error: C2D Latitude string is malformed (too short or too long)", false},
        {"setcollectioninterval " + std::string(5000, '9'), "Error: C2D command bad collection interval.", false},
        {"setcalfactor uva 1e999999", "Error: C2D command bad cal factor.", false},
        {fw("https://h/" + big + "/orvex"), kFwUrl, false},
        {cfg("https://h/" + std::string(300, 'a') + ".csv"), nullptr, false},
        {big, kUnknown, true},
        {"setwifissidpw " + std::string(33, 'n') + " garden42", "Error: C2D WiFi network name or passphrase too long.",
         false},
        {"setwifissidpw home " + std::string(64, 'p'), "Error: C2D WiFi network name or passphrase too long.", false},
        // Control characters.
        {"setlocation Lab\x1b[2J", "Error: C2D Location string is malformed (control character)", false},
        {"setlongitude -73.6\x7f", "Error: C2D Longitude string is malformed (control character)", false},
        {"setlocation Lab\nAzure latitude,0", "Error: C2D Location string is malformed (control character)", false},
        {"setwifissidpw home\x1b pass", "Error: C2D WiFi network name or passphrase holds a control character.",
         false},
        {"setwifissidpw home pass\rHidden=false", "Error: C2D WiFi network name or passphrase holds a control character.",
         false},
        {"settemperatureunits C\r", "Error: C2D Bad temperature units.  Must be C or F.", false},
        {fw("https://h/orvex\r"), kFwUrl, false},
        {cfg("https://h/devicecfg.csv\t"), kCfgUrl, false},
        // Guessed access codes, and codes without what they need.
        {std::string(kResetCode).substr(0, std::string(kResetCode).size() - 1), kUnknown, true},
        {std::string(kResetCode) + "x", kUnknown, true},
        {"RS-ZU3$HQ8VN", kUnknown, true},
        {"System reset code", kUnknown, true},
        {"System", kUnknown, true},
        {"accesscodes.csv", kUnknown, true},
        // A right code alone is answered as a guess.
        {kFirmwareCode, kUnknown, true},
        {kConfigCode, kUnknown, true},
    };
    // The fetch count before the loop, compared after the last case.
    const long fetched = static_cast<long>(model<sim::DownloadTools>().fetched.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.substr(0, 80));
        // Each case on its own: the wrong words before it would close the
        // access codes.
        c2d_init();
        const Snapshot before = sandbox();
        // The shell log length before the command, so any new entry shows a shell ran.
        const size_t shells = meter().shell_log().size();
        const Outcome o = run(c.command);
        // An unrecognized command returns 0 with the not-recognized reply. A refused one returns a
        // negative result and sends no reply.
        if (c.unknown) {
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.reply, kUnknown);
        } else {
            EXPECT_LT(o.result, 0);
            EXPECT_FALSE(o.replied);
        }
        EXPECT_NE(o.printed.find(c.message ? c.message : "Error: C2D"), std::string::npos) << o.printed.substr(0, 300);
        EXPECT_EQ(meter().shell_log().size(), shells);
        // Every file of the sandbox keeps its bytes and mode.
        expect_same(before, sandbox());
        expect_no_request();
        // The interval stays at its 900 seconds, so no collection interval case took effect.
        EXPECT_EQ(globals_get_iot_update_interval_secs(), 900);
    }
    EXPECT_EQ(static_cast<long>(model<sim::DownloadTools>().fetched.size()), fetched);
}

// Random guesses at a code of the right length are as unknown as any word.
TEST_F(HostileTest, GuessedCodesOpenNothing)
{
    // Seed 7 gives the same 300 guesses on every run.
    std::mt19937 rng(7);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%-";
    const Snapshot before = sandbox();
    for (int i = 0; i < 300; ++i) {
        // Each guess starts with the code's first three characters and is filled to the code's
        // length.
        std::string guess = std::string(kResetCode).substr(0, 3);
        while (guess.size() < std::string(kResetCode).size()) guess += alphabet[rng() % alphabet.size()];
        // Odd rounds append a URL, so guesses also come in the shape of a download command.
        const Outcome o = run(guess + (i % 2 ? " https://h/orvex" : ""));
        // ASSERT stops at the first guess answered with anything else.
        ASSERT_EQ(o.reply, kUnknown) << guess;
    }
    expect_same(before, sandbox());
    expect_no_request();
    EXPECT_EQ(model<sim::DownloadTools>().fetched.size(), 0u);
}

// Text arguments may hold any printable character; they are stored as text
// and never become part of a shell command.
TEST_F(HostileTest, TextArgumentsNeverReachAShell)
{
    struct Case {
        std::string command;
        std::string payload;  // what must appear in no shell command
        // stored returns wherever the accepted argument ends up.
        std::function<std::string()> stored;
    } cases[] = {
        {"setlocation $(reboot);`id`|x&&y>z", "reboot", [] { return globals_get_iot_location(); }},
        {"setlatitude ../../etc/passwd", "passwd", [] { return globals_get_iot_latitude(); }},
        {"setlongitude '\"; rm -rf /", "rm -rf", [] { return globals_get_iot_longitude(); }},
        {"setwifissidpw Net;$(reboot) pa$$ `id` |x;y", "reboot", [this] { return file("/var/lib/connman/orvex.config"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const size_t shells = meter().shell_log().size();
        const Outcome o = run(c.command);
        EXPECT_EQ(o.result, 0);
        // Only shell lines logged during this command are searched for the payload.
        for (size_t i = shells; i < meter().shell_log().size(); ++i)
            EXPECT_EQ(meter().shell_log()[i].find(c.payload), std::string::npos) << meter().shell_log()[i];
        // The argument is everything after the first space. For setwifissidpw only the network
        // name, its first word, is looked for in the wifi file.
        const std::string arg = c.command.substr(c.command.find(' ') + 1);
        const std::string first_word = arg.substr(0, arg.find(' '));
        EXPECT_NE(c.stored().find(c.command.rfind("setwifissidpw", 0) == 0 ? first_word : arg), std::string::npos)
            << c.stored();
        // Clears the flags an accepted command may set, so each case starts clear.
        globals_set_reset_iot(false);
        globals_set_reset_wifi(false);
    }
    // No case fetched anything.
    EXPECT_EQ(model<sim::DownloadTools>().fetched.size(), 0u);
}

// The settings the device configuration carries, as text.
std::string settings()
{
    std::string s;
    // Joined with "|" so one string comparison covers every setting.
    auto add = [&](const std::string& v) { s += v + "|"; };
    // Eval mode adds "e" after the device type.
    add(std::to_string(globals_get_device_type()) + (globals_get_eval_mode() ? "e" : ""));
    add(globals_get_temperature_units());
    add(std::to_string(globals_get_light_level_factor()));
    add(globals_get_light_level_units());
    add(std::to_string(globals_get_uva_factor()));
    add(std::to_string(globals_get_uvb_factor()));
    add(globals_get_temperature_device());
    add(std::to_string(globals_get_line_freq_filter()));
    add(std::to_string(globals_get_iot_update_interval_secs()));
    add(std::to_string(globals_get_spectrum_report()));
    add(std::to_string(globals_get_model_generation()));
    add(std::to_string(globals_get_light_over_time_report()));
    add(std::to_string(globals_get_use_rf_3()));
    add(globals_get_presence_device());
    add(std::to_string(globals_get_fft_report()));
    add(std::to_string(globals_get_flicker_reporting_type()));
    add(globals_get_c12880ma_sn());
    add(std::to_string(globals_get_nrbat_stay_on()));
    add(globals_get_internet_probe_host());
    return s;
}

// A record whose number cannot be taken keeps its default; the probe host,
// which reaches the resolver, is refused with its message. Reading never
// writes.
TEST_F(HostileTest, MalformedDeviceConfigurationKeepsTheDefaults)
{
    // Reading with no file at all gives the defaults that every bad record must leave in place.
    fs::remove(host("/home/root/config/devicecfg.csv"));
    globals_set_defaults();
    globals_set_log_level(1);
    config_read();
    const std::string defaults = settings();

    const char* integers[] = {"Device Type", "Flicker Line Filter", "Collection Interval (mins)", "Spectrum Report",
                              "Light Over Time Report", "Use Rf 3", "FFT Report", "Flicker Reporting Type",
                              "NRBAT Stay On"};
    const char* factors[] = {"Light Level Factor", "Lux Factor", "UVA Factor", "UVB Factor"};
    // Values that give no number at all, including an empty one and a lone "-".
    const std::string no_number[] = {"abc", "", "nan", "inf", "-inf", "$(reboot)", "\x01\x02", "-"};
    // Beyond an int, though a double takes them.
    const std::string beyond_int[] = {"99999999999999999999", std::string(5000, '7') + "x"};
    // Each record becomes a file holding that one line alone.
    std::vector<std::pair<std::string, std::string>> records;
    for (const char* key : integers) {
        for (const std::string& v : no_number) records.emplace_back(key, v);
        for (const std::string& v : beyond_int) records.emplace_back(key, v);
    }
    // nan and inf are numbers no factor can be: refused with a message below.
    for (const char* key : factors)
        for (const std::string& v : no_number)
            if (v != "nan" && v != "inf" && v != "-inf") records.emplace_back(key, v);
    for (const auto& [key, value] : records) {
        SCOPED_TRACE(key + "," + value.substr(0, 20));
        put("/home/root/config/devicecfg.csv", key + "," + value + "\n");
        const Snapshot before = sandbox();
        globals_set_defaults();
        globals_set_log_level(1);
        // printed captures the output of the read, which must be empty for these records.
        const std::string out = orvex_test::printed([] { config_read(); });
        EXPECT_EQ(settings(), defaults);
        EXPECT_EQ(out, "");
        // Reading never writes into the sandbox.
        expect_same(before, sandbox());
    }
    for (const char* key : factors) {
        // Each of these parses as a double, yet is refused. Exactly this one line is printed.
        for (const std::string v : {"nan", "inf", "-inf", "0", "1e-320"}) {
            SCOPED_TRACE(std::string(key) + "," + v);
            put("/home/root/config/devicecfg.csv", key + ("," + v) + "\n");
            globals_set_defaults();
            globals_set_log_level(1);
            const std::string out = orvex_test::printed([] { config_read(); });
            EXPECT_EQ(settings(), defaults);
            EXPECT_EQ(out, "Error: Bad " + std::string(key) + " in devicecfg.csv\n");
        }
    }
    // Hosts carrying ";", "$(", a space, a slash or a leading "-" are refused with a message, and
    // the defaults stay.
    for (const std::string& host_name : {std::string("probe.example.org;reboot"), std::string("$(id)"),
                                         std::string("a b"), std::string("probe.example.org/x"), std::string("-oProxy=x")}) {
        SCOPED_TRACE(host_name);
        put("/home/root/config/devicecfg.csv", "Internet Probe Host," + host_name + "\n");
        globals_set_defaults();
        globals_set_log_level(1);
        const std::string out = orvex_test::printed([] { config_read(); });
        EXPECT_EQ(settings(), defaults);
        EXPECT_NE(out.find("Error: Bad Internet Probe Host in devicecfg.csv"), std::string::npos) << out;
    }
}

// The other files of the configuration directory: the calibration files,
// the IoT identity, location and hub settings, each with malformed fields.
TEST_F(HostileTest, MalformedConfigurationFilesKeepWhatWasThere)
{
    struct Case {
        const char* file;
        std::string text;
        std::function<int()> read;
        int result;           // what the reader returns
        const char* message;  // printed, or nullptr for none
        // check confirms the global still holds its preset marker.
        std::function<void()> check;
    };
    // A reader may return 0 and still keep the old value, as the C12880 and rht-cal rows show;
    // result and check are independent.
    const Case cases[] = {
        {"rtgomdark.csv", "0,abc\n1,0.0102\n", calibrate_obtain_dazud_dark_data, -1, nullptr,
         [] { EXPECT_DOUBLE_EQ(globals_get_tia_gain1_dark(0), 0.25); }},
        {"rtgomdark.csv", "0,nan\n", calibrate_obtain_dazud_dark_data, -1, nullptr,
         [] { EXPECT_DOUBLE_EQ(globals_get_tia_gain1_dark(0), 0.25); }},
        {"h12880dark.csv", "0.0;0.55\n", calibrate_obtain_h12880_dark_data, -1, nullptr,
         [] { EXPECT_DOUBLE_EQ(globals_get_h12880_floor_volts(), 0.25); }},
        {"h12880-nm-cal.csv", "0,3.1e2\n1,2.6\n2,x\n", calibrate_obtain_h12880_nm_cal, -1, nullptr,
         [] { EXPECT_FALSE(globals_get_good_nm_cal_data()); }},
        {"C12880-nm-cal-file1.csv", "sn,a0,b1,b2,b3,b4,b5\n21K00417,310,2.6,x,0,0,0\n",
         calibrate_obtain_c12880ma_nm_cal_with_sn, 0, nullptr, [] { EXPECT_FALSE(globals_get_good_nm_cal_data()); }},
        {"rht-cal.csv", "Temperature offset,warm\nRH offset,1e999\n", calibrate_obtain_rht_cal, 0, nullptr, [] {
             EXPECT_DOUBLE_EQ(globals_get_temperature_offset(), 0.25);
             EXPECT_DOUBLE_EQ(globals_get_rh_offset(), 0.25);
         }},
        {"azureid.csv", "Azure device ID,meter9\n", initialize_iot_config, 0, "Corrupt or missing azure IoT ID file",
         [] { EXPECT_EQ(globals_get_iot_id(), "kept"); }},
        {"azurecfg.csv", "Azure location,Lab\nAzure latitude,1\nAzure longitude,2\nextra,3\n", initialize_iot_config, -1,
         "Corrupt or missing azure IoT config file", [] { EXPECT_EQ(globals_get_iot_location(), "kept"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        put(std::string("/home/root/config/") + c.file, c.text);
        globals_set_defaults();
        globals_set_log_level(1);
        // Matches the serial in the C12880 row.
        globals_set_c12880ma_sn("21K00417");
        // Markers: 0.25, "kept" and false show whether a reader changed the global.
        for (int i = 0; i < 3; ++i) globals_set_tia_gain1_dark(i, 0.25);
        globals_set_h12880_floor_volts(0.25);
        globals_set_temperature_offset(0.25);
        globals_set_rh_offset(0.25);
        globals_set_good_nm_cal_data(false);
        globals_set_iot_id("kept");
        globals_set_iot_location("kept");
        const Snapshot before = sandbox();
        int result = 0;
        // The output is captured while the result is taken.
        const std::string out = orvex_test::printed([&] { result = c.read(); });
        EXPECT_EQ(result, c.result);
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        c.check();
        // No reader writes into the sandbox, even on a bad file.
        expect_same(before, sandbox());
    }
}

// The reference spectrum of the input-optic calibration: without its tag
// line or 400 good pairs the procedure says so and stores nothing.
TEST_F(HostileTest, MalformedReferenceSpectraStoreNothing)
{
    auto pairs = [](int n, const std::string& bad_at_200 = "") {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += i == 200 && !bad_at_200.empty() ? bad_at_200 : std::to_string(380 + i) + "nm(mW/m^2) 1.5\n";
        return s;
    };
    // A name line, then the tag line "BL%".
    const std::string header = "Lamp 7\nBL%\n";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"no tag line", "Lamp 7\n" + pairs(450), "Error: Cannot find tag in SPD file"},
        {"tag in lower case", "Lamp 7\nbl%\n" + pairs(450), "Error: Cannot find tag in SPD file"},
        {"empty", "", "Error: Cannot find tag in SPD file"},
        {"399 pairs", header + pairs(399), nullptr},
        {"a pair without its unit", header + pairs(450, "580 1.5\n"), nullptr},
        {"a pair in other units", header + pairs(450, "580nm(W/m^2) 1.5\n"), nullptr},
        {"a power that is no number", header + pairs(450, "580nm(mW/m^2) bright\n"), nullptr},
        {"a power of nan", header + pairs(450, "580nm(mW/m^2) nan\n"), nullptr},
        {"a wavelength of inf", header + pairs(450, "infnm(mW/m^2) 1\n"), nullptr},
        {"a control character", header + pairs(450, "\x01" "580nm(mW/m^2) 1\n"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("/home/root/config/CCT-cal.csv", c.text);
        const Snapshot before = sandbox();
        int result = 0;
        const std::string out = orvex_test::printed([&] { result = calibrate_input_optic_spectrum(); });
        // Every case returns 1 and prints the general message. The tag message appears only where
        // the tag is missing.
        EXPECT_EQ(result, 1);
        EXPECT_NE(out.find("Spectral power distribution calibration file not found or data malformed"),
                  std::string::npos)
            << out.substr(0, 300);
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out.substr(0, 300);
        }
        // A refused reference spectrum leaves every file as it was.
        expect_same(before, sandbox());
    }
    // The same file with all its pairs good is taken.
    put("/home/root/config/CCT-cal.csv", header + pairs(450));
    std::vector<double> nm, power;
    // The return value is the number of pairs read.
    EXPECT_EQ(calibrate_read_reference(nm, power), 450);
}

}  // namespace

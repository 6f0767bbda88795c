// The two direct-method replies: device information and the latest
// readings, byte for byte, and always JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/globals.h"
#include "net/d2d.h"
#include "net/wifi.h"
#include "platform/port.h"
#include "tests/fixture.h"

namespace {

using orvex_test::MeterTest;

// Every test starts with a scene giving the host name, the two MAC addresses and a network whose
// join time is 0, and with fixed identity globals whose values the getinfo reply repeats.
class D2dTest : public MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        scene(R"({"hostname": "orvex-0001", "mac": {"eth0": "00:14:2d:4f:a1:07", "wlan0": "00:14:2d:4f:a1:08"},
                  "network": {"join_s": 0}})");
        // These values appear verbatim in the getinfo reply.
        globals_set_firmware_version("3.2.6");
        globals_set_orvex_model_name("ORVEX-ENV-1");
        globals_set_iot_id("meter-17");
        globals_set_iot_location("Lab 3");
        globals_set_iot_latitude("47.37");
        globals_set_iot_longitude("8.54");
    }

    // The reply as the callers get it: their buffer pre-filled, the result.
    std::string getinfo(int& result, int max_size = 1000)
    {
        // The buffer is always 1000 bytes, whatever max_size claims. It is pre-filled with a small
        // JSON text so a test can see whether the call left it untouched.
        std::vector<char> buffer(1000, '\0');
        std::strcpy(buffer.data(), "{ \"aaa\": \"bbb\" }");
        result = d2d_getinfo(buffer.data(), max_size);
        // The returned string is the buffer up to its first NUL.
        return buffer.data();
    }
    std::string getdata(int& result, int max_size = 10000)
    {
        // Same as getinfo, with a 10000-byte buffer.
        std::vector<char> buffer(10000, '\0');
        std::strcpy(buffer.data(), "{ \"aaa\": \"bbb\" }");
        result = d2d_getdata(buffer.data(), max_size);
        return buffer.data();
    }
    // What the network questions answer on this meter.
    static std::string ip()
    {
        std::string s;
        network_get_ip_address(s);
        return s;
    }
    static std::string ssid()
    {
        std::string s;
        // "N/A" when the SSID cannot be read, and "Too Long" above 70 characters.
        if (wifi_get_ssid(s) != 0) return "N/A";
        return s.size() > 70 ? "Too Long" : s;
    }
};

TEST_F(D2dTest, GetinfoByteForByte)
{
    // Enables wifi on the simulated meter, so both NetworkAttached and InternetAttached read
    // "Yes".
    platform::shell("connmanctl enable wifi");  // attached and online
    globals_set_temperature_enabled(true);
    globals_set_temperature_units("F");
    // Shown with one decimal as "-1.2": -1.25 is exact in binary and prints rounded half to even.
    globals_set_temperature_offset(-1.25);
    globals_set_light_level_enabled(true);
    globals_set_line_freq_filter(true);
    // Shown as "6e-10".
    globals_set_light_level_factor(6e-10);
    globals_set_light_level_units("Lux");
    globals_set_use_rf_3(false);
    globals_set_light_over_time_report(true);
    globals_set_fft_report(false);
    globals_set_flicker_reporting_type(4);
    globals_set_spectrum_enabled(true);
    globals_set_spectrum_report(true);
    // 1800 seconds are shown as 30 minutes.
    globals_set_iot_update_interval_secs(1800);
    int result = -9;
    const std::string text = getinfo(result);
    ASSERT_EQ(result, 0);
    // Computed at run time, since the test does not set time synchronization.
    const std::string ntp = network_NTP_synchronized() ? "Yes" : "No";
    // The whole text is compared, spaces included.
    EXPECT_EQ(text, "{ \"ModelNumber\": \"ORVEX-ENV-1\" , \"ModelGeneration\": \"1\",  \"FirmwareVersion\": \"3.2.6\", "
                    " \"IoTID\": \"meter-17\",  \"IoTLocation\": \"Lab 3\",  \"IoTLongitude\": \"8.54\", "
                    " \"IoTLatitude\": \"47.37\",  \"HostName\": \"orvex-0001\", "
                    " \"EthernetMAC\": \"00:14:2d:4f:a1:07\",  \"WiFiMAC\": \"00:14:2d:4f:a1:08\", "
                    " \"NetworkAttached\": \"Yes\",  \"InternetAttached\": \"Yes\",  \"IPAddress\": \"" +
                        ip() + "\",  \"WiFiSSID\": \"" + ssid() + "\",  \"NetworkTime\": \"" + ntp +
                        "\",  \"TemperatureUnits\": \"F\",  \"TemperatureOffsetF\": \"-1.2\", "
                        " \"FlickerLineFilter\": \"Yes\",  \"LightLevelFactor\": \"6e-10\", "
                        " \"LightLevelUnits\": \"Lux\",  \"UseRf3\": \"No\",  \"LightOverTimeReport\": \"Yes\", "
                        " \"FFTReport\": \"No\",  \"FlickerReportingType\": \"4\",  \"SpecturmReport\": \"Yes\", "
                        " \"CollectionIntervalMins\": \"30\",  \"End\": \"End\"} ");
    // The exact text must also parse as JSON.
    EXPECT_TRUE(nlohmann::json::accept(text));
}

// With the defaults, every sensor is disabled and the radio is off.
TEST_F(D2dTest, GetinfoLeavesOutDisabledSensorsAndSaysNoWithoutNetwork)
{
    int result = -9;
    const std::string text = getinfo(result);
    ASSERT_EQ(result, 0);
    const auto j = nlohmann::json::parse(text);
    // Disabled sensors drop their keys entirely rather than sending empty values.
    for (const char* key : {"TemperatureUnits", "TemperatureOffsetF", "FlickerLineFilter", "LightLevelFactor",
                            "UseRf3", "FlickerReportingType", "SpecturmReport"})
        EXPECT_FALSE(j.contains(key)) << key;
    // The radio is off: connman is not attached.
    EXPECT_EQ(j["NetworkAttached"], "No");
    EXPECT_EQ(j["InternetAttached"], "No");
    // The default interval is shown as 15 minutes.
    EXPECT_EQ(j["CollectionIntervalMins"], "15");
}

TEST_F(D2dTest, GetinfoRefusesASizeAbove1000AndKeepsTheBufferWhenTooLong)
{
    int result = -9;
    // A max_size of 1001 is refused with result 1, and the buffer keeps its old text.
    EXPECT_EQ(getinfo(result, 1001), "{ \"aaa\": \"bbb\" }");
    EXPECT_EQ(result, 1);
    // 300 usable characters are not enough.
    EXPECT_EQ(getinfo(result, 400), "{ \"aaa\": \"bbb\" }");
    EXPECT_EQ(result, 2);
}

TEST_F(D2dTest, GetinfoStaysJsonWhateverTheTextsHold)
{
    struct Case {
        const char* name;
        std::string location;
    } cases[] = {
        {"quote", "Joe's \"lab\""},
        {"backslash", "C:\\meters\\3"},
        {"line break", "Lab\nDevice Type,4"},
        {"not utf-8", "Lab \xff\xfe"},
        {"utf-8", "Z\xc3\xbcrich"},
        {"longest location", std::string(199, '"')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_iot_location(c.location);
        int result = -9;
        const std::string text = getinfo(result);
        ASSERT_EQ(result, 0);
        nlohmann::json j;
        // Parsing must not throw for any location.
        ASSERT_NO_THROW(j = nlohmann::json::parse(text));
        const std::string got = j["IoTLocation"].get<std::string>();
        // Bytes that are not UTF-8 are not passed through; each is replaced, so the text stays
        // valid JSON.
        if (std::string(c.name) == "not utf-8") {
            EXPECT_EQ(got, "Lab \xef\xbf\xbd\xef\xbf\xbd");
        } else if (std::string(c.name) == "longest location") {
            // Cut to its piece, never inside an escape.
            EXPECT_GT(got.size(), 30u);
            // Every kept character is still a quote, so no lone backslash was left by the cut.
            EXPECT_EQ(got, std::string(got.size(), '"'));
        } else {
            EXPECT_EQ(got, c.location);
        }
    }
}

TEST_F(D2dTest, GetdataByteForByteWithClimateAndPresence)
{
    globals_set_temperature_enabled(true);
    globals_set_rh_enabled(true);
    globals_set_presence_enabled(true);
    globals_set_temperature_units("C");
    globals_set_temperature(21.5);
    globals_set_rh(45.04);
    globals_set_human_presence(0.0);
    int result = -9;
    const std::string text = getdata(result);
    ASSERT_EQ(result, 0);
    // 21.5 is shown as " 21.50" and 45.04 as " 45.0"; a presence of 0 is "No".
    EXPECT_EQ(text, " { \"Start\": \"Start\",  \"Temperature\": \" 21.50\",  \"TemperatureUnits\": \"C\", "
                    " \"RH\": \" 45.0\",  \"RHUnits\": \"%\",  \"HumanPresence\": \"No\",  \"End\": \"End\"} ");
    EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST_F(D2dTest, GetdataLightAndSpectrumPiecesInOrder)
{
    globals_set_light_level_enabled(true);
    globals_set_spectrum_enabled(true);
    globals_set_light_level_units("Lux");
    // Two spectrum points, at 400 nm and 500 nm.
    globals_set_spectrum_fixed_nm_dps(2);
    globals_set_spectrum_fixed_nm_wl(0, 400);
    globals_set_spectrum_fixed_nm_wl(1, 500);
    globals_set_spectrum_fixed_nm_value(0, 0.5);
    globals_set_spectrum_fixed_nm_value(1, 1);
    globals_set_color_temperature(4012.4);
    globals_set_circadian_m_lux(12345);
    globals_set_circadian_m_ratio(0.654);
    globals_set_light_level(523.4);
    globals_set_ll_flicker_perc(12.34);
    globals_set_ll_flicker_index(0.0456);
    globals_set_ll_flicker_svm(1.2346);
    globals_set_ll_frequency(120);
    globals_set_ll_duty_cycle(50);
    // 300 light samples: times run from 0 to 59.8 in steps of 0.2, values from 500 to 799.
    for (int i = 0; i < 300; ++i) {
        globals_set_light_level_time(i, i * 0.2);
        globals_set_light_level_value(i, 500 + i);
    }
    // Frequencies 120.9, 241.8 and so on, with percents 10.7 down to 6.7. They are shown cut to
    // integers, for example 120.9 as 120 and 6.7 as 6.
    for (int i = 0; i < 5; ++i) {
        globals_set_fft_freq(i, 120.9 * (i + 1));
        globals_set_fft_freq_perc(i, 10.7 - i);
    }
    int result = -9;
    const std::string text = getdata(result);
    ASSERT_EQ(result, 0);
    // Worked formats: 4012.4 becomes " 4012", 12345 " 12K", 0.654 "0.65", 523.4 " 523", 12.34 "
    // 12.3", 0.0456 "0.046" and 1.2346 "1.235".
    const std::string head =
        " { \"Start\": \"Start\",  \"CCT\": \" 4012\",  \"CCTUnits\": \"K\",  \"Wavelength\":[ 400.0, 500.0], "
        "\"RelativeSpectrum\":[0.5000,1.0000], \"MelanopicLux\": \" 12K\",  \"MelanopicLuxUnits\": \"Lux\", "
        " \"MPRatio\": \"0.65\",  \"MPRatioUnits\": \"N/A\",  \"LightLevel\": \" 523\",  \"LightLevelUnits\": \"Lux\", "
        " \"FlickerPercent\": \" 12.3\",  \"FlickerPercentUnits\": \"%\",  \"FlickerIndex\": \"0.046\", "
        " \"FlickerIndexUnits\": \"N/A\",  \"FlickerSVM\": \"1.235\",  \"FlickerSVMUnits\": \"N/A\", "
        " \"FlickerFrequency\": \" 120\",  \"FlickerFrequencyUnits\": \"Hz\",  \"DutyCycle\": \" 50\", "
        " \"DutyCycleUnits\": \"%\",  \"LightLevelTime\":[0.000000,0.200000,";
    // Only the head is compared exactly; the long arrays are checked at their joins below.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find(",59.800000], \"LightLevelValue\":[500,501,"), std::string::npos);
    EXPECT_NE(text.find(",799], \"FFTFreq\":[120,241,362,483,604], \"FFTFreqPercent\":[10,9,8,7,6], \"End\": \"End\"} "),
              std::string::npos);
    const auto j = nlohmann::json::parse(text);
    // The parsed array confirms all 300 times are present.
    EXPECT_EQ(j["LightLevelTime"].size(), 300u);
}

TEST_F(D2dTest, LightLevelAndMelanopicLuxFormats)
{
    globals_set_light_level_enabled(true);
    globals_set_spectrum_enabled(true);
    globals_set_spectrum_fixed_nm_dps(0);
    struct Case {
        double v;
        const char* shown;
    } cases[] = {{12345, " 12K"}, {10000, " 10K"}, {9999, "9999"}, {99.95, "100.0"}, {100, " 100"},
                 {5, " 5.0"},     {0, " 0.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        // Clears the earlier values, since the store can keep a maximum (see the next test).
        globals_reset_light_level();
        globals_reset_circadian_m_lux();
        globals_set_light_level(c.v);
        globals_set_circadian_m_lux(c.v);
        int result = -9;
        const std::string text = getdata(result);
        ASSERT_EQ(result, 0);
        EXPECT_NE(text.find(std::string(" \"LightLevel\": \"") + c.shown + "\", "), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(" \"MelanopicLux\": \"") + c.shown + "\", "), std::string::npos);
    }
}

TEST_F(D2dTest, PeakDeviceReportsTheMaximumLightLevel)
{
    globals_set_light_level_enabled(true);
    globals_set_light_level(800);
    // The last value is 300, below the earlier 800.
    globals_set_light_level(300);
    int result = -9;
    EXPECT_NE(getdata(result).find("\"LightLevel\": \" 300\""), std::string::npos);
    // Device type 2 reports the maximum, 800, where the default type reported the latest value,
    // 300.
    globals_set_device_type(2);
    EXPECT_NE(getdata(result).find("\"LightLevel\": \" 800\""), std::string::npos);
}

TEST_F(D2dTest, PresenceIsYesOnlyAbove099)
{
    globals_set_presence_enabled(true);
    int result = -9;
    globals_set_human_presence(0.99);
    EXPECT_NE(getdata(result).find("\"HumanPresence\": \"No\""), std::string::npos);
    // Reset so the earlier 0.99 does not remain in the stored value.
    globals_reset_human_presence();
    globals_set_human_presence(1.0);
    EXPECT_NE(getdata(result).find("\"HumanPresence\": \"Yes\""), std::string::npos);
}

TEST_F(D2dTest, NoSpectrumPointsGiveEmptyArrays)
{
    globals_set_spectrum_enabled(true);
    globals_set_spectrum_fixed_nm_dps(0);
    int result = -9;
    const std::string text = getdata(result);
    ASSERT_EQ(result, 0);
    // Zero points still give the keys, with empty arrays.
    EXPECT_NE(text.find(" \"Wavelength\":[], \"RelativeSpectrum\":[],"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST_F(D2dTest, NumbersThatAreNotFiniteAreNull)
{
    const double inf = std::numeric_limits<double>::infinity();
    globals_set_temperature_enabled(true);
    globals_set_light_level_enabled(true);
    globals_set_temperature(std::nan(""));
    globals_set_light_level(inf);
    globals_set_light_level_value(3, std::nan(""));
    globals_set_fft_freq(1, -inf);
    int result = -9;
    const std::string text = getdata(result);
    ASSERT_EQ(result, 0);
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(text));
    EXPECT_TRUE(j["Temperature"].is_null());
    EXPECT_TRUE(j["LightLevel"].is_null());
    EXPECT_TRUE(j["LightLevelValue"][3].is_null());
    EXPECT_TRUE(j["FFTFreq"][1].is_null());
    // An entry left at its default stays the number 0 beside a null.
    EXPECT_EQ(j["FFTFreq"][0], 0);
}

TEST_F(D2dTest, ATextAbove9900IsNotProduced)
{
    globals_set_light_level_enabled(true);
    globals_set_spectrum_enabled(true);
    // 233 wide wavelengths and values plus 300 long samples push the text past 9900 characters.
    globals_set_spectrum_fixed_nm_dps(233);
    for (int i = 0; i < 233; ++i) {
        globals_set_spectrum_fixed_nm_wl(i, 12345.6);
        globals_set_spectrum_fixed_nm_value(i, 12.3456);
    }
    for (int i = 0; i < 300; ++i) {
        globals_set_light_level_time(i, 123.456789);
        globals_set_light_level_value(i, -1.23456e-100);
    }
    int result = -9;
    // Too long gives result 2 with the buffer untouched.
    EXPECT_EQ(getdata(result), "{ \"aaa\": \"bbb\" }");
    EXPECT_EQ(result, 2);
    // A max_size of 10001 is refused with result 1 before any text is built.
    EXPECT_EQ(getdata(result, 10001), "{ \"aaa\": \"bbb\" }");
    EXPECT_EQ(result, 1);
}

TEST_F(D2dTest, TheFullReplyOfAnEnvironmentMonitorFits)
{
    // The five setters share one signature, so they can be listed and called in a loop.
    for (auto set : {globals_set_temperature_enabled, globals_set_rh_enabled, globals_set_light_level_enabled,
                     globals_set_spectrum_enabled, globals_set_presence_enabled})
        set(true);
    globals_set_spectrum_fixed_nm_dps(101);
    for (int i = 0; i < 101; ++i) {
        globals_set_spectrum_fixed_nm_wl(i, 350 + 5 * i);
        globals_set_spectrum_fixed_nm_value(i, 0.5);
    }
    for (int i = 0; i < 300; ++i) {
        globals_set_light_level_time(i, i * 3.333333);
        globals_set_light_level_value(i, 0.123456 + i);
    }
    int result = -9;
    const std::string text = getdata(result);
    ASSERT_EQ(result, 0);
    // Every sensor, 101 spectrum points and 300 samples still fit within 9900 characters.
    EXPECT_LE(text.size(), 9900u);
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["Wavelength"].size(), 101u);
    EXPECT_EQ(j["End"], "End");
}

}  // namespace

// The hub's credentials: connection strings and SAS tokens.
#include <gtest/gtest.h>

#include <vector>

#include "net/iot_link.h"
#include "net/iot_sas.h"

namespace {

TEST(IotSas, SignatureMatchesTheHubsPublishedExample)
{
    // Each slash in the device path becomes %2F, and the rest of the audience is left as written.
    const std::string uri = iot_url_encode("iot-hub-for-test.azure-devices.net/devices/iot-device-for-test");
    EXPECT_EQ(uri, "iot-hub-for-test.azure-devices.net%2Fdevices%2Fiot-device-for-test");
    // The signature takes the encoded audience, the key and the expiry 1471940363, and must match
    // a fixed expected value exactly.
    EXPECT_EQ(iot_sas_signature(uri, "+XLy+MVZ+aTeOnVzN2kLeB16O+kSxmz6g3rS6fAf6rw=", 1471940363),
              "SIumZ1ACqqPJZ2okHDlW9MSYKykEpqsQY3z6FMOICd4=");
}

TEST(IotSas, TokenCarriesEncodedUriSignatureAndExpiry)
{
    const std::string token = iot_sas_token("iot-hub-for-test.azure-devices.net", "iot-device-for-test",
                                            "+XLy+MVZ+aTeOnVzN2kLeB16O+kSxmz6g3rS6fAf6rw=", 1471940363);
    // The signature appears here with its trailing '=' written as %3D, so it is encoded again
    // inside the token.
    EXPECT_EQ(token,
              "SharedAccessSignature sr=iot-hub-for-test.azure-devices.net%2Fdevices%2Fiot-device-for-test"
              "&sig=SIumZ1ACqqPJZ2okHDlW9MSYKykEpqsQY3z6FMOICd4%3D&se=1471940363");
    // A port in the host name belongs to the audience, encoded.
    const std::string local = iot_sas_token("127.0.0.1:8883", "m1", "AAAA", 10);
    // Only the prefix is checked, since no fixed signature is given for the key "AAAA". rfind with
    // start 0 returning 0 means the token begins with the expected audience.
    EXPECT_EQ(local.rfind("SharedAccessSignature sr=127.0.0.1%3A8883%2Fdevices%2Fm1&sig=", 0), 0u) << local;
    // The expiry feeds the signature, so moving it from 10 to 11 changes the token.
    EXPECT_NE(iot_sas_token("h", "d", "AAAA", 11), iot_sas_token("h", "d", "AAAA", 10));
    // A key that does not decode as base64 gives an empty token rather than a signature.
    EXPECT_EQ(iot_sas_token("h", "d", "not base64!", 10), "");
}

TEST(IotSas, Base64RoundTripsAndRefusesJunk)
{
    // Lengths one to four cover two padding characters, one, none, and a second group. The
    // three-byte string is built with an explicit length, so its NUL and 0xff bytes take part in
    // the round trip.
    for (const std::string& s : std::vector<std::string>{"a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        std::string back;
        ASSERT_TRUE(iot_base64_decode(iot_base64_encode(s), back));
        EXPECT_EQ(back, s);
    }
    EXPECT_EQ(iot_base64_encode("ab"), "YWI=");
    std::string out;
    // These are refused: an empty input, a length that is not a multiple of four, '=' before data,
    // too much padding, a character outside the alphabet, and a leading '='.
    for (const char* bad : {"", "abc", "ab=c", "a===", "ab!d", "=abc"}) EXPECT_FALSE(iot_base64_decode(bad, out)) << bad;
}

TEST(IotSas, ConnectionStrings)
{
    // The fields after ok have defaults, so a failing case lists only its text.
    struct Case {
        const char* text;
        bool ok;
        const char* host = "";
        const char* host_name = "";
        int port = 0;
        const char* device = "";
    };
    const Case cases[] = {
        {"HostName=hub.azure-devices.net;DeviceId=meter1;SharedAccessKey=AAAA", true, "hub.azure-devices.net",
         "hub.azure-devices.net", 0, "meter1"},
        {"HostName=127.0.0.1:39057;DeviceId=meter1;SharedAccessKey=AAAA", true, "127.0.0.1:39057", "127.0.0.1", 39057,
         "meter1"},
        {" DeviceId=m-2;SharedAccessKey=AAAA;HostName=h;GatewayHostName=x \n", true, "h", "h", 0, "m-2"},
        {"HostName=h;DeviceId=d;SharedAccessKey=AAAA;", true, "h", "h", 0, "d"},
        {"", false},
        {"garbage", false},
        {"HostName=h;DeviceId=d", false},
        {"HostName=h;SharedAccessKey=AAAA", false},
        {"DeviceId=d;SharedAccessKey=AAAA", false},
        {"HostName=h;DeviceId=d;SharedAccessKey=k", false},          // key not base64
        {"HostName=h:0;DeviceId=d;SharedAccessKey=AAAA", false},     // port out of range
        {"HostName=h:99999;DeviceId=d;SharedAccessKey=AAAA", false},
        {"HostName=h:x;DeviceId=d;SharedAccessKey=AAAA", false},
        {"HostName=:443;DeviceId=d;SharedAccessKey=AAAA", false},
        {"HostName=h/x;DeviceId=d;SharedAccessKey=AAAA", false},     // not a host name
        {"HostName=h;DeviceId=a/b;SharedAccessKey=AAAA", false},     // would change the topics
        {"HostName=h;DeviceId=a#;SharedAccessKey=AAAA", false},
    };
    for (const auto& c : cases) {
        iot_connection_info info;
        std::string why;
        const int rc = iot_parse_connection_string(c.text, info, why);
        EXPECT_EQ(rc == 0, c.ok) << c.text << ": " << why;
        // host keeps any ":port" as written, while host_name drops it and port holds it. A port of
        // 0 means none was given.
        if (c.ok && rc == 0) {
            EXPECT_EQ(info.host, c.host);
            EXPECT_EQ(info.host_name, c.host_name);
            EXPECT_EQ(info.port, c.port);
            EXPECT_EQ(info.device_id, c.device);
        }
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.text;
            // A refusal must give a reason, and that reason must never echo the key.
            EXPECT_EQ(why.find("AAAA"), std::string::npos);
        }
    }
}

TEST(IotLink, BackoffIsFullJitterUnderAnExponentialCeiling)
{
    // u = 0 may retry at once; the ceiling doubles up to the cap.
    EXPECT_DOUBLE_EQ(iot_backoff_delay(1, 120, 0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(iot_backoff_delay(1, 120, 0, 0.999), 0.999);
    // Attempt 3 gives a ceiling of 1·2³ = 8, and u = 0.5 gives 4.
    EXPECT_DOUBLE_EQ(iot_backoff_delay(1, 120, 3, 0.5), 4.0);
    // 2¹⁰ = 1024 is capped at 120, and half of that is 60.
    EXPECT_DOUBLE_EQ(iot_backoff_delay(1, 120, 10, 0.5), 60.0);
    EXPECT_DOUBLE_EQ(iot_backoff_delay(1, 120, 1000, 1.0), 120.0);
    // A base of 2 at attempt 2 gives a ceiling of 8, and a quarter of it is 2.
    EXPECT_DOUBLE_EQ(iot_backoff_delay(2, 120, 2, 0.25), 2.0);
}

}  // namespace

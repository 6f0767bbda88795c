// IoT Hub device credentials: the connection string and the shared access
// signature (SAS) token that the hub takes as the MQTT password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct iot_connection_info {
    std::string host;       // HostName as given, with its port when it names one
    std::string host_name;  // HostName without the port
    int port = 0;           // 0 when HostName names none
    std::string device_id;
    std::string key;        // SharedAccessKey, base64
};

// Parses "HostName=...;DeviceId=...;SharedAccessKey=..." (any order, other
// keys ignored). 0, or -1 with a reason in `why` (which never holds the key).
int iot_parse_connection_string(std::string_view text, iot_connection_info& out, std::string& why);

// Percent-encoding of everything but A-Z a-z 0-9 - _ . ~
std::string iot_url_encode(std::string_view text);
std::string iot_base64_encode(std::string_view bytes);
// false when the text is not base64.
bool iot_base64_decode(std::string_view text, std::string& bytes);

// Base64 HMAC-SHA256 of "URI\nEXPIRY" keyed with the base64-decoded key,
// before URL-encoding. Empty when the key is not base64.
std::string iot_sas_signature(std::string_view encoded_uri, std::string_view key_base64, int64_t expiry);

// "SharedAccessSignature sr=URI&sig=SIG&se=EXPIRY" for HOST/devices/DEVICEID,
// URI and SIG URL-encoded; empty when the key is not base64.
std::string iot_sas_token(std::string_view host, std::string_view device_id, std::string_view key_base64,
                          int64_t expiry);

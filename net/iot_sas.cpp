/*
 * Builds the device's login to the hub from a connection string. iot_parse_connection_string
 * splits and checks the string into iot_connection_info, and iot_sas_token turns host, device id
 * and key into the password. The token path URL-encodes the URI, base64-decodes the key, takes
 * OpenSSL's HMAC-SHA256 of "URI\nEXPIRY", base64-encodes the MAC and URL-encodes it again. A step
 * that fails yields an empty string, not a partial token, and no state is kept between calls.
 */
#include "net/iot_sas.h"

#include <array>
#include <charconv>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <vector>

namespace {

// A character's position in this string is its 6-bit value; encoding indexes it and decoding
// searches it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strips spaces, tabs, CR and LF from both ends only; whitespace inside stays.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Characters a host name may hold once the port is split off; no underscore, unlike
// iot_url_encode's unreserved set.
bool host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string iot_url_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Every other byte becomes %XX from its high and low nibble: '/' (0x2F) gives "%2F"
            // and a space gives "%20".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string iot_base64_encode(std::string_view bytes)
{
    std::string out;
    size_t i = 0;
    // Whole 3-byte groups give 4 characters each; i + 2 < size stops before a remainder of one or
    // two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // A one-byte remainder has 8 bits, so it needs 2 characters and "==". Two bytes ("Ma" skips
    // the loop with i = 0) have 16 bits, so they need 3 characters and one '='.
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool iot_base64_decode(std::string_view text, std::string& bytes)
{
    bytes.clear();
    // Only padded text is taken: the length must be a positive multiple of 4, so empty text fails.
    if (text.empty() || text.size() % 4 != 0) return false;
    unsigned v = 0;
    int bits = 0;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c == '=') {
            // Padding only at the end, at most two.
            if (i + 2 < text.size()) return false;
            // '=' counts as a zero digit so that bits keep adding up; the bytes this emits are cut
            // off by the resize below.
            ++pad;
            d = 0;
        } else {
            // A real digit after any '=' is refused, as in "TW=E".
            if (pad) return false;
            const char* p = std::char_traits<char>::find(kB64, 64, c);
            if (!p) return false;
            d = static_cast<int>(p - kB64);
        }
        // Older bits fall off the top of the unsigned v, and only the 8 bits above `bits` are
        // read. In "TWE=", T and W make 12 bits and emit a byte, E makes 10 and emits another, and
        // '=' makes 8 and emits a third; the resize drops one, leaving the 2 bytes "Ma".
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    if (pad > 2) return false;
    bytes.resize(bytes.size() - pad);
    return true;
}

std::string iot_sas_signature(std::string_view encoded_uri, std::string_view key_base64, int64_t expiry)
{
    std::string key;
    // A key that is not base64 gives an empty signature, and iot_sas_token then returns an empty
    // token.
    if (!iot_base64_decode(key_base64, key)) return {};
    // The URI is signed in the encoded form that also goes into sr=, followed by the expiry in
    // decimal seconds.
    const std::string to_sign = std::string(encoded_uri) + "\n" + std::to_string(expiry);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned mac_len = 0;
    // HMAC returns null on failure, which gives an empty signature; for SHA-256 mac_len is 32.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac.data(), &mac_len))
        return {};
    return iot_base64_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac_len));
}

std::string iot_sas_token(std::string_view host, std::string_view device_id, std::string_view key_base64,
                          int64_t expiry)
{
    // HOST/devices/DEVICEID is encoded as a whole, so its '/' become %2F.
    const std::string uri = iot_url_encode(std::string(host) + "/devices/" + std::string(device_id));
    const std::string sig = iot_sas_signature(uri, key_base64, expiry);
    if (sig.empty()) return {};
    // The base64 signature can hold '+', '/' and '=', so it is URL-encoded again; the expiry stays
    // plain decimal.
    return "SharedAccessSignature sr=" + uri + "&sig=" + iot_url_encode(sig) + "&se=" + std::to_string(expiry);
}

int iot_parse_connection_string(std::string_view text, iot_connection_info& out, std::string& why)
{
    // Reset first, so after a failure out may hold some fields of this string but none from an
    // earlier call.
    out = {};
    text = trim(text);
    if (text.empty()) {
        why = "empty connection string";
        return -1;
    }
    bool have_host = false, have_device = false, have_key = false;
    while (!text.empty()) {
        // Empty parts (";;" or a trailing ';') are skipped, a repeated name keeps its last value,
        // and unknown names are ignored.
        const size_t semi = text.find(';');
        std::string_view part = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
        part = trim(part);
        if (part.empty()) continue;
        // The value starts after the first '=', so a key ending in "=" or "==" keeps its padding.
        const size_t eq = part.find('=');
        // A part with no '=' or with an empty name ("=x") fails the whole string.
        if (eq == std::string_view::npos || eq == 0) {
            why = "a part without \"name=value\"";
            return -1;
        }
        const std::string_view name = part.substr(0, eq);
        const std::string_view value = part.substr(eq + 1);
        if (name == "HostName") {
            out.host = value;
            have_host = true;
        } else if (name == "DeviceId") {
            out.device_id = value;
            have_device = true;
        } else if (name == "SharedAccessKey") {
            out.key = value;
            have_key = true;
        }
    }
    // "HostName=" with an empty value counts as no HostName.
    if (!have_host || out.host.empty()) {
        why = "no HostName";
        return -1;
    }
    if (!have_device || out.device_id.empty()) {
        why = "no DeviceId";
        return -1;
    }
    if (!have_key || out.key.empty()) {
        why = "no SharedAccessKey";
        return -1;
    }
    // A device id goes into topics and the user name: the hub's own set.
    for (char c : out.device_id) {
        static constexpr std::string_view extra = "-.%_*?!(),:=@$'";
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) {
            why = "DeviceId holds a character the hub does not allow";
            return -1;
        }
    }
    if (out.device_id.size() > 128) {
        why = "DeviceId longer than 128 characters";
        return -1;
    }
    std::string key;
    // The key is decoded only as a check; out.key keeps the base64 text, which iot_sas_signature
    // decodes again.
    if (!iot_base64_decode(out.key, key)) {
        why = "SharedAccessKey is not base64";
        return -1;
    }
    // rfind takes the last ':', so "name:8883" gives host_name "name" and port 8883. With no ':',
    // npos as a length keeps the whole host, and port stays 0.
    const size_t colon = out.host.rfind(':');
    out.host_name = out.host.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string_view port = std::string_view(out.host).substr(colon + 1);
        int p = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        // The rest must be all digits and in 1..65535, so "name:", "name:80x" and "name:0" all
        // fail.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
            why = "HostName has a bad port";
            return -1;
        }
        out.port = p;
    }
    // Checked after the split, so ":443", whose name part is empty, still fails.
    if (out.host_name.empty()) {
        why = "no HostName";
        return -1;
    }
    for (char c : out.host_name)
        if (!host_char(c)) {
            why = "HostName is not a host name";
            return -1;
        }
    return 0;
}

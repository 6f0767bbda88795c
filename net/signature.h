// Signatures of firmware releases. A release's signature file states the
// version, size and SHA-256 of the firmware file and carries a signature
// of that statement, so the version is as trusted as the bytes:
//
//   orvex firmware release
//   version 3.2.7
//   size 1834620
//   sha256 <64 lower-case hex digits>
//   signature <base64 of the signature of the four lines above>
//
// The file itself is checked against the statement a chunk at a time, so
// that no firmware is ever held in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// What a release's signature file states.
struct SignedRelease {
    std::string version;  // dotted numbers, e.g. "3.2.7"
    uint64_t size = 0;    // bytes of the firmware file
    std::string sha256;   // its SHA-256 as 64 lower-case hex digits
};

// A signature file is a few hundred bytes; anything longer is no signature.
inline constexpr size_t SIGNATURE_FILE_MAX = 4096;

// Writes the signature file of a release with a PEM private key; false
// when the key cannot sign or the release is malformed.
bool signature_sign_release(std::string_view private_key_pem, const SignedRelease& release,
                            std::string& signature_file);
// Reads a signature file and checks its signature with the PEM public
// key; false for a malformed file or a signature that does not verify.
bool signature_read_release(std::string_view public_key_pem, std::string_view signature_file,
                            SignedRelease& release);

// A firmware version: one to four dotted numbers of up to six digits.
bool signature_version_valid(std::string_view version);
// -1, 0 or 1 as version a is older than, the same as or newer than b
// ("3.10" is newer than "3.9"; "3.2" is the same as "3.2.0"). Both must be
// valid.
int signature_compare_versions(std::string_view a, std::string_view b);

// SHA-256 of a file fed a chunk at a time.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    bool update(const void* data, size_t n);
    // The digest as 64 lower-case hex digits; empty on failure.
    std::string finish();
    uint64_t bytes() const { return bytes_; }

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
    uint64_t bytes_ = 0;
    bool ok_;
};

// True when signature is a valid signature of data by the PEM public key.
// Ed25519 keys sign the data itself; RSA and EC keys sign its SHA-256
// (what "openssl dgst -sha256 -sign" makes).
bool signature_verify(std::string_view public_key_pem, std::string_view data, std::string_view signature);

// Signs data with a PEM private key as signature_verify expects; false
// when the key cannot be read or signing fails.
bool signature_sign(std::string_view private_key_pem, std::string_view data, std::string& signature);

// A new Ed25519 key pair as PEM texts; false on failure.
bool signature_make_keys(std::string& private_key_pem, std::string& public_key_pem);

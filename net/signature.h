// Detached signatures of downloaded firmware: a file is trusted only when
// its signature verifies with the public key kept on the meter.
#pragma once

#include <string>
#include <string_view>

// True when signature is a valid signature of data by the PEM public key.
// Ed25519 keys sign the data itself; RSA and EC keys sign its SHA-256
// (what "openssl dgst -sha256 -sign" makes).
bool signature_verify(std::string_view public_key_pem, std::string_view data, std::string_view signature);

// Signs data with a PEM private key as signature_verify expects; false
// when the key cannot be read or signing fails.
bool signature_sign(std::string_view private_key_pem, std::string_view data, std::string& signature);

// A new Ed25519 key pair as PEM texts; false on failure.
bool signature_make_keys(std::string& private_key_pem, std::string& public_key_pem);

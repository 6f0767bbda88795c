// Firmware signature files: whatever a server sends as NAME.sig is read
// without harm and never taken without a signature, and a release signed
// from the input's fields reads back as it was signed.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_common.h"
#include "net/signature.h"

namespace {

struct Keys {
    std::string priv, pub;
    Keys()
    {
        if (!signature_make_keys(priv, pub)) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Keys keys;
    const std::string input = fuzz::text(data, size);
    SignedRelease read;
    // No input carries this run's fresh key's signature.
    if (signature_read_release(keys.pub, input, read)) std::abort();

    // The first line as a version, the rest as the digest; signed, the
    // release must read back exactly, and any changed byte must not.
    std::string version, rest;
    fuzz::split_first_line(input, version, rest);
    const SignedRelease release{version, size, rest};
    std::string file;
    const bool signed_ok = signature_sign_release(keys.priv, release, file);
    if (signed_ok != (signature_version_valid(version) && rest.size() == 64 &&
                      rest.find_first_not_of("0123456789abcdef") == std::string::npos))
        std::abort();
    if (signed_ok) {
        if (!signature_read_release(keys.pub, file, read) || read.version != release.version ||
            read.size != release.size || read.sha256 != release.sha256)
            std::abort();
        std::string changed = file;
        changed[size % changed.size()] ^= 1;
        if (signature_read_release(keys.pub, changed, read)) std::abort();
    }
    if (signature_version_valid(version)) {
        const int self = signature_compare_versions(version, version);
        const int against = signature_compare_versions(version, "3.2.6");
        if (self != 0 || against != -signature_compare_versions("3.2.6", version)) std::abort();
    }
    return 0;
}

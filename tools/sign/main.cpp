// orvex-sign: makes the key pair that signs firmware, signs files with it
// and checks signatures, exactly as the meter checks a firmware download.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "net/signature.h"

namespace {

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvex-sign keygen PRIVATE_KEY PUBLIC_KEY\n"
                 "       orvex-sign sign PRIVATE_KEY FILE [SIGNATURE]\n"
                 "       orvex-sign verify PUBLIC_KEY FILE [SIGNATURE]\n"
                 "  keygen  writes a new Ed25519 key pair as PEM (the private key with mode 0600)\n"
                 "  sign    writes the detached signature of FILE (default FILE.sig)\n"
                 "  verify  checks it; exit status 0 when it is good, 1 when not\n");
}

bool read(const std::string& path, std::string& text)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "orvex-sign: cannot read %s\n", path.c_str());
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    return true;
}

bool write(const std::string& path, const std::string& text, mode_t mode)
{
    // Created with its final mode, so a private key is never readable by
    // others, not even for a moment.
    const mode_t old = umask(static_cast<mode_t>(~mode & 0777));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    umask(old);
    if (f) f << text;
    if (!f || (f.close(), !f)) {
        std::fprintf(stderr, "orvex-sign: cannot write %s\n", path.c_str());
        return false;
    }
    chmod(path.c_str(), mode);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "-h" || cmd == "--help") {
        usage(stdout);
        return 0;
    }
    if (cmd == "keygen" && argc == 4) {
        std::string priv, pub;
        if (!signature_make_keys(priv, pub)) {
            std::fprintf(stderr, "orvex-sign: cannot make a key pair\n");
            return 1;
        }
        return write(argv[2], priv, 0600) && write(argv[3], pub, 0644) ? 0 : 1;
    }
    if ((cmd == "sign" || cmd == "verify") && (argc == 4 || argc == 5)) {
        const std::string file = argv[3];
        const std::string sig_file = argc == 5 ? argv[4] : file + ".sig";
        std::string key, data;
        if (!read(argv[2], key) || !read(file, data)) return 1;
        if (cmd == "sign") {
            std::string signature;
            if (!signature_sign(key, data, signature)) {
                std::fprintf(stderr, "orvex-sign: %s is not a private key this tool can sign with\n", argv[2]);
                return 1;
            }
            return write(sig_file, signature, 0644) ? 0 : 1;
        }
        std::string signature;
        if (!read(sig_file, signature)) return 1;
        const bool good = signature_verify(key, data, signature);
        std::printf("%s: %s\n", file.c_str(), good ? "good signature" : "BAD signature");
        return good ? 0 : 1;
    }
    usage(stderr);
    return 2;
}

// orvex-sign: makes the key pair that signs firmware, signs releases with
// it and checks their signatures, exactly as the meter checks a firmware
// download.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "net/signature.h"

namespace {

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvex-sign keygen PRIVATE_KEY PUBLIC_KEY\n"
                 "       orvex-sign sign PRIVATE_KEY FILE VERSION [SIGNATURE]\n"
                 "       orvex-sign verify PUBLIC_KEY FILE [SIGNATURE]\n"
                 "  keygen  writes a new Ed25519 key pair as PEM (the private key with mode 0600)\n"
                 "  sign    writes the signature file of FILE as release VERSION (e.g. 3.2.7; default\n"
                 "          FILE.sig): the version, size and SHA-256 of FILE, signed\n"
                 "  verify  checks it and prints the version; exit status 0 when it is good, 1 when not\n");
}

// Reads the whole file into text and fails, with a message on standard error, when it can't be
// opened or holds more than max bytes; the size is checked only after all of it is read.
bool read(const std::string& path, std::string& text, size_t max)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "orvex-sign: cannot read %s\n", path.c_str());
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    if (text.size() > max) {
        std::fprintf(stderr, "orvex-sign: %s is too long\n", path.c_str());
        return false;
    }
    return true;
}

// Size and SHA-256 of a file, read a chunk at a time.
bool digest(const std::string& path, uint64_t& size, std::string& sha256)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "orvex-sign: cannot read %s\n", path.c_str());
        return false;
    }
    Sha256Stream hash;
    std::vector<char> chunk(1 << 16);
    // Loops until a read comes up short. The last chunk sets eof and fail, but its gcount bytes
    // are still hashed: a 70000-byte file is hashed as 65536 and then 4464 bytes.
    while (f) {
        f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (f.gcount() > 0 && !hash.update(chunk.data(), static_cast<size_t>(f.gcount()))) return false;
    }
    // Only badbit marks a read error here, since failbit is also set by the normal end of file.
    if (f.bad()) {
        std::fprintf(stderr, "orvex-sign: cannot read %s\n", path.c_str());
        return false;
    }
    // The size is taken from the hash stream, not from the file system.
    size = hash.bytes();
    sha256 = hash.finish();
    // An empty digest from finish counts as a failure.
    return !sha256.empty();
}

bool write(const std::string& path, const std::string& text, mode_t mode)
{
    // Created with its final mode, so a private key is never readable by
    // others, not even for a moment.
    const mode_t old = umask(static_cast<mode_t>(~mode & 0777));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The umask is restored right after the open, so it shapes only this file's creation.
    umask(old);
    if (f) f << text;
    // The close is checked too, since buffered data may only be flushed, and fail, there. The
    // comma expression closes first and then tests the stream.
    if (!f || (f.close(), !f)) {
        std::fprintf(stderr, "orvex-sign: cannot write %s\n", path.c_str());
        return false;
    }
    // An existing file keeps its old mode when truncated, so chmod applies mode in that case too.
    chmod(path.c_str(), mode);
    return true;
}

// Cap on a key file's size, 64 KiB.
constexpr size_t kKeyMax = 1 << 16;

}  // namespace

int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "-h" || cmd == "--help") {
        usage(stdout);
        return 0;
    }
    // The private key is written before the public one. If the public key fails, the private key
    // stays written and the exit status is 1.
    if (cmd == "keygen" && argc == 4) {
        std::string priv, pub;
        if (!signature_make_keys(priv, pub)) {
            std::fprintf(stderr, "orvex-sign: cannot make a key pair\n");
            return 1;
        }
        return write(argv[2], priv, 0600) && write(argv[3], pub, 0644) ? 0 : 1;
    }
    // The version is checked before any file is read, so a bad version exits 2, and a read or
    // signing failure exits 1.
    if (cmd == "sign" && (argc == 5 || argc == 6)) {
        const std::string file = argv[3];
        SignedRelease release;
        release.version = argv[4];
        if (!signature_version_valid(release.version)) {
            std::fprintf(stderr, "orvex-sign: \"%s\" is no version (one to four dotted numbers, e.g. 3.2.7)\n",
                         argv[4]);
            return 2;
        }
        std::string key, signature;
        if (!read(argv[2], key, kKeyMax) || !digest(file, release.size, release.sha256)) return 1;
        if (!signature_sign_release(key, release, signature)) {
            std::fprintf(stderr, "orvex-sign: %s is not a private key this tool can sign with\n", argv[2]);
            return 1;
        }
        // The default signature path is FILE with ".sig" appended: "fw.bin" gives "fw.bin.sig".
        return write(argc == 6 ? argv[5] : file + ".sig", signature, 0644) ? 0 : 1;
    }
    if (cmd == "verify" && (argc == 4 || argc == 5)) {
        const std::string file = argv[3];
        std::string key, signature, sha256;
        uint64_t size = 0;
        if (!read(argv[2], key, kKeyMax) || !read(argc == 5 ? argv[4] : file + ".sig", signature, SIGNATURE_FILE_MAX) ||
            !digest(file, size, sha256))
            return 1;
        SignedRelease release;
        // Good only when the signature reads with the key and its size and digest both match the
        // file as it is now. A file changed after signing fails even though its signature is
        // valid.
        const bool good = signature_read_release(key, signature, release) && release.size == size &&
                          release.sha256 == sha256;
        if (good)
            std::printf("%s: good signature, version %s\n", file.c_str(), release.version.c_str());
        else
            std::printf("%s: BAD signature\n", file.c_str());
        // A bad signature exits 1, the same as unreadable input, which keeps it apart from usage
        // errors (2).
        return good ? 0 : 1;
    }
    // Reached by any other command or a wrong argument count.
    usage(stderr);
    return 2;
}

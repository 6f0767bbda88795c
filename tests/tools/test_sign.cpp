// orvex-sign: the release tool's signatures are the ones the meter accepts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "net/signature.h"
#include "orvex_paths.h"
#include "tests/fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs orvex-sign with its output discarded and returns its exit status, or -1 if it did not exit
// normally.
int sign_tool(const std::string& args)
{
    const std::string cmd = std::string(ORVEX_BINARY_DIR) + "/orvex-sign " + args + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Like sign_tool, but stdout and stderr both go to a file in a temporary directory, whose text is
// read back into said once the command has finished.
int sign_tool_said(const std::string& args, std::string& said)
{
    orvex_test::TempDir dir;
    const std::string out = dir.path() + "/said";
    const std::string cmd = std::string(ORVEX_BINARY_DIR) + "/orvex-sign " + args + " >" + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    said = orvex_test::slurp(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Signs and verifies with the tool, then reads the same .sig through the library, so both sides
// must share one format.
TEST(SignTool, SignsWhatTheMeterVerifies)
{
    orvex_test::TempDir dir;
    const std::string d = dir.path();
    std::ofstream(d + "/fw", std::ios::binary) << "firmware 3.2.7";
    ASSERT_EQ(sign_tool("keygen " + d + "/key.pem " + d + "/key.pub.pem"), 0);
    // The private key must be readable and writable by its owner only; mask keeps only the
    // permission bits for the comparison.
    EXPECT_EQ(fs::status(d + "/key.pem").permissions() & fs::perms::mask, fs::perms(0600));
    // With no output path given, the signature lands next to the file as fw.sig, where the library
    // read below finds it.
    ASSERT_EQ(sign_tool("sign " + d + "/key.pem " + d + "/fw 3.2.7"), 0);
    std::string said;
    EXPECT_EQ(sign_tool_said("verify " + d + "/key.pub.pem " + d + "/fw", said), 0);
    EXPECT_EQ(said, d + "/fw: good signature, version 3.2.7\n");
    SignedRelease release;
    ASSERT_TRUE(signature_read_release(orvex_test::slurp(d + "/key.pub.pem"), orvex_test::slurp(d + "/fw.sig"), release));
    EXPECT_EQ(release.version, "3.2.7");
    // 14 is the length of "firmware 3.2.7".
    EXPECT_EQ(release.size, 14u);
    // sha256sum of "firmware 3.2.7".
    Sha256Stream hash;
    hash.update("firmware 3.2.7", 14);
    EXPECT_EQ(release.sha256, hash.finish());

    // Same length, other content: only the digest shows the change, and verify reports it with
    // status 1.
    std::ofstream(d + "/fw", std::ios::binary) << "firmware 3.2.8";
    EXPECT_EQ(sign_tool_said("verify " + d + "/key.pub.pem " + d + "/fw", said), 1);
    EXPECT_EQ(said, d + "/fw: BAD signature\n");
    // Status 1 for a key that cannot sign or cannot be read, 2 for a command line that cannot be
    // used.
    EXPECT_EQ(sign_tool("sign " + d + "/key.pub.pem " + d + "/fw 3.2.8"), 1);  // not a private key
    EXPECT_EQ(sign_tool("sign " + d + "/missing.pem " + d + "/fw 3.2.8"), 1);
    // The version is asked for, and must be one.
    EXPECT_EQ(sign_tool("sign " + d + "/key.pem " + d + "/fw"), 2);
    EXPECT_EQ(sign_tool("sign " + d + "/key.pem " + d + "/fw v3.2.8"), 2);
    // A fourth argument names where the signature goes, and verify accepts the same path to read
    // it from.
    EXPECT_EQ(sign_tool("sign " + d + "/key.pem " + d + "/fw 3.2.8 " + d + "/other.sig"), 0);
    EXPECT_EQ(sign_tool("verify " + d + "/key.pub.pem " + d + "/fw " + d + "/other.sig"), 0);
    EXPECT_EQ(sign_tool("frobnicate"), 2);
}

// What a signature file may be: exactly the signed form, nothing looser.
TEST(Signature, OnlyTheExactSignedFormIsRead)
{
    std::string priv, pub;
    ASSERT_TRUE(signature_make_keys(priv, pub));
    // Sixty-four lowercase hex digits form a well-formed SHA-256 digest; the malformed releases at
    // the end vary only that form or the version.
    const SignedRelease release{"3.2.7", 5017, std::string(64, 'a')};
    std::string good;
    ASSERT_TRUE(signature_sign_release(priv, release, good));
    SignedRelease read;
    ASSERT_TRUE(signature_read_release(pub, good, read));
    EXPECT_EQ(read.version, "3.2.7");
    EXPECT_EQ(read.size, 5017u);
    EXPECT_EQ(read.sha256, release.sha256);
    // The final newline may be lost on the way.
    EXPECT_TRUE(signature_read_release(pub, good.substr(0, good.size() - 1), read));

    // Replaces the first occurrence of from in the good text; if from is absent, EXPECT_NE reports
    // it and the text comes back unchanged, so a mistyped case does not go unnoticed.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"size changed", edited("size 5017", "size 5018")},
        {"size with a leading zero", edited("size 5017", "size 05017")},
        {"digest changed", edited("sha256 a", "sha256 b")},
        {"header changed", edited("orvex firmware release", "orvex firmware releasE")},
        {"a blank doubled", edited("version 3.2.7", "version  3.2.7")},
        {"a line break as CR LF", edited("version 3.2.7\n", "version 3.2.7\r\n")},
        {"more after the signature", good + "x\n"},
        {"a line before", "\n" + good},
        {"signature cut", edited("=\n", "\n")},
        // The last character before "==" carries four unused bits, which a
        // lax decoder ignores: the same signature in another text.
        {"unused bits of the signature set",
         [&] {
             static const std::string alphabet =
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             std::string s = good;
             // The character before the == padding: in a correct encoding its index in the
             // alphabet is a multiple of 16, its low four bits being unused, so adding one stays
             // inside the alphabet and alters only unused bits.
             const size_t at = s.find("==\n") - 1;
             s[at] = alphabet[alphabet.find(s[at]) + 1];
             return s;
         }()},
        {"signature of another key", [&] {
             // A signature of the same release under a fresh key must not pass this test's public
             // key.
             std::string p2, q2, s2;
             EXPECT_TRUE(signature_make_keys(p2, q2));
             EXPECT_TRUE(signature_sign_release(p2, release, s2));
             return s2;
         }()},
        {"too long", good + std::string(SIGNATURE_FILE_MAX, '\n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(signature_read_release(pub, c.text, read));
    }
    // A malformed release is not signed at all.
    for (const SignedRelease& bad : {SignedRelease{"3.2.x", 1, std::string(64, 'a')},
                                     SignedRelease{"3.2.7", 1, std::string(64, 'A')},
                                     SignedRelease{"3.2.7", 1, std::string(63, 'a')}}) {
        std::string out;
        EXPECT_FALSE(signature_sign_release(priv, bad, out)) << bad.version << " " << bad.sha256;
    }
}

TEST(Signature, VersionsCompareByTheirNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        // -1, 0 or 1: the sign of a compared with b.
        int order;
    } cases[] = {
        {"3.2.6", "3.2.6", 0}, {"3.2", "3.2.0", 0},   {"3.2.5", "3.2.6", -1}, {"3.10", "3.9", 1},
        {"4", "3.99.99", 1},   {"3.2.6.1", "3.2.6", 1}, {"0.0.1", "0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        // Components compare as numbers and missing ones count as zero: "3.2" equals "3.2.0",
        // "3.10" is above "3.9", "0.0.1" above "0".
        EXPECT_EQ(signature_compare_versions(c.a, c.b), c.order);
        // Swapping the arguments must flip the sign.
        EXPECT_EQ(signature_compare_versions(c.b, c.a), -c.order);
    }
    // Refused: empty components, anything but digits and dots, five components and a seven-digit
    // component; the list below accepts four components and a six-digit one.
    for (const char* v : {"", "3.", ".3", "3..2", "v3", "3.2.6-rc1", "1.2.3.4.5", "1234567", "-1", "3.2 "})
        EXPECT_FALSE(signature_version_valid(v)) << v;
    for (const char* v : {"3", "3.2.6", "1.2.3.4", "123456.0"}) EXPECT_TRUE(signature_version_valid(v)) << v;
}

TEST(Signature, RsaKeysSignTheSha256)
{
    // What "openssl dgst -sha256 -sign" makes is accepted as well.
    orvex_test::TempDir dir;
    const std::string d = dir.path();
    std::ofstream(d + "/fw", std::ios::binary) << "firmware";
    const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                            "/rsa.pem 2>/dev/null && openssl pkey -in " + d + "/rsa.pem -pubout -out " + d +
                            "/rsa.pub 2>/dev/null && openssl dgst -sha256 -sign " + d + "/rsa.pem -out " + d +
                            "/fw.sig " + d + "/fw";
    // Needs the openssl command; the 2048-bit RSA signature covers the raw file bytes, not a
    // release record.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string pub = orvex_test::slurp(d + "/rsa.pub");
    EXPECT_TRUE(signature_verify(pub, "firmware", orvex_test::slurp(d + "/fw.sig")));
    // One letter changed in case is enough for signature_verify to refuse the data.
    EXPECT_FALSE(signature_verify(pub, "firmwarE", orvex_test::slurp(d + "/fw.sig")));
}

}  // namespace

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

int sign_tool(const std::string& args)
{
    const std::string cmd = std::string(ORVEX_BINARY_DIR) + "/orvex-sign " + args + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(SignTool, SignsWhatTheMeterVerifies)
{
    orvex_test::TempDir dir;
    const std::string d = dir.path();
    std::ofstream(d + "/fw", std::ios::binary) << "firmware 3.2.7";
    ASSERT_EQ(sign_tool("keygen " + d + "/key.pem " + d + "/key.pub.pem"), 0);
    EXPECT_EQ(fs::status(d + "/key.pem").permissions() & fs::perms::mask, fs::perms(0600));
    ASSERT_EQ(sign_tool("sign " + d + "/key.pem " + d + "/fw"), 0);
    EXPECT_EQ(sign_tool("verify " + d + "/key.pub.pem " + d + "/fw"), 0);
    EXPECT_TRUE(signature_verify(orvex_test::slurp(d + "/key.pub.pem"), "firmware 3.2.7",
                                 orvex_test::slurp(d + "/fw.sig")));

    std::ofstream(d + "/fw", std::ios::binary) << "firmware 3.2.8";
    EXPECT_EQ(sign_tool("verify " + d + "/key.pub.pem " + d + "/fw"), 1);
    EXPECT_EQ(sign_tool("sign " + d + "/key.pub.pem " + d + "/fw"), 1);  // not a private key
    EXPECT_EQ(sign_tool("sign " + d + "/missing.pem " + d + "/fw"), 1);
    EXPECT_EQ(sign_tool("frobnicate"), 2);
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
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string pub = orvex_test::slurp(d + "/rsa.pub");
    EXPECT_TRUE(signature_verify(pub, "firmware", orvex_test::slurp(d + "/fw.sig")));
    EXPECT_FALSE(signature_verify(pub, "firmwarE", orvex_test::slurp(d + "/fw.sig")));
}

}  // namespace

// The download commands: firmware taken only with a good signature,
// configuration files copied, and URLs that try anything else refused
// before a download runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "net/c2d.h"
#include "net/signature.h"
#include "sim/download_tools.h"
#include "tests/hw/fault_port.h"
#include "tests/net/c2d_fixture.h"

namespace {

using orvex_test::C2dTest;
using orvex_test::Outcome;
namespace fs = std::filesystem;

// The URL every firmware test serves. Its last path segment, "orvex-3.2.7", is the name that the
// replies use and that the firmware is stored under in /home/root.
constexpr char kUrl[] = "https://updates.example.com/fw/orvex-3.2.7";

// Each test starts with the access codes set and a fresh key pair. The public half sits at the
// meter's key path, and the serving directory exists but is empty.
class DownloadTest : public C2dTest {
protected:
    void SetUp() override
    {
        // The base setup runs first, before anything here writes into the sandbox through put or
        // srv.
        C2dTest::SetUp();
        // The firmware and configuration commands are built from kFirmwareCode and kConfigCode, so
        // the codes must be in place before any test runs a command.
        set_access_codes();
        // ASSERT in SetUp ends the test at once if no keys are made. Every signature below relies
        // on private_key_ signing and public_key_ verifying.
        ASSERT_TRUE(signature_make_keys(private_key_, public_key_));
        // The meter's verification key. Two rejection cases remove it or overwrite it, so the
        // rejection loop writes it back at the start of each round.
        put("/home/root/config/firmware-key.pem", public_key_);
        // srv lies in the test directory, not under /home/root, so the files it serves are never
        // counted by leftovers.
        fs::create_directories(srv());
    }

    std::string srv() const { return dir_.path() + "/srv"; }
    // A file the scene serves.
    std::string served(const std::string& name, const std::string& contents) const
    {
        // Written in binary so every byte of the firmware string reaches the file unchanged. A
        // second call with the same name overwrites the first.
        const std::string path = srv() + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        // The returned host path is what a scene "file" entry points at.
        return path;
    }
    std::string sign(const std::string& data, const std::string& key) const
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning
        // void. A failed sign returns an empty signature.
        std::string sig;
        EXPECT_TRUE(signature_sign(key, data, sig));
        return sig;
    }
    // Serves the firmware and a signature at URL and URL.sig.
    void serve_firmware(const std::string& firmware, const std::string& signature)
    {
        // The scene maps each URL to what it serves. The signature is served at the same URL with
        // ".sig" appended.
        nlohmann::json downloads;
        downloads[kUrl] = {{"file", served("fw", firmware)}};
        downloads[std::string(kUrl) + ".sig"] = {{"file", served("fw.sig", signature)}};
        scene(nlohmann::json({{"downloads", downloads}}).dump());
    }
    bool leftovers() const
    {
        // Looks one level deep in /home/root only: any entry whose name starts with '.' counts.
        // The config directory below it is not searched.
        for (const auto& e : fs::directory_iterator(host("/home/root")))
            if (e.path().filename().string()[0] == '.') return true;
        return false;
    }
    // A command is its access code, one space, then the URL. run returns the Outcome: result,
    // reply, whether a reply was sent, printed text and syncs.
    Outcome update(const std::string& url) { return run(std::string(kFirmwareCode) + " " + url); }
    Outcome copy(const std::string& url) { return run(std::string(kConfigCode) + " " + url); }

    std::string private_key_, public_key_;
    // Over 5000 bytes long. The rejection test flips one bit of byte 10 to make a file that no
    // longer matches its signature.
    const std::string firmware_ = std::string("\x7f" "ELF orvex 3.2.7 ") + std::string(5000, '\x90');
};

TEST_F(DownloadTest, AGoodSignatureMakesTheFirmwareExecutableAndRestarts)
{
    // Signed with the fixture's own private key, so the installed public key verifies it.
    serve_firmware(firmware_, sign(firmware_, private_key_));
    const Outcome o = update(kUrl);
    EXPECT_EQ(o.result, 0);
    // The reply names the file by the URL's last segment.
    EXPECT_EQ(o.reply, "Firmware download of orvex-3.2.7 executed");
    // The watchdog trip flag is the restart the test name speaks of.
    EXPECT_TRUE(globals_get_trip_watchdog());
    const std::string path = host("/home/root/orvex-3.2.7");
    EXPECT_EQ(orvex_test::slurp(path), firmware_);
    // The owner execute bit must be set on the stored firmware.
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Kept for the launcher, which checks it again before each start.
    EXPECT_TRUE(signature_verify(public_key_, orvex_test::slurp(path), orvex_test::slurp(path + ".sig")));
    // No dot-named file remains in /home/root after a successful download.
    EXPECT_FALSE(leftovers());
    // The download must be synced to storage at least once.
    EXPECT_GE(o.syncs, 1);
}

TEST_F(DownloadTest, WithoutAGoodSignatureNothingIsKeptAndTheMeterStays)
{
    // A second key pair, used only to sign with a key the meter does not hold.
    std::string other_private, other_public;
    ASSERT_TRUE(signature_make_keys(other_private, other_public));
    std::string tampered = firmware_;
    // Flips the lowest bit of byte 10 after signing, so the signature of the original no longer
    // fits.
    tampered[10] ^= 1;
    // Each case only arranges the scene or the key file; the loop body runs the command and checks
    // the same outcome for all of them.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"signed by another key", [&] { serve_firmware(firmware_, sign(firmware_, other_private)); }},
        {"file changed after signing", [&] { serve_firmware(tampered, sign(firmware_, private_key_)); }},
        {"signature of nothing", [&] { serve_firmware(firmware_, ""); }},
        {"signature is garbage", [&] { serve_firmware(firmware_, std::string(64, 'x')); }},
        {"no signature file",
         [&] {
             nlohmann::json d;
             d[kUrl] = {{"file", served("fw", firmware_)}};
             scene(nlohmann::json({{"downloads", d}}).dump());
         }},
        {"download fails",
         [&] {
             nlohmann::json d;
             d[kUrl] = {{"fail", 4}};
             d[std::string(kUrl) + ".sig"] = {{"file", served("fw.sig", sign(firmware_, private_key_))}};
             scene(nlohmann::json({{"downloads", d}}).dump());
         }},
        {"no key on the meter",
         [&] {
             serve_firmware(firmware_, sign(firmware_, private_key_));
             fs::remove(host("/home/root/config/firmware-key.pem"));
         }},
        {"key file is not a key",
         [&] {
             serve_firmware(firmware_, sign(firmware_, private_key_));
             put("/home/root/config/firmware-key.pem", "not a key\n");
         }},
    };
    // Each round resets the key and the current firmware, so a case that removed or replaced the
    // key does not carry over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("/home/root/config/firmware-key.pem", public_key_);
        // The firmware that runs now stays as it is.
        put("/home/root/orvex-3.2.7", "old firmware");
        // Mode 0644 has no execute bit, so the check below can see whether any chmod reached the
        // old file.
        fs::permissions(host("/home/root/orvex-3.2.7"), fs::perms(0644));
        c.arrange();
        const Outcome o = update(kUrl);
        // Every rejection gives -2, whether the signature, the key or the download itself failed.
        EXPECT_EQ(o.result, -2);
        EXPECT_EQ(o.reply, "Firmware download of orvex-3.2.7 rejected");
        // Only the prefix is checked; the reason after it differs per case.
        EXPECT_NE(o.printed.find("Error: C2D Firmware Download rejected: "), std::string::npos);
        EXPECT_FALSE(globals_get_trip_watchdog());
        EXPECT_EQ(file("/home/root/orvex-3.2.7"), "old firmware");
        EXPECT_EQ(fs::status(host("/home/root/orvex-3.2.7")).permissions() & fs::perms::owner_exec, fs::perms::none);
        // A rejected download leaves no dot-named temporary behind.
        EXPECT_FALSE(leftovers());
    }
}

TEST_F(DownloadTest, UrlsThatTryAnythingElseAreRefusedBeforeAnyDownload)
{
    // Everything is served, so any refusal here comes from the URL check alone.
    serve_firmware(firmware_, sign(firmware_, private_key_));
    // error is the text that follows "Error: C2D Firmware Download " in the printed output.
    struct Case {
        std::string url;
        const char* error;
    } cases[] = {
        {"ftp://updates.example.com/orvex-3.2.7", "URL refused"},
        {"file:///home/root/orvex-3.2.7", "URL refused"},
        {"orvex-3.2.7", "URL refused"},
        {"-O/home/root/config/devicecfg.csv https://h/orvex", "URL refused"},
        {"https://h/orvex;reboot", "URL refused"},
        {"https://h/orvex$(reboot)", "URL refused"},
        {"https://h/orvex`reboot`", "URL refused"},
        {"https://h/orvex|sh", "URL refused"},
        {"https://h/orvex&&reboot", "URL refused"},
        {"https://h/orvex>/home/root/config/devicecfg.csv", "URL refused"},
        {"https://h/orvex 3.2.7", "URL refused"},
        {"https://h/orvex'x'", "URL refused"},
        {"https://h/orvex\"x\"", "URL refused"},
        {"https://h/orvex\nreboot", "URL refused"},
        {"https://h/orvex?x=1", "URL refused"},
        {"https://h/orvex#x", "URL refused"},
        {"https://user:pw@h/orvex", "URL refused"},
        {"https:///orvex", "URL refused"},
        {"https://-h/orvex", "URL refused"},
        {"https://h/" + std::string(900, 'a') + "/orvex", "URL refused"},
        {"https://h/x/..%2forvex%2f..%2f..%2fetc", "malformed file name"},
        {"https://h/firmware.bin", "malformed file name"},
        {"https://h/orvex/", "malformed file name"},
        {"https://h/fw/orvex/../../x", "malformed file name"},
    };
    // The last four URLs pass the URL check but fail on the file name: an encoded slash, a name
    // other than orvex, an empty last segment or a ".." step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Outcome o = update(c.url);
        EXPECT_EQ(o.result, -2);
        // Unlike a rejection after a download, these refusals send no reply at all.
        EXPECT_FALSE(o.replied);
        EXPECT_NE(o.printed.find(std::string("Error: C2D Firmware Download ") + c.error), std::string::npos)
            << o.printed;
        EXPECT_FALSE(globals_get_trip_watchdog());
    }
    // Across all cases the download model recorded no fetch.
    EXPECT_EQ(model<sim::DownloadTools>().fetched.size(), 0u);
    EXPECT_FALSE(fs::exists(host("/home/root/orvex-3.2.7")));
}

TEST_F(DownloadTest, HttpAndAPortAreAccepted)
{
    // The http scheme and an explicit port are both accepted. The file name is still the last path
    // segment.
    const std::string url = "http://mirror.example.com:8080/fw/orvex-3.2.7";
    nlohmann::json d;
    d[url] = {{"file", served("fw", firmware_)}};
    d[url + ".sig"] = {{"file", served("fw.sig", sign(firmware_, private_key_))}};
    scene(nlohmann::json({{"downloads", d}}).dump());
    const Outcome o = update(url);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "Firmware download of orvex-3.2.7 executed");
}

TEST_F(DownloadTest, AConfigurationFileIsCopiedAndTakesEffectAfterTheRestart)
{
    const std::string url = "https://updates.example.com/cfg/devicecfg.csv";
    nlohmann::json d;
    // A "text" entry serves its contents inline instead of from a file.
    d[url] = {{"text", "Device Type,4\n"}};
    scene(nlohmann::json({{"downloads", d}}).dump());
    const Outcome o = copy(url);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "Config file copy executed");
    EXPECT_TRUE(globals_get_trip_watchdog());
    // config() must equal the served text exactly.
    EXPECT_EQ(config(), "Device Type,4\n");
    EXPECT_FALSE(leftovers());
    // The configuration file is not also left in /home/root, where firmware goes.
    EXPECT_FALSE(fs::exists(host("/home/root/devicecfg.csv")));
}

// The copy replaces its target in one step: a copy program killed half-way
// (as a restart would) can no longer leave half a file, the new file comes
// through a flushed temporary, and a failed write keeps the old file whole.
TEST_F(DownloadTest, AConfigurationCopyReplacesItsTargetInOneStep)
{
    const std::string url = "https://h/devicecfg.csv";
    const std::string copied = "Device Type,4\nTemperature Units,C\nLight Level Units,Lux\n";
    nlohmann::json d;
    d[url] = {{"text", copied}};
    scene(nlohmann::json({{"downloads", d}}).dump());
    // The old contents that the copy must replace.
    put("/home/root/config/devicecfg.csv", "Device Type,5\n");
    // A copy program that dies after writing half of its file.
    meter().on_shell("cp", [this, copied](const std::vector<std::string>& argv, std::string&) {
        std::ofstream(host(argv.back()), std::ios::binary) << copied.substr(0, copied.size() / 2);
        return 137;
    });
    // Log position before the copy, so only entries made by this copy are examined.
    const size_t logged = meter().file_log().size();
    Outcome o = copy(url);
    // Success with the full contents shows that the target does not come from the cp that died.
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(config(), copied);
    std::vector<std::string> steps;
    // Only log entries naming devicecfg.csv are kept, in order.
    for (size_t k = logged; k < meter().file_log().size(); ++k)
        if (meter().file_log()[k].find("devicecfg.csv") != std::string::npos) steps.push_back(meter().file_log()[k]);
    // Exactly two entries: the temporary is fsynced, then renamed over the target. Any other
    // logged step on either file would break the equality.
    EXPECT_EQ(steps, (std::vector<std::string>{"fsync /home/root/config/devicecfg.csv.tmp",
                                                "rename /home/root/config/devicecfg.csv.tmp /home/root/config/devicecfg.csv"}));

    // No room for the new file: the old one stays whole, and no restart.
    globals_set_trip_watchdog(false);
    put("/home/root/config/devicecfg.csv", "Device Type,5\n");
    // FaultPort wraps the meter and fails writes with ENOSPC. It is the installed platform for one
    // copy only, then the meter is installed again.
    orvex_test::FaultPort faults(meter());
    faults.fail_write(ENOSPC);
    platform::install(&faults);
    o = copy(url);
    platform::install(&meter());
    EXPECT_EQ(o.result, -2);
    EXPECT_EQ(o.reply, "Config file copy failed");
    EXPECT_NE(o.printed.find("Error: C2D Copy Config File copy failed"), std::string::npos) << o.printed;
    EXPECT_FALSE(globals_get_trip_watchdog());
    EXPECT_EQ(config(), "Device Type,5\n");
    // The failed copy removes its temporary.
    EXPECT_FALSE(fs::exists(host("/home/root/config/devicecfg.csv.tmp")));
    EXPECT_FALSE(leftovers());
}

// The copy takes the mode its target has everywhere else: the identity file
// holds a credential.
TEST_F(DownloadTest, ACopiedConfigurationFileHasItsOwnMode)
{
    // The expected mode of each file before the umask applies.
    const struct {
        const char* name;
        unsigned mode;
    } cases[] = {{"azureid.csv", 0600}, {"devicecfg.csv", 0644}, {"azurecfg.csv", 0644}};
    // The umask can only be read by setting it, so the old mask is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = std::string("https://h/") + c.name;
        nlohmann::json d;
        // The same text is served for every name; only the resulting mode is checked.
        d[url] = {{"text", "Azure device ID,m\nAzure connection string,HostName=h;DeviceId=m;SharedAccessKey=k\n"}};
        scene(nlohmann::json({{"downloads", d}}).dump());
        // An old file of another mode is replaced, its mode with it.
        put(std::string("/home/root/config/") + c.name, "old\n");
        // perms::all is 0777, so a result other than that shows the mode does not come from the
        // old file.
        fs::permissions(host(std::string("/home/root/config/") + c.name), fs::perms::all);
        ASSERT_EQ(copy(url).result, 0);
        struct stat st {};
        ASSERT_EQ(::stat(host(std::string("/home/root/config/") + c.name).c_str(), &st), 0);
        // With umask 022, for example, azureid.csv ends at 0600 and the other two at 0644.
        EXPECT_EQ(st.st_mode & 0777, c.mode & ~mask);
    }
}

// Configuration files are small: a bigger download is refused whole.
TEST_F(DownloadTest, AConfigurationCopyHasASizeLimit)
{
    nlohmann::json d;
    // 64 * 1024 + 1 = 65537 bytes, one over the limit.
    d["https://h/devicecfg.csv"] = {{"text", std::string(64 * 1024 + 1, 'x')}};
    // Exactly 65536 bytes: the limit includes its own size.
    d["https://h/h12880-nm-cal.csv"] = {{"text", std::string(64 * 1024, 'y')}};
    scene(nlohmann::json({{"downloads", d}}).dump());
    put("/home/root/config/devicecfg.csv", "Device Type,5\n");
    Outcome o = copy("https://h/devicecfg.csv");
    EXPECT_EQ(o.result, -2);
    EXPECT_EQ(o.reply, "Config file copy failed");
    EXPECT_NE(o.printed.find("Error: C2D Copy Config File too large (configuration files are at most 64 KB)"),
              std::string::npos)
        << o.printed;
    EXPECT_FALSE(globals_get_trip_watchdog());
    // The refused copy leaves the old file whole.
    EXPECT_EQ(config(), "Device Type,5\n");
    EXPECT_FALSE(leftovers());
    // 64 KB is still a configuration file.
    o = copy("https://h/h12880-nm-cal.csv");
    EXPECT_EQ(o.result, 0);
    // Any file name in the config directory can be copied, not only devicecfg.csv.
    EXPECT_EQ(file("/home/root/config/h12880-nm-cal.csv"), std::string(64 * 1024, 'y'));
}

TEST_F(DownloadTest, ConfigurationCopiesThatAreRefused)
{
    put("/home/root/config/devicecfg.csv", "Device Type,5\n");
    nlohmann::json d;
    // A failing download. Of all the cases, only this URL reaches a download, so only it sends a
    // reply.
    d["https://h/devicecfg.csv"] = {{"fail", 8}};
    d["https://h/accesscodes.csv"] = {{"text", "System reset code,x\n"}};
    d["https://h/firmware-key.pem"] = {{"text", "-----BEGIN PUBLIC KEY-----\n"}};
    scene(nlohmann::json({{"downloads", d}}).dump());
    // replied is true only where the refusal comes after a download has been tried.
    struct Case {
        std::string url;
        bool replied;
        const char* error;
    } cases[] = {
        {"https://h/devicecfg.csv", true, "Error: C2D Copy Config File download failed"},
        {"https://h/accesscodes.csv", false, "Error: C2D Copy Config File refused for a protected file"},
        {"https://h/firmware-key.pem", false, "Error: C2D Copy Config File refused for a protected file"},
        {"https://h/", false, "Error: C2D Copy Config File malformed file name"},
        {"https://h", false, "Error: C2D Copy Config File URL refused"},
        {"https://h/.profile", false, "Error: C2D Copy Config File malformed file name"},
        {"https://h/..", false, "Error: C2D Copy Config File malformed file name"},
        {"https://h/a%2f..%2f..%2fetc%2fpasswd", false, "Error: C2D Copy Config File malformed file name"},
        {"https://h/devicecfg.csv;rm", false, "Error: C2D Copy Config File URL refused"},
        {"http://h/$(id)", false, "Error: C2D Copy Config File URL refused"},
        {"scp://h/devicecfg.csv", false, "Error: C2D Copy Config File URL refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Outcome o = copy(c.url);
        EXPECT_EQ(o.result, -2);
        EXPECT_EQ(o.replied, c.replied);
        // The reply text is checked only where a reply was sent.
        if (c.replied) {
            EXPECT_EQ(o.reply, "Config file copy failed");
        }
        EXPECT_NE(o.printed.find(c.error), std::string::npos) << o.printed;
        EXPECT_FALSE(globals_get_trip_watchdog());
        EXPECT_EQ(config(), "Device Type,5\n");
        EXPECT_FALSE(leftovers());
    }
    // The served text never reached the access code file.
    EXPECT_EQ(file("/home/root/config/accesscodes.csv").find("System reset code,x"), std::string::npos);
    // Only the download that was allowed ran.
    EXPECT_EQ(model<sim::DownloadTools>().fetched.size(), 1u);
}

TEST_F(DownloadTest, NoShellCommandCarriesTheUrl)
{
    // A full successful update, so every shell command it runs is in the log.
    serve_firmware(firmware_, sign(firmware_, private_key_));
    update(kUrl);
    for (const auto& line : meter().shell_log()) {
        // rfind with position 0 is a prefix test. wget lines must carry the URL after "--", so it
        // cannot be read as an option.
        if (line.rfind("wget ", 0) == 0) {
            // An argument vector, the URL after "--".
            EXPECT_NE(line.find(std::string(" -- ") + kUrl), std::string::npos) << line;
        } else if (line.rfind("chmod ", 0) != 0) {
            // Every line other than wget and chmod must not contain the URL's host.
            EXPECT_EQ(line.find("example.com"), std::string::npos) << line;
        }
    }
}

}  // namespace

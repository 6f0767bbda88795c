// orvex-launcher with stand-in firmware files: only verified updates run,
// the newest first, and a new one that keeps failing in its first minutes
// (ending, or hanging until the watchdog resets the meter) is rolled back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "net/signature.h"
#include "orvex_paths.h"
#include "tests/fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-ins: each says its name in the run log, then behaves.
std::string stand_in(const std::string& label, const std::string& log, const std::string& then)
{
    // The script first appends its own label as one line of the run log and only then does what
    // then says, so counting a label's lines tells how often that file was started, whatever
    // became of it afterwards.
    return "#!/bin/sh\necho " + label + " >> " + log + "\n" + then + "\n";
}
// exec turns the started process itself into the sleep, with no shell left over, so it stays alive
// until a signal ends it.
const std::string kRuns = "exec sleep 600";  // runs until stopped
const std::string kFails = "exit 3";
// $$ is the shell's own pid, so the script dies by signal 11, the cause the rollback note is
// expected to name.
const std::string kCrashes = "kill -SEGV $$";

// Counts lines equal to line as a whole, not lines that merely contain it: in "a\nab\nb a\n" with
// line "a", only the first match counts, since the one after "b " does not start a line; a last
// line without its newline is never counted.
int count_lines(const std::string& text, const std::string& line)
{
    int n = 0;
    size_t pos = 0;
    while ((pos = text.find(line + "\n", pos)) != std::string::npos) {
        if (pos == 0 || text[pos - 1] == '\n') ++n;
        // Stepping past the match and its newline keeps matches from overlapping.
        pos += line.size() + 1;
    }
    return n;
}

// Each test gets a fresh fixture and its own temporary tree: home() is the meter's home directory,
// factory() the packaged firmware, and every script logs its starts to runs.log.
class LauncherTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fresh key pair per test; only its public half goes on the meter, and update() signs
        // with the private half unless given another key.
        ASSERT_TRUE(signature_make_keys(private_key_, public_key_));
        fs::create_directories(home() + "/config");
        std::ofstream(home() + "/config/firmware-key.pem") << public_key_;
        // The packaged firmware is a script labelled factory that runs until stopped, so a test
        // can see when the launcher falls back to it.
        write(factory(), stand_in("factory", log(), kRuns), 0755);
    }
    void TearDown() override
    {
        // An assertion that failed mid-test leaves the launcher and its firmware running; killing
        // the whole group here keeps their sleeps from outliving the test.
        if (pid_ > 0) power_cut();
    }

    std::string home() const { return dir_.path() + "/home/root"; }
    std::string factory() const { return dir_.path() + "/usr-bin-orvex"; }
    std::string log() const { return dir_.path() + "/runs.log"; }
    // note() and state() read the files the launcher keeps under home: the rollback note and its
    // own state.
    std::string note() const { return orvex_test::slurp(home() + "/config/rollback.txt"); }
    std::string state() const { return orvex_test::slurp(home() + "/.orvex-launcher"); }
    std::string runs() const { return orvex_test::slurp(log()); }
    int ran(const std::string& label) const { return count_lines(runs(), label); }

    static void write(const std::string& path, const std::string& text, mode_t mode)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before chmod sets the mode.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    // A firmware update as the cloud command leaves it: the file and its
    // signature. The last one made is the newest download (its status
    // changed last); the pause is a few ticks of the file system's clock.
    void update(const std::string& name, const std::string& then, const std::string& key = "")
    {
        const std::string path = home() + "/" + name;
        const std::string text = stand_in(name, log(), then);
        write(path, text, 0755);
        Sha256Stream hash;
        hash.update(text.data(), text.size());
        std::string sig;
        // Signs a release record of version 3.2.7, the exact byte count and the SHA-256 of the
        // text; the version is the same for every update whatever its name, and an empty key means
        // the fixture's own key.
        ASSERT_TRUE(signature_sign_release(key.empty() ? private_key_ : key, {"3.2.7", text.size(), hash.finish()}, sig));
        write(path + ".sig", sig, 0644);
        // The server's time that wget gives a download says nothing: here
        // each newer download carries an older one.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1000 + 10 * ++updates_));
        std::this_thread::sleep_for(20ms);
    }

    // Starts the launcher as the service would, in a process group of its
    // own so that a power cut or watchdog reset can take all of it at once.
    void start(double probation_s = 30, const std::string& more = "")
    {
        // exec lets the launcher take over the shell's process, so pid_ is the launcher itself and
        // stop()'s SIGTERM reaches it directly; stderr is appended, so launcher.log keeps every
        // start of one test.
        const std::string cmd = std::string("exec ") + ORVEX_BINARY_DIR + "/orvex-launcher --home " + home() +
                                " --factory " + factory() + " --pause 0 --probation " + std::to_string(probation_s) +
                                " " + more + " 2>>" + dir_.path() + "/launcher.log";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            // _exit rather than exit if sh could not be run, so the forked copy of the test runs
            // no exit handlers and flushes no stdio buffers.
            _exit(127);
        }
        // Both parent and child put the child in its own group, so the group exists before any
        // kill(-pid_) whichever of the two runs first.
        setpgid(pid_, pid_);
    }
    // Waits (a bounded while: the emulator is slow) until cond holds.
    static bool eventually(const std::function<bool()>& cond)
    {
        // A deadline on the monotonic clock, unaffected by changes to the wall clock.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last check after the deadline, so a condition that came true during the final sleep
        // still counts.
        return cond();
    }
    // What the watchdog does to a hung meter: everything stops at once.
    void power_cut()
    {
        // A negative pid signals the whole group, firmware included, and SIGKILL leaves the
        // launcher no chance to record anything before it goes.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Reaped, and marked so TearDown has nothing left to kill.
        pid_ = -1;
    }
    // What systemd does on a stop; the launcher's exit status.
    int stop()
    {
        // SIGTERM goes to the launcher alone, so it must stop its firmware itself and report
        // status 0; whatever remains in the group is killed afterwards.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        kill(-pid_, SIGKILL);
        pid_ = -1;
        // -1 when the launcher died by a signal instead of exiting.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string launcher_log() const { return orvex_test::slurp(dir_.path() + "/launcher.log"); }

    orvex_test::TempDir dir_;
    std::string private_key_, public_key_;
    pid_t pid_ = -1;
    // Number of update() calls so far, which makes each later file's modification time older.
    int updates_ = 0;
};

TEST_F(LauncherTest, AGoodUpdateRunsIsKeptAndOutlivesResets)
{
    update("orvex-3.2.7", kRuns);
    update("orvex-3.2.8", kRuns);
    // A probation of half a second lets orvex-3.2.8 be declared good quickly; as the newest
    // download it runs, and orvex-3.2.7 never starts.
    start(0.5);
    ASSERT_TRUE(eventually([&] { return state().find("good,") != std::string::npos; })) << launcher_log();
    EXPECT_NE(state().find(",orvex-3.2.8\n"), std::string::npos) << state();
    EXPECT_EQ(runs(), "orvex-3.2.8\n");
    EXPECT_EQ(stop(), 0);

    // Once kept, resets in its first minutes no longer roll it back.
    for (int i = 0; i < 4; ++i) {
        start(30);
        ASSERT_TRUE(eventually([&] { return ran("orvex-3.2.8") == i + 2; })) << launcher_log();
        power_cut();
    }
    EXPECT_EQ(ran("orvex-3.2.7"), 0);
    EXPECT_FALSE(fs::exists(home() + "/config/rollback.txt"));
}

TEST_F(LauncherTest, AFileWithoutAGoodSignatureNeverRuns)
{
    std::string other_private, other_public;
    ASSERT_TRUE(signature_make_keys(other_private, other_public));
    const std::string bad = home() + "/orvex-3.2.8";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* expected;  // what runs instead
    } cases[] = {
        {"signed with another key", [&] { update("orvex-3.2.8", kRuns, other_private); }, "orvex-3.2.7"},
        {"changed after signing",
         [&] {
             update("orvex-3.2.8", kRuns);
             // Appending changes both the size and the digest.
             std::ofstream(bad, std::ios::app) << "echo extra\n";
         },
         "orvex-3.2.7"},
        {"no signature",
         [&] {
             update("orvex-3.2.8", kRuns);
             fs::remove(bad + ".sig");
         },
         "orvex-3.2.7"},
        {"changed after signing, the size kept",
         [&] {
             update("orvex-3.2.8", kRuns);
             std::string text = orvex_test::slurp(bad);
             // Here only the digest can tell, as the size still matches the signed record.
             text[text.size() - 2] = '1';  // "sleep 600" becomes "sleep 601"
             write(bad, text, 0755);
         },
         "orvex-3.2.7"},
        {"a signature of the bytes alone",
         [&] {
             update("orvex-3.2.8", kRuns);
             std::string raw;
             // A valid signature over the raw bytes, not over a release record, must still be
             // refused.
             ASSERT_TRUE(signature_sign(private_key_, orvex_test::slurp(bad), raw));
             write(bad + ".sig", raw, 0644);
         },
         "orvex-3.2.7"},
        {"signature of another file",
         [&] {
             update("orvex-3.2.8", kRuns);
             // The two scripts' labels have the same length, so that signature's size matches and
             // only its digest differs.
             fs::copy_file(home() + "/orvex-3.2.7.sig", bad + ".sig", fs::copy_options::overwrite_existing);
         },
         "orvex-3.2.7"},
        {"not executable",
         [&] {
             update("orvex-3.2.8", kRuns);
             chmod(bad.c_str(), 0644);
         },
         "orvex-3.2.7"},
        {"a link to a signed file",
         [&] {
             update("other", kRuns);
             // The link's content and copied signature are valid, so only its being a link can
             // keep it from running.
             fs::create_symlink(home() + "/other", bad);
             fs::copy_file(home() + "/other.sig", bad + ".sig");
         },
         "orvex-3.2.7"},
        {"no key on the meter: the package's firmware runs",
         [&] {
             update("orvex-3.2.8", kRuns);
             // Without the public key not even the properly signed orvex-3.2.7 is run.
             fs::remove(home() + "/config/firmware-key.pem");
         },
         "factory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home and run log, with a valid orvex-3.2.7 made first, so
        // the refused file has a signed update to fall back on.
        fs::remove_all(home());
        fs::remove(log());
        fs::create_directories(home() + "/config");
        std::ofstream(home() + "/config/firmware-key.pem") << public_key_;
        update("orvex-3.2.7", kRuns);
        c.arrange();
        start(30);
        ASSERT_TRUE(eventually([&] { return ran(c.expected) == 1; })) << launcher_log();
        EXPECT_EQ(stop(), 0);
        EXPECT_EQ(runs(), std::string(c.expected) + "\n");
        // The launcher is expected to name the refused file and give its reason after the colon.
        EXPECT_NE(launcher_log().find("not running orvex-3.2.8: "), std::string::npos) << launcher_log();
    }
}

TEST_F(LauncherTest, WithoutUpdatesThePackagedFirmwareRuns)
{
    // The name begins like an update's, yet with no signature file it is not run.
    std::ofstream(home() + "/orvex-notes.txt") << "not firmware";  // no signature: ignored
    start(30);
    ASSERT_TRUE(eventually([&] { return ran("factory") == 1; })) << launcher_log();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(runs(), "factory\n");
}

TEST_F(LauncherTest, AnUpdateThatFailsAtStartIsRolledBack)
{
    struct Case {
        const char* name;
        // A reference is enough here: it binds to kFails or kCrashes, which live as long as the
        // program.
        const std::string& then;
        const char* why;
    } cases[] = {
        {"ends with an error", kFails, "it ended with exit status 3"},
        {"crashes", kCrashes, "it was killed by signal 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::remove(log());
        fs::create_directories(home() + "/config");
        std::ofstream(home() + "/config/firmware-key.pem") << public_key_;
        update("orvex-3.2.7", kRuns);
        update("orvex-3.2.8", c.then);
        // With --attempts 3, three failed starts within the probation come first, then
        // orvex-3.2.7, in the order the run log is checked.
        start(30, "--attempts 3");
        ASSERT_TRUE(eventually([&] { return ran("orvex-3.2.7") == 1; })) << launcher_log();
        EXPECT_EQ(runs(), "orvex-3.2.8\norvex-3.2.8\norvex-3.2.8\norvex-3.2.7\n");
        EXPECT_EQ(note(), std::string("rolled back from orvex-3.2.8: ") + c.why + ", 3 times within 30 s of starting\n");
        EXPECT_EQ(stop(), 0);

        // It stays rolled back.
        start(30);
        ASSERT_TRUE(eventually([&] { return ran("orvex-3.2.7") == 2; })) << launcher_log();
        EXPECT_EQ(stop(), 0);
        EXPECT_EQ(ran("orvex-3.2.8"), 3);
    }
}

TEST_F(LauncherTest, AnUpdateThatHangsIsRolledBackAfterTheWatchdogResets)
{
    update("orvex-3.2.7", kRuns);
    update("orvex-3.2.8", kRuns);  // hangs: the test plays the watchdog
    // Each start is ended by a power cut while orvex-3.2.8 is still within its 30 s probation;
    // with no --attempts given, the rollback is expected after the third.
    for (int i = 1; i <= 3; ++i) {
        start(30);
        ASSERT_TRUE(eventually([&] { return ran("orvex-3.2.8") == i; })) << launcher_log();
        power_cut();
    }
    start(30);
    ASSERT_TRUE(eventually([&] { return ran("orvex-3.2.7") == 1; })) << launcher_log();
    EXPECT_EQ(ran("orvex-3.2.8"), 3);
    EXPECT_EQ(note(), "rolled back from orvex-3.2.8: the watchdog reset the meter, 3 times within 30 s of starting\n");
    EXPECT_NE(state().find("bad,"), std::string::npos) << state();
    EXPECT_EQ(stop(), 0);
}

TEST_F(LauncherTest, AnOrderlyStopIsNoFailedStart)
{
    update("orvex-3.2.7", kRuns);
    update("orvex-3.2.8", kRuns);
    for (int i = 1; i <= 4; ++i) {
        // Four orderly stops exceed --attempts 2, so if stops counted as failed starts a rollback
        // would follow; none may.
        start(30, "--attempts 2");
        ASSERT_TRUE(eventually([&] { return ran("orvex-3.2.8") == i; })) << launcher_log();
        EXPECT_EQ(stop(), 0);
    }
    EXPECT_EQ(ran("orvex-3.2.7"), 0);
    EXPECT_FALSE(fs::exists(home() + "/config/rollback.txt"));
}

TEST_F(LauncherTest, BadOptionsAreRefused)
{
    // A missing value, a non-number, zero attempts, a fractional count and an unknown option; each
    // must end with status 2.
    for (const char* args : {"--probation", "--probation x", "--attempts 0", "--attempts 1.5", "--frob 1"}) {
        SCOPED_TRACE(args);
        const std::string cmd = std::string(ORVEX_BINARY_DIR) + "/orvex-launcher " + args + " >/dev/null 2>&1";
        // std::system returns a wait status, decoded like waitpid's.
        const int rc = std::system(cmd.c_str());
        EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 2);
    }
}

}  // namespace

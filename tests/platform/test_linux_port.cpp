// The Linux port on real files and processes: what runs on the meter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "hw/adcin.h"
#include "hw/sysfs.h"
#include "platform/linux_port.h"
#include "platform/port.h"
#include "tests/fixture.h"
#include "tests/hw/fault_port.h"

namespace {

namespace fs = std::filesystem;
using orvex_test::slurp;

// Each test starts from default globals and the real Linux port, with a fresh temporary directory
// that put and path work under.
class LinuxPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        globals_set_defaults();
        platform::install(nullptr);  // the Linux port
    }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    // Parent directories are made first, so nested names such as "config/a" can be written in one
    // call.
    void put(const std::string& name, const std::string& text) const
    {
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << text;
    }
    orvex_test::TempDir dir;
};

// A temporary directory stands for sysfs; its attribute files are read and
// written by the same functions the drivers use.
TEST_F(LinuxPortTest, SysfsAttributesOnRealFiles)
{
    // The attribute files are made beforehand because writing never creates them, as checked at
    // the end.
    put("class/pwm/pwmchip0/export", "");
    put("class/pwm/pwmchip0/pwm0/period", "");
    put("bus/iio/devices/trigger0/name", "sysfstrig0\n");
    put("bus/iio/devices/iio:device1/in_voltage9_raw", "2047\n");

    EXPECT_EQ(sysfs_set_int(path("class/pwm/pwmchip0/export").c_str(), 0), 0);
    // The integer is written with no trailing newline.
    EXPECT_EQ(slurp(path("class/pwm/pwmchip0/export")), "0");
    EXPECT_EQ(sysfs_set_char_array(path("class/pwm/pwmchip0/pwm0/period").c_str(), "1000000"), 0);
    EXPECT_EQ(slurp(path("class/pwm/pwmchip0/pwm0/period")), "1000000");

    // The buffer is zeroed with room for 100 characters and a terminator; the trailing newline is
    // kept when read.
    char name[101] = {};
    EXPECT_EQ(sysfs_get_char_array(path("bus/iio/devices/trigger0/name").c_str(), name), 0);
    EXPECT_STREQ(name, "sysfstrig0\n");
    EXPECT_EQ(sysfs_get_int(path("bus/iio/devices/iio:device1/in_voltage9_raw").c_str()), 2047);

    // sysfs files are never created by writing them.
    EXPECT_EQ(sysfs_set_int(path("class/pwm/pwmchip0/unexport").c_str(), 0), -1);
    EXPECT_FALSE(fs::exists(path("class/pwm/pwmchip0/unexport")));
    // A missing attribute reads as -1.
    EXPECT_EQ(sysfs_get_int(path("nothing").c_str()), -1);
}

// Records as the IIO buffer device yields them, loaded from a real file.
TEST_F(LinuxPortTest, BufferRecordsFromARealFile)
{
    // Each record is 16 bytes: a little-endian count in bytes 0 and 1 and a little-endian
    // timestamp in bytes 8 to 15, of which the loader uses the low 40 bits.
    const std::array<uint16_t, 3> counts{0x0123, 0x0fff, 0x0000};
    // The base fits in 40 bits; steps of 66667 and 133333 ns should come out as 0.066667 and
    // 0.133333 s, since times are taken from the first record.
    const std::array<uint64_t, 3> stamps{0x12'0000'0100ULL, 0x12'0000'0100ULL + 66667, 0x12'0000'0100ULL + 133333};
    std::string data;
    for (size_t i = 0; i < counts.size(); ++i) {
        std::array<char, 16> rec{};
        rec[0] = static_cast<char>(counts[i] & 0xff);
        rec[1] = static_cast<char>(counts[i] >> 8);
        rec[2] = 0x55;  // padding is ignored
        for (int b = 0; b < 8; ++b) rec[8 + static_cast<size_t>(b)] = static_cast<char>(stamps[i] >> (8 * b));
        // Byte 13 carries bits 40 to 47, which must not shift the times.
        rec[13] = 0x7f;  // bits above the 40 used
        data.append(rec.data(), rec.size());
    }
    put("iio:device1", data);

    std::array<double, 3> t{}, v{};
    ASSERT_EQ(load_buffer_to_arrays(path("iio:device1").c_str(), t.data(), v.data(), 3, 0.001), 0);
    // Each value is its count times the scale passed in, 0.001 here.
    EXPECT_DOUBLE_EQ(v[0], 0x0123 * 0.001);
    EXPECT_DOUBLE_EQ(v[1], 0x0fff * 0.001);
    EXPECT_DOUBLE_EQ(v[2], 0.0);
    EXPECT_DOUBLE_EQ(t[0], 0.0);
    EXPECT_DOUBLE_EQ(t[1], 0.066667);
    EXPECT_DOUBLE_EQ(t[2], 0.133333);

    // One record short: the end of the file is a short read.
    std::array<double, 4> t4{}, v4{};
    // Asking for four records of a three-record file fails.
    EXPECT_EQ(load_buffer_to_arrays(path("iio:device1").c_str(), t4.data(), v4.data(), 4, 0.001), -1);
}

TEST_F(LinuxPortTest, ReplaceFileSwapsTheWholeFile)
{
    put("devicecfg.csv", "Device Type,0\nLog Level,1\n");
    ASSERT_TRUE(platform::replace_file(path("devicecfg.csv").c_str(), "Device Type,5\n"));
    EXPECT_EQ(slurp(path("devicecfg.csv")), "Device Type,5\n");
    // The temporary beside the target is gone after a success.
    EXPECT_FALSE(fs::exists(path("devicecfg.csv.tmp")));
}

TEST_F(LinuxPortTest, ReplaceFileThatFailsLeavesTheOldFileAndNoTemporary)
{
    const std::string old_text = "Device Type,0\n";
    platform::LinuxPort linux_port;
    const struct {
        const char* name;
        std::function<void(const std::string& target, orvex_test::FaultPort&)> arrange;
        bool temporary_stays;  // something not ours stands where the temporary goes
    } cases[] = {
        {"temporary cannot be written", [](const std::string&, orvex_test::FaultPort& p) { p.fail_write(ENOSPC); }, false},
        {"temporary cannot be flushed", [](const std::string&, orvex_test::FaultPort& p) { p.fail_fsync(EIO); }, false},
        // The rename cannot put a file over a directory.
        {"rename refused",
         [](const std::string& target, orvex_test::FaultPort&) {
             fs::remove(target);
             fs::create_directory(target);
             std::ofstream(target + "/keep") << "Device Type,0\n";
         },
         false},
        // A directory where the temporary goes can be neither removed nor
        // written through; it is left as it is.
        {"temporary is a directory",
         [](const std::string& target, orvex_test::FaultPort&) { fs::create_directory(target + ".tmp"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault port wraps the real port and fails only what a case arranges.
        orvex_test::FaultPort faults(linux_port);
        platform::install(&faults);
        // Each case gets its own target, named by its index: cfg-0.csv, cfg-1.csv and so on.
        const std::string target = path(std::string("cfg-") + std::to_string(&c - cases) + ".csv");
        // put takes a name under the temporary directory, so only the file name is passed.
        put(fs::path(target).filename(), old_text);
        c.arrange(target, faults);
        EXPECT_FALSE(platform::replace_file(target.c_str(), "Device Type,7\n"));
        // The fault port is destroyed at the end of each pass, so the real port is put back before
        // then.
        platform::install(nullptr);
        // symlink_status makes a dangling link count as present.
        EXPECT_EQ(fs::exists(fs::symlink_status(target + ".tmp")), c.temporary_stays);
        // In the refused rename the target is a directory, and the old text sits in its "keep"
        // file.
        const std::string kept = fs::is_directory(target) ? target + "/keep" : target;
        EXPECT_EQ(slurp(kept), old_text);
    }
}

// Whatever stands at "<file>.tmp" (a link planted to a file elsewhere, a
// dangling link, a leftover of an interrupted write with a wider mode) is
// replaced, never written through, and the new file takes the caller's mode.
TEST_F(LinuxPortTest, ReplaceFileNeverWritesThroughOrInheritsWhatStandsAtTheTemporary)
{
    // A file outside the configuration directory that must come through each case unchanged.
    const std::string outside = path("elsewhere/secret");
    put("elsewhere/secret", "keep me\n");
    ::chmod(outside.c_str(), 0644);
    const struct {
        const char* name;
        std::function<void(const std::string& tmp)> plant;
    } cases[] = {
        {"link to a file elsewhere", [&](const std::string& tmp) { fs::create_symlink(outside, tmp); }},
        {"dangling link", [&](const std::string& tmp) { fs::create_symlink(path("elsewhere/new"), tmp); }},
        {"leftover readable by all",
         [](const std::string& tmp) {
             std::ofstream(tmp) << "half a fi";
             ::chmod(tmp.c_str(), 0666);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is made again for each case with mode 0600.
        put("config/azureid.csv", "Azure device ID,old\n");
        ::chmod(path("config/azureid.csv").c_str(), 0600);
        const std::string target = path("config/azureid.csv");
        c.plant(target + ".tmp");
        // The mode is passed explicitly; the checks below show it wins over a 0666 leftover.
        ASSERT_TRUE(platform::replace_file(target.c_str(), "Azure device ID,new\n", 0600));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << "the file became a link";
        EXPECT_EQ(slurp(target), "Azure device ID,new\n");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(slurp(outside), "keep me\n");
        // The dangling link's target must not be created by writing through it.
        EXPECT_FALSE(fs::exists(path("elsewhere/new")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".tmp")));
        // The directory is removed so the next case plants into a clean place.
        fs::remove_all(path("config"));
    }
}

// A link planted after the leftover is removed and before the temporary is
// made (another process racing the writer) is refused, not written through.
TEST_F(LinuxPortTest, ReplaceFileRefusesALinkPlantedWhileItWorks)
{
    put("elsewhere/secret", "keep me\n");
    put("config/devicecfg.csv", "Device Type,0\n");
    const std::string target = path("config/devicecfg.csv");
    platform::LinuxPort linux_port;
    orvex_test::FaultPort racer(linux_port);
    // The hook runs after each unlink and plants a link only at the temporary's path and only when
    // nothing stands there, so the leftover's removal is followed by a new link.
    racer.after_unlink = [&](const char* p) {
        if (std::string(p) == target + ".tmp" && !fs::exists(fs::symlink_status(p)))
            fs::create_symlink(path("elsewhere/secret"), p);
    };
    platform::install(&racer);
    // The planted link makes the replacement fail rather than follow it.
    EXPECT_FALSE(platform::replace_file(target.c_str(), "Device Type,5\n"));
    platform::install(nullptr);
    EXPECT_EQ(slurp(path("elsewhere/secret")), "keep me\n");
    EXPECT_EQ(slurp(target), "Device Type,0\n");
    // The target is still a regular file, not replaced by the link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
}

// The data is on storage before the rename, and the rename itself (an entry
// of the directory) after it.
TEST_F(LinuxPortTest, ReplaceFileSyncsTheFileBeforeAndTheDirectoryAfterTheRename)
{
    put("config/devicecfg.csv", "Device Type,0\n");
    platform::LinuxPort linux_port;
    orvex_test::FaultPort calls(linux_port);
    platform::install(&calls);
    const std::string target = path("config/devicecfg.csv");
    ASSERT_TRUE(platform::replace_file(target.c_str(), "Device Type,5\n"));
    platform::install(nullptr);
    // Only fsync and rename calls are kept from the recorded file calls, so other calls may come
    // in any order.
    std::vector<std::string> syncs_and_renames;
    for (const auto& c : calls.file_calls())
        if (c.rfind("fsync ", 0) == 0 || c.rfind("rename ", 0) == 0) syncs_and_renames.push_back(c);
    // The order is fsync of the temporary, then the rename, then fsync of the containing
    // directory.
    EXPECT_EQ(syncs_and_renames, (std::vector<std::string>{"fsync " + target + ".tmp",
                                                           "rename " + target + ".tmp " + target,
                                                           "fsync " + path("config")}));
    EXPECT_EQ(slurp(target), "Device Type,5\n");
}

TEST_F(LinuxPortTest, FileHousekeeping)
{
    const std::string sub = path("config");
    EXPECT_FALSE(platform::exists(sub.c_str()));
    EXPECT_EQ(platform::mkdir(sub.c_str(), 0755), 0);
    EXPECT_TRUE(platform::exists(sub.c_str()));
    // Making a directory that exists fails with -1.
    EXPECT_EQ(platform::mkdir(sub.c_str(), 0755), -1);

    put("config/a", "x");
    EXPECT_EQ(platform::rename(path("config/a").c_str(), path("config/b").c_str()), 0);
    EXPECT_FALSE(platform::exists(path("config/a").c_str()));
    EXPECT_EQ(platform::unlink(path("config/b").c_str()), 0);
    EXPECT_FALSE(platform::exists(path("config/b").c_str()));
    // Removing a file already gone fails with -1.
    EXPECT_EQ(platform::unlink(path("config/b").c_str()), -1);
}

TEST_F(LinuxPortTest, ShellRunsTheCommandWithItsRedirection)
{
    const std::string out = path("scratch.txt");
    // The command goes through a shell, so redirections such as ">" and ">>" work.
    EXPECT_EQ(platform::shell(("echo hello > " + out).c_str()), 0);
    EXPECT_EQ(slurp(out), "hello\n");
    EXPECT_EQ(platform::shell(("echo again >> " + out).c_str()), 0);
    EXPECT_EQ(slurp(out), "hello\nagain\n");

    std::string text;
    ASSERT_TRUE(platform::read_file(out.c_str(), text));
    EXPECT_EQ(text, "hello\nagain\n");
}

TEST_F(LinuxPortTest, ShellPassesTheExitStatusOn)
{
    const struct {
        const char* command;
        int status;
    } cases[] = {
        {"true", 0},
        {"false", 1},
        {"exit 3", 3},
        {"sh -c 'exit 42'", 42},
        {"/nonexistent/orvex-no-such-tool 2>/dev/null", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(platform::shell(c.command), c.status);
    }
}

TEST_F(LinuxPortTest, ALimitedProgramIsStoppedWhereAFileWouldPassTheLimit)
{
    struct rlimit before {};
    getrlimit(RLIMIT_FSIZE, &before);
    const std::string out = path("out.bin");
    // dd writes 100 blocks of 4096 bytes, 409600 in all.
    const std::vector<std::string> dd = {"dd", "if=/dev/zero", "of=" + out, "bs=4096", "count=100", "status=none"};
    // With a 10000-byte limit dd is stopped: two blocks make 8192 bytes and a third would pass the
    // limit, so the file holds between the two bounds below.
    EXPECT_EQ(platform::run_program_limited(dd, 10000), -1);
    EXPECT_LE(fs::file_size(out), 10000u);
    EXPECT_GE(fs::file_size(out), 8192u);
    // A limit of exactly the output's size lets dd finish.
    EXPECT_EQ(platform::run_program_limited(dd, 409600), 0);
    EXPECT_EQ(fs::file_size(out), 409600u);
    // A program's own exit status is passed on; a program that cannot be run or an empty command
    // gives -1.
    EXPECT_EQ(platform::run_program_limited({"sh", "-c", "exit 3"}, 1), 3);
    EXPECT_EQ(platform::run_program_limited({"orvex-no-such-tool"}, 1), -1);
    EXPECT_EQ(platform::run_program_limited({}, 1), -1);
    // The limit is the program's alone.
    struct rlimit after {};
    getrlimit(RLIMIT_FSIZE, &after);
    // The file size limit is set for the child alone; this process's limit is unchanged.
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

// One loopback HTTP server thread: a page, a redirection to it, and a body
// far longer than any download may be.
class LoopbackHttp {
public:
    LoopbackHttp()
    {
        // Binding port 0 lets the kernel choose one; getsockname reads it back.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // On any failure port_ stays 0, up() is false and no thread starts.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp()
    {
        // The serving loop polls every 50 ms, so it sees stop_ within that time and can be joined.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    bool up() const { return port_ != 0; }
    // Counts the bytes of body sent for /big.
    std::atomic<long long> sent{0};

private:
    // One request per connection: a single read of at most 4095 bytes, then one answer and a
    // close.
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
            const std::string request(buf, n > 0 ? static_cast<size_t>(n) : 0);
            auto send_all = [&](const std::string& text) {
                // MSG_NOSIGNAL turns a send to a client that has gone into a failed send instead
                // of a SIGPIPE.
                return ::send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
            };
            // Requests are matched by the start of the request line, so "/small" does not match
            // "/smaller".
            if (request.rfind("GET /small ", 0) == 0) {
                send_all("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
            } else if (request.rfind("GET /moved ", 0) == 0) {
                // The redirection points at the same server's /small.
                send_all("HTTP/1.1 302 Found\r\nLocation: " + url("/small") +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            } else if (request.rfind("GET /big ", 0) == 0) {
                // 200 MB announced; sent until the client goes away.
                if (send_all("HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\nConnection: close\r\n\r\n")) {
                    // 3200 chunks of 65536 bytes are exactly the 209715200 announced; the loop
                    // stops sooner when a send fails or the server stops.
                    const std::string chunk(65536, '\0');
                    for (int i = 0; i < 3200 && !stop_ && send_all(chunk); ++i) sent += 65536;
                }
            } else {
                send_all("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The meter's wget, run as the download commands run it: held to the limit
// by the kernel, and without following a redirection.
TEST_F(LinuxPortTest, WgetStopsAtTheLimitAndFollowsNoRedirection)
{
    // Skipped where wget is not installed.
    if (std::system("command -v wget >/dev/null 2>&1") != 0) GTEST_SKIP() << "no wget";
    LoopbackHttp http;
    ASSERT_TRUE(http.up());
    const std::string out = path("download");
    // A missing file counts as nothing held.
    auto held = [&] { return fs::exists(out) ? fs::file_size(out) : 0; };
    // The earlier download is removed first so held() sees only this run; "--" keeps the URL from
    // being read as an option.
    auto wget = [&](const std::string& url, uint64_t limit) {
        fs::remove(out);
        // No proxy: the request stays on loopback whatever the environment says.
        return platform::run_program_limited({"wget", "-q", "--no-proxy", "--tries=1", "--timeout=20",
                                              "--max-redirect=0", "-O", out, "--", url},
                                             limit);
    };
    EXPECT_EQ(wget(http.url("/small"), 5), 0);
    EXPECT_EQ(slurp(out), "hello");
    // One byte under the body's length makes the download fail with at most four bytes kept.
    EXPECT_NE(wget(http.url("/small"), 4), 0);
    EXPECT_LE(held(), 4u);
    // With no redirection followed, the request fails and nothing of /small is held.
    EXPECT_NE(wget(http.url("/moved"), 1000), 0);
    EXPECT_EQ(held(), 0u);
    // The download is cut at one MiB of the announced 200 MB.
    EXPECT_NE(wget(http.url("/big"), 1 << 20), 0);
    EXPECT_LE(held(), 1u << 20);
}

TEST_F(LinuxPortTest, MonotonicClockAdvancesAcrossASleep)
{
    int64_t before = platform::monotonic_ns();
    // A 1 ms sleep lies between the two readings.
    platform::sleep_us(1000);
    int64_t after = platform::monotonic_ns();
    EXPECT_GT(after, before);
    // The wall clock is checked only for being positive.
    EXPECT_GT(platform::realtime_ns(), 0);
}

}  // namespace

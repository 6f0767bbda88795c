// The virtual meter's wget, cp and chmod, run with an argument vector
// or through the shell, and the scene's downloads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/port.h"
#include "sim/download_tools.h"
#include "tests/fixture.h"

namespace {

using orvex_test::MeterTest;
namespace fs = std::filesystem;

// Adds one helper to the shared meter fixture: each test runs a tool's argument vector on the
// virtual meter and checks both the exit status and the text the tool printed.
class DownloadToolsTest : public MeterTest {
protected:
    // Runs argv through platform::run_program while orvex_test::printed captures everything
    // printed. The captured text goes into said when a pointer is given and is dropped otherwise.
    // The exit status is returned.
    int run(const std::vector<std::string>& argv, std::string* said = nullptr)
    {
        int status = 0;
        // printed returns the captured text, so the program's status can only leave the lambda
        // through the variable captured by reference.
        const std::string out = orvex_test::printed([&] { status = platform::run_program(argv); });
        if (said) *said = out;
        return status;
    }
};

TEST_F(DownloadToolsTest, WgetServesTheScenesDownloads)
{
    const std::string served = dir_.path() + "/served.bin";
    // The length constructor keeps all three bytes, including the leading NUL. The file is opened
    // in binary so the served content reaches the scene's "file" entry byte for byte.
    std::ofstream(served, std::ios::binary) << std::string("\0\1\2", 3);
    // The scene shows three kinds of entry: a host file served as is, inline text, and a failure
    // whose number becomes wget's exit status.
    scene(R"({"downloads": {
        "https://h/a.bin": {"file": ")" + served + R"("},
        "https://h/b.csv": {"text": "Device Type,4\n"},
        "https://h/down": {"fail": 4}}})");
    // "--" ends option parsing, so the URL after it is taken as an operand.
    EXPECT_EQ(run({"wget", "-q", "-O", "/home/root/x.bin", "--", "https://h/a.bin"}), 0);
    EXPECT_EQ(file("/home/root/x.bin"), std::string("\0\1\2", 3));
    // Without -O: the URL's name in the directory prefix, never over a file.
    EXPECT_EQ(run({"wget", "--directory-prefix=/home/root", "https://h/b.csv"}), 0);
    // b.csv already exists from the previous run, so this second download of the same URL lands in
    // b.csv.1.
    EXPECT_EQ(run({"wget", "-q", "-P", "/home/root", "https://h/b.csv"}), 0);
    EXPECT_EQ(file("/home/root/b.csv"), "Device Type,4\n");
    EXPECT_EQ(file("/home/root/b.csv.1"), "Device Type,4\n");
    // Through the shell as well.
    EXPECT_EQ(platform::shell("wget -q -O /home/root/y.csv https://h/b.csv"), 0);
    EXPECT_EQ(file("/home/root/y.csv"), "Device Type,4\n");

    std::string said;
    // Without -q the failure message is printed. The scene's "fail": 4 comes back as exit status
    // 4.
    EXPECT_EQ(run({"wget", "-O", "/home/root/z", "https://h/down"}, &said), 4);
    EXPECT_NE(said.find("Unable to establish connection."), std::string::npos);
    // -O empties its file before anything is fetched, as wget does.
    EXPECT_TRUE(fs::exists(host("/home/root/z")));
    EXPECT_EQ(file("/home/root/z"), "");
    // A URL the scene does not list exits with 8. With -q nothing at all is printed.
    EXPECT_EQ(run({"wget", "-q", "-O", "/home/root/z", "https://h/unknown"}, &said), 8);
    EXPECT_EQ(said, "");
    // An unknown option exits with 2 and a missing URL with 1. Neither run reaches the point of
    // fetching anything.
    EXPECT_EQ(run({"wget", "--bogus", "https://h/b.csv"}, &said), 2);
    EXPECT_EQ(run({"wget", "-q"}), 1);
    const auto& fetched = model<sim::DownloadTools>().fetched;
    // Six fetches: a.bin, b.csv three times, down, and unknown. The two runs with bad arguments
    // add nothing to the count.
    ASSERT_EQ(fetched.size(), 6u);
    EXPECT_EQ(fetched.back(), "https://h/unknown");
}

// Each bad entry must make configure throw a SceneError whose message contains the given fragment.
// The cases cover a refused URL, entries that do not have exactly one of their kinds, a relative
// redirect, an out-of-range failure code, a missing file, a stray "size" key and a non-object
// entry.
TEST_F(DownloadToolsTest, BadDownloadsInTheSceneAreRefusedByName)
{
    struct Case {
        const char* json;
        const char* says;
    } cases[] = {
        {R"({"downloads": {"file:///h/a": {"text": "x"}}})", "file:///h/a"},
        {R"({"downloads": {"https://h/a": {"text": "x", "fail": 4}}})", "exactly one of"},
        {R"({"downloads": {"https://h/a": {"text": "x", "redirect": "https://h/b"}}})", "exactly one of"},
        {R"({"downloads": {"https://h/a": {"redirect": "/b"}}})", "redirect"},
        {R"({"downloads": {"https://h/a": {}}})", "exactly one of"},
        {R"({"downloads": {"https://h/a": {"fail": 9}}})", "fail"},
        {R"({"downloads": {"https://h/a": {"file": "/nonexistent/file"}}})", "no such file"},
        {R"({"downloads": {"https://h/a": {"text": "x", "size": 3}}})", "size"},
        {R"({"downloads": {"https://h/a": "x"}})", "expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            // A fresh Meter for each case, so no case is judged on what an earlier one configured.
            sim::Meter m(dir_.path());
            m.configure(nlohmann::json::parse(c.json));
            // Reached only when configure threw nothing for this case.
            ADD_FAILURE() << "accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(DownloadToolsTest, WgetFollowsRedirectionsUpToItsLimit)
{
    scene(R"({"downloads": {
        "https://h/a": {"redirect": "https://h/b"},
        "https://h/b": {"redirect": "ftp://other/c"},
        "ftp://other/c": {"text": "served from ftp"},
        "https://h/loop": {"redirect": "https://h/loop"}}})");
    // As wget does by default: followed, to any scheme it fetches.
    EXPECT_EQ(run({"wget", "-q", "-O", "/home/root/x", "--", "https://h/a"}), 0);
    EXPECT_EQ(file("/home/root/x"), "served from ftp");
    const auto& fetched = model<sim::DownloadTools>().fetched;
    // Three fetches: the starting URL and the two redirection targets, the last under another
    // scheme.
    ASSERT_EQ(fetched.size(), 3u);
    EXPECT_EQ(fetched[1], "https://h/b");
    EXPECT_EQ(fetched[2], "ftp://other/c");

    std::string said;
    // With a limit of 1, the a→b hop is allowed and the b→c hop is the one that exceeds the limit.
    // wget exits with 8 after logging both Location lines. The -O file is still left emptied.
    EXPECT_EQ(run({"wget", "--max-redirect=1", "-O", "/home/root/y", "--", "https://h/a"}, &said), 8);
    EXPECT_EQ(said,
              "--  https://h/a\nLocation: https://h/b [following]\n--  https://h/b\nLocation: ftp://other/c "
              "[following]\n1 redirections exceeded.\n");
    EXPECT_EQ(file("/home/root/y"), "");
    EXPECT_EQ(run({"wget", "-q", "--max-redirect=0", "-O", "/home/root/y", "--", "https://h/a"}), 8);
    // The run above followed one redirection, this one none.
    EXPECT_EQ(fetched.size(), 6u);
    EXPECT_EQ(fetched.back(), "https://h/a");
    // A redirect that points to itself keeps being followed until the default limit is exceeded,
    // and then exits with 8.
    EXPECT_EQ(run({"wget", "-q", "-O", "/home/root/y", "--", "https://h/loop"}), 8);
    // A limit that is not a number is an argument error: status 2, with the message shown.
    EXPECT_EQ(run({"wget", "--max-redirect=x", "https://h/a"}, &said), 2);
    EXPECT_EQ(said, "wget: --max-redirect: Invalid number 'x'.\n");
}

TEST_F(DownloadToolsTest, WgetHoldsToTheFileSizeLimitOfItsRun)
{
    const std::string served = dir_.path() + "/big.bin";
    std::ofstream(served, std::ios::binary).close();
    // 50 << 20 = 52428800 bytes, far past the 100000-byte limit used below.
    std::filesystem::resize_file(served, 50ULL << 20);  // sparse
    scene(R"({"downloads": {"https://h/big": {"file": ")" + served + R"("},
                            "https://h/small": {"text": "0123456789"}}})");
    auto& tools = model<sim::DownloadTools>();
    // Past the limit: what fits is written and wget is stopped, as by
    // SIGXFSZ; the port's result for a program that did not exit.
    EXPECT_EQ(platform::run_program_limited({"wget", "-q", "-O", "/home/root/x", "--", "https://h/big"}, 100000), -1);
    EXPECT_EQ(std::filesystem::file_size(host("/home/root/x")), 100000u);
    EXPECT_EQ(tools.bytes_saved, 100000u);
    // Up to the limit is no failure; the limit counts what the file holds.
    EXPECT_EQ(platform::run_program_limited({"wget", "-q", "-O", "/home/root/y", "--", "https://h/small"}, 10), 0);
    EXPECT_EQ(file("/home/root/y"), "0123456789");
    // Two fetches go into one -O file: the first writes 10 bytes and the second gets only 5 more
    // before the limit of 15 stops the run. That leaves "012345678901234" and status -1.
    EXPECT_EQ(platform::run_program_limited({"wget", "-q", "-O", "/home/root/y", "--", "https://h/small", "https://h/small"}, 15), -1);
    EXPECT_EQ(file("/home/root/y"), "012345678901234");
    // The limit is the run's only.
    EXPECT_EQ(run({"wget", "-q", "-O", "/home/root/z", "--", "https://h/small"}), 0);
    // After a plain run the meter's limit reads UINT64_MAX again, so a limited run does not leave
    // its limit behind.
    EXPECT_EQ(meter().file_size_limit(), UINT64_MAX);
}

TEST_F(DownloadToolsTest, CpAndChmodInTheSandbox)
{
    put("/home/root/a.csv", "one\n");
    // A destination ending in "/" is taken as a directory, and the copy keeps the source's name.
    EXPECT_EQ(run({"cp", "--", "/home/root/a.csv", "/home/root/config/"}), 0);
    EXPECT_EQ(file("/home/root/config/a.csv"), "one\n");
    EXPECT_EQ(run({"cp", "/home/root/a.csv", "/home/root/config/b.csv"}), 0);
    EXPECT_EQ(file("/home/root/config/b.csv"), "one\n");
    std::string said;
    // A missing source exits with 1 and the message shown.
    EXPECT_EQ(run({"cp", "/home/root/none", "/home/root/config/"}, &said), 1);
    EXPECT_EQ(said, "cp: cannot stat '/home/root/none': No such file or directory\n");

    EXPECT_EQ(run({"chmod", "+x", "/home/root/a.csv"}), 0);
    // "+x" without a who-part also sets execute for others.
    EXPECT_NE(fs::status(host("/home/root/a.csv")).permissions() & fs::perms::others_exec, fs::perms::none);
    // A mode list ending in a comma is refused whole, with status 1.
    EXPECT_EQ(run({"chmod", "u-x,", "/home/root/a.csv"}, &said), 1);
    EXPECT_EQ(said, "chmod: invalid mode: 'u-x,'\n");
    EXPECT_EQ(run({"chmod", "600", "/home/root/a.csv"}), 0);
    // An octal mode replaces all the permission bits: after 600 nothing but owner read and write
    // remains, so the earlier +x is gone.
    EXPECT_EQ(fs::status(host("/home/root/a.csv")).permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_EQ(run({"chmod", "+x", "/home/root/none"}, &said), 1);
    EXPECT_EQ(said, "chmod: cannot access '/home/root/none': No such file or directory\n");
}

}  // namespace

// Each test process keeps its temporary files in a directory of its own,
// removed when the process ends, so that programs the tests run (orvex-sim
// makes a sandbox in the temporary directory when given none) leave nothing
// behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class TmpDirEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-tests-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        const char* old = std::getenv("TMPDIR");
        if (old) old_ = old, had_old_ = true;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        if (dir_.empty()) return;
        if (had_old_) setenv("TMPDIR", old_.c_str(), 1);
        else unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_, old_;
    bool had_old_ = false;
};

[[maybe_unused]] testing::Environment* const kTmpDir = testing::AddGlobalTestEnvironment(new TmpDirEnvironment);

}  // namespace

// One fixture for every test that touches the hardware: a fresh store, a
// fresh virtual meter on a temporary sandbox, and its clock at zero.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/globals.h"
#include "hw/buttons.h"
#include "net/iot_link.h"
#include "platform/port.h"
#include "sim/meter.h"

namespace orvex_test {

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string slurp(const std::string& host_path)
{
    std::ifstream f(host_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs fn and returns what it printed on standard output.
inline std::string printed(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class MeterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        globals_set_defaults();
        buttons_reset();
        meter_ = std::make_unique<sim::Meter>(dir_.path());
        meter_->populate();
        platform::install(meter_.get());
    }
    void TearDown() override
    {
        // A test that joined a network started the IoT client: stop its
        // thread before the meter it talks to goes away.
        iot_link_stop();
        platform::install(nullptr);
    }

    // Out of line (tests/fixture.cpp): the JSON parser's code is then made
    // once, not in every test file.
    void scene(const std::string& json);
    sim::Meter& meter() { return *meter_; }
    template <class T> T& model() { return meter_->model<T>(); }
    // Host path of a file of the meter's sandbox.
    std::string host(const std::string& meter_path) const { return dir_.path() + meter_path; }
    std::string file(const std::string& meter_path) const { return slurp(host(meter_path)); }
    void put(const std::string& meter_path, const std::string& text) const
    {
        std::filesystem::create_directories(std::filesystem::path(host(meter_path)).parent_path());
        std::ofstream(host(meter_path), std::ios::binary) << text;
    }

    TempDir dir_;
    std::unique_ptr<sim::Meter> meter_;
};

}  // namespace orvex_test

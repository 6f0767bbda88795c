// Test port: the Linux port with every absolute path moved under a fresh
// temporary directory, so configuration files land in a sandbox.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux_port.h"
#include "platform/port.h"

namespace orvex_test {

// Forwards each Port call to a real LinuxPort. Calls that take a path pass it through host()
// first, so absolute paths are redirected into the sandbox. shell refuses with -1, and reboot and
// event do nothing, so a test never runs host commands or restarts anything.
class PrefixPort : public platform::Port {
public:
    PrefixPort()
    {
        // mkdtemp overwrites the trailing XXXXXX of the buffer in place, which is why data() is
        // passed. On success templ then holds the name of the directory it created.
        std::string templ = (std::filesystem::temp_directory_path() / "orvex-config-XXXXXX").string();
        root_ = ::mkdtemp(templ.data()) != nullptr ? templ : std::string();
        // The sandbox's home/root exists before any test opens a file there.
        std::filesystem::create_directories(root_ + "/home/root");
    }
    // Removes the sandbox and everything tests wrote in it.
    ~PrefixPort() override { std::filesystem::remove_all(root_); }

    // Host path of a path as the firmware sees it.
    std::string host(const char* path) const { return path[0] == '/' ? root_ + path : std::string(path); }

    // host() prefixes only absolute paths. For example, "/etc/a.csv" becomes root_ + "/etc/a.csv",
    // while a relative "a.csv" is passed through unchanged.
    int open(const char* path, int flags, unsigned mode) override { return inner_.open(host(path).c_str(), flags, mode); }
    ssize_t read(int fd, void* buf, size_t n) override { return inner_.read(fd, buf, n); }
    ssize_t write(int fd, const void* buf, size_t n) override { return inner_.write(fd, buf, n); }
    int close(int fd) override { return inner_.close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return inner_.ioctl(fd, request, arg); }
    int fsync(int fd) override { return inner_.fsync(fd); }
    bool exists(const char* path) override { return inner_.exists(host(path).c_str()); }
    int mkdir(const char* path, unsigned mode) override { return inner_.mkdir(host(path).c_str(), mode); }
    // Both ends are mapped, so a rename stays inside the sandbox.
    int rename(const char* from, const char* to) override
    {
        return inner_.rename(host(from).c_str(), host(to).c_str());
    }
    int unlink(const char* path) override { return inner_.unlink(host(path).c_str()); }
    int shell(const char*) override { return -1; }
    int interface_address(const char* ifname, std::string& address) override
    {
        return inner_.interface_address(ifname, address);
    }
    int64_t realtime_ns() override { return inner_.realtime_ns(); }
    int64_t monotonic_ns() override { return inner_.monotonic_ns(); }
    void sleep_us(uint64_t microseconds) override { inner_.sleep_us(microseconds); }
    void reboot() override {}
    void event(const char*) override {}

private:
    platform::LinuxPort inner_;
    std::string root_;
};

// Whole content of a sandbox file, "" when missing.
inline std::string slurp(const std::string& host_path)
{
    // If the file is missing the stream does not open and nothing is copied, so the result is an
    // empty string.
    std::ifstream in(host_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& host_path, const std::string& contents)
{
    // The parent directories are created first, so a file can be written even after a test removed
    // its directory; an existing file is truncated.
    std::filesystem::create_directories(std::filesystem::path(host_path).parent_path());
    std::ofstream(host_path, std::ios::binary) << contents;
}

}  // namespace orvex_test

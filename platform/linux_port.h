// The port on the meter itself: every call goes straight to the kernel.
#pragma once

#include "platform/port.h"

namespace platform {

// Most overrides pass their arguments straight to the matching system call and keep -1 with errno.
// Program runs, address and host lookups, sleeping and rebooting add their own steps.
class LinuxPort : public Port {
public:
    int open(const char* path, int flags, unsigned mode) override;
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int fsync(int fd) override;
    bool exists(const char* path) override;
    int mkdir(const char* path, unsigned mode) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;
    int shell(const char* command) override;
    int run_program(const std::vector<std::string>& argv) override;
    int run_program_limited(const std::vector<std::string>& argv, uint64_t max_file_bytes) override;
    int interface_address(const char* ifname, std::string& address) override;
    int lookup_host(const char* name, std::string& address) override;
    int64_t realtime_ns() override;
    int64_t monotonic_ns() override;
    void sleep_us(uint64_t microseconds) override;
    void reboot() override;
    // Events are only counted on the virtual meter; on the meter this does nothing.
    void event(const char*) override {}
};

}  // namespace platform

// A port in front of the virtual meter that makes chosen calls fail the way
// the kernel would, for the error paths a healthy meter never takes.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/port.h"

namespace orvex_test {

// Sits between the code under test and another port it does not own, so that port must outlive it.
// Each call is forwarded to inner_ unless a fault is armed for it, and the file calls that pass
// through are logged in order.
class FaultPort : public platform::Port {
public:
    explicit FaultPort(platform::Port& inner) : inner_(inner) {}

    // Keyed by the exact path string. Arming the same path again replaces its errno. The failing
    // open never reaches inner_ and is not logged in file_calls_.
    void fail_open(const std::string& path, int err) { open_faults_[path] = err; }
    // Keyed by request number alone, so the fault hits that request on every descriptor.
    void fail_ioctl(unsigned long request, int err) { ioctl_faults_[request] = err; }
    // Every write or fsync fails with err (0: none fails).
    void fail_write(int err) { write_fault_ = err; }
    // Like fail_write: every fsync fails with err, and 0 turns the fault off.
    void fail_fsync(int err) { fsync_fault_ = err; }
    // Runs after every unlink: stands for another process acting in between.
    std::function<void(const char* path)> after_unlink;
    // The file calls made so far, in order: "open PATH", "fsync PATH",
    // "rename FROM TO", "unlink PATH".
    const std::vector<std::string>& file_calls() const { return file_calls_; }

    int open(const char* path, int flags, unsigned mode) override
    {
        // Checked before inner_ is called, so a faulted open leaves the meter untouched and
        // nothing is logged.
        if (auto it = open_faults_.find(path); it != open_faults_.end()) {
            errno = it->second;
            return -1;
        }
        int fd = inner_.open(path, flags, mode);
        // Only a successful open is remembered, so that fsync can log the path it was given.
        if (fd >= 0) paths_[fd] = path;
        // Logged after the inner call, so an open that inner_ itself refuses is still logged.
        file_calls_.push_back(std::string("open ") + path);
        return fd;
    }
    int ioctl(int fd, unsigned long request, void* arg) override
    {
        if (auto it = ioctl_faults_.find(request); it != ioctl_faults_.end()) {
            errno = it->second;
            return -1;
        }
        return inner_.ioctl(fd, request, arg);
    }
    ssize_t read(int fd, void* buf, size_t n) override { return inner_.read(fd, buf, n); }
    ssize_t write(int fd, const void* buf, size_t n) override
    {
        // Applies to every descriptor, not just files. A refused write is not logged.
        if (write_fault_ != 0) {
            errno = write_fault_;
            return -1;
        }
        return inner_.write(fd, buf, n);
    }
    int close(int fd) override
    {
        // Forgotten before the inner close, whatever that close returns.
        paths_.erase(fd);
        return inner_.close(fd);
    }
    int fsync(int fd) override
    {
        if (fsync_fault_ != 0) {
            errno = fsync_fault_;
            return -1;
        }
        int rc = inner_.fsync(fd);
        // Only a successful fsync is logged. For a descriptor not opened through this port,
        // operator[] adds an empty path and the entry reads "fsync ".
        if (rc == 0) file_calls_.push_back("fsync " + paths_[fd]);
        return rc;
    }
    bool exists(const char* path) override { return inner_.exists(path); }
    int mkdir(const char* path, unsigned mode) override { return inner_.mkdir(path, mode); }
    int rename(const char* from, const char* to) override
    {
        // Logged before the inner call, whether or not the rename succeeds.
        file_calls_.push_back(std::string("rename ") + from + " " + to);
        return inner_.rename(from, to);
    }
    int unlink(const char* path) override
    {
        file_calls_.push_back(std::string("unlink ") + path);
        // The hook runs even when this unlink failed.
        int rc = inner_.unlink(path);
        if (after_unlink) {
            // errno is kept across the hook, so the caller sees the inner unlink's errno and not
            // whatever the hook's own calls left behind.
            int saved = errno;
            after_unlink(path);
            errno = saved;
        }
        return rc;
    }
    int shell(const char* command) override { return inner_.shell(command); }
    int run_program(const std::vector<std::string>& argv) override { return inner_.run_program(argv); }
    int run_program_limited(const std::vector<std::string>& argv, uint64_t max_file_bytes) override
    {
        return inner_.run_program_limited(argv, max_file_bytes);
    }
    int lookup_host(const char* name, std::string& address) override { return inner_.lookup_host(name, address); }
    int interface_address(const char* ifname, std::string& address) override
    {
        return inner_.interface_address(ifname, address);
    }
    int64_t realtime_ns() override { return inner_.realtime_ns(); }
    int64_t monotonic_ns() override { return inner_.monotonic_ns(); }
    void sleep_us(uint64_t microseconds) override { inner_.sleep_us(microseconds); }
    void reboot() override { inner_.reboot(); }
    void event(const char* name) override { inner_.event(name); }

private:
    platform::Port& inner_;
    // Path to errno; an absent path opens normally.
    std::map<std::string, int> open_faults_;
    std::map<unsigned long, int> ioctl_faults_;
    int write_fault_ = 0;
    int fsync_fault_ = 0;
    // Descriptor to path, filled by open and cleared by close; used only to name fsync entries.
    std::map<int, std::string> paths_;
    std::vector<std::string> file_calls_;
};

}  // namespace orvex_test

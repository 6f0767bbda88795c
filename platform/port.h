// The port: the only way the firmware reaches the operating system.
// Device files, shell commands, time and the network-address query go through
// here, so the same code runs on the meter (LinuxPort) and on the virtual
// meter (sim::Meter). Calls keep POSIX conventions: -1 with errno on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

class Port {
public:
    virtual ~Port() = default;

    // Device and ordinary files, used exactly as the kernel would be.
    virtual int open(const char* path, int flags, unsigned mode) = 0;
    virtual ssize_t read(int fd, void* buf, size_t n) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t n) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual int fsync(int fd) = 0;

    // File-system housekeeping of the configuration directory.
    virtual bool exists(const char* path) = 0;
    virtual int mkdir(const char* path, unsigned mode) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;

    // Runs a command line through the shell; the result is the command's
    // exit status, or -1 when it could not be run.
    virtual int shell(const char* command) = 0;

    // Runs a program with an argument vector and no shell, so that text
    // from outside (URLs, file names) is never parsed as shell syntax;
    // argv[0] is looked up on the PATH. The result is the exit status, or
    // -1 when it could not be run.
    virtual int run_program(const std::vector<std::string>& argv) = 0;

    // As run_program, with no file the program writes allowed to grow past
    // max_file_bytes: a write beyond it stops the program (SIGXFSZ) and
    // the result is -1, the file left at most that long. A port that
    // cannot hold a program to a limit runs nothing (-1, ENOSYS).
    virtual int run_program_limited(const std::vector<std::string>& argv, uint64_t max_file_bytes);

    // IPv4 address of a network interface as dotted text.
    virtual int interface_address(const char* ifname, std::string& address) = 0;

    // Resolves a host name to its first address as text; 0 when it
    // resolved, -1 otherwise.
    virtual int lookup_host(const char* name, std::string& address) = 0;

    virtual int64_t realtime_ns() = 0;
    virtual int64_t monotonic_ns() = 0;
    virtual void sleep_us(uint64_t microseconds) = 0;

    // Orderly restart of the whole device.
    virtual void reboot() = 0;

    // A named thing the firmware did ("pass", "telemetry", ...). The meter
    // ignores it; the virtual meter counts it for its run summary.
    virtual void event(const char* name) = 0;
};

// The port in use; the Linux port unless another was installed.
Port& port();
// Installs a port (nullptr restores the Linux port). Not thread-safe: done
// once before the firmware starts, or by a test fixture.
void install(Port* p);

inline int open(const char* path, int flags, unsigned mode = 0644) { return port().open(path, flags, mode); }
inline ssize_t read(int fd, void* buf, size_t n) { return port().read(fd, buf, n); }
inline ssize_t write(int fd, const void* buf, size_t n) { return port().write(fd, buf, n); }
inline int close(int fd) { return port().close(fd); }
inline int ioctl(int fd, unsigned long request, void* arg) { return port().ioctl(fd, request, arg); }
inline int fsync(int fd) { return port().fsync(fd); }
inline bool exists(const char* path) { return port().exists(path); }
inline int mkdir(const char* path, unsigned mode) { return port().mkdir(path, mode); }
inline int rename(const char* from, const char* to) { return port().rename(from, to); }
inline int unlink(const char* path) { return port().unlink(path); }
inline int shell(const char* command) { return port().shell(command); }
inline int run_program(const std::vector<std::string>& argv) { return port().run_program(argv); }
inline int run_program_limited(const std::vector<std::string>& argv, uint64_t max_file_bytes)
{
    return port().run_program_limited(argv, max_file_bytes);
}
inline int interface_address(const char* ifname, std::string& address) { return port().interface_address(ifname, address); }
inline int lookup_host(const char* name, std::string& address) { return port().lookup_host(name, address); }
inline int64_t realtime_ns() { return port().realtime_ns(); }
inline int64_t monotonic_ns() { return port().monotonic_ns(); }
inline void sleep_us(uint64_t microseconds) { port().sleep_us(microseconds); }
inline void reboot() { port().reboot(); }
inline void event(const char* name) { port().event(name); }

// Helpers built on the calls above.

// Whole-file read; false when the file cannot be opened or read.
bool read_file(const char* path, std::string& contents);
// The directory part of a path: "." for a bare name, "/" for a name at the root.
std::string parent_directory(const std::string& path);
// Replaces a file atomically: removes a leftover "<path>.tmp", creates it
// anew exclusively (O_EXCL, O_NOFOLLOW) with the given mode, writes and
// fsyncs it, renames it over the old file and fsyncs the directory. False
// on any failure: before the rename the old file is untouched and the
// temporary removed; when only the directory sync fails the new file is in
// place but may not survive a power cut.
bool replace_file(const char* path, const std::string& contents, unsigned mode = 0644);

}  // namespace platform

/*
 * LinuxPort carries out each Port call on the meter by calling the kernel or libc directly, so
 * most methods return the system call's result unchanged. The three program runners flush stdout
 * first, so output the firmware has buffered is written before the child's. Each runner waits for
 * its child and returns the exit code, or -1 when the child could not start or ended on a signal.
 * Time comes from clock_gettime, in nanoseconds.
 */
#include "platform/linux_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <string>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

int LinuxPort::open(const char* path, int flags, unsigned mode) { return ::open(path, flags, static_cast<mode_t>(mode)); }

ssize_t LinuxPort::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }

ssize_t LinuxPort::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }

int LinuxPort::close(int fd) { return ::close(fd); }

int LinuxPort::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

int LinuxPort::fsync(int fd) { return ::fsync(fd); }

bool LinuxPort::exists(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0;
}

int LinuxPort::mkdir(const char* path, unsigned mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }

int LinuxPort::rename(const char* from, const char* to) { return ::rename(from, to); }

int LinuxPort::unlink(const char* path) { return ::unlink(path); }

int LinuxPort::shell(const char* command)
{
    std::fflush(stdout);
    // std::system runs the command through /bin/sh; a command the shell cannot find comes back as
    // the shell's exit code, not -1.
    int status = std::system(command);
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

int LinuxPort::run_program(const std::vector<std::string>& argv)
{
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    // Retrying on EINTR keeps a signal from losing the child's status and leaving it unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// Where execvp would find a program, looked up before the fork: between
// fork and exec only async-signal-safe calls may run.
static std::string find_program(const std::string& name)
{
    // A name with a slash is used as given, as execvp would use it. An empty entry in PATH means
    // the current directory: for PATH "/usr/bin::/bin" the second candidate is "./name".
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        // Only a regular, executable file counts, so a directory of the same name is skipped and
        // the search goes on.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}

int LinuxPort::run_program_limited(const std::vector<std::string>& argv, uint64_t max_file_bytes)
{
    if (argv.empty()) return -1;
    const std::string path = find_program(argv[0]);
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The kernel holds every file the program writes to the limit, however
    // it writes them; posix_spawn cannot set a limit, so fork and exec.
    struct rlimit limit {};
    // RLIM_INFINITY would lift the limit altogether, so a request at or above it is held one
    // below. Soft and hard limits are equal, so the program cannot raise its own limit; 1048576
    // allows exactly 1 MiB per file.
    limit.rlim_cur = limit.rlim_max =
        max_file_bytes >= static_cast<uint64_t>(RLIM_INFINITY) ? RLIM_INFINITY - 1 : static_cast<rlim_t>(max_file_bytes);
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Async-signal-safe calls only, up to the exec.
        ::sigaction(SIGXFSZ, &dfl, nullptr);
        ::sigprocmask(SIG_UNBLOCK, &xfsz, nullptr);
        // Exit code 127 reports a failed setup or exec. The caller receives it as 127, not -1.
        // _exit skips the stdio buffers and atexit handlers the child copied from the parent.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
        ::execve(path.c_str(), args.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

int LinuxPort::lookup_host(const char* name, std::string& address)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    // With AF_UNSPEC the first result may be IPv6 or IPv4; only that first entry is turned into
    // text.
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = res->ai_family == AF_INET6
        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr)
        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr);
    ::inet_ntop(res->ai_family, addr, text, sizeof text);
    ::freeaddrinfo(res);
    address = text;
    return 0;
}

int LinuxPort::interface_address(const char* ifname, std::string& address)
{
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return -1;
    struct ifreq ifr {};
    ifr.ifr_addr.sa_family = AF_INET;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname);
    // The datagram socket is only a handle for the ioctl. An absent interface, or one without an
    // IPv4 address, fails here; errno is kept across the close.
    int rc = ::ioctl(sock, SIOCGIFADDR, &ifr);
    int saved = errno;
    ::close(sock);
    if (rc < 0) {
        errno = saved;
        return -1;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    address = text;
    return 0;
}

static int64_t clock_ns(clockid_t id)
{
    struct timespec ts {};
    ::clock_gettime(id, &ts);
    // 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t LinuxPort::realtime_ns() { return clock_ns(CLOCK_REALTIME); }

int64_t LinuxPort::monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

void LinuxPort::sleep_us(uint64_t microseconds)
{
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000);
    // 1500000 µs splits into 1 s and 500000000 ns. nanosleep writes the time still left into ts,
    // so a retry after a signal sleeps only the remainder.
    ts.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

void LinuxPort::reboot()
{
    std::fflush(stdout);
    ::sync();
    ::reboot(RB_AUTOBOOT);
}

}  // namespace platform

#include "platform/port.h"

#include <cerrno>
#include <fcntl.h>

#include "platform/linux_port.h"

namespace platform {

namespace {
LinuxPort linux_port;
Port* current = &linux_port;
}  // namespace

Port& port() { return *current; }

std::string parent_directory(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void install(Port* p) { current = p ? p : &linux_port; }

int Port::run_program_limited(const std::vector<std::string>&, uint64_t)
{
    errno = ENOSYS;
    return -1;
}

bool read_file(const char* path, std::string& contents)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    contents.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        contents.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool replace_file(const char* path, const std::string& contents, unsigned mode)
{
    const std::string tmp = std::string(path) + ".tmp";
    // A leftover of an interrupted write, or anything planted in its place,
    // goes first: unlink removes a link, never what it points at. The new
    // temporary is then made exclusively and without following a link, so
    // nothing outside the directory is written and its mode is the caller's,
    // not a leftover's.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so a power cut leaves the old file or the new one.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path) != 0) ok = false;
    if (!ok) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    // The rename itself lives in the directory: until the directory is
    // synced a power cut can bring the old file back.
    const std::string dir = parent_directory(path);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    ok = fsync(dfd) == 0;
    int saved = errno;
    close(dfd);
    errno = saved;
    return ok;
}

}  // namespace platform

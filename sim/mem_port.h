// A port whose files live in memory and whose shell and programs do
// nothing: readers see exactly the bytes they are given, and a writer's
// output can be had without touching a disk (fuzzing, the power-cut tool).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/port.h"

namespace sim {

// Descriptors are indices into open_ offset by 3, so the first open returns 3 and 0 to 2 are never
// handed out. A closed slot keeps its place, so numbers keep growing until reset. Every descriptor
// can both read and write, whatever its access flags.
class MemPort : public platform::Port {
public:
    // Maps a path to the file's whole contents. Keys are the paths exactly as passed, with no
    // normalisation, so "/a//b" and "/a/b" are two different files.
    std::map<std::string, std::string> files;

    int open(const char* path, int flags, unsigned) override
    {
        // A directory is opened only to be synced.
        if (flags & O_DIRECTORY) {
            if (!is_directory(path)) return errno = ENOTDIR, -1;
            open_.push_back({path, 0, true});
            // A directory descriptor uses the same numbering as files. It can be fsynced and
            // closed, but read refuses it with EISDIR and write with EBADF.
            return static_cast<int>(open_.size()) + 2;
        }
        auto it = files.find(path);
        // O_CREAT with O_EXCL fails on an existing file. O_CREAT alone reuses the existing file
        // and empties it only when O_TRUNC is also given.
        if (it != files.end() && (flags & O_CREAT) && (flags & O_EXCL)) {
            errno = EEXIST;
            return -1;
        }
        if (it == files.end()) {
            if (!(flags & O_CREAT)) {
                errno = ENOENT;
                return -1;
            }
            it = files.emplace(path, std::string()).first;
        }
        if (flags & O_TRUNC) it->second.clear();
        open_.push_back({path, 0, false});
        return static_cast<int>(open_.size()) + 2;
    }
    ssize_t read(int fd, void* buf, size_t n) override
    {
        Open* o = find(fd);
        if (!o) return -1;
        if (o->directory) return errno = EISDIR, -1;
        const std::string& data = files[o->path];
        // At or past the end, read returns 0. Otherwise it copies no more than what is left after
        // pos: with 10 bytes, pos 8 and n 5, it copies 2.
        if (o->pos >= data.size()) return 0;
        n = std::min(n, data.size() - o->pos);
        std::memcpy(buf, data.data() + o->pos, n);
        o->pos += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(int fd, const void* buf, size_t n) override
    {
        Open* o = find(fd);
        if (!o) return -1;
        if (o->directory) return errno = EBADF, -1;
        // Each write appends at the end whatever pos is, and leaves pos unchanged, so reading on
        // the same descriptor carries on from where it was.
        files[o->path].append(static_cast<const char*>(buf), n);
        return static_cast<ssize_t>(n);
    }
    int close(int fd) override
    {
        Open* o = find(fd);
        if (!o) return -1;
        // The slot stays in open_ with an empty path, which find treats as closed.
        o->path.clear();
        return 0;
    }
    int ioctl(int, unsigned long, void*) override { return errno = ENOTTY, -1; }
    int fsync(int) override { return 0; }
    bool exists(const char* path) override { return files.count(path) != 0 || dirs_.count(path) != 0; }
    int mkdir(const char* path, unsigned) override { return dirs_[path] = true, 0; }
    int rename(const char* from, const char* to) override
    {
        auto it = files.find(from);
        if (it == files.end()) return errno = ENOENT, -1;
        std::string data = std::move(it->second);
        files.erase(it);
        files[to] = std::move(data);
        return 0;
    }
    int unlink(const char* path) override { return files.erase(path) ? 0 : (errno = ENOENT, -1); }
    int shell(const char*) override { return 0; }
    int run_program(const std::vector<std::string>&) override { return 0; }
    int interface_address(const char*, std::string&) override { return -1; }
    int lookup_host(const char*, std::string&) override { return -1; }
    // Wall-clock time is a constant and does not move with sleep_us.
    int64_t realtime_ns() override { return 1780300800LL * 1000000000LL; }
    int64_t monotonic_ns() override { return now_ns_; }
    // Sleeping only moves the monotonic clock forward; nothing actually waits.
    void sleep_us(uint64_t us) override { now_ns_ += static_cast<int64_t>(us) * 1000; }
    void reboot() override {}
    void event(const char*) override {}

    // Forgets open descriptors between inputs.
    void reset()
    {
        files.clear();
        open_.clear();
    }

private:
    struct Open {
        std::string path;
        size_t pos;
        bool directory;
    };
    bool is_directory(const std::string& path) const
    {
        if (dirs_.count(path)) return true;
        // Directories that hold a file exist without having been made here.
        auto it = files.lower_bound(path + "/");
        // For "/a", the search starts at "/a/". A key such as "/a/b" sorts right after that and
        // shares the prefix, so "/a" counts as a directory. With no such key, the search may land
        // on "/ab", which fails the prefix compare.
        return it != files.end() && it->first.compare(0, path.size() + 1, path + "/") == 0;
    }
    Open* find(int fd)
    {
        // For fd below 3 this subtraction wraps around, but fd < 3 is tested first, so the wrapped
        // value is never used as an index.
        const size_t i = static_cast<size_t>(fd - 3);
        if (fd < 3 || i >= open_.size() || open_[i].path.empty()) {
            errno = EBADF;
            return nullptr;
        }
        return &open_[i];
    }
    std::vector<Open> open_;
    std::map<std::string, bool> dirs_;
    int64_t now_ns_ = 0;
};

}  // namespace sim

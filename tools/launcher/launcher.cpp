#include "tools/launcher/launcher.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/signature.h"

extern char** environ;

namespace launcher {

namespace {

// Firmware downloads carry the product's first two letters in front, and
// only the characters a download's name may have.
constexpr char kPrefix[] = "or";
constexpr char kSigSuffix[] = ".sig";
// The meter has 128 MB: a larger file is no firmware of ours.
constexpr off_t kMaxFirmwareBytes = 64L << 20;
constexpr off_t kMaxSignatureBytes = SIGNATURE_FILE_MAX;
// Remembered good and bad files; older ones are forgotten.
constexpr size_t kMaxRemembered = 16;

void say(const std::string& text) { std::fprintf(stderr, "orvex-launcher: %s\n", text.c_str()); }

bool plain_name(const std::string& name)
{
    if (name.size() < 3 || name.size() > 200 || name.compare(0, 2, kPrefix) != 0) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool ends_with(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Reads a whole regular file from an open descriptor, up to max bytes.
bool read_fd(int fd, off_t max, std::string& out)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (static_cast<off_t>(out.size()) > max) return false;
    }
    return true;
}

bool read_path(const std::string& path, off_t max, std::string& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_fd(fd, max, out);
    ::close(fd);
    return ok;
}

// SHA-256 of an open file read a chunk at a time from its start; false
// when it cannot be read or holds other than size bytes.
bool digest_fd(int fd, uint64_t size, std::string& sha256)
{
    Sha256Stream hash;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(hash.bytes()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!hash.update(buf, static_cast<size_t>(n)) || hash.bytes() > size) return false;
    }
    if (hash.bytes() != size) return false;
    sha256 = hash.finish();
    return !sha256.empty();
}

// Replaces a file so that a reset at any moment leaves the old or the new
// one whole.
bool write_atomically(const std::string& path, const std::string& text)
{
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool listed(const std::vector<std::pair<std::string, std::string>>& list, const std::string& digest)
{
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == digest; });
}

void remember(std::vector<std::pair<std::string, std::string>>& list, const std::string& digest, const std::string& name)
{
    if (listed(list, digest)) return;
    list.emplace_back(digest, name);
    if (list.size() > kMaxRemembered) list.erase(list.begin());
}

bool hex_digest(const std::string& s)
{
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string seconds_text(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", s);
    return text;
}

std::string describe_end(int status)
{
    if (WIFEXITED(status)) return "it ended with exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("it was killed by signal ") + std::to_string(WTERMSIG(status));
    return "it ended";
}

enum class Outcome { Stopped, EndedEarly, EndedLater, NotStarted };

struct Run {
    Outcome outcome = Outcome::NotStarted;
    std::string how;  // for an early end
};

// Never runs: the signal stays blocked and is taken by sigtimedwait; a
// handler is needed only because an ignored SIGCHLD would not queue.
void on_signal(int) {}

// Starts the firmware from an open, verified file and watches it: calls
// confirm once it has run for the probation time.
template <class Confirm>
Run run_child(int fd, const std::string& path, double probation_s, Confirm confirm)
{
    Run r;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        r.how = std::string("it could not be started: ") + std::strerror(errno);
        return r;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        r.how = std::string("it could not be started: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return r;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGCHLD, SIG_DFL);
        ::close(report[0]);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        fexecve(fd, argv, environ);
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        _exit(127);
    }
    ::close(report[1]);
    int exec_errno = 0;
    ssize_t n;
    do n = ::read(report[0], &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        waitpid(pid, nullptr, 0);
        r.outcome = Outcome::EndedEarly;
        r.how = std::string("it could not be started: ") + std::strerror(exec_errno);
        return r;
    }

    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool confirmed = false;
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGINT);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            r.outcome = confirmed ? Outcome::EndedLater : Outcome::EndedEarly;
            r.how = describe_end(status);
            return r;
        }
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double ran = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
        if (!confirmed && ran >= probation_s) {
            confirmed = true;
            confirm();
        }
        // Wakes for the child, a stop request, or the end of the probation.
        double wait_s = confirmed ? 3600 : std::max(0.001, probation_s - ran);
        timespec timeout {};
        timeout.tv_sec = static_cast<time_t>(wait_s);
        timeout.tv_nsec = static_cast<long>((wait_s - std::floor(wait_s)) * 1e9);
        const int sig = sigtimedwait(&wanted, nullptr, &timeout);
        if (sig == SIGTERM || sig == SIGINT) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            r.outcome = Outcome::Stopped;
            r.how = confirmed ? "confirmed" : "";
            return r;
        }
    }
}

}  // namespace

bool load_state(const std::string& path, State& state)
{
    state = State{};
    std::string text;
    if (!read_path(path, 1 << 20, text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream ls(line);
        while (std::getline(ls, field, ',')) f.push_back(field);
        if (f.empty()) continue;
        // Names never hold a comma (see plain_name); the reason is the rest.
        if (f[0] == "trying" && f.size() == 4 && hex_digest(f[1]) && plain_name(f[2])) {
            state.trying_digest = f[1];
            state.trying_name = f[2];
            state.tries = std::clamp(std::atoi(f[3].c_str()), 0, 1000);
        } else if (f[0] == "last end" && f.size() >= 2) {
            state.last_end = line.substr(std::strlen("last end,"));
        } else if ((f[0] == "good" || f[0] == "bad") && f.size() == 3 && hex_digest(f[1]) && plain_name(f[2])) {
            remember(f[0] == "good" ? state.good : state.bad, f[1], f[2]);
        }
    }
    return true;
}

bool save_state(const std::string& path, const State& state)
{
    std::string text;
    if (!state.trying_digest.empty())
        text += "trying," + state.trying_digest + "," + state.trying_name + "," + std::to_string(state.tries) + "\n";
    if (!state.last_end.empty()) text += "last end," + state.last_end + "\n";
    for (const auto& [d, n] : state.good) text += "good," + d + "," + n + "\n";
    for (const auto& [d, n] : state.bad) text += "bad," + d + "," + n + "\n";
    return write_atomically(path, text);
}

namespace {

// Opens a firmware file and checks it against its detached signature; the
// descriptor is what runs, so the bytes checked are the bytes started.
int open_verified(const Settings& s, const std::string& name, const std::string& key, std::string& digest,
                  bool quiet = false)
{
    const std::string path = s.home + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    auto refuse = [&](const std::string& why) {
        if (!quiet) say("not running " + name + ": " + why);
        if (fd >= 0) ::close(fd);
        return -1;
    };
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a plain file");
    if (!(st.st_mode & S_IXUSR)) return refuse("not executable");
    if (st.st_size > kMaxFirmwareBytes) return refuse("larger than any firmware");
    std::string signature;
    if (!read_path(path + kSigSuffix, kMaxSignatureBytes, signature)) return refuse("no signature");
    if (key.empty()) return refuse("no firmware key");
    SignedRelease release;
    if (!signature_read_release(key, signature, release)) return refuse("bad signature");
    // Read from the descriptor that will run, a chunk at a time.
    if (release.size != static_cast<uint64_t>(st.st_size) || !digest_fd(fd, release.size, digest) ||
        digest != release.sha256)
        return refuse("not the file its signature names");
    // Scripts are run through their interpreter, which opens the file by
    // its descriptor; binaries need no descriptor of their own.
    char head[2] = {};
    if (::pread(fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!') fcntl(fd, F_SETFD, 0);
    return fd;
}

std::string read_key(const Settings& s)
{
    std::string key;
    if (!read_path(s.key, 1 << 16, key)) say("cannot read the firmware key " + s.key + ": only " + s.factory + " runs");
    return key;
}

}  // namespace

std::vector<Candidate> scan(const Settings& s, const State& state)
{
    std::vector<Candidate> out;
    DIR* dir = opendir(s.home.c_str());
    if (!dir) return out;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (plain_name(name) && !ends_with(name, kSigSuffix)) names.push_back(name);
    }
    closedir(dir);
    const std::string key = names.empty() ? std::string() : read_key(s);
    for (const auto& name : names) {
        std::string digest;
        const int fd = open_verified(s, name, key, digest);
        if (fd < 0) continue;
        struct stat st {};
        fstat(fd, &st);
        ::close(fd);
        if (listed(state.bad, digest)) continue;
        // Newest is the last downloaded: the download's rename and chmod set
        // the status-change time, which no download can bring from afar
        // (wget gives the file the server's modification time).
        out.push_back({name, digest, static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec});
    }
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        return a.changed_ns != b.changed_ns ? a.changed_ns > b.changed_ns : a.name > b.name;
    });
    return out;
}

int run(const Settings& s)
{
    // Signals are taken one at a time where the launcher waits for them.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // SIGCHLD must not be ignored for sigtimedwait to see it.
    std::signal(SIGCHLD, on_signal);

    // New files whose start could not be recorded: without the record a
    // hang would never roll them back, so they do not run.
    std::vector<std::string> unrecorded;
    for (;;) {
        State st;
        load_state(s.state, st);
        const std::vector<Candidate> candidates = scan(s, st);

        const Candidate* chosen = nullptr;
        for (const auto& c : candidates) {
            if (std::find(unrecorded.begin(), unrecorded.end(), c.digest) != unrecorded.end()) continue;
            if (listed(st.good, c.digest)) {
                chosen = &c;
                break;
            }
            if (st.trying_digest == c.digest && st.tries >= s.attempts) {
                // A new file that failed every start it was given.
                const std::string why = st.last_end.empty() ? "the watchdog reset the meter" : st.last_end;
                const std::string note = "rolled back from " + c.name + ": " + why + ", " +
                                         std::to_string(st.tries) + " times within " + seconds_text(s.probation_s) +
                                         " s of starting";
                say(note);
                remember(st.bad, c.digest, c.name);
                st.trying_digest.clear();
                st.trying_name.clear();
                st.tries = 0;
                st.last_end.clear();
                if (!save_state(s.state, st)) say("cannot write " + s.state);
                if (!write_atomically(s.note, note + "\n")) say("cannot write " + s.note);
                continue;
            }
            chosen = &c;
            break;
        }

        int fd = -1;
        std::string path = s.factory;
        const bool on_probation = chosen && !listed(st.good, chosen->digest);
        if (chosen) {
            std::string digest;
            const std::string key = read_key(s);
            fd = open_verified(s, chosen->name, key, digest);
            if (fd < 0 || digest != chosen->digest) {
                // Changed since the scan: look again.
                if (fd >= 0) ::close(fd);
                continue;
            }
            path = s.home + "/" + chosen->name;
            if (on_probation) {
                if (st.trying_digest != chosen->digest) {
                    st.trying_digest = chosen->digest;
                    st.trying_name = chosen->name;
                    st.tries = 0;
                }
                // Counted before it starts, so that a reset during its
                // first minutes is remembered.
                ++st.tries;
                st.last_end.clear();
                if (!save_state(s.state, st)) {
                    say("cannot write " + s.state + ": not starting " + chosen->name);
                    unrecorded.push_back(chosen->digest);
                    ::close(fd);
                    continue;
                }
            }
        } else {
            fd = ::open(s.factory.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                say("cannot open " + s.factory + ": " + std::strerror(errno));
                return 1;
            }
            char head[2] = {};
            if (::pread(fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!') fcntl(fd, F_SETFD, 0);
        }

        say("starting " + path);
        const Run r = run_child(fd, path, s.probation_s, [&] {
            if (!on_probation) return;
            say("keeping " + chosen->name + ": it ran " + seconds_text(s.probation_s) + " s");
            State now;
            load_state(s.state, now);
            remember(now.good, chosen->digest, chosen->name);
            now.trying_digest.clear();
            now.trying_name.clear();
            now.tries = 0;
            now.last_end.clear();
            if (!save_state(s.state, now)) say("cannot write " + s.state);
        });
        ::close(fd);

        if (r.outcome == Outcome::Stopped) {
            // An orderly stop is no failed start.
            if (on_probation && r.how.empty()) {
                State now;
                load_state(s.state, now);
                if (now.trying_digest == chosen->digest && now.tries > 0) --now.tries;
                save_state(s.state, now);
            }
            say("stopped");
            return 0;
        }
        say(path + ": " + r.how);
        if (r.outcome != Outcome::EndedLater && on_probation) {
            State now;
            load_state(s.state, now);
            if (now.trying_digest == chosen->digest) {
                now.last_end = r.how;
                save_state(s.state, now);
            }
        }
        // A stop request between starts is taken as it comes.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        timespec pause {};
        pause.tv_sec = static_cast<time_t>(s.pause_s);
        pause.tv_nsec = static_cast<long>((s.pause_s - std::floor(s.pause_s)) * 1e9);
        const int sig = sigtimedwait(&stop, nullptr, &pause);
        if (sig == SIGTERM || sig == SIGINT) {
            say("stopped");
            return 0;
        }
    }
}

}  // namespace launcher

/*
 * Runs the firmware's system calls against a virtual meter. A path under a mounted prefix goes to
 * a Model's nodes; any other path is resolved inside root_ on the host, with links resolved here,
 * and shell commands and programs are answered by registered handlers. Most calls charge a fixed
 * cost to a virtual clock that only the main thread moves. advance throws Stop at the watchdog
 * deadline or at the end of the run, so a boot ends by an exception out of whatever call the
 * firmware was making. One mutex, lock_, guards descriptors, handlers, addresses and logs.
 */
#include "sim/meter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/file_tools.h"
#include "sim/models.h"

namespace sim {

// By default a node refuses reading and writing with EINVAL and ioctl with ENOTTY; each node type
// overrides only what it supports.
ssize_t Node::read(void*, size_t)
{
    errno = EINVAL;
    return -1;
}

ssize_t Node::write(const void*, size_t)
{
    errno = EINVAL;
    return -1;
}

int Node::ioctl(unsigned long, void*)
{
    errno = ENOTTY;
    return -1;
}

ssize_t AttrNode::read(void* buf, size_t n)
{
    // Serves a fixed text from pos_ onward, and returns 0 once pos_ reaches the end. For "42\n",
    // reads of 2 bytes return 2, then 1, then 0.
    size_t k = std::min(n, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
}

ssize_t AttrNode::write(const void* buf, size_t n)
{
    // Without a store function the attribute is read-only (EACCES). Otherwise a nonzero result
    // from store_ becomes errno, and on success the whole buffer counts as written.
    if (!store_) {
        errno = EACCES;
        return -1;
    }
    int err = store_(std::string_view(static_cast<const char*>(buf), n));
    if (err != 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

std::unique_ptr<Node> Model::open(const std::string&, int)
{
    // A model that serves no files keeps this default, so every open under its prefix fails with
    // ENOENT.
    errno = ENOENT;
    return nullptr;
}

bool Model::exists(const std::string&) { return false; }

// 2026-01-01T00:00:00Z unless the scene says otherwise.
static constexpr int64_t kDefaultEpochS = 1767225600;

Meter::Meter(std::string root, uint64_t seed)
    : root_(std::move(root)), seed_(seed), rng_(seed), epoch_ns_(kDefaultEpochS * 1000000000LL),
      main_thread_(std::this_thread::get_id())
{
    // The constructing thread is recorded as the main thread, the only one whose calls move the
    // clock. Models are added here, before any scene is read.
    add_models(*this);
}

Meter::~Meter()
{
    for (auto& fn : teardown_) fn();
    for (auto& [fd, f] : files_)
        if (f.host_fd >= 0) ::close(f.host_fd);
}

void Meter::configure(const nlohmann::json& scene)
{
    Section top(scene, "");
    std::string start = top.text("start_time", "");
    if (!start.empty()) {
        struct tm tm {};
        const char* end = strptime(start.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
        // Fails when strptime cannot match, for example when the final Z is missing, or when
        // characters are left over after the Z.
        if (!end || *end) top.fail("start_time", "expected a UTC time such as \"2026-01-01T00:00:00Z\"");
        // The clock counts nanoseconds in 64 bits: years 1970 to 2199.
        const int64_t t = static_cast<int64_t>(timegm(&tm));
        // The bound keeps t times 1e9 well below the int64 limit of about 9.22e18, leaving room
        // for the virtual time that realtime_ns adds.
        if (t < 0 || t >= 7258118400LL) top.fail("start_time", "expected a UTC time from 1970 to 2199");
        epoch_ns_ = t * 1000000000LL;
    }
    // Every model reads its own keys from the same top-level section; finish runs only after all
    // of them have had their turn.
    for (auto& m : models_) m->configure(top);
    top.finish();
}

void Meter::populate()
{
    for (const char* dir : {"/home/root/config", "/var/lib/connman", "/tmp"})
        std::filesystem::create_directories(root_ + dir);
    for (auto& m : models_) m->populate(root_);
}

void Meter::mount(const std::string& prefix, Model* model)
{
    // mounts_ is kept longest prefix first: a new prefix goes before the first shorter one, and
    // after existing prefixes of equal length. The plain scan in owner therefore finds the longest
    // match first.
    auto at = std::find_if(mounts_.begin(), mounts_.end(), [&](const Mount& m) { return m.prefix.size() < prefix.size(); });
    mounts_.insert(at, Mount{prefix, model, true});
    // final marks a prefix that no other mounted prefix extends. With both "/x" and "/x/y"
    // mounted, "/x" is not final, because "/x/y/z" belongs to the longer prefix.
    for (auto& m : mounts_)
        m.final = std::none_of(mounts_.begin(), mounts_.end(), [&](const Mount& o) {
            return o.prefix.size() > m.prefix.size() && o.prefix.starts_with(m.prefix);
        });
    // An insert shifts the indices, so the cached index is reset.
    last_mount_ = 0;
}

// The longest mounted prefix of the path. The LCD opens the same few files
// over and over: the last mount found is tried first, and taken when no
// longer prefix can begin with it.
Model* Meter::owner(std::string_view path) const
{
    if (last_mount_ < mounts_.size()) {
        const Mount& m = mounts_[last_mount_];
        // A cached mount that is not final falls through to the full scan, because a longer prefix
        // could still match.
        if (m.final && path.starts_with(m.prefix)) return m.model;
    }
    for (size_t i = 0; i < mounts_.size(); ++i) {
        if (path.starts_with(mounts_[i].prefix)) {
            last_mount_ = i;
            return mounts_[i].model;
        }
    }
    return nullptr;
}

std::string Meter::host_path(const std::string& path, bool follow_last) const
{
    if (path.empty() || path[0] != '/') {
        errno = EACCES;
        return {};
    }
    // Components still to walk, front first, and the real directories
    // walked so far beneath the root. A link's target is walked in its
    // place: an absolute one from the root, ".." never above the root.
    std::deque<std::string> todo;
    // Splits on '/' and drops empty parts, so "a//b/" gives "a" and "b". These go in front of what
    // is left to walk, in their order.
    auto push_front_components = [&todo](const std::string& p) {
        std::vector<std::string> parts;
        size_t i = 0;
        while (i <= p.size()) {
            size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            if (j > i) parts.push_back(p.substr(i, j - i));
            i = j + 1;
        }
        todo.insert(todo.begin(), parts.begin(), parts.end());
    };
    push_front_components(path);
    std::vector<std::string> walked;
    auto joined = [this, &walked]() {
        std::string h = root_;
        for (const auto& c : walked) h += "/" + c;
        return h;
    };
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c == ".") continue;
        if (c == "..") {
            // ".." at the root stays at the root, so a path cannot climb out of root_.
            if (!walked.empty()) walked.pop_back();
            continue;
        }
        const bool last = todo.empty();
        const std::string here = joined() + "/" + c;
        struct stat st {};
        // Only components that exist and are links get expanded. A missing component is simply
        // appended, so the path of a file not yet created still resolves.
        if ((!last || follow_last) && ::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // At most 40 links per resolution, like the kernel's limit, after which the call fails
            // with ELOOP.
            if (++links > 40) {
                errno = ELOOP;
                return {};
            }
            // The buffer is one byte longer than the link's size, or 4096 bytes when lstat reports
            // 0. readlink adds no terminator, so its count n gives the target's length.
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
            if (n <= 0) {
                errno = ENOENT;
                return {};
            }
            target.resize(static_cast<size_t>(n));
            // An absolute target starts again from the root. A relative one continues from the
            // link's directory, because the link's own name was never pushed onto walked.
            if (target[0] == '/') walked.clear();
            push_front_components(target);
            continue;
        }
        walked.push_back(std::move(c));
    }
    return walked.empty() ? root_ + "/" : joined();
}

void Meter::advance(int64_t ns)
{
    if (ns <= 0) return;
    if (std::this_thread::get_id() != main_thread_) return;
    const int64_t now = now_ns();
    int64_t target = now + ns;
    int64_t deadline = watchdog_deadline ? watchdog_deadline() : -1;
    // The deadline must fall strictly before both the target and the end, so a deadline at the
    // same time as the end gives End rather than Reset.
    if (deadline >= 0 && deadline < target && (end_ns_ < 0 || deadline < end_ns_)) {
        set_now_ns(deadline);
        throw Stop{Stop::Reset};
    }
    if (end_ns_ >= 0 && target >= end_ns_) {
        set_now_ns(end_ns_);
        throw Stop{Stop::End};
    }
    set_now_ns(target);
}

// Each call charges the same fixed cost, so a busy loop of calls still moves time forward and can
// reach the watchdog deadline or the end of the run.
void Meter::cost() { advance(kCallCostNs); }

Meter::Open* Meter::find(int fd)
{
    for (auto it = files_.rbegin(); it != files_.rend(); ++it)
        if (it->first == fd) return &it->second;
    errno = EBADF;
    return nullptr;
}

int Meter::open(const char* path, int flags, unsigned mode)
{
    std::lock_guard g(lock_);
    // cost can throw Stop before anything is opened; the lock_guard still releases lock_.
    cost();
    Open f;
    // Reused, so that the LCD's thousands of opens a second allocate no path.
    open_path_.assign(path);
    // Mounted model paths take priority over files in the sandbox.
    if (Model* m = owner(open_path_)) {
        f.node = m->open(open_path_, flags);
        if (!f.node) return -1;
    } else {
        // An exclusive create or O_NOFOLLOW takes a link in the last place
        // as it is, and the kernel then refuses it (EEXIST, ELOOP).
        const bool follow = !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
        std::string host = host_path(path, follow);
        if (host.empty()) return -1;
        // Resolved, the last place holds no link of ours: one that appears
        // there meanwhile is refused, not followed out of the sandbox.
        f.host_fd = ::open(host.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode));
        if (f.host_fd < 0) return -1;
        f.path = path;
    }
    // Numbers come from next_fd_, which only grows, so a closed number is never handed out again.
    int fd = next_fd_++;
    files_.emplace_back(fd, std::move(f));
    return fd;
}

ssize_t Meter::read(int fd, void* buf, size_t n)
{
    std::lock_guard g(lock_);
    cost();
    Open* f = find(fd);
    if (!f) return -1;
    return f->node ? f->node->read(buf, n) : ::read(f->host_fd, buf, n);
}

ssize_t Meter::write(int fd, const void* buf, size_t n)
{
    std::lock_guard g(lock_);
    cost();
    Open* f = find(fd);
    if (!f) return -1;
    return f->node ? f->node->write(buf, n) : ::write(f->host_fd, buf, n);
}

int Meter::close(int fd)
{
    std::lock_guard g(lock_);
    // Unlike the other file calls, close charges no time.
    auto it = std::find_if(files_.rbegin(), files_.rend(), [fd](const auto& e) { return e.first == fd; });
    if (it == files_.rend()) {
        errno = EBADF;
        return -1;
    }
    int rc = it->second.host_fd >= 0 ? ::close(it->second.host_fd) : 0;
    // std::next(it).base() turns the reverse iterator into a forward one pointing at the same
    // element.
    files_.erase(std::next(it).base());
    return rc;
}

int Meter::ioctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard g(lock_);
    cost();
    Open* f = find(fd);
    if (!f) return -1;
    if (!f->node) {
        errno = ENOTTY;
        return -1;
    }
    return f->node->ioctl(request, arg);
}

int Meter::fsync(int fd)
{
    std::lock_guard g(lock_);
    Open* f = find(fd);
    if (!f) return -1;
    // fsync on a model node succeeds without doing anything. A successful host fsync is recorded
    // in file_log_ under the firmware's path.
    if (f->host_fd < 0) return 0;
    int rc = ::fsync(f->host_fd);
    if (rc == 0) file_log_.push_back("fsync " + f->path);
    return rc;
}

bool Meter::exists(const char* path)
{
    std::lock_guard g(lock_);
    // A model-owned path is answered by its model alone; any other path must resolve inside the
    // sandbox and pass stat.
    if (Model* m = owner(path)) return m->exists(path);
    std::string host = host_path(path);
    struct stat st {};
    return !host.empty() && ::stat(host.c_str(), &st) == 0;
}

// Like the kernel's, these act on a link in the last place, not on what it
// points at.
int Meter::mkdir(const char* path, unsigned mode)
{
    std::lock_guard g(lock_);
    // Paths owned by a model cannot be made, renamed or removed; these calls fail with EACCES.
    if (owner(path)) {
        errno = EACCES;
        return -1;
    }
    std::string host = host_path(path, false);
    if (host.empty()) return -1;
    return ::mkdir(host.c_str(), static_cast<mode_t>(mode));
}

int Meter::rename(const char* from, const char* to)
{
    std::lock_guard g(lock_);
    if (owner(from) || owner(to)) {
        errno = EACCES;
        return -1;
    }
    std::string a = host_path(from, false), b = host_path(to, false);
    if (a.empty() || b.empty()) return -1;
    int rc = ::rename(a.c_str(), b.c_str());
    // A rename is logged with the firmware's paths, not the host's.
    if (rc == 0) file_log_.push_back(std::string("rename ") + from + " " + to);
    return rc;
}

int Meter::unlink(const char* path)
{
    std::lock_guard g(lock_);
    if (owner(path)) {
        errno = EACCES;
        return -1;
    }
    std::string host = host_path(path, false);
    if (host.empty()) return -1;
    return ::unlink(host.c_str());
}

// Registering a program name again replaces its earlier handler.
void Meter::on_shell(const std::string& program, ShellHandler handler) { shell_handlers_[program] = std::move(handler); }

// Splits a command line into words and its output redirection. Quotes
// group words; the virtual meter runs no real shell, so nothing else of
// the shell's syntax has a meaning here.
static std::vector<std::string> split_command(const std::string& command, std::string& out_file, bool& append,
                                              std::string& err_file)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : command) {
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
            continue;
        }
        // A quote starts a word even when it is empty, so "" gives an empty word. Inside quotes,
        // blanks and the other quote character are kept literally.
        if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    std::vector<std::string> argv;
    // echo "a b" >>/tmp/x 2>/dev/null gives argv {echo, a b}, out_file /tmp/x, append true and
    // err_file /dev/null. A bare ">" at the very end is kept as a word.
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if ((w == ">" || w == ">>") && i + 1 < words.size()) {
            append = w == ">>";
            out_file = words[++i];
        } else if (w.rfind(">>", 0) == 0 && w.size() > 2) {
            append = true;
            out_file = w.substr(2);
        } else if (w.rfind(">", 0) == 0 && w.size() > 1) {
            append = false;
            out_file = w.substr(1);
        } else if (w.rfind("2>", 0) == 0) {
            if (w == "2>" && i + 1 < words.size()) err_file = words[++i];
            else err_file = w.substr(2);
        } else {
            argv.push_back(w);
        }
    }
    return argv;
}

int Meter::shell(const char* command)
{
    std::lock_guard g(lock_);
    cost();
    shell_log_.emplace_back(command);
    std::string out_file;
    bool append = false;
    std::string err_file;
    // The words left after removing redirections are expanded as globs against this meter before
    // the program is looked up.
    auto argv = expand_globs(split_command(command, out_file, append, err_file), *this);
    // An empty command succeeds with status 0.
    if (argv.empty()) return 0;
    std::string out;
    int status;
    auto it = shell_handlers_.find(argv[0]);
    if (it != shell_handlers_.end()) {
        status = it->second(argv, out);
        // A handler's -1 is returned as it is, and none of its output is written.
        if (status == -1) return -1;
    } else {
        // Like a real shell, an unknown program gives status 127 and a "not found" message.
        out = "sh: " + argv[0] + ": not found\n";
        status = 127;
    }
    // A tool that fails says why on its standard error: a command that sends
    // that elsewhere ("2>/dev/null") does not show it.
    if (status != 0 && !err_file.empty() && err_file != "&1") {
        // A successful command ignores its 2> redirection, and "&1" leaves the output where
        // standard output goes.
        if (err_file == "/dev/null") return status;
        out_file = err_file;
        append = false;
    }
    if (out_file.empty()) {
        std::fwrite(out.data(), 1, out.size(), stdout);
    } else if (out_file != "/dev/null") {
        // The target is resolved inside the sandbox and created with mode 0644. Any failure to
        // resolve, open or write it in full returns 1, and the handler's own status is lost.
        std::string host = host_path(out_file);
        if (host.empty()) return 1;
        int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0644);
        if (fd < 0) return 1;
        ssize_t n = ::write(fd, out.data(), out.size());
        ::close(fd);
        if (n != static_cast<ssize_t>(out.size())) return 1;
    }
    return status;
}

// Programs run without a shell are answered by the same handlers as shell
// commands; their output goes to the console.
int Meter::run_program(const std::vector<std::string>& argv)
{
    // Unlike shell, this does no redirection or globbing, and an unknown program fails with -1 and
    // ENOENT instead of 127.
    std::lock_guard g(lock_);
    cost();
    if (argv.empty()) return -1;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    shell_log_.push_back(line);
    std::string out;
    int status;
    auto it = shell_handlers_.find(argv[0]);
    if (it != shell_handlers_.end()) {
        status = it->second(argv, out);
    } else {
        errno = ENOENT;
        return -1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return status;
}

int Meter::run_program_limited(const std::vector<std::string>& argv, uint64_t max_file_bytes)
{
    std::lock_guard g(lock_);
    // The limit holds only while the handlers run; afterwards UINT64_MAX stands for no limit.
    file_limit_ = max_file_bytes;
    const int status = run_program(argv);
    file_limit_ = UINT64_MAX;
    return status;
}

void Meter::on_lookup(LookupHandler handler)
{
    std::lock_guard g(lock_);
    lookup_ = std::move(handler);
}

void Meter::on_route(RouteHandler handler)
{
    std::lock_guard g(lock_);
    route_ = std::move(handler);
}

void Meter::route(std::string& host, int& port)
{
    std::lock_guard g(lock_);
    // The route handler may rewrite host and port in place; without a handler they stay unchanged.
    if (route_) route_(host, port);
}

int Meter::lookup_host(const char* name, std::string& address)
{
    std::lock_guard g(lock_);
    cost();
    // Returns -1 when there is no handler, the name is null, or the handler answers false; on
    // success the handler has filled address.
    if (!lookup_ || !name || !lookup_(name, address)) return -1;
    return 0;
}

void Meter::set_interface_address(const std::string& ifname, const std::string& address)
{
    std::lock_guard g(lock_);
    // An empty address removes the fixed entry, so the address handler answers for that interface
    // from then on.
    if (address.empty()) addresses_.erase(ifname);
    else addresses_[ifname] = address;
}

int Meter::interface_address(const char* ifname, std::string& address)
{
    std::lock_guard g(lock_);
    // A fixed address set for an interface takes priority over the handler.
    auto it = addresses_.find(ifname);
    if (it != addresses_.end()) {
        address = it->second;
        return 0;
    }
    if (address_handler_ && ifname && address_handler_(ifname, address)) return 0;
    errno = EADDRNOTAVAIL;
    return -1;
}

void Meter::on_interface_address(AddressHandler handler)
{
    std::lock_guard g(lock_);
    address_handler_ = std::move(handler);
}

// Wall-clock time is the virtual clock shifted by the scene's start time; monotonic_ns below
// returns the bare virtual clock.
int64_t Meter::realtime_ns() { return epoch_ns_ + now_ns(); }

int64_t Meter::monotonic_ns() { return now_ns(); }

void Meter::sleep_us(uint64_t microseconds)
{
    const int64_t ns = static_cast<int64_t>(microseconds) * 1000;
    if (std::this_thread::get_id() != main_thread_) {
        // Another thread (the IoT client's) does not move the clock, which
        // stays the main loop's alone so that its runs repeat: it waits for
        // the main loop to carry the clock past its wake-up time. The wait
        // is bounded by the same time in real seconds, so that a main loop
        // that waits for this thread (a shutdown joining the client) cannot
        // hold both for ever.
        const int64_t wake = now_ns() + ns;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
        while (now_ns() < wake && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(1000, ns / 1000 + 1)));
        return;
    }
    // In realtime mode the thread really sleeps before the virtual advance, outside the lock, so
    // both clocks move.
    if (realtime_) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    std::lock_guard g(lock_);
    advance(ns);
}

void Meter::reboot()
{
    // Buffered console output is flushed before the Stop exception unwinds the boot.
    std::fflush(stdout);
    throw Stop{Stop::Reboot};
}

void Meter::event(const char* name)
{
    std::lock_guard g(lock_);
    // Counts are kept by the full event name.
    ++events_[name];
}

}  // namespace sim

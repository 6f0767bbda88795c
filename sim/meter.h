// The virtual meter: a Port whose device files are answered by models of the
// meter's hardware, whose ordinary files live in a sandbox directory, and
// whose clock advances only when the firmware sleeps or touches a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/port.h"
#include "sim/ring.h"
#include "sim/scene.h"

namespace sim {

class Meter;

// One open device file of a model.
class Node {
public:
    virtual ~Node() = default;
    virtual ssize_t read(void* buf, size_t n);
    virtual ssize_t write(const void* buf, size_t n);
    virtual int ioctl(unsigned long request, void* arg);
};

// A sysfs attribute: its text is taken when it is opened, and each write()
// is handed whole to the model, which answers 0 or an errno value.
class AttrNode : public Node {
public:
    using Store = std::function<int(std::string_view)>;
    AttrNode(std::string text, Store store) : text_(std::move(text)), store_(std::move(store)) {}
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;

private:
    std::string text_;
    size_t pos_ = 0;
    Store store_;
};

// A part of the meter's hardware. Models with device files also mount
// themselves on path prefixes.
class Model {
public:
    explicit Model(Meter& meter) : meter_(meter) {}
    virtual ~Model() = default;
    // Takes this model's keys from the scene.
    virtual void configure(Section&) {}
    // Writes the model's factory files into a fresh sandbox.
    virtual void populate(const std::string&) {}
    // Opens a path below one of the model's mounts; nullptr with errno when
    // there is no such file.
    virtual std::unique_ptr<Node> open(const std::string& path, int flags);
    virtual bool exists(const std::string& path);

protected:
    Meter& meter_;
};

// Why a run of the firmware stopped.
struct Stop {
    enum Kind { Reset, Reboot, End } kind;
};

class Meter : public platform::Port {
public:
    // root: the sandbox directory standing for the meter's own files.
    explicit Meter(std::string root, uint64_t seed = 1);
    ~Meter() override;

    // Reads the scene; throws SceneError naming the first bad or unknown key.
    void configure(const nlohmann::json& scene);
    // Creates the sandbox's directories and every model's factory files.
    void populate();

    template <class T> T& model()
    {
        for (auto& m : models_)
            if (auto* t = dynamic_cast<T*>(m.get())) return *t;
        throw std::logic_error("no such model");
    }
    template <class T, class... Args> T& add(Args&&... args)
    {
        models_.push_back(std::make_unique<T>(*this, std::forward<Args>(args)...));
        return static_cast<T&>(*models_.back());
    }
    void mount(const std::string& prefix, Model* model);

    // Virtual time since the meter was first switched on.
    int64_t now_ns() const { return now_ns_.load(std::memory_order_relaxed); }
    void set_now_ns(int64_t t) { now_ns_.store(t, std::memory_order_relaxed); }
    double now_s() const { return static_cast<double>(now_ns()) * 1e-9; }
    // Moves virtual time on. On the firmware's main thread a missed
    // watchdog deadline or the end of the run throws Stop there.
    void advance(int64_t ns);
    void set_end_ns(int64_t t) { end_ns_ = t; }
    // The watchdog model's deadline, or -1 when it is not armed.
    std::function<int64_t()> watchdog_deadline;
    // The thread whose calls move time; the others only read it.
    void set_main_thread() { main_thread_ = std::this_thread::get_id(); }
    void set_realtime(bool on) { realtime_ = on; }

    std::mt19937_64& rng() { return rng_; }
    uint64_t seed() const { return seed_; }
    const std::string& root() const { return root_; }
    // Host path of a meter path inside the sandbox, resolved beneath the
    // root as openat2's RESOLVE_IN_ROOT does: "..", absolute and relative
    // links never leave the sandbox. With follow_last off a link in the
    // last place is left as it is (open with O_NOFOLLOW, rename, unlink).
    // Empty with errno when the path is relative or loops (ELOOP).
    std::string host_path(const std::string& path, bool follow_last = true) const;
    // What was done to the sandbox's files, in order: "fsync PATH" (files
    // and directories alike) and "rename FROM TO", in meter paths; so a
    // test can see that a replace was synced before and after its rename.
    const Ring<std::string>& file_log() const { return file_log_; }

    // Shell commands: handlers by program name; the output goes to the
    // file a command redirects it to. A handler that answers -1 stands for
    // a command the shell could not run: no output file is made.
    using ShellHandler = std::function<int(const std::vector<std::string>& argv, std::string& out)>;
    void on_shell(const std::string& program, ShellHandler handler);
    const Ring<std::string>& shell_log() const { return shell_log_; }
    // The file-size limit of the program running now (run_program_limited),
    // which the models that write files hold to; UINT64_MAX for none.
    uint64_t file_size_limit() const { return file_limit_; }
    void set_interface_address(const std::string& ifname, const std::string& address);
    // Addresses that follow a model (an address set above takes precedence).
    using AddressHandler = std::function<bool(const std::string& ifname, std::string& address)>;
    void on_interface_address(AddressHandler handler);
    // Host-name lookups: the resolver's answer for a name, or false.
    using LookupHandler = std::function<bool(const std::string& name, std::string& address)>;
    void on_lookup(LookupHandler handler);
    // Connections to a server on the internet: the handler changes host
    // and port to where the virtual meter carries them.
    using RouteHandler = std::function<void(std::string& host, int& port)>;
    void on_route(RouteHandler handler);
    // Runs f under the lock the firmware's calls take: for a model's own
    // thread that reads the models.
    template <class F> auto with_lock(F f)
    {
        std::lock_guard g(lock_);
        return f();
    }
    // Run first when the meter goes away: a model's own threads stop
    // before any model is gone.
    void on_teardown(std::function<void()> fn) { teardown_.push_back(std::move(fn)); }

    const std::map<std::string, long>& events() const { return events_; }

    // Port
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
    // Where a connection of the firmware to a server on the internet (the
    // IoT Hub) goes: host and port changed to the route's, when a model
    // gave one.
    void route(std::string& host, int& port);
    int64_t realtime_ns() override;
    int64_t monotonic_ns() override;
    void sleep_us(uint64_t microseconds) override;
    void reboot() override;
    void event(const char* name) override;

    // Every call on a device costs this much virtual time, so that polling
    // loops move the clock too.
    static constexpr int64_t kCallCostNs = 2000;

private:
    struct Open {
        std::unique_ptr<Node> node;
        int host_fd = -1;
        std::string path;
    };
    Open* find(int fd);
    Model* owner(std::string_view path) const;
    void cost();

    std::string root_;
    uint64_t seed_;
    std::mt19937_64 rng_;
    // Moved by the main thread only, read by the IoT client's threads too.
    std::atomic<int64_t> now_ns_{0};
    int64_t end_ns_ = -1;
    int64_t epoch_ns_;
    bool realtime_ = false;
    std::thread::id main_thread_;
    std::recursive_mutex lock_;
    std::vector<std::unique_ptr<Model>> models_;
    struct Mount {
        std::string prefix;
        Model* model;
        bool final;  // no longer prefix begins with this one
    };
    std::vector<Mount> mounts_;  // longest prefix first
    mutable size_t last_mount_ = 0;  // where the last lookup ended
    // Open files by descriptor, newest last: a handful at a time, opened
    // and closed thousands of times a second by the LCD, so a flat list
    // beats a tree's allocation per open.
    std::vector<std::pair<int, Open>> files_;
    int next_fd_ = 3;
    std::string open_path_;
    std::map<std::string, ShellHandler> shell_handlers_;
    Ring<std::string> shell_log_;
    uint64_t file_limit_ = UINT64_MAX;
    Ring<std::string> file_log_;
    std::map<std::string, std::string> addresses_;
    LookupHandler lookup_;
    RouteHandler route_;
    std::vector<std::function<void()>> teardown_;
    AddressHandler address_handler_;
    std::map<std::string, long> events_;
};

}  // namespace sim

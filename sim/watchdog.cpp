#include "sim/watchdog.h"

#include <cerrno>
#include <linux/watchdog.h>

namespace sim {

class WatchdogNode : public Node {
public:
    explicit WatchdogNode(Watchdog& w, Meter& m) : w_(w), m_(m) {}
    ~WatchdogNode() override
    {
        // Only the magic close character stops it; the meter's kernel
        // would otherwise keep the deadline running.
        if (magic_) w_.deadline_ns_ = -1;
        w_.open_ = false;
    }
    ssize_t write(const void* buf, size_t n) override
    {
        const char* c = static_cast<const char*>(buf);
        magic_ = n > 0 && c[n - 1] == 'V';
        pat();
        return static_cast<ssize_t>(n);
    }
    int ioctl(unsigned long request, void* arg) override
    {
        switch (request) {
        case WDIOC_KEEPALIVE:
            pat();
            return 0;
        case WDIOC_SETTIMEOUT: {
            int t = *static_cast<int*>(arg);
            if (t < 1 || t > 3600) {
                errno = EINVAL;
                return -1;
            }
            w_.timeout_s_ = t;
            pat();
            return 0;
        }
        case WDIOC_GETTIMEOUT:
            *static_cast<int*>(arg) = w_.timeout_s_;
            return 0;
        default:
            errno = ENOTTY;
            return -1;
        }
    }

private:
    void pat()
    {
        ++w_.keepalives_;
        w_.deadline_ns_ = m_.now_ns() + static_cast<int64_t>(w_.timeout_s_) * 1000000000LL;
    }
    Watchdog& w_;
    Meter& m_;
    bool magic_ = false;
};

Watchdog::Watchdog(Meter& meter) : Model(meter)
{
    meter.mount("/dev/watchdog", this);
    meter.watchdog_deadline = [this] { return deadline_ns_; };
}

void Watchdog::configure(Section& scene)
{
    auto w = scene.object("watchdog");
    if (!w) return;
    timeout_s_ = static_cast<int>(w->integer("timeout_s", 60, 1, 3600));
    w->finish();
}

std::unique_ptr<Node> Watchdog::open(const std::string& path, int)
{
    if (path != "/dev/watchdog") {
        errno = ENOENT;
        return nullptr;
    }
    if (open_) {
        errno = EBUSY;
        return nullptr;
    }
    open_ = true;
    deadline_ns_ = meter_.now_ns() + static_cast<int64_t>(timeout_s_) * 1000000000LL;
    return std::make_unique<WatchdogNode>(*this, meter_);
}

}  // namespace sim

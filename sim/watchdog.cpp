/*
 * Models /dev/watchdog for the meter. open arms it by setting deadline_ns_ one timeout ahead and
 * returns a WatchdogNode. Writes, WDIOC_KEEPALIVE and WDIOC_SETTIMEOUT on that node move the
 * deadline on from the meter's clock. Only one node can be open at a time. The meter reads
 * next_reset_ns through the watchdog_deadline callback set in the constructor.
 */
#include "sim/watchdog.h"

#include <algorithm>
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
        // Magic close depends on the last byte of the last write only; a later write not ending in
        // 'V' cancels it.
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
            // Same 1-3600 second range that configure allows for timeout_s.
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
        // Example: a timeout of 60 s patted at 5 s puts the deadline at 65e9 ns.
        w_.deadline_ns_ = m_.now_ns() + static_cast<int64_t>(w_.timeout_s_) * 1000000000LL;
    }
    Watchdog& w_;
    Meter& m_;
    bool magic_ = false;
};

Watchdog::Watchdog(Meter& meter) : Model(meter)
{
    meter.mount("/dev/watchdog", this);
    meter.watchdog_deadline = [this] { return next_reset_ns(); };
}

int64_t Watchdog::next_reset_ns() const
{
    if (deadline_ns_ < 0) return -1;
    // Each moment resets the boot that armed the watchdog before it; the
    // boot after it arms it later and is not reset again.
    for (int64_t t : reset_at_ns_)
        if (t > armed_at_ns_) return std::min(t, deadline_ns_);
    return deadline_ns_;
}

void Watchdog::configure(Section& scene)
{
    auto w = scene.object("watchdog");
    if (!w) return;
    timeout_s_ = static_cast<int>(w->integer("timeout_s", 60, 1, 3600));
    if (const nlohmann::json* list = w->raw("reset_at")) {
        reset_at_ns_.clear();
        if (!list->is_array() || list->size() > 1000) w->fail("reset_at", "expected a list of at most 1000 times in seconds");
        for (const auto& v : *list) {
            if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > 1e7)
                w->fail("reset_at", "expected times in seconds from 0 to 10000000");
            // Seconds become nanoseconds, truncated toward zero.
            const auto t = static_cast<int64_t>(v.get<double>() * 1e9);
            if (!reset_at_ns_.empty() && t <= reset_at_ns_.back()) w->fail("reset_at", "expected times in ascending order");
            reset_at_ns_.push_back(t);
        }
    }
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
    // armed_at_ns_ changes only when the watchdog was not armed, so reopening after a close
    // without 'V' keeps the first arming time.
    if (deadline_ns_ < 0) armed_at_ns_ = meter_.now_ns();
    deadline_ns_ = meter_.now_ns() + static_cast<int64_t>(timeout_s_) * 1000000000LL;
    return std::make_unique<WatchdogNode>(*this, meter_);
}

}  // namespace sim

/*
 * Serves the sysfs PWM tree under /sys/class/pwm/ for chips 0 and 8. Each path is split into a
 * chip, a channel and an attribute, and is answered with a node that holds the current text and,
 * for writable attributes, a handler that checks the written value against the channel's state in
 * channels_. A channel enters the map when an export is first written for it, and its attributes
 * open only while it is exported.
 */
#include "sim/pwm.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>

namespace sim {

namespace {

const std::string kPwmBase = "/sys/class/pwm/";

// Accepts one whole decimal number once trailing newlines and spaces are dropped, as echo leaves
// them: "5000\n" gives 5000, while "", "12x" or " 5" fail.
bool parse_long(std::string_view text, long& value)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

// "pwmchip8/pwm0/period" -> chip 8, channel 0, attr "period";
// "pwmchip8/export" -> chip 8, channel -1, attr "export".
bool split(const std::string& path, int& chip, int& ch, std::string& attr)
{
    if (path.compare(0, kPwmBase.size(), kPwmBase) != 0) return false;
    std::string rest = path.substr(kPwmBase.size());
    if (rest.rfind("pwmchip", 0) != 0) return false;
    auto slash = rest.find('/');
    if (slash == std::string::npos) return false;
    // Offset 7 skips "pwmchip". The digits must run exactly up to the slash, and only chips 0 and
    // 8 are accepted.
    auto [p, ec] = std::from_chars(rest.data() + 7, rest.data() + slash, chip);
    if (ec != std::errc() || p != rest.data() + slash || (chip != 0 && chip != 8)) return false;
    rest = rest.substr(slash + 1);
    ch = -1;
    // A channel part is exactly "pwm", one digit and a slash with text after it. So "pwm1/enable"
    // gives channel 1, while "pwm12/enable" stays whole as the attribute and is refused later.
    if (rest.rfind("pwm", 0) == 0 && rest.size() > 5 && rest[4] == '/') {
        if (rest[3] < '0' || rest[3] >= '0' + Pwm::kChannelsPerChip) return false;
        ch = rest[3] - '0';
        rest = rest.substr(5);
    }
    attr = rest;
    return true;
}

}  // namespace

Pwm::Pwm(Meter& meter) : Model(meter) { meter.mount(kPwmBase, this); }

const Pwm::Channel& Pwm::channel(int chip, int n) const
{
    static const Channel none;
    auto it = channels_.find({chip, n});
    return it == channels_.end() ? none : it->second;
}

bool Pwm::exists(const std::string& path)
{
    // open sets errno to ENOENT on a miss, so a plain existence test puts back the caller's errno.
    int saved = errno;
    bool ok = open(path, O_RDONLY) != nullptr;
    errno = saved;
    return ok;
}

std::unique_ptr<Node> Pwm::open(const std::string& path, int)
{
    int chip = 0;
    int ch = 0;
    std::string attr;
    if (!split(path, chip, ch, attr)) {
        errno = ENOENT;
        return nullptr;
    }
    if (ch < 0) {
        if (attr == "npwm") return std::make_unique<AttrNode>(std::to_string(kChannelsPerChip) + "\n", nullptr);
        if (attr == "export" || attr == "unexport") {
            const bool exporting = attr == "export";
            return std::make_unique<AttrNode>("", [this, chip, exporting](std::string_view text) {
                long n = 0;
                if (!parse_long(text, n) || n < 0 || n >= kChannelsPerChip) return EINVAL;
                Channel& c = channels_[{chip, static_cast<int>(n)}];
                if (exporting) {
                    // A second export without an unexport in between is refused. A fresh export
                    // starts from default settings but keeps the running count of exports.
                    if (c.exported) return EBUSY;
                    const int exports = c.exports + 1;
                    c = Channel{};
                    c.exported = true;
                    c.exports = exports;
                } else {
                    // Unexport stops the output but keeps period and duty until the next export
                    // resets them.
                    if (!c.exported) return EINVAL;
                    c.exported = false;
                    c.enabled = false;
                }
                return 0;
            });
        }
        errno = ENOENT;
        return nullptr;
    }
    auto it = channels_.find({chip, ch});
    if (it == channels_.end() || !it->second.exported) {
        errno = ENOENT;
        return nullptr;
    }
    Channel& c = it->second;
    if (attr == "period")
        return std::make_unique<AttrNode>(std::to_string(c.period_ns) + "\n", [&c](std::string_view text) {
            long v = 0;
            // A period may not drop below the duty already set, so lowering both means writing the
            // duty first.
            if (!parse_long(text, v) || v < 0 || v < c.duty_ns) return EINVAL;
            c.period_ns = v;
            return 0;
        });
    if (attr == "duty_cycle")
        return std::make_unique<AttrNode>(std::to_string(c.duty_ns) + "\n", [&c](std::string_view text) {
            long v = 0;
            if (!parse_long(text, v) || v < 0 || v > c.period_ns) return EINVAL;
            c.duty_ns = v;
            return 0;
        });
    if (attr == "enable")
        return std::make_unique<AttrNode>(c.enabled ? "1\n" : "0\n", [this, &c](std::string_view text) {
            long v = 0;
            if (!parse_long(text, v) || (v != 0 && v != 1)) return EINVAL;
            // Enabling needs a period. The start time is taken only when the output changes from
            // off to on, so writing 1 again keeps the time of the first edge.
            if (v == 1 && c.period_ns <= 0) return EINVAL;
            if (v == 1 && !c.enabled) c.enabled_at_ns = meter_.now_ns();
            c.enabled = v == 1;
            return 0;
        });
    if (attr == "polarity") return std::make_unique<AttrNode>("normal\n", nullptr);
    errno = ENOENT;
    return nullptr;
}

}  // namespace sim

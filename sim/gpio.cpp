/*
 * Emulates the sysfs GPIO tree mounted at /sys/class/gpio/. Writing a number to export or unexport
 * marks the line in lines_, after which its value and direction files exist. Each open of those
 * files makes a small node that keeps the level or direction as text and writes back through
 * set_output, which logs every output write with the meter's time. Input lines read from functions
 * registered with drive, either from the scene's gpio.inputs or from other models, evaluated at
 * the current virtual time.
 */
#include "sim/gpio.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

static constexpr std::string_view kBase = "/sys/class/gpio/";
static constexpr std::string_view kExport = "/sys/class/gpio/export";
static constexpr std::string_view kUnexport = "/sys/class/gpio/unexport";

Gpio::Gpio(Meter& meter) : Model(meter), lines_(kLines), inputs_(kLines) { meter.mount(std::string(kBase), this); }

void Gpio::configure(Section& scene)
{
    auto gpio = scene.object("gpio");
    if (!gpio) return;
    if (auto inputs = gpio->object("inputs")) {
        for (const auto& key : inputs->keys()) {
            int line = -1;
            // The key must be all digits and from 0 to 159, so "38" is accepted while "38a" and
            // "160" fail.
            auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), line);
            if (ec != std::errc() || p != key.data() + key.size() || line < 0 || line >= kLines)
                inputs->fail(key, "expected a GPIO number from 0 to 159");
            Timeline tl = inputs->timeline(key, 1, 0, 1);
            // A timeline reads high at 0.5 and above. A later drive for the same line replaces
            // this one.
            drive(line, [tl](double t) { return tl.at(t) >= 0.5 ? 1 : 0; });
        }
        inputs->finish();
    }
    gpio->finish();
}

void Gpio::drive(int line, std::function<int(double)> level)
{
    if (!valid(line)) throw std::out_of_range("no GPIO " + std::to_string(line));
    inputs_[static_cast<size_t>(line)] = std::move(level);
}

int Gpio::level(int line) const
{
    // Out-of-range lines read high, like undriven inputs. Whether the line is exported is not
    // checked here.
    if (!valid(line)) return 1;
    const Line& l = lines_[static_cast<size_t>(line)];
    if (l.output) return l.out_level;
    const auto& in = inputs_[static_cast<size_t>(line)];
    // Undriven inputs float high: the buttons and detectors have pull-ups.
    return in ? in(meter_.now_s()) : 1;
}

bool Gpio::exported(int line) const { return valid(line) && lines_[static_cast<size_t>(line)].exported; }

bool Gpio::is_output(int line) const
{
    return valid(line) && lines_[static_cast<size_t>(line)].exported && lines_[static_cast<size_t>(line)].output;
}

const Ring<Gpio::Change>& Gpio::history(int line) const
{
    // One shared empty ring lets invalid lines still return a reference.
    static const Ring<Change> none;
    return valid(line) ? lines_[static_cast<size_t>(line)].history : none;
}

int Gpio::set_output(int line, int lvl)
{
    // The nodes that call this exist only for exported lines within range. Always returns 0, the
    // errno-style success.
    Line& l = lines_[static_cast<size_t>(line)];
    l.out_level = lvl;
    l.history.push_back({meter_.now_s(), lvl});
    return 0;
}

// Plain digits, read without from_chars' generality: the LCD's lines are
// parsed thousands of times a second. False for anything else and for more
// than 9 digits, which the callers then leave to from_chars.
static bool parse_decimal(std::string_view text, int& value)
{
    // At most nine digits keeps v below 10^9, inside int.
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// "gpio48/value" -> 48 with attr "value"; -1 for other names. The LCD
// writes lines thousands of times a second: no copies of the path.
int Gpio::parse_line(std::string_view path, std::string_view& attr) const
{
    // For "/sys/class/gpio/gpio48/value", rest is "gpio48/value", the digits before the slash give
    // 48 and attr is "value". With no slash or no number the result is -1. A number of 160 or more
    // is returned, and callers reject it through exported().
    if (path.substr(0, kBase.size()) != kBase) return -1;
    std::string_view rest = path.substr(kBase.size());
    if (rest.substr(0, 4) != "gpio") return -1;
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return -1;
    int line = -1;
    if (!parse_decimal(rest.substr(4, slash - 4), line)) {
        auto [p, ec] = std::from_chars(rest.data() + 4, rest.data() + slash, line);
        if (ec != std::errc() || p != rest.data() + slash) return -1;
    }
    attr = rest.substr(slash + 1);
    return line;
}

static int parse_number(std::string_view text, int& value)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (!text.empty() && text[0] != '-' && parse_decimal(text, value)) return 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size() ? 0 : EINVAL;
}

// The value and direction files are opened for every write the LCD
// makes: nodes of their own, with no text or handler to allocate.
class GpioNode : public Node {
public:
    GpioNode(Gpio& gpio, int line) : gpio_(gpio), line_(line) {}
    ssize_t read(void* buf, size_t n) override
    {
        // text_ is fixed at open, so reads return what the file held then. Once pos_ reaches its
        // end, every read returns 0.
        const size_t k = std::min(n, text_.size() - pos_);
        std::memcpy(buf, text_.data() + pos_, k);
        pos_ += k;
        return static_cast<ssize_t>(k);
    }

protected:
    Gpio& gpio_;
    int line_;
    std::string_view text_;  // what the file reads as, from when it was opened

private:
    size_t pos_ = 0;
};

class GpioValueNode : public GpioNode {
public:
    GpioValueNode(Gpio& gpio, int line) : GpioNode(gpio, line)
    {
        // level_ is part of this node, so text_ stays valid for as long as the node lives.
        level_[0] = gpio.level(line) ? '1' : '0';
        level_[1] = '\n';
        text_ = std::string_view(level_, sizeof level_);
    }
    ssize_t write(const void* buf, size_t n) override
    {
        int v = 0;
        int err = parse_number(std::string_view(static_cast<const char*>(buf), n), v);
        // Writes to a line set as input fail with EPERM. Any non-zero number drives the line high.
        if (err == 0 && !gpio_.lines_[static_cast<size_t>(line_)].output) err = EPERM;
        if (err == 0) err = gpio_.set_output(line_, v != 0 ? 1 : 0);
        if (err != 0) {
            errno = err;
            return -1;
        }
        return static_cast<ssize_t>(n);
    }

private:
    char level_[2];
};

class GpioDirectionNode : public GpioNode {
public:
    GpioDirectionNode(Gpio& gpio, int line) : GpioNode(gpio, line)
    {
        text_ = gpio.lines_[static_cast<size_t>(line)].output ? "out\n" : "in\n";
    }
    ssize_t write(const void* buf, size_t n) override
    {
        std::string_view text(static_cast<const char*>(buf), n);
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        Gpio::Line& l = gpio_.lines_[static_cast<size_t>(line_)];
        int err = 0;
        // "in" keeps out_level but makes level() return the input's value again. "low" and "high"
        // switch to output and set the level in one write; "out" starts low.
        if (text == "in") l.output = false;
        else if (text == "out" || text == "low") {
            l.output = true;
            err = gpio_.set_output(line_, 0);
        } else if (text == "high") {
            l.output = true;
            err = gpio_.set_output(line_, 1);
        } else err = EINVAL;
        if (err != 0) {
            errno = err;
            return -1;
        }
        return static_cast<ssize_t>(n);
    }
};

bool Gpio::exists(const std::string& path)
{
    if (path == kExport || path == kUnexport) return true;
    std::string_view attr;
    int line = parse_line(path, attr);
    // Only exported lines have value and direction files.
    return line >= 0 && exported(line) && (attr == "value" || attr == "direction");
}

std::unique_ptr<Node> Gpio::open(const std::string& path, int)
{
    if (path == kExport || path == kUnexport) {
        const bool exporting = path == kExport;
        return std::make_unique<AttrNode>("", [this, exporting](std::string_view text) {
            int line = 0;
            // Export and unexport share one handler. Exporting a line twice gives EBUSY,
            // unexporting a line that is not exported gives EINVAL, and both leave the line as an
            // input.
            if (parse_number(text, line) != 0 || line < 0 || line >= kLines) return EINVAL;
            Line& l = lines_[static_cast<size_t>(line)];
            if (exporting) {
                if (l.exported) return EBUSY;
                l.exported = true;
                l.output = false;
            } else {
                if (!l.exported) return EINVAL;
                l.exported = false;
                l.output = false;
            }
            return 0;
        });
    }
    std::string_view attr;
    int line = parse_line(path, attr);
    // Anything else under the mount fails with ENOENT, including a line's files before it is
    // exported.
    if (line < 0 || !exported(line) || (attr != "value" && attr != "direction")) {
        errno = ENOENT;
        return nullptr;
    }
    if (attr == "direction") return std::make_unique<GpioDirectionNode>(*this, line);
    return std::make_unique<GpioValueNode>(*this, line);
}

}  // namespace sim

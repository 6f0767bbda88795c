#include "sim/gpio.h"

#include <cerrno>
#include <charconv>

namespace sim {

static constexpr std::string_view kBase = "/sys/class/gpio/";
static constexpr std::string_view kExport = "/sys/class/gpio/export";
static constexpr std::string_view kUnexport = "/sys/class/gpio/unexport";

Gpio::Gpio(Meter& meter) : Model(meter) { meter.mount(std::string(kBase), this); }

void Gpio::configure(Section& scene)
{
    auto gpio = scene.object("gpio");
    if (!gpio) return;
    if (auto inputs = gpio->object("inputs")) {
        for (const auto& key : inputs->keys()) {
            int line = -1;
            auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), line);
            if (ec != std::errc() || p != key.data() + key.size() || line < 0 || line >= kLines)
                inputs->fail(key, "expected a GPIO number from 0 to 159");
            Timeline tl = inputs->timeline(key, 1, 0, 1);
            drive(line, [tl](double t) { return tl.at(t) >= 0.5 ? 1 : 0; });
        }
        inputs->finish();
    }
    gpio->finish();
}

void Gpio::drive(int line, std::function<int(double)> level) { inputs_[line] = std::move(level); }

int Gpio::level(int line) const
{
    auto it = lines_.find(line);
    if (it != lines_.end() && it->second.output) return it->second.out_level;
    auto in = inputs_.find(line);
    // Undriven inputs float high: the buttons and detectors have pull-ups.
    return in == inputs_.end() ? 1 : in->second(meter_.now_s());
}

bool Gpio::exported(int line) const
{
    auto it = lines_.find(line);
    return it != lines_.end() && it->second.exported;
}

bool Gpio::is_output(int line) const
{
    auto it = lines_.find(line);
    return it != lines_.end() && it->second.exported && it->second.output;
}

const Ring<Gpio::Change>& Gpio::history(int line) const
{
    static const Ring<Change> none;
    auto it = lines_.find(line);
    return it == lines_.end() ? none : it->second.history;
}

int Gpio::set_output(int line, int lvl)
{
    Line& l = lines_[line];
    l.out_level = lvl;
    l.history.push_back({meter_.now_s(), lvl});
    return 0;
}

// "gpio48/value" -> 48 with attr "value"; -1 for other names. The LCD
// writes lines thousands of times a second: no copies of the path.
int Gpio::parse_line(std::string_view path, std::string_view& attr) const
{
    if (path.substr(0, kBase.size()) != kBase) return -1;
    std::string_view rest = path.substr(kBase.size());
    if (rest.substr(0, 4) != "gpio") return -1;
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return -1;
    int line = -1;
    auto [p, ec] = std::from_chars(rest.data() + 4, rest.data() + slash, line);
    if (ec != std::errc() || p != rest.data() + slash) return -1;
    attr = rest.substr(slash + 1);
    return line;
}

static int parse_number(std::string_view text, int& value)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size() ? 0 : EINVAL;
}

bool Gpio::exists(const std::string& path)
{
    if (path == kExport || path == kUnexport) return true;
    std::string_view attr;
    int line = parse_line(path, attr);
    return line >= 0 && exported(line) && (attr == "value" || attr == "direction");
}

std::unique_ptr<Node> Gpio::open(const std::string& path, int)
{
    if (path == kExport || path == kUnexport) {
        const bool exporting = path == kExport;
        return std::make_unique<AttrNode>("", [this, exporting](std::string_view text) {
            int line = 0;
            if (parse_number(text, line) != 0 || line < 0 || line >= kLines) return EINVAL;
            Line& l = lines_[line];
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
    if (line < 0 || !exported(line) || (attr != "value" && attr != "direction")) {
        errno = ENOENT;
        return nullptr;
    }
    if (attr == "direction") {
        return std::make_unique<AttrNode>(lines_[line].output ? "out\n" : "in\n", [this, line](std::string_view text) {
            while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            Line& l = lines_[line];
            if (text == "in") l.output = false;
            else if (text == "out" || text == "low") {
                l.output = true;
                return set_output(line, 0);
            } else if (text == "high") {
                l.output = true;
                return set_output(line, 1);
            } else return EINVAL;
            return 0;
        });
    }
    return std::make_unique<AttrNode>(std::to_string(level(line)) + "\n", [this, line](std::string_view text) {
        int v = 0;
        if (parse_number(text, v) != 0) return EINVAL;
        if (!lines_[line].output) return EPERM;
        return set_output(line, v != 0 ? 1 : 0);
    });
}

}  // namespace sim

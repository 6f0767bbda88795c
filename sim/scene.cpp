/*
 * Reads a scene from JSON through Section, a view of one object together with its dotted path.
 * Typed getters return a fallback when a key is absent, check its type and range, and otherwise
 * throw SceneError naming the full key. Each key read through get is recorded, so that finish,
 * called once reading is done, rejects keys nobody asked for. Timeline turns a number or a list of
 * [seconds, value] pairs into a step function of time.
 */
#include "sim/scene.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace sim {

// A step function: the value of the last point at or before t_s, else initial. With initial 5 and
// points [[10,7],[20,9]], at(3) gives 5, at(15) gives 7 and at(20) gives 9.
double Timeline::at(double t_s) const
{
    double v = initial;
    for (const auto& [t, value] : points) {
        if (t > t_s) break;
        v = value;
    }
    return v;
}

Section::Section(const nlohmann::json& object, std::string path) : object_(&object), path_(std::move(path))
{
    if (!object_->is_object()) throw SceneError(path_ + ": expected an object");
}

// Builds dotted key names: an empty path gives "power", and "power" with "off" gives "power.off".
static std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

void Section::fail(const std::string& key, const std::string& why) const
{
    throw SceneError("scene key \"" + join(path_, key) + "\": " + why);
}

bool Section::has(const std::string& key) const { return object_->contains(key); }

// Every key read is recorded, and finish later relies on this. at throws if the key is absent, so
// callers check has first.
const nlohmann::json& Section::get(const std::string& key)
{
    used_.insert(key);
    return object_->at(key);
}

// Keeps error messages short: values longer than 40 characters are cut and end with "...".
static std::string shown(const nlohmann::json& v)
{
    std::string s = v.dump();
    return s.size() > 40 ? s.substr(0, 40) + "..." : s;
}

double Section::number(const std::string& key, double fallback, double min, double max)
{
    if (!has(key)) return fallback;
    const auto& v = get(key);
    if (!v.is_number()) fail(key, "expected a number, got " + shown(v));
    double x = v.get<double>();
    // Written as a negated check, so a NaN also fails it.
    if (!(x >= min && x <= max))
        fail(key, "value " + shown(v) + " is outside " + nlohmann::json(min).dump() + " to " + nlohmann::json(max).dump());
    return x;
}

int64_t Section::integer(const std::string& key, int64_t fallback, int64_t min, int64_t max)
{
    if (!has(key)) return fallback;
    const auto& v = get(key);
    // A JSON number with a fraction or exponent is refused even when it is whole: 3 passes, 3.0
    // fails.
    if (!v.is_number_integer()) fail(key, "expected an integer, got " + shown(v));
    int64_t x = v.get<int64_t>();
    if (x < min || x > max) fail(key, "value " + shown(v) + " is outside " + std::to_string(min) + " to " + std::to_string(max));
    return x;
}

bool Section::flag(const std::string& key, bool fallback)
{
    if (!has(key)) return fallback;
    const auto& v = get(key);
    if (!v.is_boolean()) fail(key, "expected true or false, got " + shown(v));
    return v.get<bool>();
}

std::string Section::text(const std::string& key, const std::string& fallback)
{
    if (!has(key)) return fallback;
    const auto& v = get(key);
    if (!v.is_string()) fail(key, "expected a text, got " + shown(v));
    return v.get<std::string>();
}

std::string Section::choice(const std::string& key, const std::string& fallback, const std::set<std::string>& allowed)
{
    std::string s = text(key, fallback);
    if (!allowed.count(s)) {
        std::string list;
        for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
        fail(key, "\"" + s + "\" is not one of " + list);
    }
    return s;
}

// A single number sets a constant value. A list sets the steps, and the fallback stays the value
// before the first point.
Timeline Section::timeline(const std::string& key, double fallback, double min, double max)
{
    Timeline tl;
    tl.initial = fallback;
    if (!has(key)) return tl;
    const auto& v = get(key);
    auto check = [&](const nlohmann::json& x) {
        if (!x.is_number()) fail(key, "expected a number, got " + shown(x));
        double d = x.get<double>();
        if (!(d >= min && d <= max))
            fail(key, "value " + shown(x) + " is outside " + nlohmann::json(min).dump() + " to " + nlohmann::json(max).dump());
        return d;
    };
    if (v.is_number()) {
        tl.initial = check(v);
        return tl;
    }
    if (!v.is_array()) fail(key, "expected a number or a list of [seconds, value] pairs");
    double last = -1.0;
    for (const auto& p : v) {
        if (!p.is_array() || p.size() != 2 || !p[0].is_number())
            fail(key, "expected [seconds, value] pairs, got " + shown(p));
        double t = p[0].get<double>();
        // Times must not go back, but equal times are allowed; at() then uses the later of the
        // two.
        if (t < 0 || t < last) fail(key, "times must be non-negative and in order, got " + shown(p));
        last = t;
        tl.points.emplace_back(t, check(p[1]));
    }
    return tl;
}

// The nested Section starts with no used keys, so the caller must call finish on it separately.
std::optional<Section> Section::object(const std::string& key)
{
    if (!has(key)) return std::nullopt;
    const auto& v = get(key);
    if (!v.is_object()) fail(key, "expected an object, got " + shown(v));
    return Section(v, join(path_, key));
}

// Marks the key as used without checking its type; the caller interprets the value.
const nlohmann::json* Section::raw(const std::string& key)
{
    if (!has(key)) return nullptr;
    return &get(key);
}

// Listing keys does not mark them used, so finish still rejects the ones that were never read.
std::vector<std::string> Section::keys() const
{
    std::vector<std::string> k;
    for (auto it = object_->begin(); it != object_->end(); ++it) k.push_back(it.key());
    return k;
}

void Section::finish() const
{
    for (auto it = object_->begin(); it != object_->end(); ++it)
        if (!used_.count(it.key())) throw SceneError("scene key \"" + join(path_, it.key()) + "\": unknown key");
}

// Every parse failure becomes a SceneError prefixed with the scene's name, as does a top-level
// value that is not an object.
nlohmann::json parse_scene(const std::string& text, const std::string& name)
{
    try {
        auto j = nlohmann::json::parse(text);
        if (!j.is_object()) throw SceneError(name + ": a scene is a JSON object");
        return j;
    } catch (const nlohmann::json::exception& e) {
        // A syntax error, or a number beyond a double ("1e999").
        throw SceneError(name + ": not valid JSON: " + e.what());
    }
}

}  // namespace sim

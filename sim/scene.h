// Scene files: JSON that says what the virtual meter sees. Each model reads
// its own keys; any key that no model takes is refused by name.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class SceneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A step function of time given as [[t_seconds, value], ...], sorted by time.
// Before the first point the value is `initial`.
struct Timeline {
    std::vector<std::pair<double, double>> points;
    double initial = 0.0;
    double at(double t_s) const;
    bool empty() const { return points.empty(); }
};

// One object of the scene. Getters mark their key as used; finish() refuses
// whatever was not used. A section refers to its object in the scene, which
// outlives it; so only the scene reader needs the JSON library's full
// header, not every model that includes this one.
class Section {
public:
    Section(const nlohmann::json& object, std::string path);

    bool has(const std::string& key) const;
    double number(const std::string& key, double fallback, double min, double max);
    int64_t integer(const std::string& key, int64_t fallback, int64_t min, int64_t max);
    bool flag(const std::string& key, bool fallback);
    std::string text(const std::string& key, const std::string& fallback);
    std::string choice(const std::string& key, const std::string& fallback, const std::set<std::string>& allowed);
    // A number or a timeline [[t, v], ...] with values in [min, max].
    Timeline timeline(const std::string& key, double fallback, double min, double max);
    std::optional<Section> object(const std::string& key);
    // The raw value for models that read structured data themselves.
    const nlohmann::json* raw(const std::string& key);
    // Keys of this object (for maps such as per-line tables).
    std::vector<std::string> keys() const;

    void finish() const;
    [[noreturn]] void fail(const std::string& key, const std::string& why) const;
    const std::string& path() const { return path_; }

private:
    const nlohmann::json& get(const std::string& key);
    const nlohmann::json* object_;
    std::string path_;
    std::set<std::string> used_;
};

// Parses scene text; throws SceneError with a readable message.
nlohmann::json parse_scene(const std::string& text, const std::string& name);

}  // namespace sim

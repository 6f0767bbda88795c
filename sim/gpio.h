// GPIO lines through sysfs: export, unexport, direction and value. Inputs
// follow the scene; every write to an output line is kept with its time.
#pragma once

#include <functional>
#include <string_view>
#include <map>
#include <vector>

#include "sim/ring.h"
#include "sim/meter.h"

namespace sim {

class Gpio : public Model {
public:
    struct Change {
        double t_s;
        int level;
    };

    explicit Gpio(Meter& meter);
    void configure(Section& scene) override;
    std::unique_ptr<Node> open(const std::string& path, int flags) override;
    bool exists(const std::string& path) override;

    // The level of an input line as a function of virtual time in seconds.
    void drive(int line, std::function<int(double)> level);
    // What the line reads now: the output level, or the input's.
    int level(int line) const;
    bool exported(int line) const;
    bool is_output(int line) const;
    // Every value written to the line while it was an output, in order.
    const Ring<Change>& history(int line) const;

    static constexpr int kLines = 160;

private:
    struct Line {
        bool exported = false;
        bool output = false;
        int out_level = 0;
        Ring<Change> history;
    };
    friend class GpioValueNode;
    friend class GpioDirectionNode;
    int parse_line(std::string_view path, std::string_view& attr) const;
    int set_output(int line, int level);
    static bool valid(int line) { return line >= 0 && line < kLines; }

    // By line number: the LCD looks its lines up several times a byte.
    std::vector<Line> lines_;
    std::vector<std::function<int(double)>> inputs_;
};

}  // namespace sim

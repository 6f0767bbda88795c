// The file tools the firmware runs through the shell ("rm"), and the
// shell's own file-name expansion, on the sandbox.
#pragma once

#include <string>
#include <vector>

#include "sim/meter.h"

namespace sim {

class FileTools : public Model {
public:
    explicit FileTools(Meter& meter);
};

// The shell's expansion of "*" and "?" in the last part of an absolute
// path, against the sandbox; a pattern that matches nothing stays as it
// is, as in the shell. Relative words (sed scripts and the like) are left
// alone.
std::vector<std::string> expand_globs(std::vector<std::string> argv, const Meter& meter);

}  // namespace sim

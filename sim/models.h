// The list of models that make up the virtual meter.
#pragma once

namespace sim {
class Meter;
// Adds every model to a new meter.
void add_models(Meter& meter);
}  // namespace sim

// Whole-statistic operations on the store's running statistics, beside the
// per-item getters and setters of core/globals.h.
#pragma once

// Whether any running statistic holds a sample taken since the last reset.
bool globals_telemetry_has_samples();

// Converts the temperature statistic (latest, minimum, maximum, sum and
// average) in place: x -> scale * x + offset, as a change of unit needs.
void globals_convert_temperature(double scale, double offset);

// Whole-statistic operations on the store's running statistics, beside the
// per-item getters and setters of core/globals.h.
#pragma once

// Whether any running statistic holds a sample taken since the last reset.
bool globals_telemetry_has_samples();

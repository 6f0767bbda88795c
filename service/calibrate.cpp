#include "service/calibrate.h"

// The calibration procedures come with the service modes; start-up already
// calls them where they belong.
void calibrate_init() {}
int calibrate_dark(int) { return 0; }
int calibrate_light_level_factor(int) { return 0; }
int calibrate_uv_factors(int) { return 0; }
int calibrate_rht_offsets(int) { return 0; }
int calibrate_ptfe_transmittance(int) { return 0; }
int calibrate_input_optic_spectrum() { return 0; }

// Factory calibrations.
#pragma once

void calibrate_init();
int calibrate_dark(int use_cli);
int calibrate_light_level_factor(int use_cli);
int calibrate_uv_factors(int use_cli);
int calibrate_rht_offsets(int use_cli);
int calibrate_ptfe_transmittance(int use_cli);
int calibrate_input_optic_spectrum();

// Factory calibrations.
#pragma once

#include <vector>

// Loads every stored calibration file into the store (at each start).
void calibrate_init();
// The single loaders of calibrate_init: 0 when the file gave its values.
int calibrate_obtain_dazud_dark_data();
int calibrate_obtain_h12880_nm_cal();
// -1 when the file is missing, -2 when it is empty, else 0 (whether or not
// the serial number was found).
int calibrate_obtain_c12880ma_nm_cal_with_sn();
int calibrate_obtain_h12880_dark_data();
int calibrate_obtain_rht_cal();
// Divides every value by the largest positive one; leaves the data as it is
// when none is positive or count < 1.
void calibrate_normalize_data(double* data, int count);

// The reference spectrum file of the input-optic calibration: free text up
// to the "BL%" line, then "<nm>nm(mW/m^2) <power>" pairs. The number of
// pairs (at most 500), or -1 when the file is missing or has no tag line.
int calibrate_read_reference(std::vector<double>& nm, std::vector<double>& power);

// The procedures of the service modes; with use_cli 0 they only enable and
// initialise their devices.
int calibrate_dark(int use_cli);
int calibrate_light_level_factor(int use_cli);
int calibrate_uv_factors(int use_cli);
int calibrate_rht_offsets(int use_cli);
int calibrate_ptfe_transmittance(int use_cli);
// 0; 1 when the reference file is missing or malformed; -1 unexpected
// capture error (or nobody answered); -2 saturation; -3 signal too low; -4 no
// sync or the result file cannot be written.
int calibrate_input_optic_spectrum();

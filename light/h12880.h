// The C12880MA mini-spectrometer: CLK from PWM channel 1, the start pulse
// (ST) on GPIO 46 whose length sets the integration time, video on ADC
// input 0; pixel wavelengths from the factory polynomial; dark floor,
// sensitivity and input-filter corrections.
#pragma once

// Samples of one capture.
inline constexpr int H12880_CAPTURE = 500;

// Reads the sensitivity and input-filter tables (the PTFE table stands in
// for a missing input-filter table).
void h12880_init();
int h12880_read_wavelength_sensitivty_file();
int h12880_read_input_filter_file();
int h12880_read_PTFE_transmittance_file();

double factory_calibrated_wavelength_nm(int pixel_num);

// One spectrum of `count` points from the first sample above 349 nm.
// type 0: volts; type 1: divided by the maximum. 0, -1 capture failed,
// -2 saturated, -3 too weak.
int h12880_get_spectrum(int type, double int_time_us, double* wavelength, double* ret_value, int count,
                        bool filter_adjusted, bool sensitivity_adjusted, bool zero_adjusted);

// Dark floor in volts (0.53 when it cannot be measured).
double h12880_get_floor(int int_time_us);

// The dark floor as measured: 0 with `volts` set, or the capture's failure
// code (-1 also when the capture has no point in 380-800 nm). Nothing
// stands in for a failed capture, so a calibration can tell.
int h12880_measure_floor(int int_time_us, double& volts);

// Index of the first video sample in a capture, 0 when not found (VF50).
int h12880_get_svp(bool is_vf61, const double* voltage, int count, double floor_v);

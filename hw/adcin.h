// The processor's ADC through IIO: single conversions and triggered block
// captures. ADC input ch 0..3; trigger number 0 throughout.
#pragma once

int adcin_get_adc_in_count(int ch);
double adcin_get_adc_in_avg(int ch, int count);
int adcin_clear_all_voltage_scan_elements();
int adcin_setup_adc_in_with_trigger(int ch, int trigger_num, unsigned sample_frequency, int count);
int adcin_setup_up_buffer(int ch, int count);
int adcin_drain_triggered_buffer(int ch, int trigger_num, unsigned sample_frequency, double* timestamp, double* voltage, int count);
int adcin_trigger_and_drain_buffer(int ch, int trigger_num, unsigned sample_frequency, double* timestamp, double* voltage, int count);
int adcin_tear_down_adcin_trigger(int ch, int trigger_num);
int load_buffer_to_arrays(const char* buffer_fn, double* timestamp, double* voltage, int count, double volts_per_count);

#include "service/calibrate.h"

#include <array>
#include <cstdio>
#include <span>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "platform/port.h"

namespace {

// Room for one row more than any file may have, so that a longer file is
// seen as such and ignored.
constexpr int kNumericRows = 16;

// Second-column values of a two-column numeric file with exactly `rows` rows.
bool read_numbers(const char* name, int rows, std::array<double, kNumericRows>& values)
{
    std::array<double, kNumericRows> first{};
    const int n = config_parse_2d_double_csv(config_path(name).c_str(), std::span<double>(first),
                                             std::span<double>(values), kNumericRows);
    return n == rows;
}

void set_nm_coefficients(const double* c)
{
    globals_set_nm_adj_A0(c[0]);
    globals_set_nm_adj_B1(c[1]);
    globals_set_nm_adj_B2(c[2]);
    globals_set_nm_adj_B3(c[3]);
    globals_set_nm_adj_B4(c[4]);
    globals_set_nm_adj_B5(c[5]);
    globals_set_good_nm_cal_data(true);
}

}  // namespace

int calibrate_obtain_dazud_dark_data()
{
    std::array<double, kNumericRows> v{};
    if (!read_numbers("rtgomdark.csv", 9, v)) return -1;
    for (int i = 0; i < 3; ++i) {
        globals_set_tia_gain1_dark(i, v[static_cast<size_t>(3 * i)]);
        globals_set_tia_gain2_dark(i, v[static_cast<size_t>(3 * i + 1)]);
        globals_set_tia_gain3_dark(i, v[static_cast<size_t>(3 * i + 2)]);
    }
    return 0;
}

int calibrate_obtain_h12880_nm_cal()
{
    std::array<double, kNumericRows> v{};
    if (!read_numbers("h12880-nm-cal.csv", 6, v)) return -1;
    set_nm_coefficients(v.data());
    return 0;
}

int calibrate_obtain_c12880ma_nm_cal_with_sn()
{
    std::string text;
    if (!platform::read_file(config_path("C12880-nm-cal-file1.csv").c_str(), text)) return -1;
    if (text.empty()) return -2;
    const std::string serial = globals_get_c12880ma_sn();
    size_t pos = text.find('\n');  // the header line
    while (pos != std::string::npos && pos + 1 < text.size()) {
        const size_t start = pos + 1;
        pos = text.find('\n', start);
        // Lines are read in pieces of at most 1024 characters.
        std::string line = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (line.size() > 1023) line.resize(1023);
        const size_t comma = line.find(',');
        if (comma == std::string::npos) break;
        std::array<double, 6> c{};
        if (std::sscanf(line.c_str() + comma + 1, "%lf,%lf,%lf,%lf,%lf,%lf", &c[0], &c[1], &c[2], &c[3], &c[4],
                        &c[5]) != 6)
            continue;
        if (line.compare(0, comma, serial) == 0 && comma == serial.size()) {
            set_nm_coefficients(c.data());
            break;
        }
    }
    return 0;
}

int calibrate_obtain_h12880_dark_data()
{
    std::array<double, kNumericRows> v{};
    if (!read_numbers("h12880dark.csv", 1, v)) return -1;
    globals_set_h12880_floor_volts(v[0]);
    return 0;
}

int calibrate_obtain_rht_cal()
{
    config_table keys;
    config_table values;
    const int n = config_parse_2d_ca_csv(config_path("rht-cal.csv").c_str(), keys, values, 4);
    if (n < 0) {
        globals_set_temperature_offset(0.0);
        globals_set_rh_offset(0.0);
        return -1;
    }
    for (int r = 0; r < n && r < 4; ++r) {
        double x = 0.0;
        const auto k = static_cast<size_t>(r);
        if (char_array_to_double(values[k].c_str(), x) != 0) continue;
        if (keys[k] == "Temperature offset") globals_set_temperature_offset(x);
        else if (keys[k] == "RH offset") globals_set_rh_offset(x);
    }
    return 0;
}

void calibrate_init()
{
    calibrate_obtain_dazud_dark_data();
    // A matching serial number overrides the unit's own coefficient file.
    calibrate_obtain_h12880_nm_cal();
    calibrate_obtain_c12880ma_nm_cal_with_sn();
    if (!globals_get_good_nm_cal_data()) std::printf("No spectrometer wavelength calibration!\n");
    calibrate_obtain_h12880_dark_data();
    calibrate_obtain_rht_cal();
}
int calibrate_dark(int) { return 0; }
int calibrate_light_level_factor(int) { return 0; }
int calibrate_uv_factors(int) { return 0; }
int calibrate_rht_offsets(int) { return 0; }
int calibrate_ptfe_transmittance(int) { return 0; }
int calibrate_input_optic_spectrum() { return 0; }

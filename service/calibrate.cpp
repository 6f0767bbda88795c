/*
 * Loads the stored calibration files into the global store at start, and runs the interactive
 * service procedures that measure new calibrations and write them back through the config module.
 * Most loaders leave their globals untouched when the file is missing, has the wrong row count or
 * holds a non-finite value; the RHT loader instead zeroes both offsets when its parse returns a
 * negative count. Each procedure first enables and initialises its devices, and only with use_cli
 * set goes on to prompt on the console and take readings, feeding the watchdog between slow steps.
 * Results are written only after the measurements they depend on have succeeded. Spectrometer
 * capture codes 0, -1, -2, -3 and -4 are handled as success, unexpected error, saturation, low
 * signal and lost sync.
 */
#include "service/calibrate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>
#include <cstdio>
#include <span>
#include <string>

#include "apps/app.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/system.h"
#include "hw/adcin.h"
#include "hw/log.h"
#include "light/dazud.h"
#include "light/h12880.h"
#include "light/light_level.h"
#include "light/spectrum.h"
#include "platform/port.h"
#include "sensors/rh.h"
#include "sensors/temperature.h"
#include "sensors/uva.h"
#include "service/console.h"

namespace {

// Room for one row more than any file may have, so that a longer file is
// seen as such and ignored.
constexpr int kNumericRows = 16;

// Logs at level 1 that the named file was refused.
void say_bad_file(const char* name)
{
    const std::string text = std::string("Error: ") + name + " holds a value that is not a number; file ignored";
    log_log_message(1, text.c_str());
}

// Second-column values of a two-column numeric file with exactly `rows` rows.
// "nan" and "inf" read as numbers but are no calibration: such a file is
// refused whole, so the defaults stay.
bool read_numbers(const char* name, int rows, std::array<double, kNumericRows>& values)
{
    // The first column is parsed only so that its values can be checked as finite; it is otherwise
    // discarded.
    std::array<double, kNumericRows> first{};
    const int n = config_parse_2d_double_csv(config_path(name).c_str(), std::span<double>(first),
                                             std::span<double>(values), kNumericRows);
    // Any other count refuses the file, a negative parse result included; for example, an
    // rtgomdark.csv with 8 rows gives n = 8, not 9, and all nine dark globals keep their values.
    if (n != rows) return false;
    // Both columns of every row must be finite; a single bad cell refuses the whole file.
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (!std::isfinite(first[i]) || !std::isfinite(values[i])) {
            say_bad_file(name);
            return false;
        }
    }
    return true;
}

// Takes six coefficients in the order A0, B1 to B5, so c must hold at least six values; the
// good-calibration flag is set only after all six are stored.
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
    // Rows are grouped by resistor: rows 3i, 3i+1 and 3i+2 hold gains 1, 2 and 3 for resistor i,
    // so row 4, for example, is gain 2 of resistor 1.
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
    // The file's six rows give the six wavelength coefficients in order.
    if (!read_numbers("h12880-nm-cal.csv", 6, v)) return -1;
    set_nm_coefficients(v.data());
    return 0;
}

int calibrate_obtain_c12880ma_nm_cal_with_sn()
{
    std::string text;
    // Each line after the header is a serial number, a comma and six coefficients; only the line
    // whose serial matches this unit's is applied.
    if (!platform::read_file(config_path("C12880-nm-cal-file1.csv").c_str(), text)) return -1;
    if (text.empty()) return -2;
    const std::string serial = globals_get_c12880ma_sn();
    size_t pos = text.find('\n');  // the header line
    // The loop also stops when the newline just found is the last character, so a trailing newline
    // does not produce an empty line.
    while (pos != std::string::npos && pos + 1 < text.size()) {
        const size_t start = pos + 1;
        pos = text.find('\n', start);
        // Lines are read in pieces of at most 1024 characters.
        std::string line = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (line.size() > 1023) line.resize(1023);
        const size_t comma = line.find(',');
        // A line without a comma, such as a blank one, ends the scan, so lines after it are never
        // looked at.
        if (comma == std::string::npos) break;
        std::array<double, 6> c{};
        // A line whose six numbers do not all parse is skipped without a message, even if it
        // carries our serial.
        if (std::sscanf(line.c_str() + comma + 1, "%lf,%lf,%lf,%lf,%lf,%lf", &c[0], &c[1], &c[2], &c[3], &c[4],
                        &c[5]) != 6)
            continue;
        // The text before the comma must equal the serial number exactly; for example, serial "12"
        // does not match a line starting "123,".
        const bool ours = line.compare(0, comma, serial) == 0 && comma == serial.size();
        // "nan" or "inf" parse, yet give no wavelengths: such a line does
        // not count as a calibration.
        if (!std::all_of(c.begin(), c.end(), [](double x) { return std::isfinite(x); })) {
            if (ours) say_bad_file("C12880-nm-cal-file1.csv");
            continue;
        }
        // The first matching, fully finite line wins and ends the scan; the return is 0 whether or
        // not any line matched.
        if (ours) {
            set_nm_coefficients(c.data());
            break;
        }
    }
    return 0;
}

int calibrate_obtain_h12880_dark_data()
{
    std::array<double, kNumericRows> v{};
    // A single row, whose second value is the spectrometer floor in volts.
    if (!read_numbers("h12880dark.csv", 1, v)) return -1;
    globals_set_h12880_floor_volts(v[0]);
    return 0;
}

int calibrate_obtain_rht_cal()
{
    config_table keys;
    config_table values;
    // At most four key/value rows are read; keys other than the two offsets are ignored, and a
    // repeated key overrides the earlier row.
    const int n = config_parse_2d_ca_csv(config_path("rht-cal.csv").c_str(), keys, values, 4);
    // A failed parse zeroes both offsets, whereas an empty file (n = 0) leaves them as they were.
    if (n < 0) {
        globals_set_temperature_offset(0.0);
        globals_set_rh_offset(0.0);
        return -1;
    }
    for (int r = 0; r < n && r < 4; ++r) {
        double x = 0.0;
        const auto k = static_cast<size_t>(r);
        const bool temperature = keys[k] == "Temperature offset";
        if (!temperature && keys[k] != "RH offset") continue;
        // Not a finite number ("nan" included): that offset stays as it was.
        if (char_array_to_double(values[k].c_str(), x) != 0) {
            const std::string text = "Error: Bad " + keys[k] + " in rht-cal.csv";
            log_log_message(1, text.c_str());
            continue;
        }
        if (temperature) globals_set_temperature_offset(x);
        else globals_set_rh_offset(x);
    }
    return 0;
}

void calibrate_init()
{
    // Loader results are ignored: a failed loader keeps its defaults, and only a missing
    // wavelength calibration is reported.
    calibrate_obtain_dazud_dark_data();
    // A matching serial number overrides the unit's own coefficient file.
    calibrate_obtain_h12880_nm_cal();
    calibrate_obtain_c12880ma_nm_cal_with_sn();
    if (!globals_get_good_nm_cal_data()) std::printf("No spectrometer wavelength calibration!\n");
    calibrate_obtain_h12880_dark_data();
    calibrate_obtain_rht_cal();
}

void calibrate_normalize_data(double* data, int count)
{
    // A null pointer or a non-positive count leaves the data untouched.
    if (data == nullptr || count < 1) return;
    // Starting from 0 means that negative values never become the divisor; std::max also keeps 0
    // against a NaN. For example, {1, 4, -2} becomes {0.25, 1, -0.5}.
    double maximum = 0.0;
    for (int i = 0; i < count; ++i) maximum = std::max(maximum, data[i]);
    // No positive value, or all NaN: dividing would flip signs or give infinities, so the data
    // stays as it is.
    if (!(maximum > 0)) return;
    for (int i = 0; i < count; ++i) data[i] /= maximum;
}

namespace {

// 12-bit converter, 3.3 V reference.
constexpr double kVoltsPerCount = 0.000244140625 * 3.3;
// Up to 11 reads of the photometer before the ADC is declared stuck.
constexpr int kReadinessTries = 11;
// The search begins at 512 ms, given in microseconds.
constexpr double kSearchStartUs = 512000.0;
// Halving continues while the time is at least 4 ms, so the shortest time tried is 2000 µs: a
// saturated capture at 4000 µs halves to 2000 µs, and saturation there ends the search.
constexpr double kSearchShortestUs = 4000.0;
// Captures at one integration time before an unexplained failure is given up.
constexpr int kSearchTriesPerTime = 20;
// Captures averaged per transmittance spectrum, the search's own capture counted.
constexpr int kTransmittanceCaptures = 10;
// Captures summed for the input-optic calibration; only successful ones count.
constexpr int kInputOpticCaptures = 24;
// Sync failures allowed over the whole input-optic capture loop, not per capture.
constexpr int kSyncRepeats = 25;
// Reading of the reference file stops at 500 pairs; fewer than 400 refuses the input-optic
// calibration.
constexpr int kReferenceCapacity = 500;
constexpr int kReferenceMinimum = 400;
// Longest units text read from the console.
constexpr size_t kUnitsChars = 49;

// Absolute paths, unlike the loaders, which go through config_path.
constexpr const char* kReferenceFile = "/home/root/config/CCT-cal.csv";
constexpr const char* kInputFilterFile = "/home/root/config/orvex-input-filter.csv";

void feed_watchdog()
{
    // The hardware watchdog is fed only while it is active; otherwise this does nothing.
    if (globals_get_watchdog_active()) system_watchdog_hwfeed();
}

// The time is truncated to whole microseconds.
void sleep_s(double s) { platform::sleep_us(static_cast<uint64_t>(s * 1e6)); }

// The photometer answers before it is calibrated against anything.
bool photometer_ready()
{
    for (int i = 0; i < kReadinessTries; ++i) {
        // A return of 0 from light_level_get counts as an answer; each failed try feeds the
        // watchdog before the next one.
        if (light_level_get() == 0) return true;
        feed_watchdog();
    }
    console_say("ADC stuck.  Reboot required to complete calibration\n");
    return false;
}

void say_end_of_input() { console_say("No operator input.  Calibration ended, nothing stored.\n"); }

// Both waits return false when no key arrives, and the caller must then stop without storing
// anything.
bool wait_enter()
{
    console_say("Press Enter when ready.\n");
    if (console_wait_for_key()) return true;
    say_end_of_input();
    return false;
}

bool wait_any_key()
{
    console_say("Press any key when ready.\n");
    if (console_wait_for_key()) return true;
    say_end_of_input();
    return false;
}

// Wavelengths and values for one capture, index for index.
struct Spectrum {
    std::array<double, SPECTRUM_POINTS> nm{};
    std::array<double, SPECTRUM_POINTS> value{};
};

// Fills both arrays of s from one spectrometer capture and returns its code unchanged; sensitivity
// is passed through.
int capture(double int_time_us, bool sensitivity, Spectrum& s)
{
    return h12880_get_spectrum(0, int_time_us, s.nm.data(), s.value.data(), SPECTRUM_POINTS, false, sensitivity, true);
}

// The longest integration time from 512 ms down, halving on saturation,
// that gives a usable capture. Returns the last capture's code; the capture
// itself is left in `first`.
int search_integration_time(bool sensitivity, double& int_time_us, Spectrum& first)
{
    int_time_us = kSearchStartUs;
    int tries = 0;
    for (;;) {
        console_say("int_time_us = %g\n", int_time_us);
        const int r = capture(int_time_us, sensitivity, first);
        feed_watchdog();
        // Low signal ends the search as well, since halving the time would only lower it further.
        if (r == 0 || r == -3) return r;
        if (r == -1) return -1;
        // Saturation halves the time and starts a fresh count of retries for the new time.
        if (r == -2) {
            if (int_time_us < kSearchShortestUs) return r;
            int_time_us /= 2.0;
            tries = 0;
            continue;
        }
        // Anything else is tried again at the same time, but not for ever.
        if (++tries >= kSearchTriesPerTime) return -1;
    }
}

void say_capture_failure(int r)
{
    // Codes other than -1, -2 and -3 print nothing.
    if (r == -1) console_say("Unexpected error.  Aborting.\n");
    else if (r == -2) console_say("Signal saturation.  Aborting.\n");
    else if (r == -3) console_say("Signal too low.  Aborting.\n");
}

// One spectrum of the broadband lamp for the transmittance: the search,
// then the mean of ten captures. False (with its message) on any failure.
bool transmittance_spectrum(double& int_time_us, Spectrum& mean)
{
    Spectrum s;
    int r = search_integration_time(false, int_time_us, s);
    if (r != 0) {
        say_capture_failure(r);
        return false;
    }
    // The search's own capture is the first of the ten.
    console_say("Capture 1 of %d\n", kTransmittanceCaptures);
    // The wavelengths of the mean come from the search's capture; only values are accumulated.
    mean = s;
    for (int n = 2; n <= kTransmittanceCaptures; ++n) {
        console_say("Capture %d of %d\n", n, kTransmittanceCaptures);
        r = capture(int_time_us, false, s);
        feed_watchdog();
        if (r != 0) {
            if (r == -2 || r == -3) say_capture_failure(r);
            return false;
        }
        for (size_t i = 0; i < s.value.size(); ++i) mean.value[i] += s.value[i];
    }
    // The sum of ten captures becomes their mean.
    for (double& v : mean.value) v /= kTransmittanceCaptures;
    return true;
}

}  // namespace

int calibrate_read_reference(std::vector<double>& nm, std::vector<double>& power)
{
    std::string text;
    if (!platform::read_file(kReferenceFile, text)) {
        log_log_message(1, "Error: Cannot open SPD file for reading");
        return -1;
    }
    console_say("Reading %s\n", kReferenceFile);
    // Scans line by line until a line containing "BL%" is found; pos then points just past that
    // line.
    size_t pos = 0;
    bool tagged = false;
    while (pos < text.size() && !tagged) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // Lines are taken in pieces of up to 1024 characters.
        for (size_t piece = pos; piece < end && !tagged; piece += 1023)
            tagged = text.substr(piece, std::min<size_t>(1023, end - piece)).find("BL%") != std::string::npos;
        pos = end + 1;
    }
    if (!tagged) {
        log_log_message(1, "Error: Cannot find tag in SPD file");
        return -1;
    }
    console_say("Tag found!\n");
    // When the tag line is the last one, p is empty and no pairs are read.
    const char* p = pos < text.size() ? text.c_str() + pos : "";
    while (static_cast<int>(nm.size()) < kReferenceCapacity) {
        double w = 0.0;
        double v = 0.0;
        int used = 0;
        // Each pair looks like "450nm(mW/m^2) 12.5"; used covers the pair and the whitespace after
        // it, so p lands on the next pair. A line that does not match ends the list.
        if (std::sscanf(p, "%lfnm(mW/m^2) %lf %n", &w, &v, &used) != 2 || used == 0) break;
        // A non-finite value ends the list, and the pairs before it are kept.
        if (!std::isfinite(w) || !std::isfinite(v)) break;
        nm.push_back(w);
        power.push_back(v);
        p += used;
    }
    log_log_message(3, "Success: File read of SPD file");
    // The count is nm.size(), so it includes anything the caller had already put in nm.
    return static_cast<int>(nm.size());
}

int calibrate_dark(int use_cli)
{
    // Devices are enabled and initialised even without the console, so that service mode can use
    // them.
    globals_set_light_level_enabled(true);
    globals_set_spectrum_enabled(true);
    app_core_initialize_devices();
    if (!use_cli) return 0;

    console_say("Cover/seal both diode and spectrometer inputs (black tape or cover).\n");
    if (!wait_any_key()) return 0;

    // Measured first, written together at the end, so that a run cut short
    // leaves the stored darks as they were.
    const bool photometer = photometer_ready();
    std::array<std::array<double, 3>, 3> dark{};
    if (photometer) {
        console_say("Calibrating DAZUD dark values...\n");
        for (int i = 0; i < 3; ++i) {
            console_say("Reading Rf %d (%d of 3)\n", i + 1, i + 1);
            // Resistors are selected as 1 to 3, while the stored index i runs from 0 to 2.
            dazud_use_rf(i + 1);
            sleep_s(2.0);
            // The largest resistor settles slowest.
            if (i == 2) sleep_s(5.0);
            feed_watchdog();
            const auto k = static_cast<size_t>(i);
            // ADC inputs 3, 2 and 1 give gains 1, 2 and 3, and gain 3 is averaged over twice as
            // many samples. An average of 2048 counts gives 2048 × 3.3 / 4096 = 1.65 V.
            dark[k][0] = adcin_get_adc_in_avg(3, 1000) * kVoltsPerCount;
            dark[k][1] = adcin_get_adc_in_avg(2, 1000) * kVoltsPerCount;
            dark[k][2] = adcin_get_adc_in_avg(1, 2000) * kVoltsPerCount;
        }
        console_say("\n");
        for (int i = 0; i < 3; ++i) {
            const auto k = static_cast<size_t>(i);
            console_say("DAZUD Rf%d, Gain 1 dark = %g\n", i, dark[k][0]);
            console_say("DAZUD Rf%d, Gain 2 dark = %g\n", i, dark[k][1]);
            console_say("DAZUD Rf%d, Gain 3 dark = %g\n", i, dark[k][2]);
        }
    }

    spectrum_init();
    console_say("\nCalibrating spectrometer dark values...\n\n");
    double floor_volts = 0.0;
    // Five floor measurements are made for the operator to compare; only the last one is stored.
    for (int n = 0; n < 5; ++n) {
        // A failed capture has no floor; the stand-in value of normal
        // operation must not be stored as if it had been measured.
        const int r = h12880_measure_floor(128000, floor_volts);
        feed_watchdog();
        // Any failure ends the run before anything is stored, so the photometer darks already
        // measured are dropped as well.
        if (r != 0) {
            console_say("Spectrometer dark iteration %d failed (%s).\n", n,
                        r == -2 ? "signal saturation" : "no capture");
            console_say("Calibration ended, nothing stored.\n");
            return 0;
        }
        console_say("Spectrometer dark iteration %d = %g\n", n, floor_volts);
    }

    // Photometer darks are stored only when the photometer answered; the spectrometer floor is
    // stored in either case.
    if (photometer) {
        for (int i = 0; i < 3; ++i) {
            const auto k = static_cast<size_t>(i);
            globals_set_tia_gain1_dark(i, dark[k][0]);
            globals_set_tia_gain2_dark(i, dark[k][1]);
            globals_set_tia_gain3_dark(i, dark[k][2]);
        }
        config_write_dazud_dark();
    }
    globals_set_h12880_floor_volts(floor_volts);
    config_write_h12880_dark();
    console_say("Spectrometer dark = %g\n\nCalibration complete.\n\n", floor_volts);
    return 0;
}

int calibrate_light_level_factor(int use_cli)
{
    globals_set_light_level_enabled(true);
    app_core_initialize_devices();
    // Resistor 1 is selected before the console check, so it is in use whichever way the procedure
    // is called.
    dazud_use_rf(1);
    if (!use_cli) return 0;
    if (!photometer_ready()) return 0;

    console_say("\nSet device at known Light Level and enter Light Level value.\n");
    const auto level = console_read_number();
    // A missing, zero, negative or NaN level is refused, since !(x > 0) is also true for NaN.
    if (!level || !(*level > 0)) {
        console_say("Bad Light Level value input.  Cannot calibrate.\n");
        return 0;
    }

    console_say("Obtaining current level.\n");
    double current = 0.0;
    // Five readings one second apart let the operator watch the current settle; only the last one
    // is used.
    for (int n = 1; n <= 5; ++n) {
        if (n > 1) sleep_s(1.0);
        feed_watchdog();
        const double rf = dazud_get_rf_value();
        current = dazud_get_current(true, 1000);
        console_say("Rf = %g, current = %g\n", rf, current);
    }
    console_say("Current = %g\n", current);
    // For example, a current of 0.5 at a level of 250 gives a factor of 0.002.
    const double factor = current / *level;
    console_say("Calibration Factor (Current/Light Level) = %g\n", factor);
    // A dark or disconnected photodiode gives no factor to divide by later.
    if (!(factor > 0) || !std::isfinite(factor)) {
        console_say("No photocurrent.  Cannot calibrate.\n");
        return 0;
    }

    console_say("\nEnter Light Level units.\n");
    const auto units = console_read_line(kUnitsChars);
    // Factor and units are saved together, so an empty units entry drops the factor too.
    if (!units || units->empty()) {
        console_say("Bad Light Level units input.  Cannot calibrate.\n");
        return 0;
    }
    globals_set_light_level_units(*units);
    console_say("Light Level units = %s\n", units->c_str());
    globals_set_light_level_factor(factor);
    config_write_config_file();
    console_say("New factor saved.\n");
    return 0;
}

int calibrate_uv_factors(int use_cli)
{
    globals_set_uva_enabled(true);
    app_core_initialize_devices();
    if (!use_cli) return 0;

    console_say("\nSet device at known UVA level.\n");
    if (!wait_enter()) return 0;
    console_say("Enter UVA level in uw/cm2:\n");
    const auto reference = console_read_number();
    if (!reference || !(*reference > 0)) {
        console_say("Bad UV value input.  Cannot calibrate.\n");
        return 0;
    }

    // Readings with factor 1 are the sensor's own; the old factor comes
    // back if the procedure cannot finish.
    const double old_factor = globals_get_uva_factor();
    // While the readings are taken, any early return restores old_factor before ending.
    globals_set_uva_factor(1.0);
    console_say("Obtaining UVA level.\n");
    // A failed reading leaves the previous latest value in place, and only the value present after
    // the tenth attempt is used.
    for (int n = 1; n <= 10; ++n) {
        if (n > 1) sleep_s(1.0);
        feed_watchdog();
        const int r = uva_get();
        if (r == 0) console_say("UVA reading %d of 10 = %g\n", n, globals_get_uva(var_type::latest));
        else console_say("UVA reading %d of 10 failed\n", n);
    }
    const double measured = globals_get_uva(var_type::latest);
    console_say("UVA level = %g\n", measured);
    // For example, a sensor reading of 30 against a reference of 15 gives a factor of 2.
    const double factor = measured / *reference;
    console_say("Calibration Factor (uva_ORVEX/uva_calibrated) = %g\n", factor);
    if (!(factor > 0) || !std::isfinite(factor)) {
        globals_set_uva_factor(old_factor);
        console_say("No UVA reading.  Cannot calibrate.\n");
        return 0;
    }
    globals_set_uva_factor(factor);
    config_write_config_file();
    console_say("New factor saved.\n");
    return 0;
}

int calibrate_rht_offsets(int use_cli)
{
    globals_set_temperature_enabled(true);
    globals_set_rh_enabled(true);
    temperature_init();
    rh_init();
    if (!use_cli) return 0;

    console_say("\nTurn on Vaisala calibrated RHT unit.\n");
    console_say("Allow unit to sit in constant temperature and humidity for 15 minutes.\n");
    console_say("Enter temperature reading in degrees F:\n");
    const auto reference_f = console_read_number();
    console_say("Enter RH reading in %%, i.e. 55.2, 64.2 (no percent sign)\n");
    const auto reference_rh = console_read_number();
    // A zero entry counts as bad input, just like a missing one.
    if (!reference_f || !reference_rh || *reference_f == 0.0 || *reference_rh == 0.0) {
        console_say("Bad RH input.  Cannot calibrate.\n\nCalibration complete.\n\n");
        return 0;
    }

    const std::string units = globals_get_temperature_units();
    // The temperature is read in °F to match the reference, and the units are put back straight
    // away, whether or not the reading succeeded.
    globals_set_temperature_units("F");
    int rt = -1;
    // Up to five tries for each sensor, stopping at the first success.
    for (int n = 0; n < 5 && rt != 0; ++n) rt = temperature_get();
    globals_set_temperature_units(units);
    int rr = -1;
    for (int n = 0; n < 5 && rr != 0; ++n) rr = rh_get();
    // Offsets from stale or default readings would be wrong offsets.
    if (rt != 0 || rr != 0) {
        console_say("Cannot read the %s sensor.  Cannot calibrate.\n", rt != 0 ? "temperature" : "humidity");
        return 0;
    }

    // The readings already carry the old offsets.
    const double t_offset = *reference_f - (globals_get_temperature(var_type::latest) - globals_get_temperature_offset());
    const double rh_offset = *reference_rh - (globals_get_rh(var_type::latest) - globals_get_rh_offset());
    globals_set_temperature_offset(t_offset);
    globals_set_rh_offset(rh_offset);
    config_write_rht_offsets();
    console_say("Temperature offset = %g\n", t_offset);
    console_say("RH offset = %g\n", rh_offset);
    console_say("\nCalibration complete.\n\n");
    return 0;
}

int calibrate_ptfe_transmittance(int use_cli)
{
    globals_set_spectrum_enabled(true);
    app_core_initialize_devices();
    spectrum_init();
    if (!use_cli) return 0;

    console_say("\nSet broadband device, shining on spectrometer (cover off).\n");
    if (!wait_enter()) return 0;
    double open_time = 0.0;
    Spectrum open;
    if (!transmittance_spectrum(open_time, open)) return 0;

    console_say("\nCarefully attach cover without moving unit or broadband device.\n");
    if (!wait_enter()) return 0;
    double covered_time = 0.0;
    Spectrum covered;
    if (!transmittance_spectrum(covered_time, covered)) return 0;
    // The covered spectrum is scaled to the open one's integration time. For example, with the
    // open spectrum at 64000 µs and the covered one at 256000 µs, the values are multiplied by
    // 0.25.
    for (double& v : covered.value) v *= open_time / covered_time;

    // The result is only printed; nothing is stored.
    for (size_t i = 0; i < open.value.size(); ++i) {
        // A dark point of the open spectrum has no transmittance.
        const double trans = open.value[i] > 0 ? covered.value[i] / open.value[i] : 0.0;
        console_say("#,nm,no_ptfe,ptfe,trans:%d,%g,%g,%g,%g\n", static_cast<int>(i), open.nm[i], open.value[i],
                    covered.value[i], trans);
    }
    return 0;
}

int calibrate_input_optic_spectrum()
{
    std::vector<double> ref_nm;
    std::vector<double> ref_power;
    const int pairs = calibrate_read_reference(ref_nm, ref_power);
    // A return of -1 also falls below the minimum, so a missing file and a short one get the same
    // answer.
    if (pairs < kReferenceMinimum) {
        console_say("Spectral power distribution calibration file not found or data malformed\n");
        return 1;
    }
    // The reference is scaled to a peak of 1, to match the normalised measurement below.
    calibrate_normalize_data(ref_power.data(), pairs);
    for (int i = 0; i < pairs; ++i)
        console_say("%g,%g\n", ref_nm[static_cast<size_t>(i)], ref_power[static_cast<size_t>(i)]);

    spectrum_init();
    // Reloads the stored spectrometer floor before the captures.
    calibrate_obtain_h12880_dark_data();
    console_say("\nSet light per cal standard, shining on spectrometer (cover off).\n");
    if (!wait_enter()) return -1;

    double int_time_us = 0.0;
    Spectrum s;
    int r = search_integration_time(true, int_time_us, s);
    // Only -1 ends the procedure here; a -2 or -3 from the search carries on to the capture loop,
    // which returns that code if the next capture repeats it.
    if (r == -1) {
        console_say("Unexpected error.  Aborting.\n");
        return -1;
    }

    Spectrum sum;
    sum.value.fill(0.0);
    int repeats = 0;
    // n advances only on a good capture; a sync failure retries the same capture number and uses
    // up one of the shared repeats.
    for (int n = 1; n <= kInputOpticCaptures;) {
        console_say("Capture %d of %d\n", n, kInputOpticCaptures);
        r = capture(int_time_us, true, s);
        feed_watchdog();
        if (r == -2) {
            console_say("Signal saturation.  Aborting.\n");
            return -2;
        }
        if (r == -3) {
            console_say("Signal too low.  Aborting.\n");
            return -3;
        }
        if (r == -4) {
            if (++repeats > kSyncRepeats) {
                console_say("Cannot obtain sync.  Aborting.\n");
                return -4;
            }
            continue;
        }
        if (r != 0) {
            if (r == -1) console_say("Unexpected error.  Aborting.\n");
            return r;
        }
        // The wavelengths of the last capture are kept.
        sum.nm = s.nm;
        for (size_t i = 0; i < s.value.size(); ++i) sum.value[i] += s.value[i];
        ++n;
    }
    // Normalising the sum makes dividing by the capture count unnecessary.
    calibrate_normalize_data(sum.value.data(), SPECTRUM_POINTS);
    for (size_t i = 0; i < sum.value.size(); ++i)
        console_say("#,nm,ptfe voltage:%d,%g,%g\n", static_cast<int>(i), sum.nm[i], sum.value[i]);

    // Means of the reference and of the measurement over 12-nm windows.
    constexpr int kFirstNm = 400;
    constexpr int kStepNm = 6;
    // Windows are centred at 400, 406, …, 778 nm; each covers w-6 up to w+6 nm, so neighbouring
    // windows overlap by half.
    constexpr int kPoints = 64;
    std::array<double, kPoints> cal_val{};
    for (int k = 0; k < kPoints; ++k) {
        const double w = kFirstNm + kStepNm * k;
        auto window_mean = [w](const double* x, const double* y, size_t n) {
            double total = 0.0;
            int count = 0;
            for (size_t i = 0; i < n; ++i) {
                if (x[i] >= w - kStepNm && x[i] < w + kStepNm) {
                    total += y[i];
                    ++count;
                }
            }
            // An empty window gives 0.
            return count > 0 ? total / count : 0.0;
        };
        const double cal = window_mean(ref_nm.data(), ref_power.data(), ref_nm.size());
        const double raw = window_mean(sum.nm.data(), sum.value.data(), sum.nm.size());
        // The ratio of measured to reference; 0 where the reference window has no positive mean,
        // so there is no division by zero.
        cal_val[static_cast<size_t>(k)] = cal > 0 ? raw / cal : 0.0;
        console_say("nm,cal,raw,cal_val:%d,%g,%g,%g\n", static_cast<int>(w), cal, raw, cal_val[static_cast<size_t>(k)]);
    }
    // The values at 778 and 400 nm are reused for the end points at 850 and 350 nm.
    console_say("850,%g\n", cal_val.back());
    console_say("350,%g\n", cal_val.front());

    std::string out;
    char line[64];
    auto add = [&](int nm, double v) {
        std::snprintf(line, sizeof line, "%d,%g\n", nm, v);
        out += line;
    };
    // The file holds 66 "nm,value" lines: 350, then the 64 windows, then 850.
    add(350, cal_val.front());
    for (int k = 0; k < kPoints; ++k) add(kFirstNm + kStepNm * k, cal_val[static_cast<size_t>(k)]);
    add(850, cal_val.back());
    // Replaced whole, like every file of the configuration directory.
    if (!platform::replace_file(kInputFilterFile, out)) {
        log_log_message(1, "Error: Cannot open orvex-input-filter.csv file for writing");
        // This shares code -4 with lost sync.
        return -4;
    }
    return 0;
}

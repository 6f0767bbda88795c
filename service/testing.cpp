/*
 * Checks that a unit's configuration and calibration files load and that their values lie within
 * limits, printing one verdict line per check and an overall one. Each check first puts a sentinel
 * into the global its loader fills, calls the loader, then reads the global back, so a value still
 * at its sentinel means nothing was loaded. Run gathers the verdicts and keeps the worst; which
 * checks run depends on the device type and eval mode.
 */
#include "service/testing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/config.h"
#include "core/globals.h"
#include "light/h12880.h"
#include "light/spectrum.h"
#include "service/calibrate.h"

namespace {

// Ordered by severity, so std::max of two verdicts is the worse one; kVerdictText is indexed by
// these values and must keep this order.
enum Verdict { kPass = 0, kWarning = 1, kError = 2 };

const char* const kVerdictText[] = {"PASS", "WARNING", "ERROR"};

struct Limits {
    double pass_low, pass_high, warn_low, warn_high;
};

constexpr Limits kTemperatureOffset{-1.5, 1.5, -3.0, 3.0};
constexpr Limits kRhOffset{-10.0, 10.0, -15.0, 15.0};
constexpr Limits kDarkGain1{0.008, 0.012, 0.0075, 0.0125};
constexpr Limits kDarkGain2{0.1615, 0.1785, 0.153, 0.187};
constexpr Limits kDarkGain3{1.235, 1.365, 1.17, 1.43};
constexpr Limits kSpectrometerFloor{0.35, 0.65, 0.3, 0.7};

// Both bands are inclusive and the pass band is tried first: with kTemperatureOffset, 1.5 passes,
// 2.0 is a warning and -3.5 an error.
Verdict judge(double x, const Limits& l)
{
    if (x >= l.pass_low && x <= l.pass_high) return kPass;
    if (x >= l.warn_low && x <= l.warn_high) return kWarning;
    return kError;
}

void print_verdict(const char* label, Verdict v)
{
    std::printf("%-34s%s\n", label, kVerdictText[v]);
}

// Each verdict is printed as it is taken and the worst is kept in overall: PASS, WARNING, PASS
// gives WARNING. Detail lines print only when details is set.
struct Run {
    bool details;
    Verdict overall = kPass;
    void take(const char* label, Verdict v)
    {
        print_verdict(label, v);
        overall = std::max(overall, v);
    }
    void detail(const char* text) const
    {
        if (details) std::printf("%s", text);
    }
    template <class... A> void detail(const char* format, A... a) const
    {
        if (details) std::printf(format, a...);
    }
};

Verdict check_rht(const Run& run)
{
    // -51 lies below the -50 that counts as bad data, so an offset left there after the load is
    // judged an error; two offsets near zero count as no calibration at all.
    globals_set_temperature_offset(-51.0);
    globals_set_rh_offset(-51.0);
    calibrate_obtain_rht_cal();
    const double t = globals_get_temperature_offset();
    const double rh = globals_get_rh_offset();
    if (std::fabs(t) <= 0.0001 && std::fabs(rh) <= 0.0001) {
        run.detail("No RHT cal data.\n");
        return kWarning;
    }
    if (t < -50.0 || rh < -50.0) {
        run.detail("Bad RHT cal data.\n");
        return kError;
    }
    run.detail("Temperature offset = %g\n", t);
    run.detail("RH offset = %g\n", rh);
    return std::max(judge(t, kTemperatureOffset), judge(rh, kRhOffset));
}

Verdict check_dazud(const Run& run)
{
    // Only gain 1 of channel 0 carries the sentinel; a negative value there after the load means
    // no dark data. Otherwise the result is the worst of nine verdicts: three gains for each of
    // three channels.
    globals_set_tia_gain1_dark(0, -1.0);
    calibrate_obtain_dazud_dark_data();
    if (globals_get_tia_gain1_dark(0) < 0) {
        run.detail("DAZUD Dark file not found.\n");
        return kError;
    }
    Verdict v = kPass;
    for (int i = 0; i < 3; ++i) {
        const double g1 = globals_get_tia_gain1_dark(i);
        const double g2 = globals_get_tia_gain2_dark(i);
        const double g3 = globals_get_tia_gain3_dark(i);
        run.detail("R%d x1=%g,x17=%g,x131=%g\n", i, g1, g2, g3);
        v = std::max({v, judge(g1, kDarkGain1), judge(g2, kDarkGain2), judge(g3, kDarkGain3)});
    }
    return v;
}

Verdict check_spectrometer_floor(const Run& run)
{
    globals_set_h12880_floor_volts(-1.0);
    calibrate_obtain_h12880_dark_data();
    const double floor_volts = globals_get_h12880_floor_volts();
    if (floor_volts < 0) {
        run.detail("Spectrometer Dark file not found\n");
        return kError;
    }
    run.detail("Spectrum dark = %g\n", floor_volts);
    return judge(floor_volts, kSpectrometerFloor);
}

Verdict check_coefficients(const Run& run)
{
    globals_set_good_nm_cal_data(false);
    calibrate_obtain_c12880ma_nm_cal_with_sn();
    if (!globals_get_good_nm_cal_data()) return kError;
    run.detail("Coeff A0=%g\n", globals_get_nm_adj_A0());
    run.detail("      B1=%g\n", globals_get_nm_adj_B1());
    run.detail("      B2=%g\n", globals_get_nm_adj_B2());
    run.detail("      B3=%g\n", globals_get_nm_adj_B3());
    run.detail("      B4=%g\n", globals_get_nm_adj_B4());
    run.detail("      B5=%g\n", globals_get_nm_adj_B5());
    return kPass;
}

bool one_of(int type, std::initializer_list<int> types) { return std::find(types.begin(), types.end(), type) != types.end(); }

}  // namespace

int testing_verify_azure_config()
{
    config_table keys;
    config_table values;
    // The reader counts every record; the check looks at the first five.
    const int location = std::min(config_parse_2d_ca_csv(config_path("azurecfg.csv").c_str(), keys, values, 5), 5);
    // Five or more records pass; exactly three pass only with an azureid.csv of exactly two. So 3
    // and 2 give PASS, while 4 records give ERROR.
    if (location == 5) return kPass;
    if (location == 3 && std::min(config_parse_2d_ca_csv(config_path("azureid.csv").c_str(), keys, values, 5), 5) == 2)
        return kPass;
    return kError;
}

int testing_verify_config_cli(int output_data)
{
    Run run{output_data != 0};
    const int type = globals_get_device_type();
    const bool eval = globals_get_eval_mode();
    // Type 0 or eval mode runs every check but the curve files, which run only in eval mode or for
    // type 10. Type 8, for instance, gets RHT, DAZUD and the four spectrometer checks.
    const bool all = eval || type == 0;

    std::printf("\n");
    run.take("Azure Config File Entries =", static_cast<Verdict>(testing_verify_azure_config()));
    if (all || one_of(type, {5, 8, 11})) run.take("RHT Cal File =", check_rht(run));
    if (all || one_of(type, {2, 3, 4, 8, 10, 11})) run.take("DAZUD Dark =", check_dazud(run));
    if (all || one_of(type, {6, 8, 10})) {
        run.take("Spectrometer Dark =", check_spectrometer_floor(run));
        run.take("Spectrometer Si Cal File =", h12880_read_wavelength_sensitivty_file() == 0 ? kPass : kError);
        run.take("Spectrom'r Input Filter File =", h12880_read_input_filter_file() == 0 ? kPass : kError);
        run.take("Spectrometer Coefficient File =", check_coefficients(run));
    }
    if (eval || type == 10) {
        run.take("Circadian Curve File =", spectrum_read_circadian_file() == 0 ? kPass : kError);
        run.take("Visual/Photopic Curve File =", spectrum_read_visual_file() == 0 ? kPass : kError);
    }
    print_verdict("Overall results:", run.overall);
    std::fflush(stdout);
    return run.overall;
}

int testing_verify_config(int use_cli)
{
    if (!use_cli) return 0;
    // The detailed second pass reloads every file and prints every verdict again. The return is 0
    // whatever the verdicts.
    if (testing_verify_config_cli(0) != 0) testing_verify_config_cli(1);
    return 0;
}

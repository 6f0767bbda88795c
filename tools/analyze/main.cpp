// orvex-analyze: the meter's own light analysis on files, offline, with the
// published metrics beside it and optional plots.
//   orvex-analyze flicker FILE [--vf61] [--no-line-filter] [--offset VOLTS] [--resample] [--png OUT]
//   orvex-analyze cct FILE [--png OUT]
//   orvex-analyze spectrum FILE [--circadian FILE --visual FILE] [--melanopic FILE [--lux LUX]] [--png OUT]
// Prints one JSON object on standard output. Exit status 0, 1 when a file
// cannot be used (the message names the line), 2 for a bad command line.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "light/adv_math.h"
#include "light/specrend.h"
#include "light/spectrum.h"
#include "tools/analyze/colour_standard.h"
#include "tools/analyze/flicker_standard.h"
#include "tools/analyze/input.h"
#include "tools/analyze/plot.h"
#include "tools/analyze/resample.h"

namespace {

using analyze::printable;

// Row limits passed as max_rows to read_pairs.
constexpr size_t kMaxSamples = 1000000;
constexpr size_t kMaxSpectrumPoints = 100000;
constexpr size_t kMaxMelanopicRows = 5000;
// A weighting curve must have 61 to 100 rows; the upper bound is enforced by read_pairs, the lower
// one by read_weighting.
constexpr int kCurveMinRows = 61;
constexpr int kCurveMaxRows = 100;
// One capture of the meter: 15000 samples at the module's rate.
constexpr int kCaptureSamples = 15000;
// Nominal rates of the two modes; --vf61 picks the second.
constexpr double kVf50RateHz = 15000.0;
constexpr double kVf61RateHz = 16972.0;
// How far a file's rate may stray from the module's and still be taken as
// one of its captures (crystal tolerance and time-stamp rounding).
constexpr double kRateTolerance = 0.01;
// The longest gap between samples that resampling bridges, in mean intervals.
constexpr double kGapsBridged = 4.0;

// Printed to stdout for --help, and to stderr after any status-2 failure.
const char* const kUsage =
    "usage: orvex-analyze flicker FILE [--vf61] [--no-line-filter] [--offset VOLTS] [--resample] [--png OUT]\n"
    "       orvex-analyze cct FILE [--png OUT]\n"
    "       orvex-analyze spectrum FILE [--circadian FILE --visual FILE] [--melanopic FILE [--lux LUX]]\n"
    "                              [--png OUT]\n"
    "  flicker   FILE holds one sample a line, \"time_ms,volts\": one capture of the meter (15000 samples\n"
    "            at 15000 Hz, or at 16972 Hz with --vf61); --resample brings other rates and lengths to it\n"
    "  cct       FILE holds \"nm,value\" lines\n"
    "  spectrum  FILE holds \"nm,value\" lines; the weighting curves \"nm,weight\"\n";

// Thrown by fail and caught only in main, where `status` becomes the exit code; an empty message
// prints the usage alone.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void fail(int status, const std::string& message) { throw Failure{status, message}; }

// Turns analyze::read_pairs' error into a status-1 Failure.
void read_pairs(const std::string& path, const char* shape, size_t max_rows, std::vector<double>& a,
                std::vector<double>& b)
{
    std::string error;
    if (!analyze::read_pairs(path, shape, max_rows, a, b, error)) fail(1, error);
}

// Spectra and curves: wavelengths must rise, as everything interpolates.
analyze::Curve read_curve_file(const std::string& path, const char* shape, size_t max_rows)
{
    analyze::Curve c;
    read_pairs(path, shape, max_rows, c.nm, c.value);
    // The message starts with ':' because it is appended to the escaped file name.
    for (size_t i = 1; i < c.nm.size(); ++i)
        if (!(c.nm[i] > c.nm[i - 1])) {
            char what[160];
            std::snprintf(what, sizeof what, ": point %zu (%.6g nm) does not come after the one before (%.6g nm)",
                          i + 1, c.nm[i], c.nm[i - 1]);
            fail(1, printable(path) + what);
        }
    return c;
}

std::string describe(size_t samples, double rate_hz)
{
    char text[120];
    // Duration is samples over rate: 15000 samples at 16972 Hz give 0.8838 s.
    std::snprintf(text, sizeof text, "%zu samples at %.6g Hz (%.4g s)", samples, rate_hz,
                  static_cast<double>(samples) / rate_hz);
    return text;
}

nlohmann::json optional_json(const std::optional<double>& v)
{
    // An empty optional becomes JSON null.
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

void write_png(const analyze::Canvas& canvas, const std::string& path)
{
    std::string error;
    if (!canvas.write_png(path, error)) fail(1, "cannot write " + printable(path) + ": " + error);
}

struct FlickerOptions {
    bool vf61 = false;
    bool line_filter = true;
    double offset = 0.0;
    bool resample = false;
    std::string png;
};

nlohmann::json flicker(const std::string& file, const FlickerOptions& o)
{
    std::vector<double> t;
    std::vector<double> v;
    read_pairs(file, "time_ms,volts", kMaxSamples, t, v);
    analyze::Sampling s;
    std::string error;
    // Gaps over kGapsBridged mean intervals are refused here, whether or not --resample is given.
    if (!analyze::read_sampling(t, kGapsBridged, s, error)) fail(1, printable(file) + ": " + error);

    const double rate = o.vf61 ? kVf61RateHz : kVf50RateHz;
    // Exactly 15000 evenly spaced samples within 1 % of the nominal rate count as a capture. At
    // 15100 Hz, 15100 / 15000 - 1 = 0.0067 passes, and the measured 15100 Hz, not the nominal
    // rate, is used.
    const bool as_captured = s.samples == static_cast<size_t>(kCaptureSamples) && s.even &&
                             std::fabs(s.rate_hz / rate - 1.0) <= kRateTolerance;
    nlohmann::json input = {{"samples", s.samples}, {"rate_hz", s.rate_hz}, {"seconds", s.seconds},
                            {"resampled", nullptr}};
    double rate_used = s.rate_hz;
    if (!as_captured) {
        const std::string expected = describe(kCaptureSamples, rate) + (o.vf61 ? " (a VF61 capture)" : "");
        const std::string found = describe(s.samples, s.rate_hz) + (s.even ? "" : ", unevenly spaced");
        // Without --resample, anything else is refused and the message tells what was expected.
        if (!o.resample)
            fail(1, printable(file) + ": " + found + "; the meter analyses " + expected +
                        ". --resample filters and resamples it to that");
        std::vector<double> rt;
        std::vector<double> rv;
        bool mirrored = false;
        if (!analyze::resample(t, v, rate, kCaptureSamples, rt, rv, mirrored, error))
            fail(1, printable(file) + ": " + error);
        const double low_pass = analyze::resample_low_pass_hz(s.rate_hz, rate);
        // Notes go to stderr, so standard output holds only the JSON object.
        std::fprintf(stderr, "orvex-analyze: %s: %s resampled to %s through a %.0f Hz low-pass filter\n",
                     printable(file).c_str(), found.c_str(), expected.c_str(), low_pass);
        if (mirrored)
            std::fprintf(stderr,
                         "orvex-analyze: %s: less than %.3g ms to spare at each end, so the filter mirrors the ends; "
                         "light above %.0f Hz may show within %.3g ms of them\n",
                         printable(file).c_str(), 1000.0 * analyze::resample_kernel_half_width_s(s.rate_hz, rate),
                         rate / 2, 1000.0 * analyze::resample_kernel_half_width_s(s.rate_hz, rate));
        input["resampled"] = {{"samples", kCaptureSamples},
                              {"rate_hz", rate},
                              {"low_pass_hz", low_pass},
                              {"ends_mirrored", mirrored}};
        // Both columns are replaced, so the standard metrics and the meter's analysis see the same
        // resampled data.
        t = std::move(rt);
        v = std::move(rv);
        rate_used = rate;
    }

    // The published metrics see the waveform before the meter smooths it,
    // corrected for the dark offset as the meter corrects it.
    std::vector<double> corrected(v.size());
    // Clamped at zero, so a reading below the dark offset counts as dark: 0.02 V with a 0.05 V
    // offset gives 0.
    for (size_t i = 0; i < v.size(); ++i) corrected[i] = std::max(0.0, v[i] - o.offset);
    const analyze::StandardFlicker st =
        analyze::standard_flicker(corrected.data(), static_cast<int>(corrected.size()), rate_used);

    // Mode and line filter are set from the options before the meter's analysis runs.
    globals_set_vf61(o.vf61);
    globals_set_line_freq_filter(o.line_filter);
    double avg = 0, min = 0, max = 0, dc = 0, perc = 0, idx = 0, svm = 0;
    std::array<double, ADV_MATH_TOP_N> freq{};
    std::array<double, ADV_MATH_TOP_N> share{};
    // The meter's analysis gets the uncorrected volts together with the offset, while the standard
    // metrics above got `corrected`.
    adv_math_get_data_1(t.data(), v.data(), static_cast<int>(v.size()), o.offset, &avg, &min, &max, &dc, &perc, &idx,
                        &svm, freq.data(), share.data());

    nlohmann::json top = nlohmann::json::array();
    // Amplitudes are relative to the mean, so 0.12 is reported as 12 percent.
    for (const auto& c : st.top) top.push_back({{"hz", c.hz}, {"percent", 100.0 * c.amplitude}});
    nlohmann::json out = {{"avg", avg},
                          {"min", min},
                          {"max", max},
                          {"duty_cycle", dc},
                          {"flicker_percent", perc},
                          {"flicker_index", idx},
                          {"svm", svm},
                          {"frequencies", freq},
                          {"shares", share},
                          {"input", input},
                          {"standard",
                           {{"percent_flicker", optional_json(st.percent_flicker)},
                            {"flicker_index", optional_json(st.flicker_index)},
                            {"dominant_hz", optional_json(st.dominant_hz)},
                            {"svm", st.svm},
                            {"ieee1789", st.ieee1789},
                            {"top", top}}}};
    if (!o.png.empty()) {
        analyze::Canvas canvas(analyze::kFlickerWidth, analyze::kFlickerHeight);
        analyze::plot_flicker(canvas, corrected, rate_used, st);
        write_png(canvas, o.png);
    }
    return out;
}

struct SpectrumOptions {
    std::string circadian;
    std::string visual;
    std::string melanopic;
    std::optional<double> lux;
    std::string png;
};

// The published colour metrics of a spectrum, and its plot when asked for.
nlohmann::json standard_colour(const analyze::Curve& spd, const SpectrumOptions& o)
{
    // Every key starts as null, so the output has the same shape whether or not colour was found.
    nlohmann::json out = {{"x", nullptr}, {"y", nullptr}, {"cct_k", nullptr}, {"duv", nullptr},
                          {"ansi_c78377_k", nullptr}};
    analyze::Chromaticity c;
    std::optional<analyze::Chromaticity> xy;
    std::optional<analyze::Cct> cct;
    std::optional<int> quadrangle;
    // False when X + Y + Z is not positive.
    if (analyze::chromaticity(spd, c)) {
        xy = c;
        out["x"] = c.x;
        out["y"] = c.y;
        cct = analyze::cct_ohno(c.u, c.v);
        // Beyond kDuvLimit the Duv is still reported, but the CCT is dropped so the plot marks no
        // CCT.
        if (cct && std::fabs(cct->duv) > analyze::kDuvLimit) {
            out["note"] = "farther than 0.05 from the Planckian locus: no CCT";
            out["duv"] = cct->duv;
            cct.reset();
        } else if (cct) {
            out["cct_k"] = cct->kelvin;
            out["duv"] = cct->duv;
        } else {
            out["note"] = "outside 1000-100000 K: no CCT";
        }
        // The quadrangle is looked up from (x, y) whatever the CCT outcome was.
        quadrangle = analyze::ansi_quadrangle(c.x, c.y);
        if (quadrangle) out["ansi_c78377_k"] = *quadrangle;
    } else {
        out["note"] = "no colour: nothing between 360 and 830 nm";
    }
    // front() and back() exist because read_pairs refuses a file with no rows.
    if (spd.nm.front() > 380.0 || spd.nm.back() < 780.0) {
        char what[120];
        std::snprintf(what, sizeof what, "the spectrum covers %.0f-%.0f nm of the observer's 360-830 nm",
                      spd.nm.front(), spd.nm.back());
        out["coverage"] = what;
    }
    if (!o.melanopic.empty()) {
        const analyze::Curve mel = read_curve_file(o.melanopic, "nm,weight", kMaxMelanopicRows);
        const auto der = analyze::melanopic_der(spd, mel);
        nlohmann::json m = {{"der", optional_json(der)}, {"edi_lux", nullptr}};
        // EDI is given only when both a ratio exists and --lux was given.
        if (der && o.lux) m["edi_lux"] = *o.lux * *der;
        out["melanopic"] = m;
    }
    if (!o.png.empty()) {
        analyze::Canvas canvas(analyze::kSpectrumWidth, analyze::kSpectrumHeight);
        analyze::plot_spectrum(canvas, spd, xy, cct, quadrangle);
        write_png(canvas, o.png);
    }
    return out;
}

nlohmann::json cct(const std::string& file, const SpectrumOptions& o)
{
    const analyze::Curve spd = read_curve_file(file, "nm,value", kMaxSpectrumPoints);
    std::vector<double> nm = spd.nm;
    std::vector<double> value = spd.value;
    const int n = static_cast<int>(nm.size());
    double x = 0, y = 0, k = 0;
    // The meter's own functions run on copies. A nonzero return from either ends the command with
    // status 1, whereas standard_colour reports the same case as a note.
    if (spectrum_to_xy(nm.data(), value.data(), n, &x, &y) != 0 || spectrum_to_cct(nm.data(), value.data(), n, &k) != 0)
        fail(1, printable(file) + ": no colour: the points between 375 and 785 nm add up to X + Y + Z = 0");
    return {{"cct", k}, {"x", x}, {"y", y}, {"standard", standard_colour(spd, o)}};
}

void read_weighting(const std::string& path, std::vector<double>& nm, std::vector<double>& weight)
{
    read_pairs(path, "nm,weight", kCurveMaxRows, nm, weight);
    // Too many rows are already refused by read_pairs through max_rows; too few are refused here.
    if (static_cast<int>(nm.size()) < kCurveMinRows)
        fail(1, printable(path) + ": " + std::to_string(nm.size()) + " lines; a weighting curve needs " +
                    std::to_string(kCurveMinRows) + " to " + std::to_string(kCurveMaxRows));
}

nlohmann::json spectrum(const std::string& file, const SpectrumOptions& o)
{
    const analyze::Curve spd = read_curve_file(file, "nm,value", kMaxSpectrumPoints);
    std::vector<double> nm = spd.nm;
    std::vector<double> value = spd.value;
    const int n = static_cast<int>(nm.size());

    // As the meter does: normalised to its largest point between 400 and 800 nm.
    double top = 0.0;
    // A spectrum peaking at 2.5 becomes 1.0 there. With no positive point between 400 and 800 nm,
    // the values are left as they are.
    for (int i = 0; i < n; ++i)
        if (nm[static_cast<size_t>(i)] >= 400.0 && nm[static_cast<size_t>(i)] <= 800.0)
            top = std::max(top, value[static_cast<size_t>(i)]);
    if (top > 0)
        for (double& v : value) v /= top;

    std::array<double, SPECTRUM_FIXED_POINTS> wl10{}, v10{};
    const int n10 = spectrum_reduce_wl_resolution(10, nm.data(), value.data(), n, wl10.data(), v10.data());
    double k = 0.0;
    // CCT is taken from the 10 nm reduction and clamped to 0-20000 K.
    spectrum_to_cct(wl10.data(), v10.data(), n10, &k);
    k = std::clamp(k, 0.0, 20000.0);

    // Every slot is set to -1 first; any slot still negative after spectrum_get_peaks is left out
    // of `peaks`.
    for (int i = 0; i < 10; ++i) globals_set_spectrum_peak_nm(i, -1);
    spectrum_get_peaks(nm.data(), value.data(), n);
    std::vector<int> peaks;
    for (int i = 0; i < 10; ++i)
        if (globals_get_spectrum_peak_nm(i) >= 0) peaks.push_back(globals_get_spectrum_peak_nm(i));

    std::array<double, SPECTRUM_FIXED_POINTS> wl5{}, v5{};
    // Only the first n5 entries of the fixed arrays are reported.
    const int n5 = spectrum_reduce_wl_resolution(5, nm.data(), value.data(), n, wl5.data(), v5.data());

    nlohmann::json out = {{"points", n},
                          {"cct", k},
                          {"peaks", peaks},
                          {"fixed_5nm",
                           {{"nm", std::vector<double>(wl5.begin(), wl5.begin() + n5)},
                            {"value", std::vector<double>(v5.begin(), v5.begin() + n5)}}}};
    // run guarantees --visual is present whenever --circadian is.
    if (!o.circadian.empty()) {
        std::vector<double> c_nm, c_w, v_nm, v_w;
        read_weighting(o.circadian, c_nm, c_w);
        read_weighting(o.visual, v_nm, v_w);
        const double c = get_weighted_integral(nm.data(), value.data(), n, c_nm.data(), c_w.data(),
                                               static_cast<int>(c_nm.size()));
        const double v = get_weighted_integral(nm.data(), value.data(), n, v_nm.data(), v_w.data(),
                                               static_cast<int>(v_nm.size()));
        // The ratio is 0 when the visual integral is not positive.
        out["mp_ratio"] = v > 0 ? c / v * 1.2176 : 0.0;
    }
    // standard_colour gets the spectrum as read, not the normalised copy.
    out["standard"] = standard_colour(spd, o);
    return out;
}

double number_option(const std::string& name, const std::string& text, const char* unit, bool non_negative)
{
    double v = 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    v = std::strtod(begin, &end);
    // strtod must consume the whole text, which refuses "5V", empty text, inf and nan; negative
    // values are refused only for --lux.
    if (text.empty() || *end != '\0' || !std::isfinite(v) || (non_negative && v < 0))
        fail(2, name + ": \"" + printable(text) + "\" is not a number of " + unit);
    return v;
}

nlohmann::json run(int argc, char** argv)
{
    // Fewer than two arguments gives status 2 with an empty message, so only the usage is printed.
    if (argc < 3) fail(2, "");
    const std::string what = argv[1];
    const std::string file = argv[2];
    FlickerOptions f;
    SpectrumOptions s;
    const bool colour = what == "cct" || what == "spectrum";
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument as this option's value and advances i past it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(2, printable(a) + " needs a value");
            return argv[++i];
        };
        if (what == "flicker" && a == "--vf61") f.vf61 = true;
        else if (what == "flicker" && a == "--no-line-filter") f.line_filter = false;
        else if (what == "flicker" && a == "--offset") f.offset = number_option("--offset", value(), "volts", false);
        else if (what == "flicker" && a == "--resample") f.resample = true;
        else if (what == "flicker" && a == "--png") f.png = value();
        else if (what == "spectrum" && a == "--circadian") s.circadian = value();
        else if (what == "spectrum" && a == "--visual") s.visual = value();
        else if (what == "spectrum" && a == "--melanopic") s.melanopic = value();
        else if (what == "spectrum" && a == "--lux") s.lux = number_option("--lux", value(), "lux", true);
        else if (colour && a == "--png") s.png = value();
        else fail(2, "unknown option \"" + printable(a) + "\" for " + printable(what));
    }
    // Checked after the loop, so option order does not matter.
    if (s.circadian.empty() != s.visual.empty()) fail(2, "--circadian and --visual go together");
    if (s.lux && s.melanopic.empty()) fail(2, "--lux needs --melanopic");
    if (what == "flicker") return flicker(file, f);
    if (what == "cct") return cct(file, s);
    if (what == "spectrum") return spectrum(file, s);
    // fail never returns, so no value is needed after it.
    fail(2, "unknown analysis \"" + printable(what) + "\"");
}

}  // namespace

int main(int argc, char** argv)
{
    // --help and -h are honoured only as the sole argument.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    globals_set_defaults();
    globals_set_log_level(0);
    try {
        const nlohmann::json out = run(argc, argv);
        // The whole result is printed as one line of JSON.
        std::printf("%s\n", out.dump().c_str());
    } catch (const Failure& f) {
        if (!f.message.empty()) std::fprintf(stderr, "orvex-analyze: %s\n", f.message.c_str());
        if (f.status == 2) std::fputs(kUsage, stderr);
        return f.status;
    }
    return 0;
}

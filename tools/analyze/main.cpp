// orvex-analyze: the meter's own light analysis on files, offline.
//   orvex-analyze flicker FILE [--vf61] [--no-line-filter] [--offset VOLTS]
//   orvex-analyze cct FILE
//   orvex-analyze spectrum FILE [--circadian FILE --visual FILE]
// Prints one JSON object on standard output. Exit status 0, 1 when a file
// cannot be used (the message names the line), 2 for a bad command line.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/globals.h"
#include "light/adv_math.h"
#include "light/specrend.h"
#include "light/spectrum.h"

namespace {

constexpr size_t kMaxSamples = 1000000;
constexpr size_t kMaxSpectrumPoints = 100000;
constexpr int kCurveMinRows = 61;
constexpr int kCurveMaxRows = 100;

const char* const kUsage =
    "usage: orvex-analyze flicker FILE [--vf61] [--no-line-filter] [--offset VOLTS]\n"
    "       orvex-analyze cct FILE\n"
    "       orvex-analyze spectrum FILE [--circadian FILE --visual FILE]\n"
    "  flicker   FILE holds one sample a line, \"time_ms,volts\"\n"
    "  cct       FILE holds \"nm,value\" lines\n"
    "  spectrum  FILE holds \"nm,value\" lines; the weighting curves \"nm,weight\"\n";

struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void fail(int status, const std::string& message) { throw Failure{status, message}; }

bool parse_number(std::string_view text, double& value)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && p == text.data() + text.size() && std::isfinite(value);
}

// Two numbers per line; blank lines and lines starting with '#' are skipped.
void read_pairs(const std::string& path, const char* shape, size_t max_rows, std::vector<double>& a,
                std::vector<double>& b)
{
    std::ifstream in(path);
    if (!in) fail(1, "cannot read " + path + ": " + std::strerror(errno));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const size_t comma = line.find(',');
        double x = 0;
        double y = 0;
        if (comma == std::string::npos || !parse_number(std::string_view(line).substr(0, comma), x) ||
            !parse_number(std::string_view(line).substr(comma + 1), y))
            fail(1, path + ":" + std::to_string(number) + ": expected \"" + shape + "\", got \"" + line + "\"");
        if (a.size() == max_rows)
            fail(1, path + ":" + std::to_string(number) + ": more than " + std::to_string(max_rows) + " lines");
        a.push_back(x);
        b.push_back(y);
    }
    if (a.empty()) fail(1, path + ": no \"" + std::string(shape) + "\" lines");
}

nlohmann::json flicker(const std::string& file, bool vf61, bool line_filter, double offset)
{
    std::vector<double> t;
    std::vector<double> v;
    read_pairs(file, "time_ms,volts", kMaxSamples, t, v);
    globals_set_vf61(vf61);
    globals_set_line_freq_filter(line_filter);
    double avg = 0, min = 0, max = 0, dc = 0, perc = 0, idx = 0, svm = 0;
    std::array<double, ADV_MATH_TOP_N> freq{};
    std::array<double, ADV_MATH_TOP_N> share{};
    adv_math_get_data_1(t.data(), v.data(), static_cast<int>(v.size()), offset, &avg, &min, &max, &dc, &perc, &idx,
                        &svm, freq.data(), share.data());
    return {{"avg", avg},
            {"min", min},
            {"max", max},
            {"duty_cycle", dc},
            {"flicker_percent", perc},
            {"flicker_index", idx},
            {"svm", svm},
            {"frequencies", freq},
            {"shares", share}};
}

nlohmann::json cct(const std::string& file)
{
    std::vector<double> nm;
    std::vector<double> value;
    read_pairs(file, "nm,value", kMaxSpectrumPoints, nm, value);
    const int n = static_cast<int>(nm.size());
    double x = 0, y = 0, k = 0;
    if (spectrum_to_xy(nm.data(), value.data(), n, &x, &y) != 0 || spectrum_to_cct(nm.data(), value.data(), n, &k) != 0)
        fail(1, file + ": no colour: the points between 375 and 785 nm add up to X + Y + Z = 0");
    return {{"cct", k}, {"x", x}, {"y", y}};
}

void read_curve(const std::string& path, std::vector<double>& nm, std::vector<double>& weight)
{
    read_pairs(path, "nm,weight", kCurveMaxRows, nm, weight);
    if (static_cast<int>(nm.size()) < kCurveMinRows)
        fail(1, path + ": " + std::to_string(nm.size()) + " lines; a weighting curve needs " +
                    std::to_string(kCurveMinRows) + " to " + std::to_string(kCurveMaxRows));
}

nlohmann::json spectrum(const std::string& file, const std::string& circadian, const std::string& visual)
{
    std::vector<double> nm;
    std::vector<double> value;
    read_pairs(file, "nm,value", kMaxSpectrumPoints, nm, value);
    const int n = static_cast<int>(nm.size());

    // As the meter does: normalised to its largest point between 400 and 800 nm.
    double top = 0.0;
    for (int i = 0; i < n; ++i)
        if (nm[static_cast<size_t>(i)] >= 400.0 && nm[static_cast<size_t>(i)] <= 800.0)
            top = std::max(top, value[static_cast<size_t>(i)]);
    if (top > 0)
        for (double& v : value) v /= top;

    std::array<double, SPECTRUM_FIXED_POINTS> wl10{}, v10{};
    const int n10 = spectrum_reduce_wl_resolution(10, nm.data(), value.data(), n, wl10.data(), v10.data());
    double k = 0.0;
    spectrum_to_cct(wl10.data(), v10.data(), n10, &k);
    k = std::clamp(k, 0.0, 20000.0);

    for (int i = 0; i < 10; ++i) globals_set_spectrum_peak_nm(i, -1);
    spectrum_get_peaks(nm.data(), value.data(), n);
    std::vector<int> peaks;
    for (int i = 0; i < 10; ++i)
        if (globals_get_spectrum_peak_nm(i) >= 0) peaks.push_back(globals_get_spectrum_peak_nm(i));

    std::array<double, SPECTRUM_FIXED_POINTS> wl5{}, v5{};
    const int n5 = spectrum_reduce_wl_resolution(5, nm.data(), value.data(), n, wl5.data(), v5.data());

    nlohmann::json out = {{"points", n},
                          {"cct", k},
                          {"peaks", peaks},
                          {"fixed_5nm",
                           {{"nm", std::vector<double>(wl5.begin(), wl5.begin() + n5)},
                            {"value", std::vector<double>(v5.begin(), v5.begin() + n5)}}}};
    if (!circadian.empty()) {
        std::vector<double> c_nm, c_w, v_nm, v_w;
        read_curve(circadian, c_nm, c_w);
        read_curve(visual, v_nm, v_w);
        const double c = get_weighted_integral(nm.data(), value.data(), n, c_nm.data(), c_w.data(),
                                               static_cast<int>(c_nm.size()));
        const double v = get_weighted_integral(nm.data(), value.data(), n, v_nm.data(), v_w.data(),
                                               static_cast<int>(v_nm.size()));
        out["mp_ratio"] = v > 0 ? c / v * 1.2176 : 0.0;
    }
    return out;
}

double offset_value(const std::string& text)
{
    double v = 0;
    if (!parse_number(text, v)) fail(2, "--offset: \"" + text + "\" is not a number of volts");
    return v;
}

nlohmann::json run(int argc, char** argv)
{
    if (argc < 3) fail(2, "");
    const std::string what = argv[1];
    const std::string file = argv[2];
    bool vf61 = false;
    bool line_filter = true;
    double offset = 0.0;
    std::string circadian;
    std::string visual;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(2, a + " needs a value");
            return argv[++i];
        };
        if (what == "flicker" && a == "--vf61") vf61 = true;
        else if (what == "flicker" && a == "--no-line-filter") line_filter = false;
        else if (what == "flicker" && a == "--offset") offset = offset_value(value());
        else if (what == "spectrum" && a == "--circadian") circadian = value();
        else if (what == "spectrum" && a == "--visual") visual = value();
        else fail(2, "unknown option \"" + a + "\" for " + what);
    }
    if (circadian.empty() != visual.empty()) fail(2, "--circadian and --visual go together");
    if (what == "flicker") return flicker(file, vf61, line_filter, offset);
    if (what == "cct") return cct(file);
    if (what == "spectrum") return spectrum(file, circadian, visual);
    fail(2, "unknown analysis \"" + what + "\"");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    globals_set_defaults();
    globals_set_log_level(0);
    try {
        const nlohmann::json out = run(argc, argv);
        std::printf("%s\n", out.dump().c_str());
    } catch (const Failure& f) {
        if (!f.message.empty()) std::fprintf(stderr, "orvex-analyze: %s\n", f.message.c_str());
        if (f.status == 2) std::fputs(kUsage, stderr);
        return f.status;
    }
    return 0;
}

/*
 * Renders the spectrometer's video output from the scene. configure() builds a source-spectrum
 * function, the cover and the readout settings. compute_shape() turns the source into a relative
 * signal for each pixel, cached until the next configure(). video_volts() is registered as ADC
 * channel 0; it calls refresh() to read the PWM clock and the last ST pulse, then maps the asked
 * time to a clock count and so to idle, floor or a pixel's voltage.
 */
#include "sim/spectrometer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>

#include "sim/gpio.h"
#include "sim/iio.h"
#include "sim/optics_data.h"
#include "sim/pwm.h"

namespace sim {

namespace {

// Above this clock period (ns) the video line steps down at once; the
// VF61's faster clock (58920 ns) leaves it slewing for two samples.
constexpr long kSlewBelowPeriodNs = 62000;
// At the default 12 nm FWHM, the ±4 sigma window spans about 163 steps of this size.
constexpr double kIntegrationStepNm = 0.25;

// Any name other than blackbody, lines, led and file is read as a CIE illuminant file.
const std::set<std::string> kSources = {"blackbody", "A",  "D50", "D65", "F1", "F2",  "F3",    "F4",  "F5",  "F6",
                                        "F7",        "F8", "F9",  "F10", "F11", "F12", "lines", "led", "file"};

// Pairs from a list of arrays of `n` numbers, checked by `ok`.
std::vector<std::vector<double>> number_rows(Section& s, const std::string& key, size_t n, const std::string& shape)
{
    // Returns empty when the key is absent. A present key must hold a non-empty list whose
    // elements are each an array of exactly n numbers; a mismatch fails with the offending element
    // dumped.
    std::vector<std::vector<double>> rows;
    const auto* raw = s.raw(key);
    if (!raw) return rows;
    if (!raw->is_array() || raw->empty()) s.fail(key, "expected a list of " + shape);
    for (const auto& e : *raw) {
        if (!e.is_array() || e.size() != n) s.fail(key, "expected " + shape + ", got " + e.dump());
        std::vector<double> row;
        for (const auto& x : e) {
            if (!x.is_number()) s.fail(key, "expected " + shape + ", got " + e.dump());
            row.push_back(x.get<double>());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

Spectrometer::Spectrometer(Meter& meter)
    : Model(meter), coefficients_(optics::kWavelengthCoefficients), floor_volts_(optics::kSpectrometerFloorVolts),
      rng_(meter.seed() ^ 0x73706563747261ULL)
{
    level_.initial = 1.0;
    // Without a spectrum section, the meter sees a 4000 K blackbody.
    source_ = [](double nm) { return optics::planck(nm, 4000.0); };
    meter.model<Iio>().set_source(0, [this](double t) { return video_volts(t); });
}

void Spectrometer::populate(const std::string& root)
{
    optics::write_factory_files(root, {"h12880-typ-rsp.csv", "orvex-input-filter.csv", "h12880-nm-cal.csv",
                                       "C12880-nm-cal-file1.csv", "h12880dark.csv", "circadian.csv", "visual.csv"});
}

void Spectrometer::configure(Section& scene)
{
    auto section = scene.object("spectrum");
    if (!section) return;
    const std::string source = section->choice("source", "blackbody", kSources);
    const double kelvin = section->number("temperature_k", 4000.0, 1000.0, 25000.0);
    // Both are cleared first so that only the chosen source contributes. The lines source leaves
    // source_ null, so compute_shape() adds just the lines.
    lines_.clear();
    source_ = nullptr;
    if (source == "blackbody") {
        source_ = [kelvin](double nm) { return optics::planck(nm, kelvin); };
    } else if (source == "lines") {
        auto rows = number_rows(*section, "lines", 2, "[nm, relative]");
        if (rows.empty()) section->fail("lines", "the lines source needs [[nm, relative], ...]");
        for (const auto& r : rows) {
            if (r[0] < 200 || r[0] > 1100 || r[1] < 0) section->fail("lines", "expected nm 200-1100 and relative >= 0");
            lines_.emplace_back(r[0], r[1]);
        }
    } else if (source == "led") {
        auto rows = number_rows(*section, "gaussians", 3, "[centre_nm, fwhm_nm, relative]");
        if (rows.empty()) section->fail("gaussians", "the led source needs [[centre_nm, fwhm_nm, relative], ...]");
        for (const auto& r : rows)
            if (r[1] <= 0 || r[2] < 0) section->fail("gaussians", "expected fwhm_nm > 0 and relative >= 0");
        // 2.3548... is 2*sqrt(2 ln 2), which converts FWHM to sigma, and each Gaussian peaks at
        // its relative value. For example, centre 550, FWHM 20 and relative 2 give 2 at 550 nm and
        // 1 at 560 nm.
        source_ = [rows](double nm) {
            double e = 0.0;
            for (const auto& r : rows) {
                const double s = r[1] / 2.3548200450309493;
                e += r[2] * std::exp(-(nm - r[0]) * (nm - r[0]) / (2 * s * s));
            }
            return e;
        };
    } else if (source == "file") {
        const std::string file = section->text("file", "");
        std::ifstream in(file);
        if (file.empty() || !in) section->fail("file", "the file source needs a readable file of \"nm,value\" lines");
        auto nm = std::make_shared<std::vector<double>>();
        auto value = std::make_shared<std::vector<double>>();
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            // Blank lines are skipped but still counted, so error messages give the file's own
            // line number.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            double x = 0;
            double y = 0;
            char comma = 0;
            char rest = 0;
            // Exactly three conversions means the line ended after the value, while a fourth means
            // trailing text. Wavelengths must rise strictly, so a repeated one fails.
            if (std::sscanf(line.c_str(), " %lf %c %lf %c", &x, &comma, &y, &rest) != 3 || comma != ',' ||
                !std::isfinite(x) || !std::isfinite(y) || y < 0 || (!nm->empty() && !(x > nm->back())))
                section->fail("file", file + ":" + std::to_string(number) +
                                       ": expected \"nm,value\" with rising wavelengths and values >= 0");
            nm->push_back(x);
            value->push_back(y);
        }
        if (nm->size() < 2) section->fail("file", file + ": needs two or more points");
        // The function interpolates linearly between file points and returns zero outside them:
        // with 400 nm at 1 and 500 nm at 3, 450 nm gives 2. At exactly the last wavelength,
        // upper_bound returns end and the last value is used.
        source_ = [nm, value](double x) {
            if (x < nm->front() || x > nm->back()) return 0.0;
            auto it = std::upper_bound(nm->begin(), nm->end(), x);
            if (it == nm->end()) return value->back();
            const auto k = static_cast<size_t>(it - nm->begin()) - 1;
            return (*value)[k] + ((*value)[k + 1] - (*value)[k]) * (x - (*nm)[k]) / ((*nm)[k + 1] - (*nm)[k]);
        };
    } else {
        std::vector<optics::Sampled> sets;
        std::string error;
        if (!optics::read_colord(std::string(optics::kColordIlluminants) + "CIE-" + source + ".sp", sets, error))
            section->fail("source", error);
        // Only the first spectrum read from the file is used.
        optics::Sampled illuminant = sets.front();
        source_ = [illuminant](double nm) { return illuminant.at(nm); };
    }

    volts_per_s_ = section->number("volts_per_s", 6.0, 0.0, 10000.0);
    level_ = section->timeline("level", 1.0, 0.0, 1000.0);
    floor_volts_ = section->number("floor_volts", optics::kSpectrometerFloorVolts, 0.0, 1.5);
    noise_volts_ = section->number("noise_volts", 0.001, 0.0, 0.5);
    fwhm_nm_ = section->number("fwhm_nm", 12.0, 1.0, 50.0);
    // The coefficients are reset to the defaults before any override, so a reconfigure without the
    // key drops a previous scene's coefficients.
    coefficients_ = optics::kWavelengthCoefficients;
    if (section->has("wavelength_coefficients")) {
        const auto* c = section->raw("wavelength_coefficients");
        if (!c->is_array() || c->size() != 6) section->fail("wavelength_coefficients", "expected six numbers A0, B1 ... B5");
        for (size_t i = 0; i < 6; ++i) {
            if (!(*c)[i].is_number()) section->fail("wavelength_coefficients", "expected six numbers A0, B1 ... B5");
            coefficients_[i] = (*c)[i].get<double>();
        }
    }
    cover_.clear();
    cover_from_confirmation_ = -1;
    if (auto cover = section->object("cover")) {
        const auto* t = cover->raw("transmittance");
        if (!t) cover->fail("transmittance", "a cover needs its transmittance: a number or [[nm, transmittance], ...]");
        if (t->is_number()) {
            const double x = t->get<double>();
            if (!(x > 0 && x <= 1)) cover->fail("transmittance", "expected a transmittance above 0 and up to 1");
            // A single number is stored as one point, which cover_at() treats as flat at every
            // wavelength.
            cover_.emplace_back(0.0, x);
        } else {
            auto rows = number_rows(*cover, "transmittance", 2, "[nm, transmittance]");
            for (const auto& r : rows) {
                if (r[0] < 200 || r[0] > 1100 || !(r[1] > 0 && r[1] <= 1) || (!cover_.empty() && !(r[0] > cover_.back().first)))
                    cover->fail("transmittance", "expected rising nm 200-1100 and transmittance above 0 and up to 1");
                cover_.emplace_back(r[0], r[1]);
            }
        }
        // A value of 0 fits the cover from the start, and N fits it once the operator has
        // confirmed N prompts.
        cover_from_confirmation_ = static_cast<int>(cover->integer("fitted_at_confirmation", 0, 0, 100));
        cover->finish();
    }
    section->finish();
    // The per-pixel caches depend on the settings just read, so they are dropped; setting
    // refreshed_ns_ to -1 forces refresh() on the next sample.
    cover_by_pixel_.clear();
    shape_ready_ = false;
    refreshed_ns_ = -1;
}

double Spectrometer::pixel_nm(int pixel) const { return optics::pixel_nm(coefficients_, pixel); }

double Spectrometer::cover_at(double nm) const
{
    // With points (400, 0.5) and (600, 0.9), 500 nm gives 0.7, while 350 nm and 700 nm give 0.5
    // and 0.9.
    if (cover_.size() == 1 || nm <= cover_.front().first) return cover_.front().second;
    if (nm >= cover_.back().first) return cover_.back().second;
    auto it = std::upper_bound(cover_.begin(), cover_.end(), std::make_pair(nm, 0.0),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& [x1, y1] = *it;
    const auto& [x0, y0] = *(it - 1);
    return y0 + (y1 - y0) * (nm - x0) / (x1 - x0);
}

// The operator fits the cover before confirming the given prompt.
bool Spectrometer::cover_fitted() const
{
    if (cover_from_confirmation_ < 0) return false;
    const auto& e = meter_.events();
    const auto it = e.find("operator");
    // The count is the number of meter events named operator; with none, it is zero.
    const long confirmations = it == e.end() ? 0 : it->second;
    return confirmations >= cover_from_confirmation_;
}

double Spectrometer::cover_transmittance(int pixel)
{
    if (!cover_fitted() || pixel < 1 || pixel > kPixels) return 1.0;
    if (cover_by_pixel_.empty()) {
        // The table is filled once, on first use while the cover is fitted. Index 0 stays 1.0 so
        // that pixel numbers index it directly.
        cover_by_pixel_.assign(kPixels + 1, 1.0);
        for (int p = 1; p <= kPixels; ++p) cover_by_pixel_[static_cast<size_t>(p)] = cover_at(pixel_nm(p));
    }
    return cover_by_pixel_[static_cast<size_t>(pixel)];
}

void Spectrometer::compute_shape()
{
    shape_.assign(kPixels + 1, 0.0);
    // The slit is normalised to unit area, so lines added as single terms and the integrated
    // continuum share one scale.
    const double sigma = fwhm_nm_ / 2.3548200450309493;
    const double norm = 1.0 / (sigma * std::sqrt(2.0 * std::numbers::pi));
    auto slit = [&](double d) { return norm * std::exp(-d * d / (2.0 * sigma * sigma)); };
    double peak = 0.0;
    for (int p = 1; p <= kPixels; ++p) {
        const double nm = pixel_nm(p);
        double s = 0.0;
        if (source_) {
            for (double x = nm - 4 * sigma; x <= nm + 4 * sigma; x += kIntegrationStepNm)
                s += source_(x) * slit(x - nm) * kIntegrationStepNm;
        }
        for (const auto& [line_nm, a] : lines_) s += a * slit(line_nm - nm);
        // Each pixel is weighted by the response and optic at its own wavelength. The shape is
        // then normalised so the strongest pixel reads 1; an all-zero shape stays zero.
        s *= optics::sensor_response(nm) * optics::input_optic_transmittance(nm);
        shape_[static_cast<size_t>(p)] = s;
        peak = std::max(peak, s);
    }
    if (peak > 0)
        for (double& s : shape_) s /= peak;
    shape_ready_ = true;
}

double Spectrometer::pixel_signal(int pixel)
{
    if (!shape_ready_) compute_shape();
    return pixel >= 1 && pixel <= kPixels ? shape_[static_cast<size_t>(pixel)] : 0.0;
}

void Spectrometer::refresh()
{
    // Samples taken at the same virtual nanosecond reuse the state read the first time.
    if (meter_.now_ns() == refreshed_ns_) return;
    refreshed_ns_ = meter_.now_ns();
    const Pwm::Channel& clk = meter_.model<Pwm>().channel(kPwmChip, kPwmChannel);
    // An unexported, disabled or zero-period clock gives no pixels, and video_volts() then returns
    // idle plus noise.
    clocked_ = clk.exported && clk.enabled && clk.period_ns > 0;
    period_s_ = static_cast<double>(clk.period_ns) * 1e-9;
    clock_origin_s_ = static_cast<double>(clk.enabled_at_ns) * 1e-9;
    slews_ = clk.period_ns < kSlewBelowPeriodNs;

    // The last complete ST pulse: the most recent fall and the start of the
    // high run before it.
    pulsed_ = false;
    const auto& h = meter_.model<Gpio>().history(kStGpio);
    // ST must be low now, so no pulse counts while it is high or before any edge.
    if (h.empty() || h.back().level != 0) return;
    // The loop walks back to the latest high-to-low step, then k moves back to the first sample of
    // that high run.
    for (size_t j = h.size() - 1; j >= 1; --j) {
        if (h[j].level == 0 && h[j - 1].level == 1) {
            size_t k = j - 1;
            while (k >= 1 && h[k - 1].level == 1) --k;
            st_fall_s_ = h[j].t_s;
            // ST high for 1 ms with a 10 µs clock gives 0.001 + 0.00048 = 0.00148 s, which at 6
            // V/s and level 1 is a 0.00888 V peak signal.
            const double t_int = (h[j].t_s - h[k].t_s) + 48.0 * period_s_;
            signal_volts_ = volts_per_s_ * level_.at(st_fall_s_) * t_int;
            pulsed_ = true;
            return;
        }
    }
}

double Spectrometer::video_volts(double t_s)
{
    refresh();
    if (!shape_ready_) compute_shape();
    const double idle = floor_volts_ + kIdleAboveFloor;
    double v = idle;
    if (clocked_ && pulsed_ && t_s >= st_fall_s_ && t_s >= clock_origin_s_) {
        const auto edges = [&](double t) { return std::floor((t - clock_origin_s_) / period_s_); };
        // c counts clock edges since ST fell, or edges(t)+1 if ST fell before the clock started.
        // With origin 0, period 10 µs, the fall at edge 100 and t = 1.895 ms at edge 189, c = 89
        // and p = 1.
        const double c = edges(t_s) - (st_fall_s_ >= clock_origin_s_ ? edges(st_fall_s_) : -1.0);
        const long p = static_cast<long>(c) - kLeadClocks;
        if (p < 0) {
            // On fast clocks, the two samples before the dark slot step down from idle through 55%
            // and then 20% of the idle margin.
            if (slews_ && p == -2) v = floor_volts_ + 0.55 * kIdleAboveFloor;
            if (slews_ && p == -1) v = floor_volts_ + 0.2 * kIdleAboveFloor;
        } else if (p == 0 || p > kPixels) {
            v = floor_volts_;
        } else {
            v = floor_volts_ + signal_volts_ * shape_[static_cast<size_t>(p)] * cover_transmittance(static_cast<int>(p));
        }
    }
    // Noise is added before the clamp, so the output stays within 0 to 3.3 V.
    if (noise_volts_ > 0) v += noise_volts_ * noise_(rng_);
    return std::clamp(v, 0.0, kClipVolts);
}

}  // namespace sim

/*
 * Turns the scene's light into the voltages the converter samples from the photometer's three gain
 * stages. configure reads the "light" section into a lux timeline, a waveform shape and the front
 * end's constants, and lux multiplies the two. Every read goes through stage_volts:
 * refresh_feedback first follows the Rf select lines through the GPIO history, once per
 * virtual-time tick. stage_output then applies responsivity, the parallel feedback resistance, the
 * selected dark offset, the settling transient after a switch, the stage gain, noise and clipping
 * to the rails. The batch overload skips the per-sample work while light and feedback are both
 * constant.
 */
#include "sim/photometer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>

#include "sim/gpio.h"
#include "sim/iio.h"
#include "sim/optics_data.h"

namespace sim {

namespace {

// Rf 1, 2 and 3, behind GPIO 48, 49 and 50; when several are selected they act in parallel.
constexpr std::array<double, 3> kRfOhms{3000.0, 1e6, 1e7};
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Writes closer together than this belong to one switch-over.
constexpr double kSwitchOverS = 0.001;

// Stays in [0, 1) for negative x as well, because it uses floor.
double frac(double x) { return x - std::floor(x); }

}  // namespace

// Starts at 300 lux and gives the converter one batch source per stage: stage 1 on input 3, stage
// 2 on input 2, stage 3 on input 1. Noise is seeded from the meter's seed mixed with a fixed
// constant, so one seed repeats the same noise.
Photometer::Photometer(Meter& meter)
    : Model(meter), responsivity_(optics::kResponsivity), dark_(optics::kTiaDarkVolts),
      rng_(meter.seed() ^ 0x70686f746f6d6574ULL)
{
    lux_.initial = 300.0;
    Iio& iio = meter.model<Iio>();
    for (int stage = 1; stage <= 3; ++stage) {
        const int ch = kChannel[static_cast<size_t>(stage - 1)];
        iio.set_batch_source(ch, [this, stage](const double* t_s, int n, double* volts) {
            stage_volts(stage, t_s, n, volts);
        });
    }
}

// Writes only the committed factory file rtgomdark.csv into the sandbox's configuration directory.
void Photometer::populate(const std::string& root) { optics::write_factory_files(root, {"rtgomdark.csv"}); }

void Photometer::set_lux(double lux)
{
    // A fresh timeline drops any scheduled points, so the given lux holds at all times; the
    // waveform shape still multiplies it.
    lux_ = Timeline{};
    lux_.initial = lux;
}

void Photometer::configure(Section& scene)
{
    auto light = scene.object("light");
    // Without a "light" section, every setting keeps its current value.
    if (!light) return;
    lux_ = light->timeline("lux", 300.0, 0.0, 2e6);
    const std::string w = light->choice("waveform", "steady",
                                        {"steady", "sine", "square", "triangle", "harmonics", "mains", "file"});
    waveform_ = w == "sine"        ? Waveform::Sine
                : w == "square"    ? Waveform::Square
                : w == "triangle"  ? Waveform::Triangle
                : w == "harmonics" ? Waveform::Harmonics
                : w == "mains"     ? Waveform::Mains
                : w == "file"      ? Waveform::File
                                   : Waveform::Steady;
    frequency_hz_ = light->number("frequency_hz", 100.0, 0.01, 7000.0);
    modulation_ = light->number("modulation", 1.0, 0.0, 1.0);
    duty_ = light->number("duty", 0.5, 0.01, 0.99);
    const int64_t mains = light->integer("mains_hz", 60, 50, 60);
    // integer already limits the range to 50..60; this check rejects the values in between, such
    // as 55.
    if (mains != 50 && mains != 60) light->fail("mains_hz", "expected 50 or 60");
    mains_hz_ = static_cast<double>(mains);

    harmonics_.clear();
    if (const auto* h = light->raw("harmonics")) {
        if (!h->is_array()) light->fail("harmonics", "expected a list of [hz, amplitude, phase_degrees]");
        for (const auto& e : *h) {
            if (!e.is_array() || e.size() != 3 || !e[0].is_number() || !e[1].is_number() || !e[2].is_number() ||
                !(e[0].get<double>() > 0) || e[0].get<double>() > 7000 || e[1].get<double>() < 0)
                light->fail("harmonics", "expected [hz (0-7000), amplitude (>= 0), phase_degrees], got " + e.dump());
            // Amplitude is relative to the mean and phase is converted to radians: [100, 0.3, 90]
            // adds 0.3 sin(2π·100 t + π/2).
            harmonics_.push_back({e[0].get<double>(), e[1].get<double>(), e[2].get<double>() * std::numbers::pi / 180.0});
        }
    }
    if (waveform_ == Waveform::Harmonics && harmonics_.empty())
        light->fail("harmonics", "the harmonics waveform needs at least one [hz, amplitude, phase_degrees]");

    file_t_s_.clear();
    file_v_.clear();
    const std::string file = light->text("file", "");
    if (waveform_ == Waveform::File && file.empty()) light->fail("file", "the file waveform needs a file");
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) light->fail("file", "cannot read " + file);
        std::string line;
        int number = 0;
        double sum = 0;
        while (std::getline(in, line)) {
            ++number;
            // Blank lines are skipped but still counted, so error messages give the file's own
            // line number.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            double t_ms = 0;
            double v = 0;
            char comma = 0;
            char rest = 0;
            // A fourth conversion means extra text after the value, and the line fails. Times must
            // rise strictly, and values must be finite and not negative.
            if (std::sscanf(line.c_str(), " %lf %c %lf %c", &t_ms, &comma, &v, &rest) != 3 || comma != ',' ||
                !std::isfinite(t_ms) || !std::isfinite(v) || v < 0 ||
                (!file_t_s_.empty() && !(t_ms * 1e-3 > file_t_s_.back())))
                light->fail("file", file + ":" + std::to_string(number) +
                                        ": expected \"time_ms,value\" with rising times and values >= 0");
            file_t_s_.push_back(t_ms * 1e-3);
            file_v_.push_back(v);
            sum += v;
        }
        if (file_t_s_.size() < 2 || !(sum > 0)) light->fail("file", file + ": needs two or more samples, not all 0");
        // Normalising to mean 1 keeps the scene's lux as the mean of the waveform.
        const double mean = sum / static_cast<double>(file_v_.size());
        for (double& v : file_v_) v /= mean;
        const double span = file_t_s_.back() - file_t_s_.front();
        // Adds one mean sample interval to the span, so the last sample blends back into the
        // first: samples at 0, 1 and 2 ms give a period of 3 ms.
        file_period_s_ = span + span / static_cast<double>(file_t_s_.size() - 1);
    }

    responsivity_ = light->number("responsivity_a_per_lux", optics::kResponsivity, 1e-15, 1e-3);
    if (const auto* d = light->raw("dark_volts")) {
        if (!d->is_array() || d->size() != 3) light->fail("dark_volts", "expected three volts, for Rf 1, 2 and 3");
        for (size_t i = 0; i < 3; ++i) {
            if (!(*d)[i].is_number() || (*d)[i].get<double>() < 0 || (*d)[i].get<double>() > 0.2)
                light->fail("dark_volts", "expected volts from 0 to 0.2, got " + (*d)[i].dump());
            dark_[i] = (*d)[i].get<double>();
        }
    }
    noise_volts_ = light->number("noise_volts", 0.0002, 0.0, 0.5);
    settle_s_ = light->number("settle_ms", 5.0, 0.0, 1000.0) * 1e-3;
    light->finish();
    // Makes the next read look at the select lines again, even if virtual time has not moved.
    refreshed_ns_ = -1;
}

double Photometer::shape(double t) const
{
    const double m = modulation_;
    switch (waveform_) {
    case Waveform::Steady: return 1.0;
    case Waveform::Sine: return 1.0 + m * std::sin(kTwoPi * frequency_hz_ * t);
    case Waveform::Square: {
        // Mean 1, (high - low) / (high + low) = m.
        const double a = 1.0 / (1.0 + m * (2.0 * duty_ - 1.0));
        return frac(frequency_hz_ * t) < duty_ ? a * (1.0 + m) : a * (1.0 - m);
    }
    // Gives 1 + m at each period's start and end and 1 - m at its middle, with mean 1.
    case Waveform::Triangle: return 1.0 + m * (4.0 * std::fabs(frac(frequency_hz_ * t) - 0.5) - 1.0);
    case Waveform::Harmonics: {
        double s = 1.0;
        // The sum can go below 0; lux clamps the result.
        for (const auto& h : harmonics_) s += h.amplitude * std::sin(kTwoPi * h.hz * t + h.phase_rad);
        return s;
    }
    case Waveform::Mains:
        // Ripple at the mains frequency with a third harmonic of a quarter
        // of its amplitude.
        return 1.0 + m * std::sin(kTwoPi * mains_hz_ * t) + 0.25 * m * std::sin(kTwoPi * 3.0 * mains_hz_ * t);
    case Waveform::File: {
        // Folds t into one period counted from the first sample. upper_bound finds the first
        // sample after tau, and k is the sample at or before it.
        const double tau = file_t_s_.front() + std::fmod(t, file_period_s_);
        auto it = std::upper_bound(file_t_s_.begin(), file_t_s_.end(), tau);
        const size_t k = static_cast<size_t>(it - file_t_s_.begin()) - 1;
        // In the last segment the value moves toward the first sample and reaches it at front +
        // period.
        const size_t next = k + 1 < file_v_.size() ? k + 1 : 0;
        const double t1 = k + 1 < file_t_s_.size() ? file_t_s_[k + 1] : file_t_s_.front() + file_period_s_;
        const double f = (tau - file_t_s_[k]) / (t1 - file_t_s_[k]);
        return file_v_[k] + (file_v_[next] - file_v_[k]) * f;
    }
    }
    return 1.0;
}

double Photometer::lux(double t_s) const { return std::max(0.0, lux_.at(t_s) * shape(t_s)); }

double Photometer::feedback_ohms() const
{
    // Sums conductances: Rf 1 with Rf 2 gives 1 / (1/3000 + 1/1e6) ≈ 2991 Ω. With none selected
    // the result is 0, which stage_output treats as no feedback.
    double conductance = 0.0;
    for (size_t i = 0; i < 3; ++i)
        if (levels_[i]) conductance += 1.0 / kRfOhms[i];
    return conductance > 0 ? 1.0 / conductance : 0.0;
}

// The switches follow the select lines; after a change the output moves
// from where it was to the new value with the settling time constant.
void Photometer::refresh_feedback()
{
    // Runs at most once per tick, so the three stages and a whole burst read at one time share one
    // scan of the history.
    if (meter_.now_ns() == refreshed_ns_) return;
    refreshed_ns_ = meter_.now_ns();
    const Gpio& gpio = meter_.model<Gpio>();
    std::array<int, 3> now{};
    double last_change = -1.0;
    for (size_t i = 0; i < 3; ++i) {
        const int line = kRfGpio[i];
        // A line that is not set as an output counts as deselected.
        now[i] = gpio.is_output(line) ? gpio.level(line) : 0;
        const auto& h = gpio.history(line);
        if (!h.empty()) last_change = std::max(last_change, h.back().t_s);
    }
    // With the selection unchanged, the earlier switch time and start voltage stay, so a transient
    // in progress continues.
    if (now == levels_) return;
    // The selection before this change: the levels a little before its
    // first write (one switch-over writes the three lines in quick succession).
    const double t_switch = std::max(last_change, 0.0);
    std::array<int, 3> before{};
    for (size_t i = 0; i < 3; ++i) {
        const auto& h = gpio.history(kRfGpio[i]);
        for (auto it = h.end(); it != h.begin();) {
            --it;
            // Takes each line's last write made more than 1 ms before the latest write. Writes at
            // 10.0000, 10.0002 and 10.0004 s give t_switch = 10.0004, so only entries before
            // 9.9994 s count. A line with no such entry counts as 0.
            if (it->t_s < t_switch - kSwitchOverS) {
                before[i] = it->level;
                break;
            }
        }
    }
    levels_ = before;
    const double r_before = feedback_ohms();
    const double dark_before = selected_dark();
    // The transient starts from what the old selection gave at the switch, before gain and noise;
    // an old selection with no resistor starts at the rail.
    before_switch_volts_ = r_before > 0 ? lux(t_switch) * responsivity_ * r_before + dark_before : kRailVolts;
    levels_ = now;
    rf_ohms_ = feedback_ohms();
    dark_now_ = selected_dark();
    switched_s_ = t_switch;
}

// The lowest resistor selected dominates the offset.
double Photometer::selected_dark() const
{
    // The index order runs from the smallest resistor up, so the first selected one wins.
    for (size_t i = 0; i < 3; ++i)
        if (levels_[i]) return dark_[i];
    return 0.0;
}

double Photometer::stage_volts(int stage, double t_s)
{
    refresh_feedback();
    return stage_output(stage, t_s);
}

void Photometer::stage_volts(int stage, const double* t_s, int n, double* volts)
{
    refresh_feedback();
    // A steady light with the feedback settled is the common burst: the
    // same sum as stage_output, with what does not change taken out of the loop.
    const bool settled = switched_s_ < 0 || settle_s_ <= 0 || n == 0 || t_s[0] - switched_s_ >= 20.0 * settle_s_ ||
                         t_s[n - 1] < switched_s_;
    // Takes the fast path only when every sample has the same noiseless value: a steady waveform,
    // a timeline without points and a connected feedback resistor.
    if (waveform_ != Waveform::Steady || !lux_.points.empty() || !(rf_ohms_ > 0) || !settled) {
        for (int i = 0; i < n; ++i) volts[i] = stage_output(stage, t_s[i]);
        return;
    }
    // Example: 300 lux × 6e-10 A/lux × 1 MΩ = 0.18 V, plus 0.0102 V dark, gives 0.1902 V. Stage 2
    // then gives 3.23 V, and stage 3's 24.9 V clips at 3.45 V.
    const double v1 = std::max(0.0, lux_.initial * 1.0) * responsivity_ * rf_ohms_ + dark_now_;
    const double v = kGain[static_cast<size_t>(stage - 1)] * v1;
    for (int i = 0; i < n; ++i) {
        double x = v;
        // Draws noise once per sample, in the same order as stage_output, so the fast path gives
        // the same values as the per-sample loop.
        if (noise_volts_ > 0) x += noise_volts_ * noise_(rng_);
        volts[i] = std::clamp(x, 0.0, kRailVolts);
    }
}

double Photometer::stage_output(int stage, double t_s)
{
    double v1 = kRailVolts;  // no feedback: the amplifier runs into its rail
    if (rf_ohms_ > 0) {
        v1 = lux(t_s) * responsivity_ * rf_ohms_ + dark_now_;
        const double dt = t_s - switched_s_;
        // Moves exponentially from the pre-switch voltage: with settle_ms 5, 37% of the step
        // remains 5 ms after the switch.
        if (switched_s_ >= 0 && dt >= 0 && settle_s_ > 0 && dt < 20.0 * settle_s_)
            v1 += (before_switch_volts_ - v1) * std::exp(-dt / settle_s_);
    }
    double v = kGain[static_cast<size_t>(stage - 1)] * v1;
    // Noise is added after the gain, so each stage carries the same noise in volts.
    if (noise_volts_ > 0) v += noise_volts_ * noise_(rng_);
    return std::clamp(v, 0.0, kRailVolts);
}

}  // namespace sim

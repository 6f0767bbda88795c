// Costs of the light measurement. adv_math_get_data_1 on one 15000-sample
// capture sits beside the two bare 15000-point transforms of its definition,
// so their ratio shows what the analysis adds (goal: at most 1.0, as it runs
// one transform and the rest must cost no more than the other).
// "allocations" counts the FFT plans and work buffers the analysis makes or
// grows per call after the first (goal: none; they are kept). Then one light_level_get and one spectrum_get on the virtual
// meter, its device models included.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <kiss_fft.h>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "light/adv_math.h"
#include "light/dazud.h"
#include "light/light_level.h"
#include "light/spectrum.h"
#include "platform/port.h"
#include "service/calibrate.h"
#include "sim/meter.h"

namespace {

constexpr int kCount = 15000;

// A 100 Hz lamp with some 60 Hz hum and noise, as a capture would hold it.
struct Capture {
    std::vector<double> t, v;
    Capture()
    {
        std::mt19937_64 rng(7);
        std::normal_distribution<double> noise(0.0, 0.002);
        for (int i = 0; i < kCount; ++i) {
            const double s = i / 15000.0;
            t.push_back(s * 1000.0);
            v.push_back(0.6 + 0.3 * std::sin(2 * std::numbers::pi * 100 * s) +
                        0.02 * std::sin(2 * std::numbers::pi * 60 * s) + noise(rng));
        }
    }
};

void BM_adv_math_get_data_1(benchmark::State& state)
{
    globals_set_defaults();
    const Capture original;
    Capture c;
    double avg, min, max, dc, perc, idx, svm;
    double freq[10], share[10];
    // The first call makes the plans and buffers.
    adv_math_get_data_1(c.t.data(), c.v.data(), kCount, 0.01, &avg, &min, &max, &dc, &perc, &idx, &svm, freq, share);
    const long made = adv_math_allocations();
    for (auto _ : state) {
        state.PauseTiming();
        c.t = original.t;
        c.v = original.v;
        state.ResumeTiming();
        adv_math_get_data_1(c.t.data(), c.v.data(), kCount, 0.01, &avg, &min, &max, &dc, &perc, &idx, &svm, freq,
                            share);
        benchmark::DoNotOptimize(perc);
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(adv_math_allocations() - made), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_adv_math_get_data_1)->Unit(benchmark::kMicrosecond);

void BM_two_kiss_fft_15000(benchmark::State& state)
{
    kiss_fft_cfg cfg = kiss_fft_alloc(kCount, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> in(kCount), out(kCount);
    const Capture c;
    for (int i = 0; i < kCount; ++i) in[static_cast<size_t>(i)] = {static_cast<float>(c.v[static_cast<size_t>(i)]), 0.0f};
    for (auto _ : state) {
        kiss_fft(cfg, in.data(), out.data());
        kiss_fft(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    kiss_fft_free(cfg);
}
BENCHMARK(BM_two_kiss_fft_15000)->Unit(benchmark::kMicrosecond);

// A fresh virtual meter on a scratch sandbox, as the tests use.
class Bench {
public:
    explicit Bench(const std::string& scene)
    {
        dir_ = (std::filesystem::temp_directory_path() / "orvex-bench-XXXXXX").string();
        if (!mkdtemp(dir_.data())) std::abort();
        globals_set_defaults();
        meter_ = std::make_unique<sim::Meter>(dir_);
        meter_->populate();
        meter_->configure(nlohmann::json::parse(scene));
        platform::install(meter_.get());
        config_read();
        calibrate_init();
    }
    ~Bench()
    {
        platform::install(nullptr);
        meter_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
    std::unique_ptr<sim::Meter> meter_;
};

void BM_light_level_get(benchmark::State& state)
{
    Bench bench(R"({"light": {"lux": 500, "waveform": "square", "frequency_hz": 100}})");
    dazud_init();
    for (int i = 0; i < 3; ++i) light_level_get();
    for (auto _ : state) benchmark::DoNotOptimize(light_level_get());
}
BENCHMARK(BM_light_level_get)->Unit(benchmark::kMillisecond);

void BM_spectrum_get(benchmark::State& state)
{
    Bench bench(R"({"spectrum": {"source": "blackbody", "temperature_k": 4000}})");
    spectrum_init();
    for (auto _ : state) benchmark::DoNotOptimize(spectrum_get());
}
BENCHMARK(BM_spectrum_get)->Unit(benchmark::kMillisecond);

}  // namespace

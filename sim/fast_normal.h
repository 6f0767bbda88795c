// Standard normal deviates drawn from a table of quantiles. A capture
// draws tens of thousands of noise samples, and the polar method's
// logarithms were the largest cost of running the flicker application; the
// table's 4096 levels are far finer than the converter's step at the
// noise levels modelled.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>

namespace sim {

class FastNormal {
public:
    double operator()(std::mt19937_64& rng)
    {
        if (left_ == 0) {
            bits_ = rng();
            left_ = 5;  // five 12-bit indices from one 64-bit draw
        }
        const double z = table()[bits_ & (kLevels - 1)];
        bits_ >>= 12;
        --left_;
        return z;
    }

private:
    static constexpr size_t kLevels = 4096;
    using Table = std::array<double, kLevels>;

    // The quantile at the middle of each of the 4096 equal slices of
    // probability, found by bisection once per process.
    static const Table& table()
    {
        static const Table t = [] {
            Table q{};
            double sum_sq = 0;
            for (size_t k = 0; k < kLevels; ++k) {
                const double p = (static_cast<double>(k) + 0.5) / kLevels;
                double lo = -10;
                double hi = 10;
                for (int i = 0; i < 60; ++i) {
                    const double mid = 0.5 * (lo + hi);
                    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
                }
                q[k] = 0.5 * (lo + hi);
                sum_sq += q[k] * q[k];
            }
            // Unit variance, which the cut tails would otherwise lower a little.
            const double scale = 1.0 / std::sqrt(sum_sq / kLevels);
            for (double& x : q) x *= scale;
            return q;
        }();
        return t;
    }

    uint64_t bits_ = 0;
    int left_ = 0;
};

}  // namespace sim

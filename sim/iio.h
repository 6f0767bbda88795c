// The processor's ADC through IIO: raw reads, the sysfs trigger, scan
// elements, sampling frequency and the buffer with its 16-byte records.
// ADC input ch 0..3 is voltage 8 or 9 of iio:device0 or iio:device1.
#pragma once

#include <array>
#include <cmath>
#include <vector>
#include <functional>
#include <set>
#include <string>

#include "sim/meter.h"

namespace sim {

class Iio : public Model {
public:
    // The voltage at an ADC input at a virtual time in seconds.
    using Source = std::function<double(double t_s)>;
    // The same for the n instants of a burst (sample_s gives each): a capture
    // asks for thousands of samples, and one call per sample is what costs.
    using BatchSource = std::function<void(const double* t_s, int n, double* volts)>;
    // Sample i of a burst starts this long after the first.
    static int64_t sample_offset_ns(double period_ns, int i)
    {
        // llround without the library call (a capture takes thousands):
        // i * period_ns is positive, and its fraction is exact.
        const double x = i * period_ns;
        const auto whole = static_cast<int64_t>(x);
        return whole + (x - static_cast<double>(whole) >= 0.5 ? 1 : 0);
    }
    static double sample_s(int64_t t0_ns, double period_ns, int i)
    {
        return static_cast<double>(t0_ns + sample_offset_ns(period_ns, i)) * 1e-9;
    }

    explicit Iio(Meter& meter);
    void configure(Section& scene) override;
    std::unique_ptr<Node> open(const std::string& path, int flags) override;
    bool exists(const std::string& path) override;

    // A source of one voltage at a time serves a burst one sample a call.
    void set_source(int ch, Source source);
    void set_batch_source(int ch, BatchSource source);
    // The 12-bit count the converter gives for a voltage.
    static int count_for(double volts);

    struct DeviceState {
        std::string current_trigger;
        std::array<bool, 2> voltage_en{};  // voltage 8, voltage 9
        bool timestamp_en = false;
        unsigned frequency = 15000;
        int length = 2;
        bool enabled = false;
        // Records of the running capture; those before `head` are read.
        std::vector<std::array<uint8_t, 16>> fifo;
        std::vector<int64_t> ready_ns;  // when each record exists
        size_t head = 0;
        bool open = false;
    };
    const DeviceState& device(int d) const { return devices_[d]; }
    bool trigger_exists(int n) const { return triggers_.count(n) > 0; }
    int captures() const { return captures_; }

    static constexpr const char* kScale = "0.805664062";
    // What in_voltage_scale holds (millivolts per count); another value
    // shows whether a reader takes it from the file.
    std::string scale = kScale;
    static constexpr double kFullScaleVolts = 3.3;
    static const std::set<unsigned> kFrequencies;

private:
    friend class BufferNode;
    int channel_of(int device, int voltage) const { return (voltage - 8) * 2 + device; }
    void fire(int trigger);
    void capture(int d);
    std::unique_ptr<Node> device_attr(int d, const std::string& attr);

    std::array<BatchSource, 4> sources_;
    std::vector<double> volts_;  // scratch of a capture
    std::vector<int64_t> offsets_ns_;
    std::vector<double> times_s_;
    std::array<DeviceState, 2> devices_;
    std::set<int> triggers_;
    int short_buffer_ = -1;
    int captures_ = 0;
};

}  // namespace sim

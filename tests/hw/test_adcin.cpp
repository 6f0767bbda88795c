/*
 * Checks the ADC input functions against the simulated IIO model that the fixture installs. Tests
 * give each channel a voltage source as a function of conversion time, call the adcin functions,
 * and then inspect the model's device state, the printed log and the virtual clock. A capture runs
 * in a set order: setup with a trigger, then an optional buffer setup, then a drain that decodes
 * records into time and voltage arrays. record_source logs every conversion so the decoded arrays
 * can be compared record by record. PiecemealReads sits in front of the meter to split buffer
 * reads into chosen pieces.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "hw/adcin.h"
#include "sim/iio.h"
#include "tests/fixture.h"

namespace {

using ::testing::HasSubstr;

// Equals 3.3 / 4096 volts, the expected factor whenever the scale file is left as the model sets
// it.
constexpr double kVoltsPerCount = 0.000805664062;  // in_voltage_scale 0.805664062 mV

// Where each ADC input lives.
struct Mapping {
    int ch;
    int device;
    int voltage;  // 8 or 9
};
// Channels 0 and 2 are on device 0 and channels 1 and 3 on device 1. Channels 0 and 1 use
// in_voltage8, channels 2 and 3 use in_voltage9.
constexpr std::array<Mapping, 4> kMap{{{0, 0, 8}, {1, 1, 8}, {2, 0, 9}, {3, 1, 9}}};

// The voltage the converter turns into exactly this count.
double volts_for(int count) { return (count + 0.5) * 3.3 / 4096.0; }

class Adc : public orvex_test::MeterTest {
protected:
    sim::Iio& iio() { return model<sim::Iio>(); }
    // A reference into the model's state, read after the calls under test.
    const sim::Iio::DeviceState& dev(int d) { return iio().device(d); }

    // Makes ch answer with a known count per conversion and remembers when
    // each conversion happened and what it gave.
    void record_source(int ch, std::function<int(int n)> count_of)
    {
        // count_of receives the number of conversions recorded so far, so its argument is the
        // record index. Cases must clear counts and times_s before a new capture, or indices carry
        // over.
        iio().set_source(ch, [this, count_of](double t_s) {
            int c = count_of(static_cast<int>(counts.size()));
            times_s.push_back(t_s);
            counts.push_back(c);
            // volts_for puts the voltage mid-step so the converter gives back exactly c. For
            // example, c = 100 gives 100.5 × 3.3 / 4096 ≈ 0.08097 V.
            return volts_for(c);
        });
    }
    // Conversion time in seconds on the model's clock, one entry per conversion.
    std::vector<double> times_s;
    std::vector<int> counts;
};

TEST_F(Adc, SingleConversionsReadTheirOwnInput)
{
    // Each channel gets a different count, so a read from the wrong input would show.
    const std::array<int, 4> counts_by_ch{100, 1000, 2000, 4095};
    for (const auto& m : kMap) iio().set_source(m.ch, [c = counts_by_ch[m.ch]](double) { return volts_for(c); });
    // At this level the successful read prints its Success line, which the test compares in full.
    globals_set_log_level(3);
    for (const auto& m : kMap) {
        SCOPED_TRACE(m.ch);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(adcin_get_adc_in_count(m.ch), counts_by_ch[m.ch]); });
        EXPECT_EQ(out, "Success: Reading " + std::to_string(counts_by_ch[m.ch]) + " from: /sys/bus/iio/devices/iio:device" +
                           std::to_string(m.device) + "/in_voltage" + std::to_string(m.voltage) + "_raw\n");
    }
}

TEST_F(Adc, AverageIsTheMeanOfSuccessiveConversions)
{
    const int pattern[] = {1000, 1003, 1001, 1002};
    // The source walks the pattern without resetting between calls.
    iio().set_source(2, [&, n = 0](double) mutable { return volts_for(pattern[n++ % 4]); });
    // (1000 + 1003 + 1001 + 1002) / 4 = 1001.5. The next call starts at pattern index 4, which
    // wraps to 1000.
    EXPECT_DOUBLE_EQ(adcin_get_adc_in_avg(2, 4), 1001.5);
    EXPECT_DOUBLE_EQ(adcin_get_adc_in_avg(2, 1), 1000.0);
}

TEST_F(Adc, UnsupportedChannelsAreRefusedBeforeAnyDeviceAccess)
{
    std::array<double, 4> t{}, v{};
    const struct {
        const char* name;
        std::function<int(int ch)> call;
    } ops[] = {
        {"count", [](int ch) { return adcin_get_adc_in_count(ch); }},
        {"setup", [](int ch) { return adcin_setup_adc_in_with_trigger(ch, 0, 15000, 4); }},
        {"buffer", [](int ch) { return adcin_setup_up_buffer(ch, 4); }},
        {"drain", [&](int ch) { return adcin_drain_triggered_buffer(ch, 0, 15000, t.data(), v.data(), 4); }},
        {"trigger and drain", [&](int ch) { return adcin_trigger_and_drain_buffer(ch, 0, 15000, t.data(), v.data(), 4); }},
        {"tear down", [](int ch) { return adcin_tear_down_adcin_trigger(ch, 0); }},
    };
    globals_set_log_level(1);
    for (const auto& op : ops) {
        // -1 and 4 lie just outside the valid range 0..3 on each side.
        for (int ch : {-1, 4}) {
            SCOPED_TRACE(std::string(op.name) + " ch " + std::to_string(ch));
            int64_t before = meter().now_ns();  // every device call costs virtual time
            std::string out = orvex_test::printed([&] { EXPECT_EQ(op.call(ch), -1); });
            EXPECT_EQ(out, "Error: Unsupported ADC input channel\n");
            // An unchanged clock shows that no device call was made.
            EXPECT_EQ(meter().now_ns(), before);
        }
    }
    // The refused setup did not create trigger 0 either.
    EXPECT_FALSE(iio().trigger_exists(0));
}

TEST_F(Adc, SetupAttachesTheTriggerAndEnablesOnlyTheChannelAndTimestamp)
{
    for (const auto& m : kMap) {
        SCOPED_TRACE(m.ch);
        // Whatever an earlier setup enabled is cleared.
        ASSERT_EQ(adcin_setup_adc_in_with_trigger((m.ch + 1) % 4, 0, 15000, 0), 0);
        EXPECT_EQ(adcin_setup_adc_in_with_trigger(m.ch, 0, 16972, 0), 0);
        EXPECT_TRUE(iio().trigger_exists(0));
        const auto& d = dev(m.device);
        EXPECT_EQ(d.current_trigger, "sysfstrig0");
        // Element index is voltage - 8: in_voltage8 is index 0 and in_voltage9 is index 1. The
        // other index must be off.
        EXPECT_EQ(d.voltage_en[static_cast<size_t>(m.voltage - 8)], true);
        EXPECT_EQ(d.voltage_en[static_cast<size_t>(9 - m.voltage)], false);
        EXPECT_FALSE(dev(1 - m.device).voltage_en[0] || dev(1 - m.device).voltage_en[1]);
        EXPECT_TRUE(d.timestamp_en);
        EXPECT_EQ(d.frequency, 16972u);
        // Setup leaves the device buffer disabled; only the drain enables it.
        EXPECT_FALSE(d.enabled);
    }
}

TEST_F(Adc, SamplingFrequencyIsCheckedAfterTheTriggerAndElementsAreSet)
{
    // Each of these rates is accepted and stored unchanged.
    for (unsigned f : {206250u, 58098u, 29676u, 15000u, 16972u, 8527u, 7541u}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(adcin_setup_adc_in_with_trigger(3, 0, f, 0), 0);
        EXPECT_EQ(dev(1).frequency, f);
    }
    globals_set_log_level(1);
    // Rejected values, most of them next to an accepted rate.
    for (unsigned f : {15001u, 0u, 16000u, 7540u}) {
        SCOPED_TRACE(f);
        // Each bad setup starts from a channel that was set up, torn down and cleared, with its
        // stored rate at 8527.
        ASSERT_EQ(adcin_setup_adc_in_with_trigger(3, 0, 8527, 0), 0);
        ASSERT_EQ(adcin_tear_down_adcin_trigger(3, 0), 0);
        ASSERT_EQ(adcin_clear_all_voltage_scan_elements(), 0);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(adcin_setup_adc_in_with_trigger(3, 0, f, 0), -1); });
        EXPECT_EQ(out, "Error: Bad sampling frequency value\n");
        // The failed setup has already attached the trigger and enabled the elements, and it
        // leaves them enabled. The rate file keeps the previous 8527.
        EXPECT_EQ(dev(1).current_trigger, "sysfstrig0");
        EXPECT_TRUE(dev(1).voltage_en[1]);
        EXPECT_TRUE(dev(1).timestamp_en);
        EXPECT_EQ(dev(1).frequency, 8527u);
    }
}

TEST_F(Adc, ClearAllDisablesEveryVoltageElement)
{
    ASSERT_EQ(adcin_setup_adc_in_with_trigger(0, 0, 15000, 0), 0);
    ASSERT_EQ(adcin_setup_adc_in_with_trigger(3, 0, 15000, 0), 0);
    ASSERT_EQ(adcin_tear_down_adcin_trigger(3, 0), 0);
    EXPECT_EQ(adcin_clear_all_voltage_scan_elements(), 0);
    // Both devices are checked, including device 0, whose channel was never torn down.
    for (int d : {0, 1}) {
        EXPECT_FALSE(dev(d).voltage_en[0]);
        EXPECT_FALSE(dev(d).voltage_en[1]);
    }
}

// The two ways through a capture.
enum class Drain { WithLength, AfterSetupUpBuffer };

// count is taken from t.size(), so v must be at least as long. Setup and buffer failures return
// -100 and -101 so they cannot be mistaken for the drain's own -1.
int capture(Drain how, int ch, unsigned f, std::vector<double>& t, std::vector<double>& v)
{
    int count = static_cast<int>(t.size());
    if (adcin_setup_adc_in_with_trigger(ch, 0, f, count) != 0) return -100;
    if (how == Drain::WithLength) return adcin_drain_triggered_buffer(ch, 0, f, t.data(), v.data(), count);
    // The second path sets the buffer length first and then triggers and drains.
    if (adcin_setup_up_buffer(ch, count) != 0) return -101;
    return adcin_trigger_and_drain_buffer(ch, 0, f, t.data(), v.data(), count);
}

TEST_F(Adc, CaptureDecodesCountsAndTimesOfEveryRecord)
{
    const struct {
        const char* name;
        Drain how;
        int ch;
        unsigned f;
        int count;
    } cases[] = {
        {"photometer gain 1, drain with length", Drain::WithLength, 3, 15000, 1500},
        {"photometer gain 3, buffer set up first", Drain::AfterSetupUpBuffer, 1, 16972, 1000},
        {"spectrometer video", Drain::WithLength, 0, 206250, 288},
        {"photometer gain 2, slowest rate", Drain::AfterSetupUpBuffer, 2, 7541, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        times_s.clear();
        counts.clear();
        // Counts over the whole 12-bit range, so both bytes of the record matter.
        record_source(c.ch, [](int n) { return (n * 1237 + 5) % 4096; });
        // Filled with -1 so that an entry the drain never wrote would show.
        std::vector<double> t(static_cast<size_t>(c.count), -1), v(static_cast<size_t>(c.count), -1);
        int64_t start = meter().now_ns();
        ASSERT_EQ(capture(c.how, c.ch, c.f, t, v), 0);
        ASSERT_EQ(counts.size(), t.size());
        for (size_t i = 0; i < t.size(); ++i) {
            // Each value must be its count times the volts per count read from the scale.
            ASSERT_DOUBLE_EQ(v[i], counts[i] * kVoltsPerCount) << i;
            // Decoded times are in milliseconds from the first conversion.
            ASSERT_NEAR(t[i], (times_s[i] - times_s[0]) * 1000.0, 1e-6) << i;
        }
        EXPECT_EQ(t[0], 0.0);
        // For example, 1500 records at 15000 Hz end at 1499 / 15 ≈ 99.933 ms.
        EXPECT_NEAR(t.back(), (c.count - 1) * 1000.0 / c.f, 1e-6);
        // The capture waited (virtually) for the buffer to fill.
        EXPECT_GE(meter().now_ns() - start, static_cast<int64_t>(c.count * 1e9 / c.f));
    }
}

TEST_F(Adc, CaptureLogsItsSleepAndSuccess)
{
    globals_set_log_level(3);
    std::vector<double> t(1000), v(1000);
    std::string out = orvex_test::printed([&] { EXPECT_EQ(capture(Drain::WithLength, 3, 16972, t, v), 0); });
    // 1000 × 1e6 / 16972 = 58920.57 µs, truncated.
    EXPECT_THAT(out, HasSubstr("Status: SF = 16972, count = 1000, usleep = 58920\n"));
    EXPECT_THAT(out, HasSubstr("Status: Exiting load_buffer_to_arrays\nSuccess: Read buffer into arrays\n"));
}

TEST_F(Adc, EveryDrainLeavesTheChannelTornDown)
{
    for (Drain how : {Drain::WithLength, Drain::AfterSetupUpBuffer}) {
        std::vector<double> t(100), v(100);
        // Each path's drain must leave the buffer disabled, its element off and the trigger
        // detached. The buffer length stays at the 100 records asked for.
        ASSERT_EQ(capture(how, 2, 15000, t, v), 0);
        EXPECT_FALSE(dev(0).enabled);
        EXPECT_FALSE(dev(0).voltage_en[1]);
        EXPECT_EQ(dev(0).current_trigger, "");
        EXPECT_EQ(dev(0).length, 100);
    }
}

TEST_F(Adc, AShortBufferFailsTheCaptureKeepingWhatWasRead)
{
    // The model hands out only 40 of the requested records.
    scene(R"({"adc": {"short_buffer": 40}})");
    record_source(3, [](int n) { return 2000 + n; });
    globals_set_log_level(1);
    std::vector<double> t(100, -1), v(100, -1);
    const int64_t start = meter().now_ns();
    std::string out = orvex_test::printed([&] { EXPECT_EQ(capture(Drain::WithLength, 3, 15000, t, v), -1); });
    // The buffer device is read without blocking: the missing records end
    // the capture at once instead of stopping the meter until its watchdog bites.
    EXPECT_LT(meter().now_ns() - start, 1'000'000'000);
    EXPECT_EQ(out, "Error: Malformed buffer read or low number of buffer data in adcin->load_buffer_to_arrays.\n");
    // The first 40 are decoded; the 60 never delivered stay at -1.
    ASSERT_EQ(counts.size(), 40u);
    for (size_t i = 0; i < 40; ++i) EXPECT_DOUBLE_EQ(v[i], counts[i] * kVoltsPerCount) << i;
    for (size_t i = 40; i < 100; ++i) EXPECT_EQ(v[i], -1) << i;
    // The drain had already torn the channel down.
    EXPECT_FALSE(dev(1).enabled);
    EXPECT_FALSE(dev(1).voltage_en[1]);
    EXPECT_EQ(dev(1).current_trigger, "");
}

TEST_F(Adc, ACaptureAcrossTheWrapOfThe40BitTimestampCountsForward)
{
    constexpr int64_t kWrap = int64_t{1} << 40;  // about 1100 s of the kernel's nanosecond clock
    // Offset of the wall clock from the virtual clock, so virtual times can be placed on the wall
    // clock.
    const int64_t epoch = meter().realtime_ns() - meter().now_ns();
    // Half a second before the next multiple of 2^40 on the wall clock.
    const int64_t wrap_at = (epoch / kWrap + 1) * kWrap;
    // 15000 records at 15000 Hz take 1 s, so the capture crosses the wrap at about its middle,
    // near record 7500.
    meter().set_now_ns(wrap_at - epoch - 500'000'000);

    std::vector<double> t(15000), v(15000);
    ASSERT_EQ(capture(Drain::WithLength, 3, 15000, t, v), 0);
    // Confirms the capture did run past the wrap.
    EXPECT_GT(meter().realtime_ns(), wrap_at);
    // Times keep rising across the wrap: record i is at i / 15 ms, for example 7500 at 500 ms.
    for (size_t i = 0; i < t.size(); ++i) ASSERT_NEAR(t[i], i / 15.0, 1e-6) << i;
}

// Volts per count come from in_voltage_scale, not from a number of our own.
TEST_F(Adc, CaptureTakesVoltsPerCountFromTheScaleFile)
{
    const struct {
        const char* scale;
        double volts_per_count;
    } cases[] = {{"0.805664062", 0.000805664062}, {"0.5", 0.0005}, {"1.611328125\n", 0.001611328125}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        iio().scale = c.scale;
        counts.clear();
        times_s.clear();
        // Counts run from 100 up to 100 + 37 × 49 = 1913.
        record_source(3, [](int n) { return 100 + 37 * n; });
        std::vector<double> t(50), v(50);
        ASSERT_EQ(capture(Drain::WithLength, 3, 15000, t, v), 0);
        for (size_t i = 0; i < v.size(); ++i) ASSERT_DOUBLE_EQ(v[i], counts[i] * c.volts_per_count) << i;
    }
}

// Capture length and sleep are count / frequency: a frequency or count of
// zero or less is refused before any device is touched.
TEST_F(Adc, CapturesRefuseAZeroFrequencyOrCountBeforeTouchingTheDevice)
{
    std::array<double, 4> t{}, v{};
    const struct {
        const char* name;
        unsigned f;
        int count;
        const char* message;
    } cases[] = {
        {"frequency 0", 0, 4, "Error: Bad sampling frequency value\n"},
        {"count 0", 15000, 0, "Error: Bad ADC capture count\n"},
        {"negative count", 15000, -4, "Error: Bad ADC capture count\n"},
    };
    // A good setup and buffer of 4 first, so only the drain's own checks can refuse.
    ASSERT_EQ(adcin_setup_adc_in_with_trigger(3, 0, 15000, 4), 0);
    ASSERT_EQ(adcin_setup_up_buffer(3, 4), 0);
    globals_set_log_level(1);
    for (const auto& c : cases) {
        for (bool with_length : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (with_length ? ", drain with length" : ", trigger and drain"));
            const int64_t before = meter().now_ns();  // every device call costs virtual time
            std::string out = orvex_test::printed([&] {
                EXPECT_EQ(with_length ? adcin_drain_triggered_buffer(3, 0, c.f, t.data(), v.data(), c.count)
                                      : adcin_trigger_and_drain_buffer(3, 0, c.f, t.data(), v.data(), c.count),
                          -1);
            });
            EXPECT_EQ(out, c.message);
            EXPECT_EQ(meter().now_ns(), before);
            // No capture was started and the length set by the buffer setup stays at 4.
            EXPECT_EQ(iio().captures(), 0);
            EXPECT_EQ(dev(1).length, 4);
        }
    }
}

TEST_F(Adc, TearDownDetachesAndRemovesTheTrigger)
{
    ASSERT_EQ(adcin_setup_adc_in_with_trigger(1, 0, 15000, 0), 0);
    EXPECT_EQ(adcin_tear_down_adcin_trigger(1, 0), 0);
    EXPECT_EQ(dev(1).current_trigger, "");
    EXPECT_FALSE(iio().trigger_exists(0));
    // As at start-up, with nothing left to tear down: the refused removal is harmless.
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(adcin_tear_down_adcin_trigger(ch, 0), 0) << ch;
}

// The converter model's shortcuts against the library calls they stand for.
TEST(AdcModel, SampleTimesAndCountsMatchTheLibraryRounding)
{
    for (unsigned f : sim::Iio::kFrequencies) {
        const double period_ns = 1e9 / f;
        for (int i = 0; i < 20000; ++i)
            ASSERT_EQ(sim::Iio::sample_offset_ns(period_ns, i), std::llround(i * period_ns)) << f << " Hz, sample " << i;
    }
    // Exact halves round away from zero, as llround does.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(sim::Iio::sample_offset_ns(0.5, i), std::llround(i * 0.5)) << i;

    auto reference = [](double volts) {
        // Floor of v / 3.3 × 4096, clamped to 0..4095. For example, 1.65 V gives 2048, -1 V gives
        // 0, and 3.3 V gives 4096, clamped to 4095.
        return static_cast<int>(std::clamp(std::floor(volts / 3.3 * 4096.0), 0.0, 4095.0));
    };
    const double volts[] = {-1.0, -1e-9, 0.0, 1e-12, volts_for(0), 3.3 / 4096.0, volts_for(1),
                            1.65, volts_for(4094), 3.3 * 4095.0 / 4096.0, volts_for(4095), 3.3, 3.45, 1e9};
    for (double v : volts) EXPECT_EQ(sim::Iio::count_for(v), reference(v)) << v;
    for (int c = 0; c < 4096; ++c) {
        // Each step's lower edge must match the reference, and its midpoint must give back the
        // step.
        ASSERT_EQ(sim::Iio::count_for(c * 3.3 / 4096.0), reference(c * 3.3 / 4096.0)) << c;
        ASSERT_EQ(sim::Iio::count_for(volts_for(c)), c) << c;
    }
}

// The meter's port, except that reads of the buffer device give at most
// `cap` bytes, and the read that reaches byte `cut` of the buffer ends there when that is set
// (a driver that hands out part of a record).
class PiecemealReads : public platform::Port {
public:
    // inner is not owned. cut 0 means no read is shortened at a fixed byte.
    PiecemealReads(platform::Port& inner, size_t cap, size_t cut = 0) : p_(inner), cap_(cap), cut_(cut) {}
    ssize_t read(int fd, void* buf, size_t n) override
    {
        // Only the descriptor from the latest open of a /dev/iio:device path is throttled.
        if (fd != buffer_fd_) return p_.read(fd, buf, n);
        n = std::min(n, cap_);
        // Shrinks the read that would pass cut so it stops on it. With cap 112 and cut 88, the
        // first read asks for 88 bytes, and later reads are only capped.
        if (cut_ > 0 && done_ < cut_ && done_ + n > cut_) n = cut_ - done_;
        const ssize_t got = p_.read(fd, buf, n);
        // Only bytes actually received count toward cut.
        if (got > 0) done_ += static_cast<size_t>(got);
        return got;
    }
    int open(const char* path, int flags, unsigned mode) override
    {
        const int fd = p_.open(path, flags, mode);
        if (std::string_view(path).starts_with("/dev/iio:device")) buffer_fd_ = fd;
        return fd;
    }
    ssize_t write(int fd, const void* buf, size_t n) override { return p_.write(fd, buf, n); }
    int close(int fd) override { return p_.close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return p_.ioctl(fd, request, arg); }
    int fsync(int fd) override { return p_.fsync(fd); }
    bool exists(const char* path) override { return p_.exists(path); }
    int mkdir(const char* path, unsigned mode) override { return p_.mkdir(path, mode); }
    int rename(const char* from, const char* to) override { return p_.rename(from, to); }
    int unlink(const char* path) override { return p_.unlink(path); }
    int shell(const char* command) override { return p_.shell(command); }
    int run_program(const std::vector<std::string>& argv) override { return p_.run_program(argv); }
    int interface_address(const char* ifname, std::string& a) override { return p_.interface_address(ifname, a); }
    int lookup_host(const char* name, std::string& a) override { return p_.lookup_host(name, a); }
    int64_t realtime_ns() override { return p_.realtime_ns(); }
    int64_t monotonic_ns() override { return p_.monotonic_ns(); }
    void sleep_us(uint64_t us) override { p_.sleep_us(us); }
    void reboot() override { p_.reboot(); }
    void event(const char* name) override { p_.event(name); }
private:
    platform::Port& p_;
    size_t cap_;
    size_t cut_;
    size_t done_ = 0;  // bytes read from the buffer device
    int buffer_fd_ = -1;
};

TEST_F(Adc, RecordsAreTakenInWhateverPiecesTheDeviceGives)
{
    constexpr int kCount = 3000;
    const struct {
        const char* name;
        size_t cap;    // bytes a read gives at most
        size_t cut;    // the read reaching this byte ends there, 0: not cut
        int rc;
        size_t kept;  // records decoded
    } cases[] = {
        {"whole buffer asked for", 1 << 20, 0, 0, kCount},
        {"seven records a read", 7 * 16, 0, 0, kCount},
        {"one record a read", 16, 0, 0, kCount},
        {"a read that ends inside a record", 7 * 16, 5 * 16 + 8, -1, 5},
        {"a read of less than a record", 7 * 16, 8, -1, 0},
    };
    globals_set_log_level(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        times_s.clear();
        counts.clear();
        record_source(3, [](int n) { return (n * 1237 + 5) % 4096; });
        std::vector<double> t(kCount, -1), v(kCount, -1);
        PiecemealReads port(meter(), c.cap, c.cut);
        // Installed for the capture only. The meter is put back before any assertion can return,
        // so the local port is never left installed.
        platform::install(&port);
        int rc = 0;
        std::string out = orvex_test::printed([&] { rc = capture(Drain::WithLength, 3, 15000, t, v); });
        platform::install(&meter());
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.rc == 0 ? ""
                                 : "Error: Malformed buffer read or low number of buffer data in "
                                   "adcin->load_buffer_to_arrays.\n");
        // The model converts every requested record, even when decoding stops early.
        ASSERT_EQ(counts.size(), static_cast<size_t>(kCount));
        for (size_t i = 0; i < c.kept; ++i) ASSERT_DOUBLE_EQ(v[i], counts[i] * kVoltsPerCount) << i;
        for (size_t i = c.kept; i < t.size(); ++i) ASSERT_EQ(v[i], -1) << i;
        if (c.rc == 0) {
            EXPECT_NEAR(t.back(), (kCount - 1) * 1000.0 / 15000, 1e-6);
        }
    }
}

TEST_F(Adc, LoadingFromAMissingBufferDeviceFails)
{
    globals_set_log_level(1);
    std::array<double, 2> t{}, v{};
    std::string out =
        orvex_test::printed([&] { EXPECT_EQ(load_buffer_to_arrays("/dev/iio:device7", t.data(), v.data(), 2, 1.0), -1); });
    EXPECT_EQ(out, "Error: Unable to open buffer file\n");
}

}  // namespace

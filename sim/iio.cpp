/*
 * Simulates two IIO ADC devices, their sysfs files under /sys/bus/iio/devices, and the
 * /dev/iio:device0 and 1 buffer devices. Each sysfs open builds an AttrNode that holds the current
 * text and, for writable files, a handler that checks and applies a write. A capture needs this
 * order: add a sysfs trigger, make it a device's current_trigger, enable at least one voltage scan
 * element, then enable the buffer. Writing trigger_now then fills that device's fifo with timed
 * 16-byte records, which BufferNode hands out once their ready time has passed. Voltages come from
 * per-input batch sources that start at 0 V.
 */
#include "sim/iio.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>

namespace sim {

static const std::string kIioBase = "/sys/bus/iio/devices/";
static const std::string kBufferDev = "/dev/iio:device";

const std::set<unsigned> Iio::kFrequencies = {206250, 58098, 29676, 15000, 16972, 8527, 7541};

Iio::Iio(Meter& meter) : Model(meter)
{
    meter.mount(kIioBase, this);
    meter.mount(kBufferDev, this);
    // Every input reads 0 V until configure or a caller gives it a source.
    for (int ch = 0; ch < 4; ++ch) set_source(ch, [](double) { return 0.0; });
}

void Iio::configure(Section& scene)
{
    auto adc = scene.object("adc");
    if (!adc) return;
    if (auto volts = adc->object("volts")) {
        for (int ch = 0; ch < 4; ++ch) {
            std::string key = std::to_string(ch);
            // Inputs missing from "volts" keep their current source.
            if (!volts->has(key)) continue;
            Timeline tl = volts->timeline(key, 0.0, -1.0, 5.0);
            set_source(ch, [tl](double t) { return tl.at(t); });
        }
        volts->finish();
    }
    // The default of -1 leaves each burst at the buffer length; a value of 0 or more caps the
    // number of records in every capture.
    short_buffer_ = static_cast<int>(adc->integer("short_buffer", -1, 0, 1000000));
    adc->finish();
}

void Iio::set_source(int ch, Source source)
{
    // Adapts a per-sample source by calling it once for each instant of the burst.
    set_batch_source(ch, [source = std::move(source)](const double* t_s, int n, double* volts) {
        for (int i = 0; i < n; ++i) volts[i] = source(t_s[i]);
    });
}

void Iio::set_batch_source(int ch, BatchSource source) { sources_.at(static_cast<size_t>(ch)) = std::move(source); }

int Iio::count_for(double volts)
{
    // floor and clamp to 0-4095, without the library's floor: a capture
    // converts thousands of samples. Above 0, truncation is floor.
    const double c = volts / kFullScaleVolts * 4096.0;
    // This test catches negative inputs and NaN alike, since NaN fails every comparison. 1.65 V
    // gives 2048; 3.3 V would give 4096 and is held at 4095.
    if (!(c > 0.0)) return 0;
    if (c >= 4095.0) return 4095;
    return static_cast<int>(c);
}

static bool parse_int(std::string_view text, long& value)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

static std::string trigger_name(int n) { return "sysfstrig" + std::to_string(n); }

// Reads of the buffer device: whole records only, never blocking when
// opened with O_NONBLOCK.
class BufferNode : public Node {
public:
    // One day of virtual time, used for a blocking read that has nothing left to wait for.
    static constexpr int64_t kBlockedForeverNs = 86400LL * 1000000000LL;
    BufferNode(Iio& iio, Meter& meter, int d, bool nonblock) : iio_(iio), meter_(meter), d_(d), nonblock_(nonblock) {}
    // Frees the device for the next open(), which refuses a second reader with EBUSY.
    ~BufferNode() override { iio_.devices_[d_].open = false; }
    ssize_t read(void* buf, size_t n) override
    {
        auto& dev = iio_.devices_[d_];
        // Records are 16 bytes and never split, so a buffer smaller than one record is rejected;
        // for n = 40, at most two records (32 bytes) are copied.
        if (n < 16) {
            errno = EINVAL;
            return -1;
        }
        // Counting stops at what the reader asked for: records are read one
        // at a time, and counting the whole buffer each time is quadratic.
        const size_t wanted = std::min(n / 16, dev.fifo.size() - dev.head);
        size_t ready = 0;
        while (ready < wanted && dev.ready_ns[dev.head + ready] <= meter_.now_ns()) ++ready;
        // Advancing to the head record's ready time makes at least that record available, so a
        // blocking read with records pending always returns data.
        if (ready == 0 && !nonblock_ && wanted > 0) {
            // A blocking reader waits for the next record.
            meter_.advance(dev.ready_ns[dev.head] - meter_.now_ns());
            while (ready < wanted && dev.ready_ns[dev.head + ready] <= meter_.now_ns()) ++ready;
        }
        // Reached only when the fifo holds nothing to read, or when a nonblocking read finds
        // nothing due yet.
        if (ready == 0) {
            if (!nonblock_) {
                // No capture runs and nothing is left: a blocking reader
                // waits for ever. The watchdog (or the end of the run)
                // stops it; otherwise a day passes and the read gives up.
                meter_.advance(kBlockedForeverNs);
                errno = EINTR;
                return -1;
            }
            errno = EAGAIN;
            return -1;
        }
        // Records sit in a vector of contiguous 16-byte arrays, so all ready records copy in one
        // block.
        std::memcpy(buf, dev.fifo[dev.head].data(), 16 * ready);
        // Records stay readable after buffer/enable goes to 0; only a new enable or the next
        // capture discards read records.
        dev.head += ready;
        return static_cast<ssize_t>(16 * ready);
    }

private:
    Iio& iio_;
    Meter& meter_;
    int d_;
    bool nonblock_;
};

bool Iio::exists(const std::string& path)
{
    int saved = errno;
    // Existence is tested by opening, with errno restored afterwards. A buffer device already held
    // open therefore reports as absent, and one opened here is released when the temporary node is
    // destroyed.
    bool ok = open(path, O_RDONLY) != nullptr;
    errno = saved;
    return ok;
}

std::unique_ptr<Node> Iio::open(const std::string& path, int flags)
{
    if (path.rfind(kBufferDev, 0) == 0) {
        std::string rest = path.substr(kBufferDev.size());
        // Only device0 and device1 exist; a second open of the same device gets EBUSY until the
        // first node is destroyed.
        if (rest != "0" && rest != "1") {
            errno = ENOENT;
            return nullptr;
        }
        int d = rest[0] - '0';
        if (devices_[d].open) {
            errno = EBUSY;
            return nullptr;
        }
        devices_[d].open = true;
        return std::make_unique<BufferNode>(*this, meter_, d, (flags & O_NONBLOCK) != 0);
    }
    // A view: the meter reads its converters many times a second.
    const std::string_view rest = std::string_view(path).substr(kIioBase.size());
    if (rest == "iio_sysfs_trigger/add_trigger" || rest == "iio_sysfs_trigger/remove_trigger") {
        // Writing "3" to add_trigger creates sysfstrig3 and trigger3/; adding it again, or
        // removing a number that is not present, fails with EINVAL.
        bool add = rest.find("add") != std::string_view::npos;
        return std::make_unique<AttrNode>("", [this, add](std::string_view text) {
            long n = 0;
            if (!parse_int(text, n) || n < 0) return EINVAL;
            int t = static_cast<int>(n);
            if (add) {
                if (triggers_.count(t)) return EINVAL;
                triggers_.insert(t);
            } else {
                if (!triggers_.count(t)) return EINVAL;
                triggers_.erase(t);
                // Devices that used the removed trigger lose it, so buffer/enable on them fails
                // until another trigger is set.
                for (auto& dev : devices_)
                    if (dev.current_trigger == trigger_name(t)) dev.current_trigger.clear();
            }
            return 0;
        });
    }
    if (rest.rfind("trigger", 0) == 0) {
        auto slash = rest.find('/');
        long n = -1;
        // The digits between "trigger" (7 characters) and the slash name the trigger;
        // "trigger3/name" opens only while trigger 3 exists.
        if (slash != std::string_view::npos && parse_int(rest.substr(7, slash - 7), n) &&
            triggers_.count(static_cast<int>(n))) {
            const std::string_view attr = rest.substr(slash + 1);
            int t = static_cast<int>(n);
            if (attr == "name") return std::make_unique<AttrNode>(trigger_name(t) + "\n", nullptr);
            if (attr == "trigger_now")
                return std::make_unique<AttrNode>("", [this, t](std::string_view) {
                    // Fires synchronously: every matching enabled device captures during this
                    // write.
                    fire(t);
                    return 0;
                });
        }
        errno = ENOENT;
        return nullptr;
    }
    // Index 10 is the digit after "iio:device" and index 12 starts the attribute, as in
    // "iio:device1/buffer/enable".
    if (rest.rfind("iio:device", 0) == 0 && rest.size() > 12 && (rest[10] == '0' || rest[10] == '1') && rest[11] == '/')
        return device_attr(rest[10] - '0', std::string(rest.substr(12)));
    errno = ENOENT;
    return nullptr;
}

std::unique_ptr<Node> Iio::device_attr(int d, const std::string& attr)
{
    DeviceState& dev = devices_[d];
    // Scan-element flags read back as 0 or 1, accept any integer (nonzero means on), and refuse
    // changes with EBUSY while the buffer is enabled.
    auto flag_attr = [&](bool& field) {
        return std::make_unique<AttrNode>(field ? "1\n" : "0\n", [&dev, &field](std::string_view text) {
            long v = 0;
            if (!parse_int(text, v)) return EINVAL;
            if (dev.enabled) return EBUSY;
            field = v != 0;
            return 0;
        });
    };
    // Names compared in place: single conversions are read many times a second.
    static constexpr std::string_view kRaw[] = {"in_voltage8_raw", "in_voltage9_raw"};
    static constexpr std::string_view kEnable[] = {"scan_elements/in_voltage8_en", "scan_elements/in_voltage9_en"};
    for (int v = 8; v <= 9; ++v) {
        // Inputs interleave across devices: voltage8 of device0 and device1 are inputs 0 and 1,
        // and voltage9 of each is input 2 and 3.
        int ch = channel_of(d, v);
        if (attr == kRaw[v - 8]) {
            if (dev.enabled) return std::make_unique<AttrNode>("", nullptr);  // busy converters give nothing
            const double now_s = meter_.now_s();
            double volts = 0.0;
            // A single conversion samples the source at the current virtual time.
            sources_[static_cast<size_t>(ch)](&now_s, 1, &volts);
            return std::make_unique<AttrNode>(std::to_string(count_for(volts)) + "\n", nullptr);
        }
        if (attr == kEnable[v - 8]) return flag_attr(dev.voltage_en[static_cast<size_t>(v - 8)]);
    }
    if (attr == "scan_elements/in_timestamp_en") return flag_attr(dev.timestamp_en);
    if (attr == "in_voltage_scale") return std::make_unique<AttrNode>(scale + "\n", nullptr);
    if (attr == "in_voltage_sampling_frequency_available") {
        std::string list;
        for (unsigned f : {206250u, 58098u, 29676u, 16972u, 15000u, 8527u, 7541u})
            list += (list.empty() ? "" : " ") + std::to_string(f);
        return std::make_unique<AttrNode>(list + "\n", nullptr);
    }
    if (attr == "in_voltage_sampling_frequency")
        return std::make_unique<AttrNode>(std::to_string(dev.frequency) + "\n", [&dev](std::string_view text) {
            long f = 0;
            if (!parse_int(text, f) || f < 0 || !kFrequencies.count(static_cast<unsigned>(f))) return EINVAL;
            dev.frequency = static_cast<unsigned>(f);
            return 0;
        });
    if (attr == "buffer/length")
        return std::make_unique<AttrNode>(std::to_string(dev.length) + "\n", [&dev](std::string_view text) {
            long n = 0;
            // The length must be 1..1000000 and cannot change while the buffer is enabled.
            if (!parse_int(text, n) || n < 1 || n > 1000000) return EINVAL;
            if (dev.enabled) return EBUSY;
            dev.length = static_cast<int>(n);
            return 0;
        });
    if (attr == "buffer/enable")
        return std::make_unique<AttrNode>(dev.enabled ? "1\n" : "0\n", [&dev](std::string_view text) {
            long v = 0;
            if (!parse_int(text, v)) return EINVAL;
            // Switching on requires a trigger and an enabled voltage, and discards all earlier
            // records. Writing 1 while already on keeps the fifo, and writing 0 leaves unread
            // records in it.
            if (v != 0 && !dev.enabled) {
                if (dev.current_trigger.empty() || (!dev.voltage_en[0] && !dev.voltage_en[1])) return EINVAL;
                dev.fifo.clear();
                dev.ready_ns.clear();
                dev.head = 0;
            }
            dev.enabled = v != 0;
            return 0;
        });
    if (attr == "trigger/current_trigger")
        return std::make_unique<AttrNode>(dev.current_trigger + "\n", [this, &dev](std::string_view text) {
            if (dev.enabled) return EBUSY;
            std::string name(text);
            while (!name.empty() && (name.back() == '\n')) name.pop_back();
            dev.current_trigger.clear();
            for (int t : triggers_)
                if (name == trigger_name(t)) dev.current_trigger = name;
            return 0;
        });
    errno = ENOENT;
    return nullptr;
}

void Iio::fire(int trigger)
{
    // Both devices may share one trigger, and each then captures its own burst.
    for (int d = 0; d < 2; ++d)
        if (devices_[d].enabled && devices_[d].current_trigger == trigger_name(trigger)) capture(d);
}

// One triggered burst: `length` scans at the sampling rate, starting now,
// each record readable once its time has come.
void Iio::capture(int d)
{
    DeviceState& dev = devices_[d];
    ++captures_;
    int n = dev.length;
    if (short_buffer_ >= 0) n = std::min(n, short_buffer_);
    // At 15000 Hz the period is 66666.67 ns, so after rounding sample 1 lands 66667 ns after t0
    // and sample 3 lands 200000 ns after it.
    const double period_ns = 1e9 / dev.frequency;
    const int64_t t0 = meter_.now_ns();
    const int64_t wall0 = meter_.realtime_ns();
    // Read records go; the rest of an earlier burst stays ahead of this one.
    dev.fifo.erase(dev.fifo.begin(), dev.fifo.begin() + static_cast<std::ptrdiff_t>(dev.head));
    dev.ready_ns.erase(dev.ready_ns.begin(), dev.ready_ns.begin() + static_cast<std::ptrdiff_t>(dev.head));
    dev.head = 0;
    const size_t first = dev.fifo.size();
    dev.fifo.resize(first + static_cast<size_t>(n));
    dev.ready_ns.resize(first + static_cast<size_t>(n));
    // The scratch vectors are resized to this burst and reused by the captures of both devices.
    volts_.resize(static_cast<size_t>(n));
    offsets_ns_.resize(static_cast<size_t>(n));
    times_s_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        offsets_ns_[static_cast<size_t>(i)] = sample_offset_ns(period_ns, i);
        times_s_[static_cast<size_t>(i)] = static_cast<double>(t0 + offsets_ns_[static_cast<size_t>(i)]) * 1e-9;
    }
    size_t pos = 0;
    for (int v = 0; v < 2; ++v) {
        // Enabled voltages pack from byte 0 in the order voltage8, then voltage9, each count
        // taking two bytes with the low byte first; with only voltage9 enabled, its count fills
        // bytes 0 and 1.
        if (!dev.voltage_en[static_cast<size_t>(v)]) continue;
        const auto ch = static_cast<size_t>(channel_of(d, v + 8));
        sources_[ch](times_s_.data(), n, volts_.data());
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            auto c = static_cast<uint16_t>(count_for(volts_[i]));
            dev.fifo[first + i][pos] = static_cast<uint8_t>(c & 0xff);
            dev.fifo[first + i][pos + 1] = static_cast<uint8_t>(c >> 8);
        }
        pos += 2;
    }
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        const int64_t dt = offsets_ns_[i];
        auto& rec = dev.fifo[first + i];
        // Bytes after the counts, up to byte 8, are zero. Bytes 8..15 hold the sample's realtime
        // timestamp, or zero when timestamps are off.
        std::fill(rec.begin() + static_cast<std::ptrdiff_t>(pos), rec.begin() + 8, 0);
        const uint64_t ts = dev.timestamp_en ? static_cast<uint64_t>(wall0 + dt) : 0;
        // Both branches store the timestamp little endian, whatever the host's byte order.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&rec[8], &ts, 8);
        } else {
            for (int b = 0; b < 8; ++b) rec[8 + static_cast<size_t>(b)] = static_cast<uint8_t>(ts >> (8 * b));
        }
        // The first record is ready at once (offset 0); later records become readable as virtual
        // time reaches them.
        dev.ready_ns[first + i] = t0 + dt;
    }
}

}  // namespace sim

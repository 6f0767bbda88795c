/*
 * Reads the processor's ADC through the IIO sysfs tree, either as single raw conversions or as
 * triggered block captures read from the buffer device. A capture is set up with
 * adcin_setup_adc_in_with_trigger, which adds and binds a sysfs trigger, enables one voltage plus
 * the time stamp and sets the rate. It may be sized by adcin_setup_up_buffer and is then run by
 * one of the two drain calls. Both drain calls share trigger_and_drain to enable the buffer, fire
 * the trigger, sleep out the capture, undo the setup and decode the records.
 * adcin_tear_down_adcin_trigger removes the trigger afterwards.
 */
#include "hw/adcin.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "hw/buttons.h"
#include "hw/log.h"
#include "hw/sysfs.h"
#include "platform/port.h"

namespace {

constexpr const char* kBase = "/sys/bus/iio/devices";

// ADC input -> IIO device and voltage input.
struct Channel {
    // Directory of the IIO device that holds this input.
    const char* device_dir;
    // Sysfs file read for one single conversion.
    const char* raw_file;
    // Name of the input's enable file under scan_elements.
    const char* scan_element;
    // Character device the captured records are read from.
    const char* buffer_device;
};

// Inputs 0 and 2 are voltage 8 and 9 of device0; inputs 1 and 3 are the same two on device1.
constexpr std::array<Channel, 4> kChannels{{
    {"/sys/bus/iio/devices/iio:device0", "/sys/bus/iio/devices/iio:device0/in_voltage8_raw", "in_voltage8_en", "/dev/iio:device0"},
    {"/sys/bus/iio/devices/iio:device1", "/sys/bus/iio/devices/iio:device1/in_voltage8_raw", "in_voltage8_en", "/dev/iio:device1"},
    {"/sys/bus/iio/devices/iio:device0", "/sys/bus/iio/devices/iio:device0/in_voltage9_raw", "in_voltage9_en", "/dev/iio:device0"},
    {"/sys/bus/iio/devices/iio:device1", "/sys/bus/iio/devices/iio:device1/in_voltage9_raw", "in_voltage9_en", "/dev/iio:device1"},
}};

// The rates the ADC driver offers.
constexpr std::array<unsigned, 7> kFrequencies{206250, 58098, 29676, 15000, 16972, 8527, 7541};

// Each record keeps the conversion in bytes 0-1, little-endian, and a 40-bit little-endian time
// stamp in bytes 8-12; the other bytes are not read.
constexpr size_t kRecordBytes = 16;
// The low 40 bits: 2^40 - 1.
constexpr uint64_t kTimestampMask = (uint64_t{1} << 40) - 1;

// Maps 0..3 to its table entry; anything else is logged and gives nullptr, which
// adcin_get_adc_in_count and the setup, drain and tear-down calls turn into -1 before touching
// sysfs.
const Channel* channel(int ch)
{
    if (ch < 0 || ch >= static_cast<int>(kChannels.size())) {
        log_log_message(1, "Error: Unsupported ADC input channel");
        return nullptr;
    }
    return &kChannels[static_cast<size_t>(ch)];
}

std::string base_path(const std::string& rest) { return std::string(kBase) + "/" + rest; }
std::string device_path(const Channel& c, const std::string& rest) { return std::string(c.device_dir) + "/" + rest; }
// Example: trigger 0 and "trigger_now" give /sys/bus/iio/devices/trigger0/trigger_now.
std::string trigger_path(int trigger_num, const char* attr)
{
    return base_path("trigger" + std::to_string(trigger_num) + "/" + attr);
}

int set_int(const std::string& path, int value) { return sysfs_set_int(path.c_str(), value); }

// A capture sleeps count / frequency: neither may be zero or less, or the
// sleep and the buffer length make no sense. Checked before any device is
// touched.
bool capture_size_ok(unsigned sample_frequency, int count)
{
    if (sample_frequency == 0) {
        log_log_message(1, "Error: Bad sampling frequency value");
        return false;
    }
    if (count <= 0) {
        log_log_message(1, "Error: Bad ADC capture count");
        return false;
    }
    return true;
}

// The capture after the buffer length is set: steps shared by both drains.
int trigger_and_drain(const Channel& c, int trigger_num, unsigned sample_frequency, double* timestamp, double* voltage,
                      int count)
{
    if (set_int(device_path(c, "buffer/enable"), 1) != 0) return -1;
    if (set_int(trigger_path(trigger_num, "trigger_now"), 0) != 0) return -1;

    // The time count samples take at this rate, truncated: 1000 samples at 15000 Hz give 66666
    // microseconds. It is computed in double so count * 1000000 cannot overflow an int.
    auto usleep = static_cast<unsigned>(static_cast<double>(count) * 1000000.0 / sample_frequency);
    // The capture runs by itself; the buttons are watched meanwhile so that
    // a press made during it is not lost.
    buttons_sleep_us(usleep);
    log_log_message(3, ("Status: SF = " + std::to_string(sample_frequency) + ", count = " + std::to_string(count) +
                        ", usleep = " + std::to_string(usleep))
                           .c_str());

    // The setup is undone before the samples are read: first the buffer, then the input's scan
    // element, then the trigger, unbound by writing a single space. The first failing step returns
    // -1 and leaves the later ones undone.
    if (set_int(device_path(c, "buffer/enable"), 0) != 0) return -1;
    if (set_int(device_path(c, std::string("scan_elements/") + c.scan_element), 0) != 0) return -1;
    if (sysfs_set_char_array(device_path(c, "trigger/current_trigger").c_str(), " ") != 0) return -1;

    char scale_text[101] = {};
    if (sysfs_get_char_array(device_path(c, "in_voltage_scale").c_str(), scale_text) != 0) return -1;
    // Example: a scale of "1.5" gives 0.0015 V per count, so 1000 counts read as 1.5 V. Text that
    // does not parse gives 0, and every voltage then reads 0.
    double volts_per_count = std::strtod(scale_text, nullptr) / 1000.0;  // the file holds millivolts

    int rc = load_buffer_to_arrays(c.buffer_device, timestamp, voltage, count, volts_per_count);
    if (rc == 0) log_log_message(3, "Success: Read buffer into arrays");
    return rc;
}

}  // namespace

int adcin_get_adc_in_count(int ch)
{
    const Channel* c = channel(ch);
    if (!c) return -1;
    return sysfs_get_int(c->raw_file);
}

double adcin_get_adc_in_avg(int ch, int count)
{
    // A count below 1 gives -1.0 without any reading, so the division never sees zero; otherwise
    // each term is a separate conversion.
    if (count < 1) return -1.0;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += adcin_get_adc_in_count(ch);
    return sum / count;
}

int adcin_clear_all_voltage_scan_elements()
{
    // device0 voltage 8, device0 voltage 9, device1 voltage 8, device1 voltage 9
    for (int ch : {0, 2, 1, 3}) {
        const Channel& c = kChannels[static_cast<size_t>(ch)];
        if (set_int(device_path(c, std::string("scan_elements/") + c.scan_element), 0) != 0) return -1;
    }
    return 0;
}

int adcin_setup_adc_in_with_trigger(int ch, int trigger_num, unsigned sample_frequency, int /*count*/)
{
    const Channel* c = channel(ch);
    if (!c) return -1;
    // Adds sysfs trigger trigger_num, reads the name the kernel gave it and makes that name the
    // device's current trigger.
    if (set_int(base_path("iio_sysfs_trigger/add_trigger"), trigger_num) != 0) return -1;
    char name[101] = {};
    if (sysfs_get_char_array(trigger_path(trigger_num, "name").c_str(), name) != 0) return -1;
    if (sysfs_set_char_array(device_path(*c, "trigger/current_trigger").c_str(), name) != 0) return -1;
    (void)adcin_clear_all_voltage_scan_elements();
    // All inputs are cleared first, so each record carries only this input and the time stamp, the
    // layout load_buffer_to_arrays decodes. A failure of the clearing is ignored.
    if (set_int(device_path(*c, std::string("scan_elements/") + c->scan_element), 1) != 0) return -1;
    if (set_int(device_path(*c, "scan_elements/in_timestamp_en"), 1) != 0) return -1;
    // Only a rate listed in kFrequencies is written; any other is logged and refused with -1.
    if (std::find(kFrequencies.begin(), kFrequencies.end(), sample_frequency) == kFrequencies.end()) {
        log_log_message(1, "Error: Bad sampling frequency value");
        return -1;
    }
    return set_int(device_path(*c, "in_voltage_sampling_frequency"), static_cast<int>(sample_frequency));
}

// Sets the buffer length that adcin_trigger_and_drain_buffer relies on, because that call does not
// set it.
int adcin_setup_up_buffer(int ch, int count)
{
    const Channel* c = channel(ch);
    if (!c) return -1;
    if (set_int(device_path(*c, "buffer/length"), count) != 0) return -1;
    log_log_message(3, "Success: ADC buffer setup");
    return 0;
}

// Sets the buffer length to count itself, then captures; for callers that did not run
// adcin_setup_up_buffer.
int adcin_drain_triggered_buffer(int ch, int trigger_num, unsigned sample_frequency, double* timestamp, double* voltage,
                                 int count)
{
    const Channel* c = channel(ch);
    if (!c || !capture_size_ok(sample_frequency, count)) return -1;
    if (set_int(device_path(*c, "buffer/length"), count) != 0) return -1;
    return trigger_and_drain(*c, trigger_num, sample_frequency, timestamp, voltage, count);
}

// Captures into a buffer whose length was set beforehand, by adcin_setup_up_buffer with the same
// count.
int adcin_trigger_and_drain_buffer(int ch, int trigger_num, unsigned sample_frequency, double* timestamp,
                                   double* voltage, int count)
{
    const Channel* c = channel(ch);
    if (!c || !capture_size_ok(sample_frequency, count)) return -1;
    return trigger_and_drain(*c, trigger_num, sample_frequency, timestamp, voltage, count);
}

int adcin_tear_down_adcin_trigger(int ch, int trigger_num)
{
    const Channel* c = channel(ch);
    if (!c) return -1;
    // The trigger is unbound from the device before it is removed.
    if (sysfs_set_char_array(device_path(*c, "trigger/current_trigger").c_str(), " ") != 0) return -1;
    return set_int(base_path("iio_sysfs_trigger/remove_trigger"), trigger_num);
}

// Fills timestamp and voltage, each of which must hold count elements, from count 16-byte records.
// Time stamps are relative to the first record and scaled by 1/1000000.
int load_buffer_to_arrays(const char* buffer_fn, double* timestamp, double* voltage, int count, double volts_per_count)
{
    // The device is opened non-blocking, so with too few records a read returns short instead of
    // waiting. Any read other than a full record ends with -1 and leaves the arrays filled only up
    // to the record before it.
    int fd = platform::open(buffer_fn, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        log_log_message(1, "Error: Unable to open buffer file");
        return -1;
    }
    uint64_t t0 = 0;
    for (int i = 0; i < count; ++i) {
        std::array<uint8_t, kRecordBytes> rec{};
        if (platform::read(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
            log_log_message(1,
                            "Error: Malformed buffer read or low number of buffer data in adcin->load_buffer_to_arrays.");
            platform::close(fd);
            return -1;
        }
        // Example: bytes 0x34 then 0x12 give 0x1234 = 4660 counts.
        unsigned counts = rec[0] | (rec[1] << 8);
        uint64_t t = 0;
        // Bytes are taken from 12 down to 8, so byte 8 ends up lowest.
        for (int b = 4; b >= 0; --b) t = (t << 8) | rec[8 + static_cast<size_t>(b)];
        // The first record is the origin. Example: t0 0xFFFFFFFFF0 and t 0x10 differ by 0x20 = 32
        // after the mask, which gives 0.000032.
        if (i == 0) t0 = t;
        voltage[i] = counts * volts_per_count;
        // Differences modulo 2^40, so a capture across the wrap of the
        // 40-bit time stamp still counts forward.
        timestamp[i] = static_cast<double>((t - t0) & kTimestampMask) / 1000000.0;
    }
    platform::close(fd);
    log_log_message(3, "Status: Exiting load_buffer_to_arrays");
    return 0;
}

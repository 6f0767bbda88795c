#include "sensors/veml6075.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "hw/i2c.h"
#include "hw/log.h"
#include "platform/port.h"

namespace {

constexpr unsigned char kAddr = 0x10;

// 16-bit registers, least significant byte first.
constexpr unsigned char kRegUvConf = 0x00;
constexpr unsigned char kRegUva = 0x07;
constexpr unsigned char kRegUvd = 0x08;
constexpr unsigned char kRegUvb = 0x09;
constexpr unsigned char kRegUvComp1 = 0x0A;
constexpr unsigned char kRegUvComp2 = 0x0B;
constexpr unsigned char kRegId = 0x0C;

constexpr unsigned kId = 0x26;

// UV_CONF: integration time in bits 6:4; every other bit 0 (on, normal mode).
constexpr int kUvItShift = 4;

// Relative sensitivity of the integration times 50, 100, 200, 400, 800 ms.
constexpr std::array<double, 5> int_time_adj{1.0, 2.0, 4.0, 8.0, 16.0};
constexpr int kMaxIntTimeIndex = static_cast<int>(int_time_adj.size()) - 1;
constexpr std::array<int64_t, 5> kIntTimeNs{50000000, 100000000, 200000000, 400000000, 800000000};

// 10 % and 90 % of full scale of the raw UVA count.
constexpr unsigned kLowCount = 6554;
constexpr unsigned kHighCount = 58982;

// Visible (COMP1) and infrared (COMP2) leakage into the UV channels.
constexpr double kUvaComp1 = 2.22;
constexpr double kUvaComp2 = 1.33;
constexpr double kUvbComp1 = 2.95;
constexpr double kUvbComp2 = 1.74;

// UV index responsivities.
constexpr double kUvaResponsivity = 0.001461;
constexpr double kUvbResponsivity = 0.002591;

struct Channel {
    unsigned char reg;
    const char* error;
};
// In the order they are read.
constexpr std::array<Channel, 5> kChannels{{
    {kRegUva, "Error: UVI, Unable to read UVA sensor"},
    {kRegUvd, "Error: UVI, Unable to read UVD sensor"},
    {kRegUvb, "Error: UVI, Unable to read UVB sensor"},
    {kRegUvComp1, "Error: UVI, Unable to read UVCOMP1 value"},
    {kRegUvComp2, "Error: UVI, Unable to read UVCOMP2 value"},
}};
enum { kUva, kUvd, kUvb, kComp1, kComp2 };

int int_time_index = 0;
// When UV_CONF was last written: the chip restarts its conversion then.
int64_t conf_written_ns = 0;

}  // namespace

int veml6075_initialize(int i2c_bus_num)
{
    unsigned id = 0;
    if (i2c_get_register_word(i2c_bus_num, kAddr, kRegId, &id, false) != 0) {
        log_log_message(1, "Error: Unable to locate UVA/B sensor");
        return 1;
    }
    if (id != kId) {
        log_log_message(1, "Error: Bad ID on UVA/B sensor");
        return 2;
    }
    int_time_index = 0;
    if (veml6075_set_integration_time(i2c_bus_num) != 0) return 3;
    // The first conversion after power-up is not trusted.
    unsigned discard = 0;
    (void)i2c_get_register_word(i2c_bus_num, kAddr, kRegUva, &discard, false);
    log_log_message(3, "Success: UVA/B sensor initialized");
    return 0;
}

namespace {

int write_integration_time(int i2c_bus_num, int index)
{
    if (i2c_set_register_word(i2c_bus_num, kAddr, kRegUvConf, static_cast<unsigned>(index) << kUvItShift) != 0) {
        log_log_message(1, "Error: Unable to initialize UVA/B sensor");
        return 3;
    }
    conf_written_ns = platform::monotonic_ns();
    return 0;
}

}  // namespace

int veml6075_set_integration_time(int i2c_bus_num) { return write_integration_time(i2c_bus_num, int_time_index); }

int veml6075_get_uvabi(int i2c_bus_num, double* uva_ret, double* uvb_ret, double* uvi_ret)
{
    // Until the first conversion with a new integration time is done the
    // registers hold one made with the old time, which the new factor would
    // scale wrongly: wait for it.
    const int64_t ready_ns = conf_written_ns + kIntTimeNs[static_cast<size_t>(int_time_index)];
    const int64_t now_ns = platform::monotonic_ns();
    if (now_ns < ready_ns) platform::sleep_us(static_cast<uint64_t>((ready_ns - now_ns + 999) / 1000));

    std::array<unsigned, kChannels.size()> raw{};
    for (size_t i = 0; i < kChannels.size(); ++i) {
        if (i2c_get_register_word(i2c_bus_num, kAddr, kChannels[i].reg, &raw[i], false) != 0) {
            log_log_message(1, kChannels[i].error);
            return 1;
        }
    }

    // Signed differences from the dark channel.
    const int uvd = static_cast<int>(raw[kUvd]);
    const double a = static_cast<int>(raw[kUva]) - uvd;
    const double b = static_cast<int>(raw[kUvb]) - uvd;
    const double c1 = static_cast<int>(raw[kComp1]) - uvd;
    const double c2 = static_cast<int>(raw[kComp2]) - uvd;

    const double k = int_time_adj[static_cast<size_t>(int_time_index)];
    const double uva = (a - kUvaComp1 * c1 - kUvaComp2 * c2) / k;
    const double uvb = (b - kUvbComp1 * c1 - kUvbComp2 * c2) / k;
    *uva_ret = uva;
    *uvb_ret = uvb;
    *uvi_ret = (uva * kUvaResponsivity + uvb * kUvbResponsivity) / 2.0;
    log_log_message(3, "Success: Compensated UVA,B,I reading obtained");

    // One step per reading; the new setting applies from the next one. The
    // index follows the chip: a refused write leaves both where they were,
    // so the next reading is still divided by the setting that made it.
    int next = int_time_index;
    if (raw[kUva] < kLowCount && int_time_index < kMaxIntTimeIndex) {
        next = int_time_index + 1;
    } else if (raw[kUva] > kHighCount && int_time_index > 0) {
        next = int_time_index - 1;
    }
    if (next != int_time_index && write_integration_time(i2c_bus_num, next) == 0) int_time_index = next;
    return 0;
}

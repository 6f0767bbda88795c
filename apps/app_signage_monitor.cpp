/*
 * Watches a sign's segments through INA260 power monitors behind two TCA9548 multiplexers on one
 * bus. Start-up loads the band percentages and setpoints, then discovers the segments into the
 * segments table. Each loop pass reads and evaluates every segment, updates sign_status and queues
 * IoT messages only on changes. It then prints to the console, drives three status lines and
 * checks the service buttons. Finally it waits 2 s and rebuilds the JSON getsigndata reply.
 * Calibration copies the last readings into the setpoints and writes them to the configuration, so
 * evaluation depends on a scan having filled the readings first.
 */
#include "apps/app_signage_monitor.h"

#include <array>
#include <cstdio>
#include <string>

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/st7565.h"
#include "hw/gpio.h"
#include "hw/log.h"
#include "platform/port.h"
#include "sensors/ina260.h"
#include "sensors/tca9548.h"

namespace {

constexpr int kBus = 0;
// Multiplexers 0 and 1 are scanned on channels 1 to 8 (channel 0 selects none), probing the 16
// addresses 64 to 79 on each.
constexpr int kMuxes = 2;
constexpr int kChannels = 8;
constexpr int kFirstAddr = 64;
constexpr int kLastAddr = 79;
// With 7 % each way, a 12 V setpoint accepts 11.16 V to 12.84 V.
constexpr double kDefaultBandPerc = 7.0;
// The local sign test flag is cleared once more than this many seconds have passed since the
// button press.
constexpr long long kSelfTestS = 20;
constexpr uint64_t kPassWaitUs = 2000000;

// TAVRA lines: status LEDs and service buttons (0 while pressed).
constexpr int kNoSegmentsLed = 49;
constexpr int kNoSetpointsLed = 41;
constexpr int kSignLed = 39;
constexpr int kCalibrateButton = 89;
constexpr int kDiscoverButton = 88;
constexpr int kBlinkButton = 46;
constexpr int kSelfTestButton = 48;

// The values index status_text in print_console, so their order must match it.
enum SignStatus { kGood = 0, kWarning = 1, kError = 2 };

// Reply budget: 10000 is reserved, the reply becomes an error object past 9900, and each appended
// piece is cut to 100 characters.
constexpr size_t kReplyWork = 10000;
constexpr size_t kReplyLimit = 9900;
constexpr size_t kReplyPiece = 100;
constexpr size_t kErrorPiece = 200;
// Error and calibration messages stop adding segments once they pass 1800 or 1900 characters; each
// segment line is capped at 200 or 100.
constexpr size_t kErrorStop = 1800;
constexpr size_t kCalibrationPiece = 100;
constexpr size_t kCalibrationStop = 1900;

// Only entries 0 to total_segments - 1 hold discovered segments; the rest keep whatever was last
// written to them.
std::array<tavra_segment, TAVRA_SEGMENTS> segments;
int total_segments = 0;
// True after a successful configuration read or after calibration.
bool good_setpoints = false;
double under_perc = kDefaultBandPerc;
double over_perc = kDefaultBandPerc;
int sign_status = kGood;
// Lets the first fully read evaluation with setpoints report OK or error whatever the earlier
// status was.
bool first_evaluation = true;
// Shared by the "no segments" and "no setpoints" messages, so only the first of them is queued
// until initialize_app_vars resets it.
bool missing_message_sent = false;
long long local_test_start = 0;

void queue_message(const std::string& text)
{
    globals_post_iot_message(text);
}

void set_name(tavra_segment& s, const char* name)
{
    // snprintf truncates to the field's size and always terminates the name.
    std::snprintf(s.segment_friendly_name, sizeof s.segment_friendly_name, "%s", name);
}

bool pressed(int line) { return gpio_get_value(line) == 0; }

// Bounds are inclusive. A 2 A setpoint with 7 % accepts 1.86 to 2.14 A, so 2.2 A is out of band.
bool out_of_band(double q, double s) { return q < s * (1 - under_perc / 100) || q > s * (1 + over_perc / 100); }

// Reads one segment; false when any of its three readings failed.
bool read_segment(tavra_segment& s)
{
    // The other multiplexer is set to channel 0 first, so only this segment's channel is open on
    // the shared bus.
    tca9548_select_channel(kBus, s.tca_bus_num == 0 ? 1 : 0, 0);
    tca9548_select_channel(kBus, s.tca_bus_num, s.tca_channel);
    const auto addr = static_cast<unsigned char>(s.ina_260_addr);
    // -1 marks a failed reading; it is stored in the segment so the console and the reply show it.
    double v = -1.0, i = -1.0, p = -1.0;
    if (ina260_get_bus_voltage(kBus, addr, &v) != 0) v = -1.0;
    if (ina260_get_current(kBus, addr, &i) != 0) i = -1.0;
    if (ina260_get_power(kBus, addr, &p) != 0) p = -1.0;
    // Cleared on every read, so only this pass's evaluation can set the flag; segments that fail
    // to read stay unflagged.
    s.in_error_state = false;
    s.segment_voltage = v;
    s.segment_current = i;
    s.segment_power = p;
    return v >= 0 && i >= 0 && p >= 0;
}

// Compares a fully read segment with its setpoints; true when it is in error.
bool evaluate_segment(tavra_segment& s)
{
    const struct {
        double q, s;
        const char* message;
    } checks[] = {{s.segment_voltage, s.segment_voltage_setpoint, "Sign volage error\n"},
                  {s.segment_current, s.segment_current_setpoint, "Sign current error\n"},
                  {s.segment_power, s.segment_power_setpoint, "Sign power error\n"}};
    bool error = false;
    for (const auto& c : checks) {
        if (!out_of_band(c.q, c.s)) continue;
        s.in_error_state = true;
        error = true;
        // Only printed when the sign was good, so a lasting error does not repeat these lines
        // every pass.
        if (sign_status == kGood) std::printf("%s", c.message);
    }
    if (error && sign_status == kGood) std::printf("***Error detected***\n");
    return error;
}

void print_console()
{
    std::printf("Total Segments = %d\n", total_segments);
    for (int i = 0; i < total_segments; ++i) {
        const tavra_segment& s = segments[static_cast<size_t>(i)];
        std::printf("%d: V=%4.2f, C=%4.2f, P=%4.2f,  Setpoints: V=%4.2f, C=%4.2f, P=%4.2f\n", i, s.segment_voltage,
                    s.segment_current, s.segment_power, s.segment_voltage_setpoint, s.segment_current_setpoint,
                    s.segment_power_setpoint);
    }
    static const char* const status_text[] = {"Status: Good", "Status: Warning", "Status: Error"};
    if (sign_status >= kGood && sign_status <= kError) std::printf("%s\n", status_text[sign_status]);
    std::printf("\n");
}

void check_buttons()
{
    // One button per pass, in this priority; the acknowledgement sequence number tells which one
    // was taken.
    if (pressed(kCalibrateButton)) {
        app_LED_ack_sequence(1);
        tavra_set_calibration_points();
    } else if (pressed(kDiscoverButton)) {
        app_LED_ack_sequence(2);
        tavra_discover_segments();
    } else if (pressed(kBlinkButton)) {
        app_LED_ack_sequence(3);
    } else if (pressed(kSelfTestButton)) {
        app_LED_ack_sequence(4);
        // The main loop clears the test flag 20 s after this time.
        local_test_start = app_core_now();
        globals_set_local_sign_test(true);
    }
}

// One evaluation pass over every segment.
void scan()
{
    bool fully_read = true;
    bool error_found = false;
    for (int i = 0; i < total_segments; ++i) {
        tavra_segment& s = segments[static_cast<size_t>(i)];
        // A failed read skips only this segment's evaluation; the others are still read.
        if (!read_segment(s)) {
            std::printf("Error obtaining readings on channel %d\n\n", i);
            fully_read = false;
            continue;
        }
        if (evaluate_segment(s)) error_found = true;
    }

    bool missing = false;
    // A read failure outranks missing setpoints and out-of-band values.
    if (!fully_read) {
        // The error state without a message: the next good pass recovers.
        sign_status = kError;
    } else if (!good_setpoints) {
        // Without setpoints the status keeps its last value and the evaluation results are not
        // used.
        missing = true;
    } else if (error_found) {
        // The error message goes out only on the change from good or on the first evaluation.
        // Passes good, error, error, good queue one error message and then "Sign recovered".
        if (first_evaluation || sign_status == kGood) report_error();
        sign_status = kError;
        first_evaluation = false;
    } else {
        if (first_evaluation) {
            std::printf("Sign OK.\n");
            queue_message("Sign ok");
        } else if (sign_status == kError) {
            std::printf("Sign recovered.\n");
            queue_message("Sign recovered");
        }
        sign_status = kGood;
        first_evaluation = false;
    }
    if (missing && !missing_message_sent) {
        queue_message("No setpoints!");
        missing_message_sent = true;
    }
}

void append_piece(std::string& text, const std::string& piece, bool& too_long)
{
    // Each piece is cut to its first 100 characters. Once the text passes 9900, too_long stays set
    // and the caller replaces the whole reply.
    text.append(piece, 0, kReplyPiece);
    if (text.size() > kReplyLimit) too_long = true;
}

// The member pointer picks which of each segment's values is listed; the closing "]," is appended
// even after the list stops early.
void append_list(std::string& text, std::span<const tavra_segment> segs, const char* head,
                 double tavra_segment::*field, bool& too_long)
{
    append_piece(text, head, too_long);
    for (size_t i = 0; i < segs.size() && !too_long; ++i) {
        if (i > 0) append_piece(text, ",", too_long);
        char number[kReplyPiece + 1];
        std::snprintf(number, sizeof number, "%4.2f", segs[i].*field);
        append_piece(text, number, too_long);
    }
    append_piece(text, "],", too_long);
}

}  // namespace

void initialize_app_vars()
{
    under_perc = kDefaultBandPerc;
    over_perc = kDefaultBandPerc;
    for (auto& s : segments) s = tavra_segment{};
    total_segments = 0;
    sign_status = kGood;
    first_evaluation = true;
    missing_message_sent = false;
    local_test_start = 0;

    // Pre-filled with -1 so entries the configuration does not supply read as -1.
    std::array<double, TAVRA_SEGMENTS> v, c, p;
    v.fill(-1.0);
    c.fill(-1.0);
    p.fill(-1.0);
    good_setpoints = config_read_tavra_setpoints(under_perc, over_perc, v, c, p) == 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        segments[i].segment_voltage_setpoint = v[i];
        segments[i].segment_current_setpoint = c[i];
        segments[i].segment_power_setpoint = p[i];
    }
    std::printf("good_setpoints = %s\n", good_setpoints ? "True" : "False");
    std::printf("Under percentage = %g\n", under_perc);
    std::printf("Over percentage = %g\n", over_perc);
    // Only entries with a positive voltage setpoint are printed.
    for (size_t i = 0; i < segments.size(); ++i)
        if (v[i] > 0) std::printf("%d: v=%g, i=%g, p=%g\n", static_cast<int>(i), v[i], c[i], p[i]);

    // Discovery leaves the setpoint fields alone, so the i-th discovered segment is checked
    // against the i-th stored setpoint.
    tavra_discover_segments();
    sign_status = kGood;
    log_log_message(3, "Status: Starting Scan");
}

void tavra_discover_segments()
{
    // Rediscovery refills from position 0; entries past the new count keep their old data.
    total_segments = 0;
    for (int mux = 0; mux < kMuxes; ++mux) tca9548_initialize(kBus, mux);
    for (int mux = 0; mux < kMuxes; ++mux) {
        for (int channel = 1; channel <= kChannels; ++channel) {
            tca9548_select_channel(kBus, mux, channel);
            // 2 multiplexers, 8 channels and 16 addresses give 256 probes.
            for (int addr = kFirstAddr; addr <= kLastAddr; ++addr) {
                if (ina260_initialize(kBus, static_cast<unsigned char>(addr)) != 0) continue;
                std::printf("INA260 found at bus %d, channel %d, i2c addr = %d\n", mux, channel, addr);
                // Monitors beyond the table's sixteen entries are left alone.
                if (total_segments >= TAVRA_SEGMENTS) continue;
                tavra_segment& s = segments[static_cast<size_t>(total_segments++)];
                s.ina_260_addr = addr;
                s.active = true;
                s.tca_bus_num = mux;
                s.tca_channel = channel;
                char name[sizeof s.segment_friendly_name];
                // Named by address offset, e.g. address 67 gives "Seg.  3"; the same name can
                // appear on different channels.
                std::snprintf(name, sizeof name, "Seg. %2d", addr - kFirstAddr);
                set_name(s, name);
            }
        }
        // Channel 0 closes this multiplexer before the next one is scanned.
        tca9548_select_channel(kBus, mux, 0);
    }
    std::printf("Total segments = %d\n", total_segments);
    // The two-letter sign: its letters are wired to channels 5 and 7.
    if (total_segments == 2) {
        // Only a first segment on multiplexer 0 and a second on multiplexer 1 are reassigned.
        if (segments[0].tca_bus_num == 0) {
            segments[0].tca_channel = 5;
            set_name(segments[0], "O");
        }
        if (segments[1].tca_bus_num == 1) {
            segments[1].tca_channel = 7;
            set_name(segments[1], "R");
        }
    }
}

void report_error()
{
    std::printf("Sign error.\n");
    std::string message = "Sign error on segment(s):\n";
    for (int i = 0; i < total_segments && message.size() <= kErrorStop; ++i) {
        const tavra_segment& s = segments[static_cast<size_t>(i)];
        if (!s.in_error_state) continue;
        char piece[kErrorPiece + 1];
        std::snprintf(piece, sizeof piece,
                      "Segment %s\nSetpoint: I=%4.2fA, V=%4.2fV, P=%4.2fW\nFound   : I=%4.2fA, V=%4.2fV, P=%4.2fW\n",
                      s.segment_friendly_name, s.segment_current_setpoint, s.segment_voltage_setpoint,
                      s.segment_power_setpoint, s.segment_current, s.segment_voltage, s.segment_power);
        message += piece;
    }
    queue_message(message);
}

void tavra_set_calibration_points()
{
    ST7565_display_string(0, 6, 0, "Writing...", false);
    std::printf("*************************\n");
    std::printf("Writing calibration data.\n");
    // Unused slots are written as -1, so the stored table holds values only for discovered
    // segments.
    for (int i = total_segments; i < TAVRA_SEGMENTS; ++i) {
        tavra_segment& s = segments[static_cast<size_t>(i)];
        s.segment_voltage = s.segment_current = s.segment_power = -1.0;
    }
    std::array<double, TAVRA_SEGMENTS> v, c, p;
    for (size_t i = 0; i < segments.size(); ++i) {
        v[i] = segments[i].segment_voltage;
        c[i] = segments[i].segment_current;
        p[i] = segments[i].segment_power;
    }
    config_write_tavra_setpoints(under_perc, over_perc, v, c, p);
    platform::sleep_us(1000000);
    ST7565_display_string(0, 6, 0, "          ", false);
    std::printf("Calibration data written.\n");

    // The live setpoints become the last readings, so the next scan compares against them; a
    // segment whose read failed gets -1 setpoints.
    for (int i = 0; i < total_segments; ++i) {
        tavra_segment& s = segments[static_cast<size_t>(i)];
        s.segment_voltage_setpoint = s.segment_voltage;
        s.segment_current_setpoint = s.segment_current;
        s.segment_power_setpoint = s.segment_power;
    }
    std::printf("Calibration data updated on live system.\n");

    std::string message = "Calibration Values Set\n\n";
    for (int i = 0; i < total_segments && message.size() <= kCalibrationStop; ++i) {
        const tavra_segment& s = segments[static_cast<size_t>(i)];
        char piece[kCalibrationPiece + 1];
        std::snprintf(piece, sizeof piece, "Segment %s: I=%4.2fA, V=%4.2fV, P=%4.2fW\n", s.segment_friendly_name,
                      s.segment_current_setpoint, s.segment_voltage_setpoint, s.segment_power_setpoint);
        message += piece;
    }
    queue_message(message);
    // Set whatever the configuration write returned.
    good_setpoints = true;
}

// Builds one JSON object: Start, the segment names, three setpoint and three actual arrays, then
// End. For one segment "O" with a 1.5 A setpoint, "SetpointCurrent" holds [1.50].
std::string app_sign_compose_getsigndata(std::span<const tavra_segment> segs)
{
    std::string text;
    text.reserve(kReplyWork);
    bool too_long = false;
    append_piece(text, " { \"Start\": \"Start\", ", too_long);
    append_piece(text, " \"Segment\":[", too_long);
    for (size_t i = 0; i < segs.size() && !too_long; ++i) {
        if (i > 0) append_piece(text, ",", too_long);
        append_piece(text, std::string("\"") + segs[i].segment_friendly_name + "\"", too_long);
    }
    append_piece(text, "],", too_long);
    append_list(text, segs, " \"SetpointCurrent\":[", &tavra_segment::segment_current_setpoint, too_long);
    append_list(text, segs, " \"SetpointVoltage\":[", &tavra_segment::segment_voltage_setpoint, too_long);
    append_list(text, segs, " \"SetpointPower\":[", &tavra_segment::segment_power_setpoint, too_long);
    append_list(text, segs, " \"ActualCurrent\":[", &tavra_segment::segment_current, too_long);
    append_list(text, segs, " \"ActualVoltage\":[", &tavra_segment::segment_voltage, too_long);
    append_list(text, segs, " \"ActualPower\":[", &tavra_segment::segment_power, too_long);
    append_piece(text, " \"End\": \"End\"} ", too_long);
    return too_long ? "{ \"Response\": \"Error\" }" : text;
}

void app_sign_set_getsigndata_string()
{
    // The span covers only the discovered entries.
    globals_set_getsigndata_reply(
        app_sign_compose_getsigndata(std::span(segments.data(), static_cast<size_t>(total_segments))));
}

void app_sign_monitor_start()
{
    app_common_enable_sensors(kSensorPowerMon);
    app_core_initialize_devices();
    initialize_app_vars();

    while (!globals_get_app_change_request()) {
        app_check_events();
        if (app_core_now() - local_test_start > kSelfTestS) globals_set_local_sign_test(false);
        system_watchdog_feed_if_active();

        // With no segments nothing is scanned and sign_status keeps its value; the message is
        // queued once.
        if (total_segments < 1) {
            if (!missing_message_sent) {
                queue_message("No segments connected!");
                missing_message_sent = true;
            }
        } else {
            scan();
        }
        print_console();
        app_display_network_status();

        // Each line is driven to 1 while its condition holds: no segments, no setpoints, or a sign
        // not good.
        gpio_set_value(kNoSegmentsLed, total_segments < 1 ? 1 : 0);
        gpio_set_value(kNoSetpointsLed, good_setpoints ? 0 : 1);
        gpio_set_value(kSignLed, sign_status != kGood ? 1 : 0);
        // The buttons are read as levels at this moment, so a press must still be held while this
        // check runs.
        check_buttons();

        platform::sleep_us(kPassWaitUs);
        // Rebuilt after the wait, so the reply includes any discovery or calibration the buttons
        // just ran.
        app_sign_set_getsigndata_string();
        std::printf("gsd_string = %s\n", globals_get_getsigndata_reply().c_str());
        std::fflush(stdout);
        app_core_count_pass("sign");
    }
}

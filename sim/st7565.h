// The front panel: the ST7565 LCD controller behind /dev/spidev1.0 and the
// three buttons beside it.
//
// The controller takes the bytes of every SPI transfer made while chip
// select (GPIO 53) is low, as commands when A0 (GPIO 47) is 0 and as display
// data when it is 1; a low reset line (GPIO 88) resets it. Its display memory
// is 132 columns by 65 rows: pages 0-7 of 8 rows and the icon row (page 8,
// bit 0 only). The panel shows columns 0-127 of it and three icon segments.
//
// The scene key "buttons" presses S1, S2 and S3 (GPIO 89, 38, 39) at given
// times for given lengths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/ring.h"
#include "sim/meter.h"

namespace sim {

class Gpio;

// The controller's state, plain data so that a run can hand it from the
// boot's child process to the parent.
struct LcdSnapshot {
    static constexpr int kColumns = 132;
    static constexpr int kPages = 9;
    uint8_t ram[kPages][kColumns];
    bool display_on;
    bool reverse;      // 0xA7: dots inverted
    bool all_on;       // 0xA5: every dot on
    bool adc_reverse;  // 0xA1: segment order reversed
    bool com_reverse;  // 0xC8: common order reversed
    uint8_t start_line;
    uint8_t contrast;
    uint8_t bias;       // 9 or 7
    uint8_t power;      // booster, regulator, follower bits
    uint8_t regulator;  // resistor ratio
};

// The panel as a person sees it.
inline constexpr int kLcdWidth = 128;
inline constexpr int kLcdHeight = 64;
// Dot (x, y) of the panel, x 0-127 from the left, y 0-63 from the top.
bool lcd_dot(const LcdSnapshot& lcd, int x, int y);
// Whether the icon segment of a memory column (4, 69 or 80) shows.
bool lcd_icon(const LcdSnapshot& lcd, int column);

// The panel as text: a header with the icons, then the dots, two rows to a
// line in Unicode half blocks.
std::string lcd_text(const LcdSnapshot& lcd);
// The panel as a plain PBM (P1) of 128 x 65 dots: the 64 rows of the panel,
// then the icon row (1 at each of the three icon columns that shows).
std::string lcd_pbm(const LcdSnapshot& lcd);
// Writes the panel as a PNG picture, 4 pixels per dot, icons above the dots.
// False with a reason when the file cannot be written.
bool lcd_write_png(const LcdSnapshot& lcd, const std::string& path, std::string& error);

class St7565 : public Model {
public:
    explicit St7565(Meter& meter);
    void configure(Section& scene) override;

    // The controller's state now (a reset pulse since the last byte included).
    const LcdSnapshot& snapshot();
    // Command bytes in the order received (A0 low, chip selected).
    const Ring<uint8_t>& commands() const { return commands_; }
    // Command bytes this controller does not know.
    const Ring<uint8_t>& unknown_commands() const { return unknown_; }
    long data_bytes() const { return data_bytes_; }
    // Bytes that arrived while chip select was high or reset was low.
    long ignored_bytes() const { return ignored_; }
    int resets() const { return resets_; }

    static constexpr int kChipSelect = 53;
    static constexpr int kA0 = 47;
    static constexpr int kReset = 88;
    static constexpr int kS1 = 89;
    static constexpr int kS2 = 38;
    static constexpr int kS3 = 39;

    // A press of one button: from t_s, for hold_s seconds.
    struct Press {
        double t_s;
        double hold_s;
    };

private:
    void byte(uint8_t b);
    void command(uint8_t b);
    void reset();
    void catch_up_reset();

    // Looked up once: every byte on the bus reads three of its lines.
    const Gpio& gpio_;
    LcdSnapshot lcd_{};
    int page_ = 0;
    int column_ = 0;
    int rmw_column_ = -1;  // column saved by read-modify-write, or -1
    int second_byte_of_ = -1;  // a two-byte command waiting for its value
    size_t reset_seen_ = 0;    // entries of the reset line's history already seen
    Ring<uint8_t> commands_;
    Ring<uint8_t> unknown_;
    long data_bytes_ = 0;
    long ignored_ = 0;
    int resets_ = 0;
};

}  // namespace sim

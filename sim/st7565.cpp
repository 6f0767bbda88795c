/*
 * Simulates the front-panel LCD controller and renders what it shows. SPI bytes reach byte()
 * through the Spidev listener. byte() first replays any reset pulses recorded on the GPIO reset
 * line, then drops bytes while reset is low or chip select is high, and passes the rest to
 * command() or to display memory according to the A0 line. The free functions read an LcdSnapshot
 * the way the glass shows it: lcd_dot and lcd_icon apply on/off, all-on, reverse, segment and
 * common order and the start line, and the text, PBM and PNG writers build on them. configure
 * turns the scene's button presses into GPIO input levels over time.
 */
#include "sim/st7565.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "sim/gpio.h"
#include "sim/png_file.h"
#include "sim/spidev.h"

namespace sim {

namespace {

// Register values after a reset (RAM keeps its contents).
void reset_registers(LcdSnapshot& lcd)
{
    // Both the constructor and reset() call this, and reset() serves the reset line and command
    // 0xE2 alike; bias 9 is what 0xA2 selects and contrast 32 lies in the 0-63 range that 0x81
    // sets.
    lcd.display_on = false;
    lcd.reverse = false;
    lcd.all_on = false;
    lcd.adc_reverse = false;
    lcd.com_reverse = false;
    lcd.start_line = 0;
    lcd.contrast = 32;
    lcd.bias = 9;
    lcd.power = 0;
    lcd.regulator = 0;
}

// Maps a panel column to a display-memory column; with adc_reverse the 132-column memory is read
// from its far end, so panel column 0 reads memory column 131, panel column 127 reads column 4,
// and memory columns 0-3 never show.
int memory_column(const LcdSnapshot& lcd, int segment)
{
    return lcd.adc_reverse ? LcdSnapshot::kColumns - 1 - segment : segment;
}

// Panel columns of the icons, in the order of kIconNames; lcd_icon passes them through
// memory_column, so with adc_reverse icon column 4 reads memory column 127.
constexpr int kIconColumns[] = {4, 69, 80};
constexpr const char* kIconNames[] = {"presence", "LAN", "network"};

}  // namespace

bool lcd_dot(const LcdSnapshot& lcd, int x, int y)
{
    // Out-of-range coordinates read as off, which lets lcd_write_png probe x + 1 and y + 1 past
    // the edge.
    if (!lcd.display_on || x < 0 || x >= kLcdWidth || y < 0 || y >= kLcdHeight) return false;
    // All-on lights every dot whatever the memory holds and ignores reverse, but a display that is
    // off still shows nothing.
    if (lcd.all_on) return true;
    const int com = lcd.com_reverse ? kLcdHeight - 1 - y : y;
    const int line = (com + lcd.start_line) % kLcdHeight;
    const bool bit = (lcd.ram[line / 8][memory_column(lcd, x)] >> (line % 8)) & 1;
    // With reverse set, a set bit reads as off and a clear bit as on.
    return bit != lcd.reverse;
}

bool lcd_icon(const LcdSnapshot& lcd, int column)
{
    if (!lcd.display_on || column < 0 || column >= kLcdWidth) return false;
    if (lcd.all_on) return true;
    // Icons come only from bit 0 of page 8; the start line and common order do not move them.
    const bool bit = lcd.ram[8][memory_column(lcd, column)] & 1;
    return bit != lcd.reverse;
}

std::string lcd_text(const LcdSnapshot& lcd)
{
    std::string out = lcd.display_on ? "display on" : "display off";
    out += " | icons:";
    for (int i = 0; i < 3; ++i) {
        out += std::string(" ") + kIconNames[i] + (lcd_icon(lcd, kIconColumns[i]) ? " on" : " off");
        if (i < 2) out += ",";
    }
    out += "\n+" + std::string(kLcdWidth, '-') + "+\n";
    static const char* kHalf[] = {" ", "\u2580", "\u2584", "\u2588"};  // none, upper, lower, both
    // Each text line packs rows y and y + 1 into one half block, 1 for the upper row and 2 for the
    // lower, so both lit picks index 3, the full block; kLcdHeight is even, so y + 1 stays on the
    // panel.
    for (int y = 0; y < kLcdHeight; y += 2) {
        out += "|";
        for (int x = 0; x < kLcdWidth; ++x) out += kHalf[(lcd_dot(lcd, x, y) ? 1 : 0) | (lcd_dot(lcd, x, y + 1) ? 2 : 0)];
        out += "|\n";
    }
    out += "+" + std::string(kLcdWidth, '-') + "+\n";
    return out;
}

std::string lcd_pbm(const LcdSnapshot& lcd)
{
    std::string out = "P1\n" + std::to_string(kLcdWidth) + " " + std::to_string(kLcdHeight + 1) + "\n";
    for (int y = 0; y < kLcdHeight; ++y) {
        // In a plain PBM, 1 is black, so lit dots come out black.
        for (int x = 0; x < kLcdWidth; ++x) out += lcd_dot(lcd, x, y) ? '1' : '0';
        out += '\n';
    }
    for (int x = 0; x < kLcdWidth; ++x) {
        bool on = false;
        for (int c : kIconColumns) on = on || (x == c && lcd_icon(lcd, c));
        out += on ? '1' : '0';
    }
    out += '\n';
    return out;
}

namespace {

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kBezel{42, 44, 46};
constexpr Rgb kGlass{188, 202, 156};
constexpr Rgb kDotOff{178, 193, 146};  // a faint matrix, as on the real glass
constexpr Rgb kDotOn{28, 38, 44};

constexpr int kScale = 4;  // pixels per dot
// A dot fills 3 of its 4 pixels each way, leaving a 1-pixel gap that the drawing loop fills only
// between lit neighbours.
constexpr int kDotSize = 3;
constexpr int kBezelWidth = 12;
constexpr int kGlassPad = 8;
// Pixel height of the band above the dots where the icons are centred; a 9 x 9 picture at scale 2
// is 18 pixels, leaving 4 above and 4 below.
constexpr int kIconStrip = 26;
constexpr int kIconScale = 2;

// Pictures of the three icon segments, 9 x 9.
constexpr const char* kIconArt[3][9] = {
    {"...###...", "...###...", "....#....", ".#######.", "...###...", "...###...", "...#.#...", "..##.##..",
     "..#...#.."},
    {"...###...", "...#.#...", "...###...", "....#....", ".#######.", ".#.....#.", "###...###", "#.#...#.#",
     "###...###"},
    {"#...#...#", ".#..#..#.", "..#.#.#..", "...###...", "....#....", "....#....", "....#....", "....#....",
     "...###..."},
};

// RGB canvas, three bytes per pixel in row order; fill clips to the canvas, so callers can pass
// rectangles that run off an edge.
class Image {
public:
    Image(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 3) {}
    void fill(int x0, int y0, int w, int h, Rgb c)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) {
                if (x < 0 || y < 0 || x >= w_ || y >= h_) continue;
                uint8_t* p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
            }
    }
    bool write(const std::string& path, std::string& error) const
    {
        return write_rgb_png(path, w_, h_, px_.data(), error);
    }

private:
    int w_, h_;
    std::vector<uint8_t> px_;
};

}  // namespace

bool lcd_write_png(const LcdSnapshot& lcd, const std::string& path, std::string& error)
{
    const int glass_x = kBezelWidth;
    const int glass_y = kBezelWidth;
    // Example: 2 * 8 + 128 * 4 = 528 pixels wide and 16 + 26 + 64 * 4 = 298 high, so with the
    // bezel the picture is 552 x 322.
    const int glass_w = 2 * kGlassPad + kLcdWidth * kScale;
    const int glass_h = 2 * kGlassPad + kIconStrip + kLcdHeight * kScale;
    Image img(glass_w + 2 * kBezelWidth, glass_h + 2 * kBezelWidth);
    img.fill(0, 0, glass_w + 2 * kBezelWidth, glass_h + 2 * kBezelWidth, kBezel);
    img.fill(glass_x, glass_y, glass_w, glass_h, kGlass);

    const int dots_x = glass_x + kGlassPad;
    // Dots start at pixel (20, 54): bezel 12 plus padding 8, and below that the 26-pixel icon
    // band.
    const int dots_y = glass_y + kGlassPad + kIconStrip;
    // Neighbouring lit dots run together, as on the glass, so that inverted
    // text stays readable.
    for (int y = 0; y < kLcdHeight; ++y)
        for (int x = 0; x < kLcdWidth; ++x) {
            const bool on = lcd_dot(lcd, x, y);
            const int px = dots_x + x * kScale;
            const int py = dots_y + y * kScale;
            img.fill(px, py, kDotSize, kDotSize, on ? kDotOn : kDotOff);
            // An off dot stays a faint 3 x 3 square with gaps around it.
            if (!on) continue;
            const bool right = lcd_dot(lcd, x + 1, y);
            const bool below = lcd_dot(lcd, x, y + 1);
            // A gap is filled only when the neighbour on that side is lit too, and the corner gap
            // only when all four dots are, so a lone lit dot stays a 3 x 3 square.
            if (right) img.fill(px + kDotSize, py, kScale - kDotSize, kDotSize, kDotOn);
            if (below) img.fill(px, py + kDotSize, kDotSize, kScale - kDotSize, kDotOn);
            if (right && below && lcd_dot(lcd, x + 1, y + 1))
                img.fill(px + kDotSize, py + kDotSize, kScale - kDotSize, kScale - kDotSize, kDotOn);
        }

    // Icons sit above their segment columns; an icon that is off stays faintly visible.
    for (int i = 0; i < 3; ++i) {
        // The picture always sits at its column's position; only its colour follows lcd_icon.
        const Rgb colour = lcd_icon(lcd, kIconColumns[i]) ? kDotOn : kDotOff;
        // cx is the middle pixel of the icon's column and x0 backs off half the 18-pixel picture.
        // Example: column 4 gives cx = 20 + 16 + 2 = 38 and x0 = 29; y0 is 12 + 8 + 4 = 24 for
        // every icon.
        const int cx = dots_x + kIconColumns[i] * kScale + kScale / 2;
        const int x0 = cx - 9 * kIconScale / 2;
        const int y0 = glass_y + kGlassPad + (kIconStrip - 9 * kIconScale) / 2;
        for (int r = 0; r < 9; ++r)
            for (int c = 0; c < 9; ++c)
                if (kIconArt[i][r][c] == '#')
                    img.fill(x0 + c * kIconScale, y0 + r * kIconScale, kIconScale, kIconScale, colour);
    }
    // Any failure to write comes back through write_rgb_png's error text.
    return img.write(path, error);
}

// Installs itself as the Spidev listener, so every transferred byte passes through byte(); the
// listener holds this, so it must not be called after this object is gone.
St7565::St7565(Meter& meter) : Model(meter), gpio_(meter.model<Gpio>())
{
    reset_registers(lcd_);
    meter.model<Spidev>().listener = [this](std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) byte(b);
    };
}

// For each of S1, S2 and S3 listed under "buttons", checks its presses and drives that GPIO line
// from a function of time. fail is called when a button is also listed in gpio.inputs, the entry
// is not a list, a press is malformed, a time is negative or not finite, a hold is 0 or less, or a
// press starts before the one before it ends.
void St7565::configure(Section& scene)
{
    auto buttons = scene.object("buttons");
    if (!buttons) return;
    const nlohmann::json* gpio = scene.raw("gpio");
    const struct {
        const char* name;
        int line;
    } lines[] = {{"S1", kS1}, {"S2", kS2}, {"S3", kS3}};
    for (const auto& [name, line] : lines) {
        const nlohmann::json* list = buttons->raw(name);
        if (!list) continue;
        if (gpio && gpio->contains("inputs") && (*gpio)["inputs"].contains(std::to_string(line)))
            buttons->fail(name, "GPIO " + std::to_string(line) + " is also driven by gpio.inputs; use one of the two");
        if (!list->is_array()) buttons->fail(name, "expected a list of presses [[seconds, hold seconds], ...]");
        std::vector<Press> presses;
        for (size_t i = 0; i < list->size(); ++i) {
            const auto& p = (*list)[i];
            const std::string which = "press " + std::to_string(i + 1) + " " + p.dump();
            if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
                buttons->fail(name, which + ": expected [seconds, hold seconds]");
            const double t = p[0].get<double>();
            const double hold = p[1].get<double>();
            // The test is negated so that NaN, which fails every comparison, is caught too.
            if (!(t >= 0 && std::isfinite(t))) buttons->fail(name, which + ": the time must be 0 or more seconds");
            if (!(hold > 0 && std::isfinite(hold))) buttons->fail(name, which + ": the hold must be above 0 seconds");
            // Presses must come in time order; [[1, 0.5], [1.5, 1]] passes because 1.5 is not
            // before 1 + 0.5, while [[1, 0.5], [1.4, 1]] fails.
            if (!presses.empty() && t < presses.back().t_s + presses.back().hold_s)
                buttons->fail(name, which + ": starts before the press before it has ended");
            presses.push_back({t, hold});
        }
        // Buttons read 0 while pressed.
        meter_.model<Gpio>().drive(line, [presses](double t) {
            for (const auto& p : presses)
                if (t >= p.t_s && t < p.t_s + p.hold_s) return 0;
            return 1;
        });
    }
    buttons->finish();
}

// The returned reference stays tied to this object, so it changes as later bytes and reset pulses
// arrive.
const LcdSnapshot& St7565::snapshot()
{
    catch_up_reset();
    return lcd_;
}

void St7565::catch_up_reset()
{
    // The history keeps only its newest entries: count what is new by the
    // total ever written.
    const auto& history = gpio_.history(kReset);
    // Example: total 10, reset_seen_ 7 and 4 kept entries give fresh = min(3, 4) = 3, so the last
    // three entries are checked; if more pulses were written than the history keeps, only the kept
    // ones are replayed.
    const size_t fresh = std::min(history.total() - reset_seen_, history.size());
    for (size_t i = history.size() - fresh; i < history.size(); ++i)
        if (history[i].level == 0) reset();
    reset_seen_ = history.total();
}

// Clears the page, column, read-modify-write and pending two-byte state along with the registers;
// the display memory is left as it is.
void St7565::reset()
{
    ++resets_;
    reset_registers(lcd_);
    page_ = 0;
    column_ = 0;
    rmw_column_ = -1;
    second_byte_of_ = -1;
}

void St7565::byte(uint8_t b)
{
    // Resets must be applied before this byte, since the line may have gone low and high again
    // since the last one.
    catch_up_reset();
    // Reset is active at level 0 and chip select is active low, so either condition drops the
    // byte.
    if (gpio_.level(kReset) == 0 || gpio_.level(kChipSelect) != 0) {
        ++ignored_;
        return;
    }
    if (gpio_.level(kA0) == 0) {
        commands_.push_back(b);
        command(b);
        return;
    }
    ++data_bytes_;
    // Commands 0xB9-0xBF set pages 9-15, which have no memory: data to them is dropped, yet the
    // column still advances.
    if (page_ < LcdSnapshot::kPages) lcd_.ram[page_][column_] = b;
    // The column counter stops at the last column; it never wraps to the next page.
    if (column_ < LcdSnapshot::kColumns - 1) ++column_;
}

// The masked command families are tested before the switch; bytes that match none of them and are
// not listed in it, such as 0x30-0x3F or 0x80, are recorded as unknown.
void St7565::command(uint8_t b)
{
    // The byte after 0x81, 0xAC, 0xAD or 0xF8 is always taken as that command's value, even if it
    // looks like a command itself.
    if (second_byte_of_ >= 0) {
        const int first = second_byte_of_;
        second_byte_of_ = -1;
        if (first == 0x81) lcd_.contrast = b & 0x3F;
        // 0xAC/0xAD (static indicator) and 0xF8 (booster ratio) take a value the panel does not show.
        return;
    }
    if ((b & 0xF0) == 0xB0) {
        page_ = b & 0x0F;
        if (page_ >= LcdSnapshot::kPages) unknown_.push_back(b);
    } else if ((b & 0xF0) == 0x10) {
        // The column address comes in two halves that keep each other: 0x1H sets bits 4-7 and 0x0L
        // bits 0-3. Example: 0x18 then 0x03 gives 0x83 = 131; 0x19 alone would give 144, clamped
        // to 131.
        column_ = std::min(((b & 0x0F) << 4) | (column_ & 0x0F), LcdSnapshot::kColumns - 1);
    } else if ((b & 0xF0) == 0x00) {
        column_ = std::min((column_ & 0xF0) | (b & 0x0F), LcdSnapshot::kColumns - 1);
    } else if ((b & 0xC0) == 0x40) {
        // Six bits, so the start line is 0-63 and matches the modulo in lcd_dot.
        lcd_.start_line = b & 0x3F;
    } else if ((b & 0xF0) == 0xC0) {
        // Only bit 3 counts, so 0xC0-0xC7 select normal order and 0xC8-0xCF reversed order.
        lcd_.com_reverse = (b & 0x08) != 0;
    } else if ((b & 0xF8) == 0x28) {
        lcd_.power = b & 0x07;
    } else if ((b & 0xF8) == 0x20) {
        lcd_.regulator = b & 0x07;
    } else {
        switch (b) {
        case 0xAE: lcd_.display_on = false; break;
        case 0xAF: lcd_.display_on = true; break;
        case 0xA0: lcd_.adc_reverse = false; break;
        case 0xA1: lcd_.adc_reverse = true; break;
        case 0xA2: lcd_.bias = 9; break;
        case 0xA3: lcd_.bias = 7; break;
        case 0xA4: lcd_.all_on = false; break;
        case 0xA5: lcd_.all_on = true; break;
        case 0xA6: lcd_.reverse = false; break;
        case 0xA7: lcd_.reverse = true; break;
        case 0xE0: rmw_column_ = column_; break;
        // Returns to the column saved by 0xE0 once and then forgets it, so a second 0xEE without a
        // new 0xE0 leaves the column alone.
        case 0xEE:
            if (rmw_column_ >= 0) column_ = rmw_column_;
            rmw_column_ = -1;
            break;
        case 0xE2: {
            // The internal reset sets the registers but keeps the memory.
            const int n = resets_;
            reset();
            resets_ = n;
            break;
        }
        case 0xE3: break;  // no operation
        case 0x81:
        case 0xAC:
        case 0xAD:
        // Each of these waits for one value byte, which the next command byte supplies.
        case 0xF8: second_byte_of_ = b; break;
        default: unknown_.push_back(b); break;
        }
    }
}

}  // namespace sim

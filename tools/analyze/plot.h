// Plots of an analysis as PNG pictures: the waveform and its spectrum for
// a light capture, the SPD and the CIE 1931 diagram for a spectrum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/analyze/colour_standard.h"
#include "tools/analyze/flicker_standard.h"

namespace analyze {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kPaper{255, 255, 255};
inline constexpr Rgb kInk{0, 0, 0};
inline constexpr Rgb kGrid{200, 200, 200};
inline constexpr Rgb kTrace{31, 87, 180};
inline constexpr Rgb kMark{210, 40, 40};
inline constexpr Rgb kLocus{120, 120, 120};
inline constexpr Rgb kPlanck{230, 140, 20};

// An RGB raster with the few drawing operations the plots need.
class Canvas {
public:
    Canvas(int width, int height);
    int width() const { return w_; }
    int height() const { return h_; }
    void set(int x, int y, Rgb c);
    Rgb at(int x, int y) const;
    void fill(int x, int y, int w, int h, Rgb c);
    void line(double x0, double y0, double x1, double y1, Rgb c);
    void frame(int x, int y, int w, int h, Rgb c);
    // 8 x 8 LCD font, the top-left corner at (x, y).
    void text(int x, int y, const std::string& s, Rgb c);
    bool write_png(const std::string& path, std::string& error) const;

private:
    int w_, h_;
    std::vector<uint8_t> px_;
};

// Where a plot panel sits and what its axes span.
struct Panel {
    int left, top, width, height;
    double x0, x1, y0, y1;
    double px(double x) const { return left + (x - x0) / (x1 - x0) * width; }
    double py(double y) const { return top + height - (y - y0) / (y1 - y0) * height; }
};

inline constexpr int kFlickerWidth = 900;
inline constexpr int kFlickerHeight = 660;
inline constexpr int kSpectrumWidth = 900;
inline constexpr int kSpectrumHeight = 470;

// Panels of the flicker picture: one period, ten periods, the spectrum.
Panel flicker_period_panel(double period_s, double top_volts, int periods);
Panel flicker_spectrum_panel(double top_hz, double top_percent);
// Panels of the spectrum picture: the SPD and the chromaticity diagram.
Panel spectrum_spd_panel(double nm0, double nm1);
Panel spectrum_cie_panel();

void plot_flicker(Canvas& c, const std::vector<double>& volts, double rate_hz, const StandardFlicker& s);
void plot_spectrum(Canvas& c, const Curve& spectrum, const std::optional<Chromaticity>& xy,
                   const std::optional<Cct>& cct, std::optional<int> quadrangle);

}  // namespace analyze

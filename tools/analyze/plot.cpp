/*
 * Draws the analysis pictures into an in-memory RGB raster and writes it out as PNG. Canvas holds
 * a row-major buffer of three bytes per pixel, starting white, and every drawing primitive ends in
 * set, which drops points outside the raster, so callers may draw partly off the picture. Panel
 * maps data values to pixel coordinates, and the panel functions fix where each panel sits and
 * what its axes span. plot_flicker and plot_spectrum first clear the whole canvas, then draw
 * titles, frames, labels and traces, so a caller builds a Canvas, calls one of them, then
 * write_png.
 */
#include "tools/analyze/plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "display/fonts.h"
#include "sim/png_file.h"
#include "tools/analyze/cie_tables.h"

namespace analyze {

// The size is computed in size_t, so a large width times height does not overflow int; 255 in
// every byte makes the raster start as kPaper.
Canvas::Canvas(int width, int height) : w_(width), h_(height), px_(static_cast<size_t>(width) * height * 3, 255) {}

void Canvas::set(int x, int y, Rgb c)
{
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    // Row-major: with w_ = 900, pixel (2, 1) starts at byte (900 + 2) * 3 = 2706.
    uint8_t* p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

Rgb Canvas::at(int x, int y) const
{
    // Reads beyond the edge look like blank paper.
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return kPaper;
    const uint8_t* p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
    return {p[0], p[1], p[2]};
}

void Canvas::fill(int x, int y, int w, int h, Rgb c)
{
    // No clipping is needed here because set drops outside points; a zero or negative w or h draws
    // nothing.
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) set(i, j, c);
}

void Canvas::line(double x0, double y0, double x1, double y1, Rgb c)
{
    // Non-finite ends are skipped so that lround never sees NaN or infinity.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    // One step per pixel along the longer axis: (0, 0) to (10, 3) gives 10 steps and 11 points.
    // The 10000 cap bounds the work for a line far off the canvas; equal ends give n = 0 and a
    // single point.
    const double steps = std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
    const int n = static_cast<int>(std::min(steps, 10000.0));
    for (int i = 0; i <= n; ++i) {
        const double f = n == 0 ? 0.0 : static_cast<double>(i) / n;
        set(static_cast<int>(std::lround(x0 + (x1 - x0) * f)), static_cast<int>(std::lround(y0 + (y1 - y0) * f)), c);
    }
}

void Canvas::frame(int x, int y, int w, int h, Rgb c)
{
    // The bottom edge is one pixel wider than the others so that it fills the corner (x + w, y +
    // h), which the right edge stops short of.
    fill(x, y, w, 1, c);
    fill(x, y + h, w + 1, 1, c);
    fill(x, y, 1, h, c);
    fill(x + w, y, 1, h, c);
}

void Canvas::text(int x, int y, const std::string& s, Rgb c)
{
    for (const char ch : s) {
        const int code = static_cast<unsigned char>(ch);
        // Characters outside the font's range are drawn as the blank glyph; the index counts from
        // FONT8_FIRST.
        const int glyph = (code < FONT8_FIRST || code > FONT8_LAST ? FONT8_BLANK : code) - FONT8_FIRST;
        for (int col = 0; col < 8; ++col) {
            // Each glyph is eight bytes, one per column, with bit 0 the top row.
            const unsigned bits = font8[static_cast<size_t>(glyph * 8 + col)] & 0xffu;
            for (int row = 0; row < 8; ++row)
                if (bits & (1u << row)) set(x + col, y + row, c);
        }
        x += 8;
    }
}

bool Canvas::write_png(const std::string& path, std::string& error) const
{
    return sim::write_rgb_png(path, w_, h_, px_.data(), error);
}

namespace {

std::string fmt(const char* f, double v)
{
    char buf[64];
    // snprintf truncates at 63 characters; the format must take exactly one double.
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

void draw_frame(Canvas& c, const Panel& p)
{
    c.frame(p.left, p.top, p.width, p.height, kInk);
}

// A label ending just left of x.
void text_left_of(Canvas& c, int x, int y, const std::string& s)
{
    // Leaves a 4-pixel gap: "0.9" at x = 520 starts at 520 - 4 - 24 = 492.
    c.text(x - 4 - 8 * static_cast<int>(s.size()), y, s, kInk);
}

// The period shown: the dominant one, or 10 ms when nothing flickers.
double period_of(const StandardFlicker& s)
{
    // A 100 Hz dominant frequency gives 0.01 s.
    return s.dominant_hz ? 1.0 / *s.dominant_hz : 0.010;
}

void waveform(Canvas& c, const Panel& p, const std::vector<double>& volts, double rate_hz, const std::string& caption,
              double span_s)
{
    draw_frame(c, p);
    c.text(p.left, p.top - 14, caption, kInk);
    text_left_of(c, p.left, p.top, fmt("%.3g V", p.y1));
    text_left_of(c, p.left, p.top + p.height - 8, "0");
    c.text(p.left, p.top + p.height + 6, "0", kInk);
    const std::string end = fmt("%.4g ms", span_s * 1000.0);
    // Right-aligned so the text ends at the frame's right edge.
    c.text(p.left + p.width - 8 * static_cast<int>(end.size()), p.top + p.height + 6, end, kInk);
    // The samples that cover the span plus one, capped at those available: 0.01 s at 10 kHz gives
    // 101. Time runs from the first sample.
    const auto n = static_cast<size_t>(std::min<double>(std::ceil(span_s * rate_hz) + 1, static_cast<double>(volts.size())));
    for (size_t i = 1; i < n; ++i)
        c.line(p.px((i - 1) / rate_hz), p.py(volts[i - 1]), p.px(i / rate_hz), p.py(volts[i]), kTrace);
}

}  // namespace

Panel flicker_period_panel(double period_s, double top_volts, int periods)
{
    // The one-period panel sits on the left; any other count goes to the right at 520.
    const int left = periods == 1 ? 70 : 520;
    return {left, 50, 350, 220, 0.0, period_s * periods, 0.0, top_volts};
}

Panel flicker_spectrum_panel(double top_hz, double top_percent)
{
    return {70, 340, 800, 270, 0.0, top_hz, 0.0, top_percent};
}

Panel spectrum_spd_panel(double nm0, double nm1)
{
    return {60, 50, 380, 360, nm0, nm1, 0.0, 1.05};
}

Panel spectrum_cie_panel()
{
    return {520, 50, 320, 360, 0.0, 0.8, 0.0, 0.9};
}

void plot_flicker(Canvas& c, const std::vector<double>& volts, double rate_hz, const StandardFlicker& s)
{
    c.fill(0, 0, c.width(), c.height(), kPaper);
    std::string title = "flicker " + (s.percent_flicker ? fmt("%.1f %%", *s.percent_flicker) : std::string("-")) +
                        "  index " + (s.flicker_index ? fmt("%.3f", *s.flicker_index) : std::string("-")) +
                        "  dominant " + (s.dominant_hz ? fmt("%.1f Hz", *s.dominant_hz) : std::string("none")) +
                        "  SVM " + fmt("%.2f", s.svm) + "  IEEE 1789: " + s.ieee1789;
    c.text(10, 10, title, kInk);

    double top = 0;
    for (double v : volts) top = std::max(top, v);
    // 10% headroom above the highest sample; if none is positive the axis spans 0 to 1 V.
    top = top > 0 ? top * 1.1 : 1.0;
    const double period = period_of(s);
    waveform(c, flicker_period_panel(period, top, 1), volts, rate_hz, "one period", period);
    waveform(c, flicker_period_panel(period, top, 10), volts, rate_hz, "ten periods", 10 * period);

    double top_hz = 3000.0;
    // At least 3000 Hz, widened to 1.25 times the highest listed component, then capped at the
    // Nyquist frequency: a 4000 Hz component gives 5000 Hz, cut to 4000 Hz at an 8000 Hz rate.
    for (const Component& k : s.top) top_hz = std::max(top_hz, 1.25 * k.hz);
    top_hz = std::min(top_hz, rate_hz / 2);
    double top_percent = 1.0;
    // Bin 0 is skipped; the scale takes the largest visible bin as a percentage with 10% headroom,
    // and never less than 1%.
    for (size_t k = 1; k < s.spectrum.size() && k * s.bin_hz <= top_hz; ++k)
        top_percent = std::max(top_percent, 110.0 * s.spectrum[k]);
    const Panel p = flicker_spectrum_panel(top_hz, top_percent);
    draw_frame(c, p);
    c.text(p.left, p.top - 14, "spectrum: amplitude in % of the mean", kInk);
    text_left_of(c, p.left, p.top, fmt("%.3g %%", top_percent));
    c.text(p.left, p.top + p.height + 6, "0", kInk);
    const std::string end = fmt("%.0f Hz", top_hz);
    c.text(p.left + p.width - 8 * static_cast<int>(end.size()), p.top + p.height + 6, end, kInk);
    // Each pixel column shows the strongest bin that falls in it.
    std::vector<double> column(static_cast<size_t>(p.width) + 1, 0.0);
    for (size_t k = 1; k < s.spectrum.size() && k * s.bin_hz <= top_hz; ++k) {
        // Bins up to top_hz map to offsets 0 through width, which is why column holds width + 1
        // entries.
        const auto x = static_cast<size_t>(std::lround(p.px(k * s.bin_hz) - p.left));
        column[x] = std::max(column[x], 100.0 * s.spectrum[k]);
    }
    for (size_t x = 0; x < column.size(); ++x)
        if (column[x] > 0) c.line(p.left + x, p.py(0), p.left + x, p.py(column[x]), kTrace);
    int row = 0;
    for (const Component& k : s.top) {
        // Components beyond the axis get no marker.
        if (k.hz > top_hz) continue;
        const double x = p.px(k.hz);
        // Capped at the axis top so the marker stays inside the panel.
        const double y = p.py(std::min(100.0 * k.amplitude * 1.0, top_percent));
        // Rows widen upward from one pixel at y - 4 to nine at y - 8, a triangle pointing down at
        // the bar.
        for (int d = 0; d < 5; ++d) c.line(x - d, y - 4 - d, x + d, y - 4 - d, kMark);
        const std::string label = fmt("%.0f Hz", k.hz);
        // Labels alternate between 20 and 30 pixels above the marker so neighbours stagger, but
        // never start above 2 pixels below the panel top.
        const int ly = std::max(p.top + 2, static_cast<int>(y) - 20 - 10 * (row++ % 2));
        c.text(static_cast<int>(x) + 6, ly, label, kMark);
    }
}

void plot_spectrum(Canvas& c, const Curve& spectrum, const std::optional<Chromaticity>& xy,
                   const std::optional<Cct>& cct, std::optional<int> quadrangle)
{
    c.fill(0, 0, c.width(), c.height(), kPaper);
    std::string title = xy ? fmt("x %.4f", xy->x) + fmt("  y %.4f", xy->y) : std::string("no colour");
    if (cct) title += fmt("  CCT %.0f K", cct->kelvin) + fmt("  Duv %.4f", cct->duv);
    title += quadrangle ? fmt("  ANSI C78.377: %.0f K", *quadrangle) : std::string("  ANSI C78.377: none");
    c.text(10, 10, title, kInk);

    // With no samples the axis falls back to the grid's range; with one sample only the end does.
    const double nm0 = spectrum.nm.empty() ? kGridStartNm : spectrum.nm.front();
    const double nm1 = spectrum.nm.size() < 2 ? kGridEndNm : spectrum.nm.back();
    const Panel s = spectrum_spd_panel(nm0, nm1);
    draw_frame(c, s);
    c.text(s.left, s.top - 14, "spectral power, relative", kInk);
    c.text(s.left, s.top + s.height + 6, fmt("%.0f", nm0), kInk);
    const std::string end = fmt("%.0f nm", nm1);
    c.text(s.left + s.width - 8 * static_cast<int>(end.size()), s.top + s.height + 6, end, kInk);
    double top = 0;
    for (double v : spectrum.value) top = std::max(top, v);
    // The trace is normalised to its peak with negatives clamped to 0; without a positive value
    // nothing is drawn.
    if (top > 0)
        for (size_t i = 1; i < spectrum.nm.size(); ++i)
            c.line(s.px(spectrum.nm[i - 1]), s.py(std::max(0.0, spectrum.value[i - 1] / top)), s.px(spectrum.nm[i]),
                   s.py(std::max(0.0, spectrum.value[i] / top)), kTrace);

    const Panel d = spectrum_cie_panel();
    // Interior grid lines every 0.1; the frame is drawn afterwards over them.
    for (int k = 1; k < 8; ++k) c.line(d.px(k / 10.0), d.top, d.px(k / 10.0), d.top + d.height, kGrid);
    for (int k = 1; k < 9; ++k) c.line(d.left, d.py(k / 10.0), d.left + d.width, d.py(k / 10.0), kGrid);
    draw_frame(c, d);
    c.text(d.left, d.top - 14, "CIE 1931 x, y", kInk);
    c.text(d.left - 8, d.top + d.height + 6, "0", kInk);
    c.text(d.left + d.width - 24, d.top + d.height + 6, "0.8", kInk);
    text_left_of(c, d.left, d.top, "0.9");
    // Spectral locus, closed by the line of purples.
    std::vector<std::array<double, 2>> locus;
    for (int k = 0; k < CIE_TABLE_ROWS; ++k) {
        const double X = cie_1931_d65[k][0], Y = cie_1931_d65[k][1], Z = cie_1931_d65[k][2];
        // Rows whose X + Y + Z is zero are skipped, since x = X / (X + Y + Z) would divide by
        // zero.
        if (X + Y + Z > 0) locus.push_back({X / (X + Y + Z), Y / (X + Y + Z)});
    }
    for (size_t i = 0; i < locus.size(); ++i) {
        const auto& a = locus[i];
        // The index wraps to the first point, so the last segment joins the two ends of the locus.
        const auto& b = locus[(i + 1) % locus.size()];
        c.line(d.px(a[0]), d.py(a[1]), d.px(b[0]), d.py(b[1]), kLocus);
    }
    for (const Quadrangle& q : kAnsiQuadrangles) {
        const auto k = quadrangle_corners(q);
        for (size_t i = 0; i < 4; ++i)
            c.line(d.px(k[i][0]), d.py(k[i][1]), d.px(k[(i + 1) % 4][0]), d.py(k[(i + 1) % 4][1]), kLocus);
    }
    std::array<double, 2> prev{};
    for (int i = 0; i <= 120; ++i) {
        // 121 temperatures from 1000 K to 20000 K, evenly spaced on a log scale: i = 60 gives 1000
        // times the square root of 20, about 4472 K.
        const double t = 1000.0 * std::pow(20.0, i / 120.0);
        const auto uv = planck_uv(t);
        const auto p = xy_of_uv(uv[0], uv[1]);
        if (i > 0) c.line(d.px(prev[0]), d.py(prev[1]), d.px(p[0]), d.py(p[1]), kPlanck);
        prev = p;
    }
    for (double t : {2000.0, 3000.0, 4000.0, 6500.0, 10000.0}) {
        const auto uv = planck_uv(t);
        const auto p = xy_of_uv(uv[0], uv[1]);
        // A short diagonal tick at each labelled temperature, with the label just below it.
        c.line(d.px(p[0]) - 3, d.py(p[1]) + 3, d.px(p[0]) + 3, d.py(p[1]) - 3, kPlanck);
        c.text(static_cast<int>(d.px(p[0])) - 12, static_cast<int>(d.py(p[1])) + 6, fmt("%.0f", t), kPlanck);
    }
    if (xy) {
        const double x = d.px(xy->x), y = d.py(xy->y);
        // Three lines in each direction make a cross with 7-pixel arms, three pixels thick.
        for (int w = -1; w <= 1; ++w) {
            c.line(x - 7, y + w, x + 7, y + w, kMark);
            c.line(x + w, y - 7, x + w, y + 7, kMark);
        }
    }
}

}  // namespace analyze

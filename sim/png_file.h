// Writes 8-bit RGB pictures as PNG files: the LCD snapshots of the virtual
// meter and orvex-analyze's plots.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// rgb holds width x height pixels, three bytes each, rows top first. On
// failure error says why (the system's text, or that encoding failed).
bool write_rgb_png(const std::string& path, int width, int height, const uint8_t* rgb, std::string& error);

}  // namespace sim

// Spectral data of the virtual meter's optics: public tables read from
// colord-data (the CIE 1931 observer, the CIE illuminants), the closed-form
// spectra (Planck, the melanopic opsin template), and this unit's own optical
// constants. The photometer and spectrometer models use the constants as the
// truth; orvex-lighttables turns the same constants into the factory files a
// calibrated unit carries, and the observer into the firmware's colour table.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace sim::optics {

inline constexpr const char* kColordCmf = "/usr/share/colord/cmf/CIE1931-2deg-XYZ.cmf";
inline constexpr const char* kColordIlluminants = "/usr/share/colord/illuminant/";

// A spectrum on an even wavelength grid; linear between samples, 0 outside.
struct Sampled {
    double start_nm = 0;
    double step_nm = 1;
    std::vector<double> values;
    double at(double nm) const;
    double end_nm() const { return start_nm + step_nm * static_cast<double>(values.size() - 1); }
};

// Reads a colord spectral file (.cmf or .sp): one Sampled per data set.
// False with a message naming the file and line when it is missing or bad.
bool read_colord(const std::string& path, std::vector<Sampled>& sets, std::string& error);

// Spectral radiance of a black body, relative (W / m^2 / sr / m).
double planck(double nm, double kelvin);
// Govardovskii A1 visual-pigment template with its peak at 480 nm
// (melanopsin), alpha and beta bands, peak 1 near 480 nm.
double melanopic_template(double nm);

// This unit's spectrometer (a C12880MA).
inline constexpr const char* kSpectrometerSerial = "21K00417";
// Pixel wavelengths: A0 + B1 p + ... + B5 p^5, pixels 1..288.
inline constexpr std::array<double, 6> kWavelengthCoefficients{338.9, 1.955, -6.0e-4, -2.0e-7, 3.0e-10, -1.0e-13};
double pixel_nm(const std::array<double, 6>& coefficients, int pixel);
// Relative response of the sensor, 1 at its peak near 590 nm.
double sensor_response(double nm);
// Transmittance of the input optic (diffuser and window).
double input_optic_transmittance(double nm);
// Video level of a dark pixel, volts.
inline constexpr double kSpectrometerFloorVolts = 0.55;

// This unit's photometer: dark output of gain stage 1 with Rf 1, 2, 3
// (stages 2 and 3 amplify it by 17 and 131); inside the factory limits.
inline constexpr std::array<double, 3> kTiaDarkVolts{0.0100, 0.0102, 0.0098};
// Photodiode responsivity behind the diffuser, amperes per lux.
inline constexpr double kResponsivity = 6e-10;

// Text of light/cie_colour_match.h, from colord's CIE 1931 2-degree
// observer, 380 to 780 nm in 5 nm steps, rounded to four decimals.
bool cie_table_source(std::string& text, std::string& error);

// Text of tools/analyze/cie_tables.h: colord's CIE 1931 2-degree observer
// and illuminant D65, 360 to 830 nm in 5 nm steps, unrounded.
bool cie_standard_tables_source(std::string& text, std::string& error);

// The factory files of the configuration directory, by file name.
bool factory_files(std::vector<std::pair<std::string, std::string>>& files, std::string& error);
// The same as committed C++ source (sim/data/factory_files.inc).
bool factory_files_source(std::string& text, std::string& error);
// The committed factory files, compiled in.
const std::vector<std::pair<std::string, std::string>>& committed_factory_files();
// Writes the named committed factory files into root's configuration directory.
void write_factory_files(const std::string& root, const std::vector<std::string>& names);

}  // namespace sim::optics

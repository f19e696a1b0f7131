// The xterm 256-colour palette and its reduction to the sixteen basic colours.
#pragma once

#include <cstdint>

namespace vantry::termstyle {

struct Rgb {
  std::uint8_t r, g, b;
};

// Hue in degrees [0, 360), saturation and lightness in [0, 1].
struct Hsluv {
  double hue, saturation, lightness;
};

// The colour xterm shows for a palette number: sixteen basic colours, the
// 6x6x6 cube from 16 to 231 and the grey ramp from 232 to 255.
Rgb xtermRgb(std::uint8_t palette);

Hsluv toHsluv(Rgb rgb);

// The basic colour 0-15 closest to the palette number in HSLuv: Euclidean
// distance over (hue difference / 100, saturation, lightness), the hue taken
// without wrapping at 360, ties to the lower number.
std::uint8_t nearestBasicColor(std::uint8_t palette);

}  // namespace vantry::termstyle

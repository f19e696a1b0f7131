#include "termstyle/palette.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace vantry::termstyle {
namespace {

// The first sixteen entries as xterm's 256-colour palette tables list them.
constexpr std::array<Rgb, 16> kBasic = {{{0x00, 0x00, 0x00},
                                         {0x80, 0x00, 0x00},
                                         {0x00, 0x80, 0x00},
                                         {0x80, 0x80, 0x00},
                                         {0x00, 0x00, 0x80},
                                         {0x80, 0x00, 0x80},
                                         {0x00, 0x80, 0x80},
                                         {0xc0, 0xc0, 0xc0},
                                         {0x80, 0x80, 0x80},
                                         {0xff, 0x00, 0x00},
                                         {0x00, 0xff, 0x00},
                                         {0xff, 0xff, 0x00},
                                         {0x00, 0x00, 0xff},
                                         {0xff, 0x00, 0xff},
                                         {0x00, 0xff, 0xff},
                                         {0xff, 0xff, 0xff}}};

constexpr std::array<std::uint8_t, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// sRGB primaries under D65: linear RGB to CIE XYZ, and its inverse.
constexpr double kToXyz[3][3] = {{0.41239079926595948, 0.35758433938387796, 0.18048078840183429},
                                 {0.21263900587151036, 0.71516867876775593, 0.072192315360733715},
                                 {0.019330818715591851, 0.11919477979462599, 0.95053215224966058}};
constexpr double kFromXyz[3][3] = {{3.240969941904521, -1.537383177570093, -0.498610760293},
                                   {-0.96924363628087, 1.87596750150772, 0.041555057407175},
                                   {0.055630079696993, -0.20397695888897, 1.056971514242878}};

// D65 white point in u'v', and the CIE constants of the L* curve.
constexpr double kRefU = 0.19783000664283681;
constexpr double kRefV = 0.46831999493879100;
constexpr double kKappa = 903.2962962962963;
constexpr double kEpsilon = 0.0088564516790356308;

double linearise(std::uint8_t channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

struct Lch {
  double l, c, h;
};

Lch toLch(Rgb rgb) {
  const double lin[3] = {linearise(rgb.r), linearise(rgb.g), linearise(rgb.b)};
  double xyz[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      xyz[i] += kToXyz[i][j] * lin[j];
    }
  }
  const double y = xyz[1];
  const double l = y <= kEpsilon ? y * kKappa : 116.0 * std::cbrt(y) - 16.0;
  if (l == 0.0) {
    return {0, 0, 0};
  }
  const double denom = xyz[0] + 15.0 * y + 3.0 * xyz[2];
  const double u = 13.0 * l * (4.0 * xyz[0] / denom - kRefU);
  const double v = 13.0 * l * (9.0 * y / denom - kRefV);
  const double c = std::sqrt(u * u + v * v);
  // Greys have no hue; rounding in the matrices leaves a chroma of about
  // 1e-12 whose angle is noise.
  double h = 0.0;
  if (c >= 1e-8) {
    h = std::atan2(v, u) * 180.0 / std::numbers::pi;
    if (h < 0) {
      h += 360.0;
    }
  }
  return {l, c, h};
}

// The largest chroma that stays inside the sRGB gamut at lightness l and hue
// h: the gamut's six faces are lines in the (u, v) plane at a given lightness,
// and the nearest one along the hue's ray bounds the chroma.
double maxChroma(double l, double h) {
  const double sub1 = std::pow(l + 16.0, 3) / 1560896.0;
  const double sub2 = sub1 > kEpsilon ? sub1 : l / kKappa;
  const double hrad = h / 360.0 * 2.0 * std::numbers::pi;
  double best = std::numeric_limits<double>::infinity();
  for (const auto& row : kFromXyz) {
    const double m1 = row[0];
    const double m2 = row[1];
    const double m3 = row[2];
    for (int t = 0; t < 2; ++t) {
      const double top1 = (284517.0 * m1 - 94839.0 * m3) * sub2;
      const double top2 =
          (838422.0 * m3 + 769860.0 * m2 + 731718.0 * m1) * l * sub2 - 769860.0 * t * l;
      const double bottom = (632260.0 * m3 - 126452.0 * m2) * sub2 + 126452.0 * t;
      const double slope = top1 / bottom;
      const double intercept = top2 / bottom;
      const double length = intercept / (std::sin(hrad) - slope * std::cos(hrad));
      if (length >= 0 && length < best) {
        best = length;
      }
    }
  }
  return best;
}

double distance(const Hsluv& a, const Hsluv& b) {
  const double dh = (a.hue - b.hue) / 100.0;
  const double ds = a.saturation - b.saturation;
  const double dl = a.lightness - b.lightness;
  return std::sqrt(dh * dh + ds * ds + dl * dl);
}

std::array<std::uint8_t, 256> buildBasicTable() {
  std::array<Hsluv, 16> basic{};
  for (std::size_t i = 0; i < basic.size(); ++i) {
    basic[i] = toHsluv(kBasic[i]);
  }
  std::array<std::uint8_t, 256> table{};
  for (std::size_t p = 0; p < table.size(); ++p) {
    const Hsluv c = toHsluv(xtermRgb(static_cast<std::uint8_t>(p)));
    std::size_t nearest = 0;
    double best = distance(c, basic[0]);
    for (std::size_t i = 1; i < basic.size(); ++i) {
      const double d = distance(c, basic[i]);
      if (d < best) {
        best = d;
        nearest = i;
      }
    }
    table[p] = static_cast<std::uint8_t>(nearest);
  }
  return table;
}

}  // namespace

Rgb xtermRgb(std::uint8_t palette) {
  if (palette < 16) {
    return kBasic[palette];
  }
  if (palette < 232) {
    const int i = palette - 16;
    return {kCubeLevels[static_cast<std::size_t>(i / 36)],
            kCubeLevels[static_cast<std::size_t>(i / 6 % 6)],
            kCubeLevels[static_cast<std::size_t>(i % 6)]};
  }
  const auto grey = static_cast<std::uint8_t>(8 + 10 * (palette - 232));
  return {grey, grey, grey};
}

Hsluv toHsluv(Rgb rgb) {
  const Lch lch = toLch(rgb);
  if (lch.l > 99.9999999) {
    return {lch.h, 0.0, 1.0};
  }
  if (lch.l < 0.00000001) {
    return {lch.h, 0.0, 0.0};
  }
  return {lch.h, lch.c / maxChroma(lch.l, lch.h), lch.l / 100.0};
}

std::uint8_t nearestBasicColor(std::uint8_t palette) {
  // Built on first use; function-local statics are initialised once even
  // when two threads get here together.
  static const std::array<std::uint8_t, 256> table = buildBasicTable();
  return table[palette];
}

}  // namespace vantry::termstyle

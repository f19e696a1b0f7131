// The generated glyph table (glyphs_7x13.cpp).
#pragma once

#include <array>

#include "font/font.hpp"

namespace vantry::font::detail {

inline constexpr char32_t kFirstGlyph = 0x20;
inline constexpr char32_t kLastGlyph = 0x7E;

extern const std::array<Glyph, kLastGlyph - kFirstGlyph + 1> kAsciiGlyphs;
extern const Glyph kReplacementGlyph;

}  // namespace vantry::font::detail

// The generated glyph tables (glyphs_7x13.cpp).
#pragma once

#include <array>

#include "font/font.hpp"

namespace vantry::font::detail {

inline constexpr char32_t kFirstGlyph = 0x20;
inline constexpr char32_t kLastGlyph = 0x7E;
inline constexpr char32_t kFirstLatin1 = 0xA0;
inline constexpr char32_t kLastLatin1 = 0xFF;

// Both bounds are inclusive, hence the + 1: 95 entries, indexed by code point minus kFirstGlyph.
extern const std::array<Glyph, kLastGlyph - kFirstGlyph + 1> kAsciiGlyphs;
// 96 entries, indexed by code point minus kFirstLatin1.
extern const std::array<Glyph, kLastLatin1 - kFirstLatin1 + 1> kLatin1Glyphs;
extern const Glyph kReplacementGlyph;

}  // namespace vantry::font::detail

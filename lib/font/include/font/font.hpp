// The 7x13 fixed bitmap font and a text drawer for 8-bit grey images.
//
// Every glyph fills a cell 6 pixels wide and 13 high: 11 rows above the
// baseline, the baseline row and 1 row below. The pen moves 7 pixels per
// character. Printable ASCII (U+0020..U+007E) and Latin-1's letters and signs
// (U+00A0..U+00FF: ä ö ü ß é è à ç ñ and the rest) have their own glyphs;
// everything else, including control characters and bytes that are not
// UTF-8, is drawn as the replacement glyph (a boxed question mark).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantry::font {

inline constexpr int kGlyphWidth = 6;
inline constexpr int kGlyphHeight = 13;
inline constexpr int kAscent = 11;  // rows above the baseline
inline constexpr int kAdvance = 7;

// Rows from top to bottom; bit 7 of a row is the leftmost column.
using Glyph = std::array<std::uint8_t, kGlyphHeight>;

// The glyph of cp, or the replacement glyph when the font has none for it.
const Glyph& glyphFor(char32_t cp);
const Glyph& replacementGlyph();
// Whether cp has a glyph of its own.
bool hasGlyph(char32_t cp);

// A row-major grey image that the drawer writes into; pix holds width x height.
struct GreyImage {
  std::span<std::uint8_t> pix;
  int width;
  int height;
};

// Draws `text` (UTF-8; each byte that does not start a valid sequence is one
// replacement glyph) from pen position x with its baseline on row y. Glyph
// pixels get `value`; the pixels around them and those outside the image are
// left alone.
void drawText(GreyImage img, int x, int y, std::string_view text, std::uint8_t value = 255);

// How many glyphs drawText draws for `text` (on an image wide enough), each
// kAdvance pixels of the line.
std::size_t glyphCount(std::string_view text);

}  // namespace vantry::font

/*
 * Draws a line of text as rows of block characters in two passes: the glyphs become an unscaled
 * pixel grid, then each output row looks up its source rows in that grid and repeats every cell
 * sideways. The frame's glyphs decide which font rows enter the grid, so text drawn with the same
 * frame gets the same height. blockRowCount uses the same helpers without drawing.
 */
#include "ui/block_letters.hpp"

#include <array>
#include <cstdint>

#include "font/font.hpp"
#include "utf8/utf8.hpp"

namespace vantry {

namespace {

constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFull = "\u2588";

// The result points at the glyphs glyphFor refers to, which must therefore stay in place while it
// is used.
std::vector<const font::Glyph*> glyphsOf(std::string_view text) {
  std::vector<const font::Glyph*> glyphs;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    glyphs.push_back(&font::glyphFor(d.cp));
    i += d.size;
  }
  return glyphs;
}

// The first and one past the last pixel row with ink in any of the glyphs;
// equal when none has any.
struct Ink {
  int top = 0;
  int bottom = 0;
};

// One OR over all glyphs gives the rows used anywhere, so a single tall letter or descender widens
// the range for the whole line. Without ink both ends meet at the font's height, which gives zero
// rows.
Ink inkOf(const std::vector<const font::Glyph*>& glyphs) {
  std::uint8_t any[font::kGlyphHeight] = {};
  for (const font::Glyph* g : glyphs) {
    for (int row = 0; row < font::kGlyphHeight; ++row) {
      any[row] |= (*g)[static_cast<std::size_t>(row)];
    }
  }
  Ink ink;
  while (ink.top < font::kGlyphHeight && any[ink.top] == 0) {
    ++ink.top;
  }
  ink.bottom = font::kGlyphHeight;
  while (ink.bottom > ink.top && any[ink.bottom - 1] == 0) {
    --ink.bottom;
  }
  return ink;
}

// An odd pixel count needs one more half-block row: 5 pixel rows at scale 3 make 15, so 8 cell
// rows.
std::size_t rowCount(Ink ink, int scale, BlockGlyphs glyphs) {
  const std::size_t pixels = static_cast<std::size_t>((ink.bottom - ink.top) * scale);
  return glyphs == BlockGlyphs::halfBlocks ? (pixels + 1) / 2 : pixels;
}

}  // namespace

// Equal to one advance for each character before the last plus one glyph width, so the last glyph
// ends exactly at the right edge.
std::size_t blockPixelWidth(std::string_view text) {
  const std::size_t n = font::glyphCount(text);
  return n == 0 ? 0 : n * font::kAdvance - (font::kAdvance - font::kGlyphWidth);
}

std::size_t blockRowCount(std::string_view frame, int scale, BlockGlyphs glyphs) {
  return rowCount(inkOf(glyphsOf(frame)), scale, glyphs);
}

std::vector<std::string> blockRows(std::string_view text,
                                   int scale,
                                   BlockGlyphs glyphs,
                                   std::string_view frame) {
  const std::vector<const font::Glyph*> chars = glyphsOf(text);
  // Ink comes from frame, not text: rows of text outside the frame's range are cut off. Empty text
  // with an inked frame still gives the full number of rows, each an empty string.
  const Ink ink = inkOf(glyphsOf(frame));
  const std::size_t width = blockPixelWidth(text);
  const int pixelRows = (ink.bottom - ink.top) * scale;

  // The text's pixels, unscaled: one row of the font per string, '#' for
  // ink, from the top of the frame's ink.
  std::vector<std::string> pixels;
  for (int y = ink.top; y < ink.bottom; ++y) {
    std::string row(width, ' ');
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const std::uint8_t bits = (*chars[i])[static_cast<std::size_t>(y)];
      for (std::size_t col = 0; col < static_cast<std::size_t>(font::kGlyphWidth); ++col) {
        if ((bits & (0x80u >> col)) != 0) {
          // Glyph i starts at i advances; the gap columns are not visited and keep the spaces the
          // row was filled with.
          row[i * font::kAdvance + col] = '#';
        }
      }
    }
    pixels.push_back(std::move(row));
  }
  // The unscaled row that the scaled pixel row y shows; none below the ink.
  const auto source = [&](int y) -> const std::string* {
    // Integer division repeats each font row scale times: at scale 3, rows 0 to 2 show pixels[0]
    // and row 3 shows pixels[1].
    return y < pixelRows ? &pixels[static_cast<std::size_t>(y / scale)] : nullptr;
  };

  std::vector<std::string> rows;
  const std::size_t count = rowCount(ink, scale, glyphs);
  const std::size_t repeat = static_cast<std::size_t>(scale);
  rows.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    const bool half = glyphs == BlockGlyphs::halfBlocks;
    const int y = static_cast<int>(half ? 2 * r : r);
    // Not null for any r below count: rounding up adds a row only when its upper half is still
    // inside the ink.
    const std::string* upper = source(y);
    // For full blocks both halves are the same row, so the choice below can give only a full block
    // or a space. For half blocks this is null under the last row of an odd count.
    const std::string* lower = half ? source(y + 1) : upper;
    std::string row;
    // Each block character takes three bytes in UTF-8 and a space one, so this is an upper bound.
    row.reserve(width * repeat * kFull.size());
    for (std::size_t px = 0; px < width; ++px) {
      const bool top = (*upper)[px] == '#';
      const bool bottom = lower != nullptr && (*lower)[px] == '#';
      const std::string_view cell = top && bottom ? kFull
                                    : top         ? kUpperHalf
                                    : bottom      ? kLowerHalf
                                                  : std::string_view(" ");
      // Sideways scaling repeats the finished cell; the vertical scaling was already done by
      // source.
      for (std::size_t k = 0; k < repeat; ++k) {
        row.append(cell);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vantry

/*
 * Renders a line of text as rows of block characters by asking, for each output cell, whether the
 * font pixels behind it are inked. The text is first turned into glyphs, and the frame's glyphs
 * fix which font rows are kept. blockRows and blockRowCount share the same ink and rounding
 * helpers, so a caller can reserve space before drawing.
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

// Keeps addresses, not copies, so the references from glyphFor must outlive the call. The index
// moves by the bytes of each decoded character, not by one.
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

// Merges the glyphs' rows with OR, then trims from both ends. With ink in rows 2 to 10 the result
// is top 2, bottom 11; with none, top runs to the full height and bottom stops there too.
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

// Half blocks round up: 9 pixel rows need 5 cell rows, the last with only its upper half in use.
std::size_t rowCount(Ink ink, int scale, BlockGlyphs glyphs) {
  const std::size_t pixels = static_cast<std::size_t>((ink.bottom - ink.top) * scale);
  return glyphs == BlockGlyphs::halfBlocks ? (pixels + 1) / 2 : pixels;
}

}  // namespace

// The gap follows each character but the last, hence one gap less than characters; empty text is
// caught first, or the unsigned subtraction would wrap.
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
  const Ink ink = inkOf(glyphsOf(frame));
  const std::size_t width = blockPixelWidth(text);
  const int pixelRows = (ink.bottom - ink.top) * scale;

  // Whether the scaled pixel at column x (in cells) and row y (from the top
  // of the ink) is inked.
  const auto inked = [&](std::size_t x, int y) {
    // With an odd number of pixel rows the last cell's lower half asks for a row past the ink,
    // which counts as blank.
    if (y >= pixelRows) {
      return false;
    }
    // At scale 3 and an advance of 7, cell 22 is pixel 7, which is column 0 of the second
    // character.
    const std::size_t px = x / static_cast<std::size_t>(scale);
    const std::size_t col = px % font::kAdvance;
    if (col >= static_cast<std::size_t>(font::kGlyphWidth)) {
      return false;
    }
    const font::Glyph& g = *chars[px / font::kAdvance];
    // The highest bit is the leftmost pixel, and y counts from the frame's first inked row.
    const std::uint8_t bits = g[static_cast<std::size_t>(ink.top + y / scale)];
    return (bits & (0x80u >> col)) != 0;
  };

  std::vector<std::string> rows;
  const std::size_t count = rowCount(ink, scale, glyphs);
  const std::size_t cells = width * static_cast<std::size_t>(scale);
  rows.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    std::string row;
    row.reserve(cells * kFull.size());
    for (std::size_t x = 0; x < cells; ++x) {
      if (glyphs == BlockGlyphs::fullBlocks) {
        row.append(inked(x, static_cast<int>(r)) ? kFull : " ");
        continue;
      }
      const bool upper = inked(x, static_cast<int>(2 * r));
      const bool lower = inked(x, static_cast<int>(2 * r + 1));
      row.append(upper && lower ? kFull : upper ? kUpperHalf : lower ? kLowerHalf : " ");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vantry

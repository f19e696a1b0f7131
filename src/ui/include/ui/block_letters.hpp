// Text drawn in block letters for a large screen: the glyphs of the 7x13
// font, each pixel a cell or half a cell, scaled by a whole number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantry {

// The block glyphs a terminal can show. Half blocks put two pixel rows in
// one cell (a cell is about twice as high as it is wide, so the pixels come
// out square); the Linux console's fonts have only the full block, one pixel
// row per cell row.
enum class BlockGlyphs { halfBlocks, fullBlocks };

// Pixel columns of one line of text in the font: seven per character, less
// the gap after the last.
std::size_t blockPixelWidth(std::string_view text);

// The text's rows of cells, top first, each blockPixelWidth(text) * scale
// cells wide (blank cells are spaces, so every row has the same width).
// The font's rows with no ink in any glyph of `frame` are left out above and
// below: the text itself, or a longer one that it is part of, so that the
// lines of a headline are as high as each other and share their baseline.
// Meant for the characters the font has (printable ASCII and Latin-1); any
// other draws the font's replacement glyph.
std::vector<std::string> blockRows(std::string_view text,
                                   int scale,
                                   BlockGlyphs glyphs,
                                   std::string_view frame);
inline std::vector<std::string> blockRows(std::string_view text, int scale, BlockGlyphs glyphs) {
  return blockRows(text, scale, glyphs, text);
}

// How many rows blockRows gives for any text in `frame` at `scale`.
std::size_t blockRowCount(std::string_view frame, int scale, BlockGlyphs glyphs);

}  // namespace vantry

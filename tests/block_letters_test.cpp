// Block letters against the font's own drawer: every cell shows exactly the
// pixels the panel's text drawer would ink, scaled.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "font/font.hpp"
#include "ui/block_letters.hpp"

namespace vantry {
namespace {

// The text as the drawer inks it, one string of '#' and '.' per pixel row,
// cut to the glyphs' columns and to the rows where the frame has ink.
std::vector<std::string> drawn(const std::string& text, const std::string& frame) {
  const auto draw = [](const std::string& t) {
    const int width = static_cast<int>(font::glyphCount(t)) * font::kAdvance;
    std::vector<std::uint8_t> pix(static_cast<std::size_t>(width * font::kGlyphHeight));
    font::drawText({pix, width, font::kGlyphHeight}, 0, font::kAscent, t);
    std::vector<std::string> rows;
    for (int y = 0; y < font::kGlyphHeight; ++y) {
      std::string row;
      for (int x = 0; x < static_cast<int>(blockPixelWidth(t)); ++x) {
        row.push_back(pix[static_cast<std::size_t>(y * width + x)] != 0 ? '#' : '.');
      }
      rows.push_back(row);
    }
    return rows;
  };
  std::vector<std::string> rows = draw(text);
  const std::vector<std::string> inFrame = draw(frame);
  const auto blank = [](const std::string& r) { return r.find('#') == std::string::npos; };
  std::size_t top = 0, bottom = inFrame.size();
  while (top < bottom && blank(inFrame[top])) {
    ++top;
  }
  while (bottom > top && blank(inFrame[bottom - 1])) {
    --bottom;
  }
  return {rows.begin() + static_cast<std::ptrdiff_t>(top),
          rows.begin() + static_cast<std::ptrdiff_t>(bottom)};
}

std::vector<std::string> scaled(const std::vector<std::string>& rows, int scale) {
  std::vector<std::string> out;
  for (const std::string& row : rows) {
    std::string wide;
    for (char c : row) {
      wide.append(static_cast<std::size_t>(scale), c);
    }
    out.insert(out.end(), static_cast<std::size_t>(scale), wide);
  }
  return out;
}

// Block rows back to pixel rows: a half block is two pixels, a full block
// one (full blocks only) or two (half blocks).
std::vector<std::string> pixelsOf(const std::vector<std::string>& rows, BlockGlyphs glyphs) {
  std::vector<std::string> out;
  for (const std::string& row : rows) {
    std::string upper, lower;
    for (std::size_t i = 0; i < row.size();) {
      if (row[i] == ' ') {
        upper += '.';
        lower += '.';
        ++i;
        continue;
      }
      const std::string cell = row.substr(i, 3);
      i += 3;
      EXPECT_TRUE(cell == "\u2588" ||
                  (glyphs == BlockGlyphs::halfBlocks && (cell == "\u2580" || cell == "\u2584")))
          << cell;
      upper += cell == "\u2584" ? '.' : '#';
      lower += cell == "\u2580" ? '.' : '#';
    }
    out.push_back(upper);
    if (glyphs == BlockGlyphs::halfBlocks) {
      out.push_back(lower);
    }
  }
  return out;
}

TEST(BlockLetters, ShowTheFontsPixelsScaled) {
  // Each text with the longer one it is a line of, if any.
  const std::pair<std::string, std::string> texts[] = {
      {"CHECKED IN", ""},
      {"(Extended)", ""},
      {"Unknown tag", ""},
      {"gypsy", ""},
      {"I", ""},
      {"-", ""},
      {"response", "Unexpected response"},
      {"-", "(-)"},
  };
  for (const auto& [text, whole] : texts) {
    const std::string frame = whole.empty() ? text : whole;
    for (const BlockGlyphs glyphs : {BlockGlyphs::halfBlocks, BlockGlyphs::fullBlocks}) {
      for (int scale = 1; scale <= 3; ++scale) {
        SCOPED_TRACE(text + " in " + frame + " at " + std::to_string(scale) +
                     (glyphs == BlockGlyphs::halfBlocks ? ", half blocks" : ", full blocks"));
        const std::vector<std::string> rows = blockRows(text, scale, glyphs, frame);
        EXPECT_EQ(rows.size(), blockRowCount(frame, scale, glyphs));
        std::vector<std::string> want = scaled(drawn(text, frame), scale);
        if (glyphs == BlockGlyphs::halfBlocks && want.size() % 2 == 1) {
          want.push_back(std::string(want.back().size(), '.'));  // the last cell's lower half
        }
        EXPECT_EQ(pixelsOf(rows, glyphs), want);
      }
    }
  }
}

TEST(BlockLetters, Sizes) {
  EXPECT_EQ(blockPixelWidth(""), 0u);
  EXPECT_EQ(blockPixelWidth("I"), 6u);
  EXPECT_EQ(blockPixelWidth("CHECKED IN"), 69u);
  // Capitals are nine pixels high: five rows of half blocks, nine of full.
  EXPECT_EQ(blockRowCount("CHECKED IN", 1, BlockGlyphs::halfBlocks), 5u);
  EXPECT_EQ(blockRowCount("CHECKED IN", 2, BlockGlyphs::halfBlocks), 9u);
  EXPECT_EQ(blockRowCount("CHECKED IN", 1, BlockGlyphs::fullBlocks), 9u);
  EXPECT_TRUE(blockRows("", 2, BlockGlyphs::halfBlocks).empty());
  EXPECT_TRUE(blockRows("   ", 2, BlockGlyphs::halfBlocks).empty());
}

}  // namespace
}  // namespace vantry

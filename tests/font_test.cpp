/*
 * Tests the bitmap font's glyph table, its UTF-8 decoding and its drawing into a grey image. The
 * table tests look glyphs up by code point and compare their rows, or their addresses where the
 * shared replacement glyph is expected. The drawing tests fill an Image with a background, draw a
 * string through its view, then have expectGlyphs rebuild each pixel from the expected glyphs and
 * pen positions. Stray ink therefore fails a test just as missing ink does.
 */
#include "font/font.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantry::font {
namespace {

// From the BDF of the 7x13 font: rows top to bottom, bit 7 leftmost.
const Glyph kA = {0x00, 0x00, 0x30, 0x48, 0x84, 0x84, 0x84, 0xFC, 0x84, 0x84, 0x84, 0x00, 0x00};
const Glyph kBoxedQuestion = {0x00, 0x00, 0x38, 0x6C, 0x54, 0x74, 0x6C,
                              0x6C, 0x7C, 0x6C, 0x38, 0x00, 0x00};

// Owns the pixels, row by row from the top, that view() hands to drawText and at() reads back.
// at() checks no bounds, so callers stay within width and height.
struct Image {
  Image(int w, int h, std::uint8_t background) : width(w), height(h), pix(w * h, background) {}
  GreyImage view() { return {pix, width, height}; }
  std::uint8_t at(int x, int y) const { return pix[static_cast<std::size_t>(y * width + x)]; }
  int width;
  int height;
  std::vector<std::uint8_t> pix;
};

// Positions outside the cell count as blank, which lets expectGlyphs ask about any pixel and keeps
// the shift and the index in range. Column 0 is bit 7: a row of 0x30 has ink in columns 2 and 3.
bool inked(const Glyph& g, int col, int row) {
  if (col < 0 || col >= 8 || row < 0 || row >= kGlyphHeight) {
    return false;
  }
  return (g[static_cast<std::size_t>(row)] & (0x80u >> col)) != 0;
}

// Checks every pixel of img: 255 where one of the glyphs (pen x, baseline y)
// has ink, the background elsewhere.
void expectGlyphs(const Image& img,
                  std::uint8_t background,
                  const std::vector<std::pair<int, const Glyph*>>& pens,
                  int y) {
  for (int py = 0; py < img.height; ++py) {
    for (int px = 0; px < img.width; ++px) {
      bool ink = false;
      for (const auto& [x, g] : pens) {
        // The baseline lies kAscent rows below the glyph's top row, so y - kAscent is the image
        // row of glyph row 0.
        ink = ink || inked(*g, px - x, py - (y - kAscent));
      }
      // The first wrong pixel ends this helper only; the calling test runs on.
      ASSERT_EQ(img.at(px, py), ink ? 255 : background) << "pixel " << px << "," << py;
    }
  }
}

TEST(Font, TableHoldsTheFontsShapes) {
  EXPECT_EQ(glyphFor(U'A'), kA);
  EXPECT_EQ(replacementGlyph(), kBoxedQuestion);
  EXPECT_EQ(glyphFor(U' '), Glyph{});
}

TEST(Font, EveryPrintableGlyphStaysInsideItsSixColumns) {
  std::vector<char32_t> printable;
  // The space is left out because its blank glyph would fail the check against Glyph{} below.
  for (char32_t cp = 0x21; cp <= 0x7E; ++cp) {
    printable.push_back(cp);
  }
  // Latin-1 after its no-break space.
  for (char32_t cp = 0xA1; cp <= 0xFF; ++cp) {
    printable.push_back(cp);
  }
  for (char32_t cp : printable) {
    EXPECT_TRUE(hasGlyph(cp)) << static_cast<int>(cp);
    const Glyph& g = glyphFor(cp);
    EXPECT_NE(g, Glyph{}) << static_cast<int>(cp);
    for (std::uint8_t row : g) {
      // Bits 1 and 0 are columns 6 and 7. A row of 0xFC fills columns 0 to 5 and passes.
      EXPECT_EQ(row & 0x03, 0) << static_cast<int>(cp);
    }
    EXPECT_NE(g, replacementGlyph()) << static_cast<int>(cp);
  }
}

TEST(Font, CharactersOutsideAsciiAndLatin1UseTheReplacementGlyph) {
  for (char32_t cp :
       {0x00u, 0x0Au, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu, 0x100u, 0x153u, 0xFFFDu, 0x1F600u, 0xFFFFFFFFu}) {
    // Compares addresses, so an equal copy of the replacement glyph would not do.
    EXPECT_EQ(&glyphFor(cp), &replacementGlyph()) << static_cast<std::uint32_t>(cp);
    EXPECT_FALSE(hasGlyph(cp)) << static_cast<std::uint32_t>(cp);
  }
  // The no-break space is blank, as the space is.
  EXPECT_EQ(glyphFor(0xA0), Glyph{});
}

TEST(Font, LettersOfTheKiosksLanguagesHaveTheirOwnShapes) {
  // The letter and its capital differ, and neither is its base letter.
  const struct {
    char32_t small, capital, base;
  } letters[] = {{U'ä', U'Ä', U'a'}, {U'ö', U'Ö', U'o'}, {U'ü', U'Ü', U'u'}, {U'é', U'É', U'e'},
                 {U'è', U'È', U'e'}, {U'à', U'À', U'a'}, {U'ç', U'Ç', U'c'}, {U'ñ', U'Ñ', U'n'}};
  for (const auto& l : letters) {
    SCOPED_TRACE(static_cast<std::uint32_t>(l.small));
    EXPECT_NE(glyphFor(l.small), glyphFor(l.capital));
    EXPECT_NE(glyphFor(l.small), glyphFor(l.base));
    EXPECT_NE(&glyphFor(l.capital), &replacementGlyph());
  }
  EXPECT_NE(glyphFor(U'ß'), glyphFor(U'B'));
  // é is drawn as its own glyph, measured as one.
  Image img(24, 14, 0);
  // The literal is split because A is a hex digit and would otherwise be read as part of the
  // escape \xA9.
  drawText(img.view(), 0, 11,
           "\xC3\xA9"
           "A");
  expectGlyphs(img, 0, {{0, &glyphFor(U'é')}, {7, &kA}}, 11);
}

TEST(Font, DrawsGlyphsAtThePenAndLeavesTheRestAlone) {
  // A background other than 0 shows up any blank glyph pixel that gets written as 0.
  Image img(20, 16, 7);
  drawText(img.view(), 2, 12, "AA");
  expectGlyphs(img, 7, {{2, &kA}, {9, &kA}}, 12);
}

TEST(Font, DecodesUtf8WithOneReplacementPerInvalidByte) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"letter outside Latin-1",
       "\xC5\x93"
       "A"},
      {"line feed", "\nA"},
  };
  for (const auto& c : cases) {
    Image img(24, 14, 0);
    drawText(img.view(), 0, 11, c.text);
    SCOPED_TRACE(c.name);
    expectGlyphs(img, 0, {{0, &kBoxedQuestion}, {7, &kA}}, 11);
  }
  // A stray continuation byte and a truncated sequence: one glyph per byte.
  Image img(40, 14, 0);
  drawText(img.view(), 0, 11,
           "\x80\xE2\x82"
           "A");
  expectGlyphs(img, 0,
               {{0, &kBoxedQuestion}, {7, &kBoxedQuestion}, {14, &kBoxedQuestion}, {21, &kA}}, 11);
  // glyphCount counts what is drawn: one per character, one per bad byte.
  EXPECT_EQ(glyphCount("\x80\xE2\x82"
                       "A"),
            4u);
  // Eight bytes, five characters: Z, o, a two-byte letter, a space and a three-byte character.
  EXPECT_EQ(glyphCount("Zo\xC3\xA9 \xE5\xB1\xB1"), 5u);
  EXPECT_EQ(glyphCount(""), 0u);
}

TEST(Font, ClipsAtEveryEdge) {
  const struct {
    int x;
    int y;
  } pens[] = {{-3, 11}, {-6, 11}, {5, 4}, {5, 20}, {6, 11}, {9, 11}, {-100, -100}, {1000, 11}};
  for (const auto& pen : pens) {
    // Pen -3 puts glyph column 3 at pixel 0, and pen 9 starts just past the right edge.
    Image img(9, 9, 0);
    drawText(img.view(), pen.x, pen.y, "A");
    SCOPED_TRACE(::testing::Message() << "pen " << pen.x << "," << pen.y);
    expectGlyphs(img, 0, {{pen.x, &kA}}, pen.y);
  }
}

TEST(Font, AVeryLongTextDrawsWhatFits) {
  Image img(14, 13, 0);
  // Pens advance by 7, so the third A would start at 14, already outside the image.
  drawText(img.view(), 0, 11, std::string(100000, 'A'));
  expectGlyphs(img, 0, {{0, &kA}, {7, &kA}}, 11);
}

}  // namespace
}  // namespace vantry::font

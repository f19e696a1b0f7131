/*
 * Turns UTF-8 text into pixels of a grey image. drawText decodes one code point at a time, fetches
 * its bitmap through glyphFor and passes it to drawGlyph, which clips it pixel by pixel.
 * glyphCount steps through the text with the same decoder, so its count agrees with what is drawn.
 */
#include "font/font.hpp"

#include "glyphs.hpp"
#include "utf8/utf8.hpp"

namespace vantry::font {

namespace {

void drawGlyph(GreyImage img, int x, int y, const Glyph& g, std::uint8_t value) {
  // With y = 11 the cell covers image rows 0 to 12.
  const int top = y - kAscent;
  for (int row = 0; row < kGlyphHeight; ++row) {
    const int py = top + row;
    if (py < 0 || py >= img.height || g[static_cast<std::size_t>(row)] == 0) {
      continue;
    }
    for (int col = 0; col < kGlyphWidth; ++col) {
      const int px = x + col;
      // Column 0 tests bit 7 and column 5 tests bit 2; the two lowest bits are never looked at.
      const bool ink = (g[static_cast<std::size_t>(row)] & (0x80u >> col)) != 0;
      if (ink && px >= 0 && px < img.width) {
        img.pix[static_cast<std::size_t>(py * img.width + px)] = value;
      }
    }
  }
}

}  // namespace

const Glyph& glyphFor(char32_t cp) {
  if (cp >= detail::kFirstGlyph && cp <= detail::kLastGlyph) {
    // 'A' (0x41) is entry 0x41 - 0x20 = 33.
    return detail::kAsciiGlyphs[cp - detail::kFirstGlyph];
  }
  if (cp >= detail::kFirstLatin1 && cp <= detail::kLastLatin1) {
    return detail::kLatin1Glyphs[cp - detail::kFirstLatin1];
  }
  return detail::kReplacementGlyph;
}

bool hasGlyph(char32_t cp) {
  return (cp >= detail::kFirstGlyph && cp <= detail::kLastGlyph) ||
         (cp >= detail::kFirstLatin1 && cp <= detail::kLastLatin1);
}

const Glyph& replacementGlyph() {
  return detail::kReplacementGlyph;
}

void drawText(GreyImage img, int x, int y, std::string_view text, std::uint8_t value) {
  // Stop once the pen has left the image on the right, so a long text costs
  // no more than a line's width.
  for (std::size_t i = 0; i < text.size() && x < img.width;) {
    const utf8::Decoded d = utf8::decode(text, i);
    drawGlyph(img, x, y, glyphFor(d.cp), value);
    x += kAdvance;
    i += d.size;
  }
}

std::size_t glyphCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    // The decoder must consume at least one byte each time, or this loop would not end.
    i += utf8::decode(text, i).size;
  }
  return n;
}

}  // namespace vantry::font

// A picture drawn as the panel shows it: where its lines sit, how long texts
// are cut, and the page bytes its pixels become.
#include "panel/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ssd1306/ssd1306.hpp"

namespace vantry {
namespace {

using Bytes = std::vector<std::uint8_t>;
using oled::Frame;

struct Line {
  int x;
  int y;
  std::string text;
};

Frame frameWith(const std::vector<Line>& lines) {
  Frame img = oled::newFrame();
  for (const Line& l : lines) {
    oled::drawText(img, l.x, l.y, l.text);
  }
  return img;
}

using Kind = PanelPicture::Kind;

Frame checkin(const std::string& name, const std::string& event) {
  return oled::frameOf(PanelPicture::verdict(Kind::checkin, name, event));
}
Frame checkout(const std::string& name, const std::string& event, CheckoutKind kind) {
  return oled::frameOf(PanelPicture::verdict(Kind::checkout, name, event, kind));
}
Frame error(const std::string& message) {
  return oled::frameOf(PanelPicture::error(message));
}
Frame screen(Kind kind) {
  return oled::frameOf(PanelPicture::screen(kind));
}

const std::string k18 = "ABCDEFGHIJKLMNOPQR";
const std::string k40 = "0123456789abcdefghijklmnopqrstuvwxyzWXYZ";

TEST(OledText, TruncateCutsCharactersAndEndsWithAFullStop) {
  EXPECT_EQ(oled::truncate("", 18), "");
  EXPECT_EQ(oled::truncate(k18, 18), k18);
  EXPECT_EQ(oled::truncate(k18 + "S", 18), "ABCDEFGHIJKLMNOPQ.");
  // 16 ASCII letters, a two-byte letter and one more: 18 characters fit.
  EXPECT_EQ(oled::truncate("ABCDEFGHIJKLMNOP\xC3\xA9Z", 18), "ABCDEFGHIJKLMNOP\xC3\xA9Z");
  // The cut falls after the 17th character, never inside one.
  EXPECT_EQ(oled::truncate("ABCDEFGHIJKLMNOPQ\xC3\xA9Z", 18), "ABCDEFGHIJKLMNOPQ.");
  EXPECT_EQ(oled::truncate("ABCDEFGHIJKLMNOP\xC3\xA9YZ", 18), "ABCDEFGHIJKLMNOP\xC3\xA9.");
  const std::string cjk = "\xE5\x90\x8D";  // three bytes, one character
  std::string names;
  for (int i = 0; i < 20; ++i) {
    names += cjk;
  }
  std::string want;
  for (int i = 0; i < 17; ++i) {
    want += cjk;
  }
  EXPECT_EQ(oled::truncate(names, 18), want + ".");
  // A byte that starts no character is one character, as it is one glyph.
  EXPECT_EQ(oled::truncate(std::string(19, '\xFF'), 18), std::string(17, '\xFF') + ".");
}

TEST(OledText, WrapTextCutsIntoPiecesOfMaxLenCharacters) {
  EXPECT_TRUE(oled::wrapText("", 18).empty());
  EXPECT_EQ(oled::wrapText(k18, 18), std::vector<std::string>{k18});
  EXPECT_EQ(oled::wrapText(k40, 18),
            (std::vector<std::string>{"0123456789abcdefgh", "ijklmnopqrstuvwxyz", "WXYZ"}));
  EXPECT_EQ(oled::wrapText("one two three four five", 18),
            (std::vector<std::string>{"one two three four", " five"}));
  // The 18th character has two bytes: it stays whole on the first line.
  EXPECT_EQ(oled::wrapText("ABCDEFGHIJKLMNOPQ\xC3\xA9XY", 18),
            (std::vector<std::string>{"ABCDEFGHIJKLMNOPQ\xC3\xA9", "XY"}));
}

TEST(OledScreens, LinesSitAtTheirPlaces) {
  const struct {
    const char* name;
    Frame screen;
    std::vector<Line> want;
  } cases[] = {
      {"ready", screen(Kind::ready), {{8, 28, "Scan your tag..."}}},
      {"loading", screen(Kind::loading), {{18, 28, "Processing..."}}},
      {"checkin, empty texts", checkin("", ""), {{29, 13, "CHECKED IN"}}},
      {"checkin",
       checkin("Ada", "Expo 2026"),
       {{29, 13, "CHECKED IN"}, {53, 33, "Ada"}, {32, 50, "Expo 2026"}}},
      {"checkout",
       checkout("Ada", "", CheckoutKind::plain),
       {{25, 13, "CHECKED OUT"}, {53, 33, "Ada"}}},
      {"checkout extended", checkout("", "", CheckoutKind::extended), {{15, 13, "CHECKOUT (Ext)"}}},
      {"error, empty", error(""), {{46, 13, "ERROR"}}},
      {"buffered", screen(Kind::buffered), {{18, 20, "SCAN BUFFERED"}, {32, 40, "(Offline)"}}},
      {"18-byte name", checkin(k18, ""), {{29, 13, "CHECKED IN"}, {1, 33, k18}}},
      {"19-byte name",
       checkin(k18 + "S", k18 + "STUVW"),
       {{29, 13, "CHECKED IN"}, {1, 33, "ABCDEFGHIJKLMNOPQ."}, {1, 50, "ABCDEFGHIJKLMNOPQ."}}},
      // Four bytes, three characters: placed and drawn as three; a Latin-1
      // letter has its own glyph, any other the replacement glyph.
      {"Latin-1 letter",
       checkin("Zo\xC3\xA9", ""),
       {{29, 13, "CHECKED IN"}, {53, 33, "Zo\xC3\xA9"}}},
      {"letter outside Latin-1",
       checkin("Zo\xC5\x93", ""),
       {{29, 13, "CHECKED IN"}, {53, 33, "Zo\xEF\xBF\xBD"}}},
      {"40-byte error",
       error(k40),
       {{46, 13, "ERROR"}, {1, 33, "0123456789abcdefgh"}, {1, 47, "ijklmnopqrstuvwxyz"}}},
      {"20-byte error", error(k18 + "ST"), {{46, 13, "ERROR"}, {1, 33, k18}, {57, 47, "ST"}}},
      {"line feed in an error",
       error("a\nb"),
       {{46, 13, "ERROR"},
        {53, 33,
         "a\xEF\xBF\xBD"
         "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.screen == frameWith(c.want)) << c.name;
  }
}

TEST(OledScreens, AnEighteenByteLineEndsAtColumn125) {
  const Frame img = checkin(std::string(18, '_'), "");
  int first = ssd1306::kWidth;
  int last = -1;
  for (int x = 0; x < ssd1306::kWidth; ++x) {
    // The underscores sit on row 33.
    if (img[static_cast<std::size_t>(33 * ssd1306::kWidth + x)] == 255) {
      first = std::min(first, x);
      last = std::max(last, x);
    }
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 125);
}

TEST(OledScreens, ExtendedCheckoutShowsOnlyItsOwnLabel) {
  EXPECT_TRUE(checkout("", "", CheckoutKind::extended) == frameWith({{15, 13, "CHECKOUT (Ext)"}}));
  EXPECT_FALSE(checkout("", "", CheckoutKind::extended) == checkout("", "", CheckoutKind::plain));
}

// "A" at the top left corner, computed by hand from its rows
// 00 00 30 48 84 84 84 FC 84 84 84 00 00 (bit 7 leftmost).
TEST(OledScreens, GlyphBecomesTheExpectedPageBytes) {
  const ssd1306::PageImage pages = ssd1306::toPages(frameWith({{0, 11, "A"}}));
  const Bytes page0(pages.begin(), pages.begin() + 8);
  const Bytes page1(pages.begin() + ssd1306::kWidth, pages.begin() + ssd1306::kWidth + 8);
  EXPECT_EQ(page0, (Bytes{0xF0, 0x88, 0x84, 0x84, 0x88, 0xF0, 0x00, 0x00}));
  EXPECT_EQ(page1, (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}));
}

}  // namespace
}  // namespace vantry

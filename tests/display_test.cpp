#include "display/oled.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "font/font.hpp"
#include "ssd1306/ssd1306.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using oled::Frame;

// What the panel's side of the bus saw, in order, with the log lines mixed in.
struct Panel {
  std::vector<std::string> opened;
  std::vector<Bytes> sent;
  std::vector<std::string> events;  // "log: <line>", "close"
  int failFrom = -1;                // transfers from this number on fail
  int attempts = 0;
};

class FakeBus final : public i2c::Bus {
 public:
  explicit FakeBus(Panel& panel) : panel_(panel) {}
  Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) override {
    const int n = panel_.attempts++;
    if (addr != 0x3C || (panel_.failFrom >= 0 && n >= panel_.failFrom)) {
      return Error("i2c write to 0x3c: no acknowledge");
    }
    panel_.sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  Status close() override {
    panel_.events.push_back("close");
    return {};
  }

 private:
  Panel& panel_;
};

void touch(const std::string& path) {
  std::ofstream(path).put('\n');
}

DisplayHost fakeHost(const std::string& dir, Panel& panel) {
  DisplayHost host;
  host.deviceDir = dir;
  host.openBus = [&panel](const std::string& path) -> Result<std::unique_ptr<i2c::Bus>> {
    panel.opened.push_back(path);
    return std::unique_ptr<i2c::Bus>(std::make_unique<FakeBus>(panel));
  };
  host.log = [&panel](const std::string& line) { panel.events.push_back("log: " + line); };
  return host;
}

bool isNoop(const std::unique_ptr<Display>& d) {
  return dynamic_cast<NoopDisplay*>(d.get()) != nullptr;
}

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

// The page numbers of the position commands among the transfers.
std::vector<int> pagesWritten(const std::vector<Bytes>& sent) {
  std::vector<int> pages;
  for (const Bytes& t : sent) {
    if (t.size() == 7 && t[0] == 0x00 && t[1] == 0x21 && t[4] == 0x22) {
      pages.push_back(t[5]);
    }
  }
  return pages;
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

TEST(OledText, TruncateCutsBytesAndEndsWithAFullStop) {
  EXPECT_EQ(oled::truncate("", 18), "");
  EXPECT_EQ(oled::truncate(k18, 18), k18);
  EXPECT_EQ(oled::truncate(k18 + "S", 18), "ABCDEFGHIJKLMNOPQ.");
  // 16 ASCII bytes and a two-byte letter: the cut falls inside the letter.
  EXPECT_EQ(oled::truncate("ABCDEFGHIJKLMNOP\xC3\xA9Z", 18), "ABCDEFGHIJKLMNOP\xC3.");
}

TEST(OledText, WrapTextCutsIntoPiecesOfMaxLenBytes) {
  EXPECT_TRUE(oled::wrapText("", 18).empty());
  EXPECT_EQ(oled::wrapText(k18, 18), std::vector<std::string>{k18});
  EXPECT_EQ(oled::wrapText(k40, 18),
            (std::vector<std::string>{"0123456789abcdefgh", "ijklmnopqrstuvwxyz", "WXYZ"}));
  EXPECT_EQ(oled::wrapText("one two three four five", 18),
            (std::vector<std::string>{"one two three four", " five"}));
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
      // Four bytes, three characters: placed and drawn as three.
      {"letter outside ASCII",
       checkin("Zo\xC3\xA9", ""),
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
  int first = 128;
  int last = -1;
  for (int x = 0; x < 128; ++x) {
    if (img[static_cast<std::size_t>(33 * 128 + x)] == 255) {  // the underscores sit on row 33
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
  const Bytes page1(pages.begin() + 128, pages.begin() + 136);
  EXPECT_EQ(page0, (Bytes{0xF0, 0x88, 0x84, 0x84, 0x88, 0xF0, 0x00, 0x00}));
  EXPECT_EQ(page1, (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}));
}

TEST(InitDisplay, UsesTheLowestNumberedBusAndShowsTheReadyScreen) {
  testing::TempDir dir;
  for (const char* name : {"i2c-10", "i2c-2", "i2c-1", "i2c-x"}) {
    touch(dir.file(name));
  }
  Panel panel;
  std::unique_ptr<Display> d = initDisplay(fakeHost(dir.path().string(), panel));
  ASSERT_FALSE(isNoop(d));
  EXPECT_EQ(panel.opened, std::vector<std::string>{dir.file("i2c-1")});
  EXPECT_EQ(panel.events, std::vector<std::string>{"log: oled: connected (128x64)"});
  // The init sequence, then the ready screen whole: 8 pages of position and data.
  ASSERT_EQ(panel.sent.size(), 1u + 16u);
  EXPECT_EQ(panel.sent[0].size(), 33u);
  ssd1306::PageImage shown{};
  for (std::size_t p = 0; p < 8; ++p) {
    ASSERT_EQ(panel.sent[2 + 2 * p].size(), 129u);
    std::copy(panel.sent[2 + 2 * p].begin() + 1, panel.sent[2 + 2 * p].end(),
              shown.begin() + static_cast<std::ptrdiff_t>(128 * p));
  }
  EXPECT_TRUE(shown == ssd1306::toPages(screen(Kind::ready)));
}

TEST(InitDisplay, FallsBackToNoopAndSaysWhy) {
  testing::TempDir dir;
  fs::create_directory(dir.file("empty"));
  fs::create_directory(dir.file("odd"));
  fs::create_directory(dir.file("odd/i2c-3"));  // opening a directory read-write fails
  const struct {
    std::string deviceDir;
    std::string line;
  } cases[] = {
      {dir.file("missing"), "oled: i2c host driver init failed: open " + dir.file("missing") +
                                ": No such file or directory"},
      {dir.file("empty"), "oled: no i2c bus found: no i2c-N device in " + dir.file("empty")},
      {dir.file("odd"),
       "oled: no i2c bus found: open " + dir.file("odd/i2c-3") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    DisplayHost host;  // the real bus opener
    host.deviceDir = c.deviceDir;
    host.log = [&lines](const std::string& line) { lines.push_back(line); };
    EXPECT_TRUE(isNoop(initDisplay(host)));
    EXPECT_EQ(lines, std::vector<std::string>{c.line});

    host.log = nullptr;  // no event log: nothing to write, same outcome
    EXPECT_TRUE(isNoop(initDisplay(host)));
  }
}

// Regular files named like buses open fine, but the transfer request fails on
// them, as it does when the device is not an I2C adapter.
TEST(InitDisplay, RealBusThatRefusesTheTransferIsClosed) {
  testing::TempDir dir;
  touch(dir.file("i2c-10"));
  touch(dir.file("i2c-1"));
  std::vector<std::string> lines;
  DisplayHost host;
  host.deviceDir = dir.path().string();
  host.log = [&lines](const std::string& line) { lines.push_back(line); };
  EXPECT_TRUE(isNoop(initDisplay(host)));
  EXPECT_EQ(lines,
            std::vector<std::string>{"oled: ssd1306 init failed: i2c write to 0x3c on " +
                                     dir.file("i2c-1") + ": Inappropriate ioctl for device"});
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec).parent_path(), dir.path());
  }
}

TEST(InitDisplay, ClosesTheBusBeforeLoggingAFailedInit) {
  testing::TempDir dir;
  touch(dir.file("i2c-0"));
  Panel panel;
  panel.failFrom = 0;
  EXPECT_TRUE(isNoop(initDisplay(fakeHost(dir.path().string(), panel))));
  EXPECT_EQ(panel.events,
            (std::vector<std::string>{
                "close", "log: oled: ssd1306 init failed: i2c write to 0x3c: no acknowledge"}));
}

class OledDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    touch(dir.file("i2c-1"));
    display = initDisplay(fakeHost(dir.path().string(), panel));
    ASSERT_FALSE(isNoop(display));
    panel.sent.clear();
  }
  testing::TempDir dir;
  Panel panel;
  std::unique_ptr<Display> display;
};

TEST_F(OledDisplay, SameScreenTwiceSendsNothing) {
  display->show(PanelPicture::screen(Kind::ready));  // initDisplay already showed it
  EXPECT_TRUE(panel.sent.empty());
  display->show(PanelPicture::verdict(Kind::checkin, "Ada", "Expo"));
  panel.sent.clear();
  display->show(PanelPicture::verdict(Kind::checkin, "Ada", "Expo"));
  EXPECT_TRUE(panel.sent.empty());
}

TEST_F(OledDisplay, ChangedNameSendsOnlyTheNameLinesPages) {
  display->show(PanelPicture::verdict(Kind::checkin, "Ada", "Expo"));
  panel.sent.clear();
  display->show(PanelPicture::verdict(Kind::checkin, "Bob", "Expo"));
  // Baseline 33: rows 22..34. The font leaves its two top rows empty, so
  // only rows 24..34 (pages 3 and 4) can differ; "Ada" and "Bob" span
  // columns 53..72.
  EXPECT_EQ(pagesWritten(panel.sent), (std::vector<int>{3, 4}));
  ASSERT_EQ(panel.sent.size(), 4u);
  for (std::size_t i = 0; i < 4; i += 2) {
    const int first = panel.sent[i][2];
    const int last = panel.sent[i][3];
    EXPECT_GE(first, 53);
    EXPECT_LE(last, 72);
    EXPECT_EQ(last - first + 2, static_cast<int>(panel.sent[i + 1].size()));
    EXPECT_EQ(panel.sent[i + 1][0], 0x40);
  }
}

TEST_F(OledDisplay, FailedTransferIsIgnoredAndTheNextScreenGoesWhole) {
  panel.failFrom = panel.attempts;
  display->show(PanelPicture::screen(Kind::loading));
  EXPECT_TRUE(panel.sent.empty());
  panel.failFrom = -1;
  display->show(PanelPicture::screen(Kind::loading));
  EXPECT_EQ(pagesWritten(panel.sent), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(OledDisplay, CloseBlanksHaltsAndReleasesTheBus) {
  panel.events.clear();
  display->close();
  ASSERT_GE(panel.sent.size(), 3u);
  EXPECT_EQ(panel.sent.back(), (Bytes{0x00, 0xAE}));
  // The ready line (rows 17..29) goes dark.
  EXPECT_EQ(pagesWritten(panel.sent), (std::vector<int>{2, 3}));
  for (std::size_t i = 1; i + 1 < panel.sent.size(); i += 2) {
    EXPECT_TRUE(std::all_of(panel.sent[i].begin() + 1, panel.sent[i].end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(panel.events, std::vector<std::string>{"close"});

  panel.sent.clear();
  display->show(PanelPicture::screen(Kind::ready));
  display->close();
  EXPECT_TRUE(panel.sent.empty());
}

}  // namespace
}  // namespace vantry

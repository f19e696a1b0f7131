#include "ssd1306/ssd1306.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/panel_model.hpp"

namespace vantry::ssd1306 {
namespace {

using testing::PanelModel;

using Bytes = std::vector<std::uint8_t>;
using Grey = std::array<std::uint8_t, kWidth * kHeight>;

// Records every transfer; fails the transfers from number failFrom on.
class RecordingBus final : public i2c::Bus {
 public:
  Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) override {
    if (addr != kAddress) {
      return Error("wrong address");
    }
    const int n = attempts++;
    if (failFrom >= 0 && n >= failFrom) {
      return Error("no acknowledge");
    }
    sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  Status close() override { return {}; }

  std::vector<Bytes> sent;
  int failFrom = -1;
  int attempts = 0;
};

void fill(Grey& img, int x0, int x1, int y0, int y1, std::uint8_t value = 255) {
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      img[static_cast<std::size_t>(y * kWidth + x)] = value;
    }
  }
}

Dev openPanel(RecordingBus& bus) {
  Result<Dev> dev = Dev::open(bus);
  EXPECT_TRUE(dev);
  bus.sent.clear();
  return std::move(dev).value();
}

TEST(Ssd1306, OpenSendsTheInitialisationSequenceInOneCommandTransfer) {
  RecordingBus bus;
  Result<Dev> dev = Dev::open(bus);
  ASSERT_TRUE(dev);
  const Bytes want = {0x00, 0xAE, 0xD3, 0x00, 0x40, 0xA1, 0xC8, 0xDA, 0x12, 0x81, 0xFF,
                      0xA4, 0xA6, 0xD5, 0xF0, 0x8D, 0x14, 0xD9, 0xF1, 0xDB, 0x40, 0x2E,
                      0xA8, 0x3F, 0x20, 0x00, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07, 0xAF};
  ASSERT_EQ(bus.sent.size(), 1u);
  EXPECT_EQ(bus.sent[0], want);
  EXPECT_EQ(dev->width(), 128);
  EXPECT_EQ(dev->height(), 64);
}

TEST(Ssd1306, OpenFailsWhenNothingAcknowledges) {
  RecordingBus bus;
  bus.failFrom = 0;
  Result<Dev> dev = Dev::open(bus);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "no acknowledge");
}

TEST(Ssd1306, PageFormatPutsTheTopPixelInBitZeroAndLightsFrom128) {
  Grey img{};
  img[0 * kWidth + 5] = 255;     // page 0, bit 0
  img[7 * kWidth + 5] = 128;     // page 0, bit 7
  img[9 * kWidth + 5] = 127;     // too dark to light
  img[10 * kWidth + 6] = 200;    // page 1, bit 2
  img[63 * kWidth + 127] = 255;  // page 7, bit 7, last column
  const PageImage pages = toPages(img);
  EXPECT_EQ(pages[5], 0x81);
  EXPECT_EQ(pages[1 * kWidth + 5], 0x00);
  EXPECT_EQ(pages[1 * kWidth + 6], 0x04);
  EXPECT_EQ(pages[7 * kWidth + 127], 0x80);
  int lit = 0;
  for (std::uint8_t b : pages) {
    lit += std::popcount(b);
  }
  EXPECT_EQ(lit, 4);
}

TEST(Ssd1306, FirstFrameGoesWholeThenEqualFramesSendNothing) {
  RecordingBus bus;
  Dev dev = openPanel(bus);
  Grey img{};
  fill(img, 0, 0, 0, 63);  // column 0 lit top to bottom
  ASSERT_TRUE(dev.draw(img));
  // One window over the whole memory, page after page.
  ASSERT_EQ(bus.sent.size(), 2u);
  EXPECT_EQ(bus.sent[0], (Bytes{0x00, 0x21, 0, 127, 0x22, 0, 7}));
  Bytes data(1 + 1024, 0x00);
  data[0] = 0x40;
  for (std::size_t p = 0; p < 8; ++p) {
    data[1 + 128 * p] = 0xFF;
  }
  EXPECT_EQ(bus.sent[1], data);

  bus.sent.clear();
  ASSERT_TRUE(dev.draw(img));
  EXPECT_TRUE(bus.sent.empty());
}

// An open panel that shows a blank frame, its transfers forgotten: what a
// frame sends next is all the bus holds.
class Ssd1306AfterABlankFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.draw(img));
    bus.sent.clear();
  }

  RecordingBus bus;
  Dev dev = openPanel(bus);  // after the bus it writes to
  Grey img{};
};

TEST_F(Ssd1306AfterABlankFrame, ChangedLineSendsItsPagesAndColumnsAsOneWindow) {
  // A text line's worth of rows, 22..34, spans pages 2 to 4: one window of
  // three pages costs less than three windows of one.
  fill(img, 30, 97, 22, 34);
  ASSERT_TRUE(dev.draw(img));
  Bytes data = {0x40};
  const std::uint8_t pages[] = {0xC0, 0xFF, 0x07};  // rows 22, 23; 24..31; 32..34
  for (const std::uint8_t b : pages) {
    data.insert(data.end(), std::size_t{68}, b);
  }
  const std::vector<Bytes> want = {{0x00, 0x21, 30, 97, 0x22, 2, 4}, data};
  EXPECT_EQ(bus.sent, want);
}

TEST_F(Ssd1306AfterABlankFrame, ChangesInTwoPlacesSendTwoSmallWindows) {
  fill(img, 100, 100, 0, 0);  // page 0, column 100
  fill(img, 3, 3, 63, 63);    // page 7, column 3
  ASSERT_TRUE(dev.draw(img));
  const std::vector<Bytes> want = {
      {0x00, 0x21, 100, 100, 0x22, 0, 0},
      {0x40, 0x01},
      {0x00, 0x21, 3, 3, 0x22, 7, 7},
      {0x40, 0x80},
  };
  EXPECT_EQ(bus.sent, want);
}

// Each window pays ten bytes besides its data (two address bytes, two
// control bytes, six of position): pages are merged exactly when that saves.
TEST(Ssd1306, PagesAreMergedOnlyWhereOneWindowCostsLessThanTwo) {
  struct Change {
    int page;
    int first;
    int last;
  };
  const struct {
    const char* name;
    std::vector<Change> changes;
    std::vector<Window> want;
  } cases[] = {
      {"nothing", {}, {}},
      {"one byte", {{5, 64, 64}}, {{5, 5, 64, 64}}},
      {"neighbours, same columns", {{2, 10, 40}, {3, 10, 40}}, {{2, 3, 10, 40}}},
      {"neighbours, far apart columns",
       {{2, 0, 3}, {3, 120, 123}},
       {{2, 2, 0, 3}, {3, 3, 120, 123}}},
      // Merging pays for the unchanged page between: 31 bytes more, against
      // the 10 of a second window.
      {"a wide gap page", {{2, 10, 40}, {4, 10, 40}}, {{2, 2, 10, 40}, {4, 4, 10, 40}}},
      // Three bytes more for the gap, ten saved.
      {"a narrow gap page", {{2, 10, 12}, {4, 10, 12}}, {{2, 4, 10, 12}}},
      {"a line and a far corner",
       {{2, 30, 97}, {3, 30, 97}, {4, 30, 97}, {7, 3, 3}},
       {{2, 4, 30, 97}, {7, 7, 3, 3}}},
      {"two whole pages", {{0, 0, 127}, {1, 0, 127}}, {{0, 1, 0, 127}}},
      {"the top and the bottom page", {{0, 0, 127}, {7, 0, 127}}, {{0, 0, 0, 127}, {7, 7, 0, 127}}},
  };
  for (const auto& c : cases) {
    PageImage before{};
    PageImage after{};
    for (const Change& ch : c.changes) {
      after[static_cast<std::size_t>(ch.page * kWidth + ch.first)] = 1;
      after[static_cast<std::size_t>(ch.page * kWidth + ch.last)] = 1;
    }
    EXPECT_EQ(changedWindows(before, after), c.want) << c.name;
  }
}

TEST(Ssd1306, FailedTransferEndsTheFrameAndTheNextFrameGoesWhole) {
  RecordingBus bus;
  Dev dev = openPanel(bus);
  Grey img{};
  bus.failFrom = bus.attempts + 1;  // the window's commands go, its data fails
  Status s = dev.draw(img);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no acknowledge");
  EXPECT_EQ(bus.sent.size(), 1u);

  // What the panel holds is unknown now, so an equal frame is sent whole
  // instead of being skipped.
  bus.failFrom = -1;
  bus.sent.clear();
  ASSERT_TRUE(dev.draw(img));
  ASSERT_EQ(bus.sent.size(), 2u);
  EXPECT_EQ(bus.sent[1].size(), 1u + 1024u);
  bus.sent.clear();
  ASSERT_TRUE(dev.draw(img));
  EXPECT_TRUE(bus.sent.empty());
}

// Whatever changes from frame to frame, the panel's memory must end up
// holding exactly the last frame drawn.
TEST(Ssd1306, ThePanelMemoryHoldsEveryFrameDrawn) {
  PanelModel panel;
  Result<Dev> opened = Dev::open(panel);
  ASSERT_TRUE(opened);
  Dev dev = std::move(opened).value();

  Grey img{};
  fill(img, 10, 60, 5, 12);  // a first screen
  std::vector<Grey> frames{img};
  fill(img, 30, 97, 22, 34);  // a line of text appears
  frames.push_back(img);
  fill(img, 30, 97, 22, 34, 0);  // and goes
  fill(img, 2, 5, 50, 63);       // something low on the left
  frames.push_back(img);
  fill(img, 120, 127, 0, 3);  // two corners at once
  fill(img, 0, 1, 60, 63, 0);
  frames.push_back(img);
  frames.push_back(Grey{});  // blanked

  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(dev.draw(frames[i]));
    EXPECT_EQ(panel.ram, toPages(frames[i])) << "frame " << i;
  }

  // A transfer lost midway leaves the panel wrong until the next frame.
  fill(img, 0, 127, 20, 40);
  panel.failAt = panel.transfers + 3;
  ASSERT_FALSE(dev.draw(img));
  ASSERT_TRUE(dev.draw(img));
  EXPECT_EQ(panel.ram, toPages(img));
}

// What the rectangle of every change, sent page by page across its full
// width, would have cost: the encoding must never do worse.
long rectangleCost(const PageImage& before, const PageImage& after) {
  int firstPage = kPages, lastPage = -1, firstColumn = kWidth, lastColumn = -1;
  for (int p = 0; p < kPages; ++p) {
    for (int x = 0; x < kWidth; ++x) {
      if (before[static_cast<std::size_t>(p * kWidth + x)] !=
          after[static_cast<std::size_t>(p * kWidth + x)]) {
        firstPage = std::min(firstPage, p);
        lastPage = std::max(lastPage, p);
        firstColumn = std::min(firstColumn, x);
        lastColumn = std::max(lastColumn, x);
      }
    }
  }
  return lastPage < 0 ? 0 : (lastPage - firstPage + 1L) * (10 + lastColumn - firstColumn + 1);
}

// Random sequences of partial updates, some of them lost on the bus: after
// every frame that went through, the panel holds exactly that frame, and it
// never took more bytes than the bounding rectangle would have.
TEST(Ssd1306, RandomPartialUpdatesLeaveThePanelHoldingTheLastFrame) {
  std::mt19937 rng(20261218);
  const auto pick = [&rng](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  for (int run = 0; run < 20; ++run) {
    PanelModel panel;
    Result<Dev> opened = Dev::open(panel);
    ASSERT_TRUE(opened);
    Dev dev = std::move(opened).value();
    Grey img{};
    PageImage shown{};
    bool whole = true;  // the next frame is sent whole
    for (int frame = 0; frame < 60; ++frame) {
      for (int k = pick(0, 4); k > 0; --k) {  // none at all now and then
        const int x = pick(0, kWidth - 1), y = pick(0, kHeight - 1);
        fill(img, x, std::min(kWidth - 1, x + pick(0, 40)), y,
             std::min(kHeight - 1, y + pick(0, 14)), pick(0, 1) == 1 ? 255 : 0);
      }
      const bool lose = pick(0, 9) == 0;
      if (lose) {
        panel.failAt = panel.transfers + pick(0, 3);
      }
      const long before = panel.wireBytes;
      const Status drawn = dev.draw(img);
      panel.failAt = -1;
      if (!drawn) {
        whole = true;
        continue;
      }
      const PageImage next = toPages(img);
      ASSERT_EQ(panel.ram, next) << "run " << run << ", frame " << frame;
      if (!whole) {
        EXPECT_LE(panel.wireBytes - before, rectangleCost(shown, next));
      }
      shown = next;
      whole = false;
    }
  }
}

TEST(Ssd1306, HaltSendsDisplayOff) {
  RecordingBus bus;
  Dev dev = openPanel(bus);
  ASSERT_TRUE(dev.halt());
  EXPECT_EQ(bus.sent, (std::vector<Bytes>{{0x00, 0xAE}}));
}

}  // namespace
}  // namespace vantry::ssd1306

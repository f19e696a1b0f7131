// The SH1106 through the panel driver, against the controller's memory
// model: 132 columns with the visible 128 from column 2, page addressing
// only.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ssd1306/ssd1306.hpp"
#include "support/panel_model.hpp"

namespace vantry::ssd1306 {
namespace {

using testing::Sh1106Model;
using Grey = std::array<std::uint8_t, kWidth * kHeight>;

void fill(Grey& img, int x0, int x1, int y0, int y1, std::uint8_t value = 255) {
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      img[static_cast<std::size_t>(y * kWidth + x)] = value;
    }
  }
}

// Remembers every transfer besides keeping the model's memory.
struct Recorded {
  Sh1106Model panel;
  std::vector<std::vector<std::uint8_t>> sent;
};

class Recording final : public i2c::Bus {
 public:
  explicit Recording(Recorded& r) : r_(r) {}
  Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) override {
    r_.sent.emplace_back(bytes.begin(), bytes.end());
    return r_.panel.write(addr, bytes);
  }
  Status close() override { return {}; }

 private:
  Recorded& r_;
};

Dev openSh1106(i2c::Bus& bus) {
  Result<Dev> dev = Dev::open(bus, kAddress, Controller::sh1106);
  EXPECT_TRUE(dev);
  return std::move(dev).value();
}

TEST(Sh1106, OpenSendsItsOwnSequenceInOneTransferWithNothingItLacks) {
  Recorded r;
  Recording bus(r);
  openSh1106(bus);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].front(), kControlCommand);
  EXPECT_EQ(std::vector<std::uint8_t>(r.sent[0].begin() + 1, r.sent[0].end()),
            std::vector<std::uint8_t>(kSh1106InitSequence.begin(), kSh1106InitSequence.end()));
  EXPECT_EQ(r.panel.unknown, 0);  // no addressing mode, no column or page window
  EXPECT_TRUE(r.panel.on);
}

TEST(Sh1106, TheFirstFrameGoesPageByPageFromColumnTwoThenEqualFramesSendNothing) {
  Recorded r;
  Recording bus(r);
  Dev dev = openSh1106(bus);
  r.sent.clear();
  Grey img{};
  fill(img, 0, 127, 0, 63);
  ASSERT_TRUE(dev.draw(img));
  ASSERT_EQ(r.sent.size(), 16u);
  for (int p = 0; p < kPages; ++p) {
    EXPECT_EQ(r.sent[2 * p], (std::vector<std::uint8_t>{0x00, std::uint8_t(0xB0 + p), 0x02, 0x10}));
    EXPECT_EQ(r.sent[2 * p + 1].size(), 1u + kWidth);
  }
  EXPECT_EQ(r.panel.visible(), toPages(img));
  // The two hidden columns on each side stay as they were.
  EXPECT_EQ(r.panel.ram[0], 0);
  EXPECT_EQ(r.panel.ram[131], 0);
  r.sent.clear();
  ASSERT_TRUE(dev.draw(img));
  EXPECT_TRUE(r.sent.empty());
}

TEST(Sh1106, EachChangedPageSendsOnlyItsChangedColumns) {
  Recorded r;
  Recording bus(r);
  Dev dev = openSh1106(bus);
  Grey img{};
  ASSERT_TRUE(dev.draw(img));
  r.sent.clear();
  fill(img, 10, 20, 22, 34);    // pages 2 to 4, columns 10 to 20
  fill(img, 126, 127, 63, 63);  // and the bottom right corner
  ASSERT_TRUE(dev.draw(img));
  const std::vector<std::vector<std::uint8_t>> commands = {
      {0x00, 0xB2, 0x0C, 0x10},
      {0x00, 0xB3, 0x0C, 0x10},
      {0x00, 0xB4, 0x0C, 0x10},
      {0x00, 0xB7, 0x00, 0x18}};  // column 126 + 2 = 0x80
  ASSERT_EQ(r.sent.size(), 8u);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(r.sent[2 * i], commands[i]);
    EXPECT_EQ(r.sent[2 * i + 1].size(), 1u + (i < 3 ? 11u : 2u));
  }
  EXPECT_EQ(r.panel.visible(), toPages(img));
}

// What page addressing must cost: per changed page, its command transfer
// (address, control and three commands) and its data transfer (address,
// control and the changed columns).
long pageCost(const PageImage& before, const PageImage& after) {
  long cost = 0;
  for (const Window& w : changedPages(before, after)) {
    cost += 5 + 2 + (w.lastColumn - w.firstColumn + 1);
  }
  return cost;
}

// Random sequences of partial updates, some lost on the bus: after every
// frame that went through, the panel shows exactly that frame, and a frame
// after a good one cost only its changed pages' changed columns.
TEST(Sh1106, RandomPartialUpdatesLeaveThePanelShowingTheLastFrame) {
  std::mt19937 rng(20261218);
  const auto pick = [&rng](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  for (int run = 0; run < 20; ++run) {
    Sh1106Model panel;
    Dev dev = openSh1106(panel);
    Grey img{};
    PageImage shown{};
    bool whole = true;
    for (int frame = 0; frame < 60; ++frame) {
      for (int k = pick(0, 4); k > 0; --k) {
        const int x = pick(0, kWidth - 1), y = pick(0, kHeight - 1);
        fill(img, x, std::min(kWidth - 1, x + pick(0, 40)), y,
             std::min(kHeight - 1, y + pick(0, 14)), pick(0, 1) == 1 ? 255 : 0);
      }
      if (pick(0, 9) == 0) {
        panel.failAt = panel.transfers + pick(0, 5);
      }
      const long before = panel.wireBytes;
      const Status drawn = dev.draw(img);
      panel.failAt = -1;
      if (!drawn) {
        whole = true;  // the panel's memory is unknown: the next frame goes whole
        continue;
      }
      const PageImage next = toPages(img);
      ASSERT_EQ(panel.visible(), next) << "run " << run << ", frame " << frame;
      if (!whole) {
        EXPECT_EQ(panel.wireBytes - before, pageCost(shown, next));
      }
      shown = next;
      whole = false;
    }
    EXPECT_EQ(panel.unknown, 0);
    EXPECT_EQ(panel.overrun, 0);
  }
}

TEST(Sh1106, TheSsd1306sWindowsWouldGarbleIt) {
  // The model tells the controllers apart: the SSD1306's horizontal
  // addressing puts a changed line elsewhere on an SH1106.
  Sh1106Model panel;
  Result<Dev> opened = Dev::open(panel);  // as an SSD1306
  ASSERT_TRUE(opened);
  Grey img{};
  fill(img, 0, 127, 0, 63);
  ASSERT_TRUE(opened->draw(img));
  EXPECT_GT(panel.unknown, 0);
  EXPECT_NE(panel.visible(), toPages(img));
}

}  // namespace
}  // namespace vantry::ssd1306

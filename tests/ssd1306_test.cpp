#include "ssd1306/ssd1306.hpp"

#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vantry::ssd1306 {
namespace {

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
  ASSERT_EQ(bus.sent.size(), 16u);
  for (std::uint8_t p = 0; p < 8; ++p) {
    EXPECT_EQ(bus.sent[2u * p], (Bytes{0x00, 0x21, 0, 127, 0x22, p, p}));
    Bytes data(129, 0x00);
    data[0] = 0x40;
    data[1] = 0xFF;
    EXPECT_EQ(bus.sent[2u * p + 1], data);
  }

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

TEST_F(Ssd1306AfterABlankFrame, ChangedLineSendsOnlyItsPagesAndColumns) {
  // A text line's worth of rows, 22..34, spans pages 2 to 4.
  fill(img, 30, 97, 22, 34);
  ASSERT_TRUE(dev.draw(img));
  const auto data = [](std::uint8_t b) {
    Bytes d(1 + 68, b);
    d[0] = 0x40;
    return d;
  };
  const std::vector<Bytes> want = {
      {0x00, 0x21, 30, 97, 0x22, 2, 2}, data(0xC0),  // rows 22, 23
      {0x00, 0x21, 30, 97, 0x22, 3, 3}, data(0xFF),  // rows 24..31
      {0x00, 0x21, 30, 97, 0x22, 4, 4}, data(0x07),  // rows 32..34
  };
  EXPECT_EQ(bus.sent, want);
}

TEST_F(Ssd1306AfterABlankFrame, ChangesInTwoPlacesSendTheRectangleAroundBoth) {
  fill(img, 100, 100, 0, 0);  // page 0, column 100
  fill(img, 3, 3, 63, 63);    // page 7, column 3
  ASSERT_TRUE(dev.draw(img));
  ASSERT_EQ(bus.sent.size(), 16u);
  for (std::uint8_t p = 0; p < 8; ++p) {
    EXPECT_EQ(bus.sent[2u * p], (Bytes{0x00, 0x21, 3, 100, 0x22, p, p}));
    EXPECT_EQ(bus.sent[2u * p + 1].size(), 1u + 98u);
  }
  EXPECT_EQ(bus.sent[1][1 + 97], 0x01);
  EXPECT_EQ(bus.sent[15][1], 0x80);
}

TEST(Ssd1306, FailedTransferEndsTheFrameAndTheNextFrameGoesWhole) {
  RecordingBus bus;
  Dev dev = openPanel(bus);
  Grey img{};
  bus.failFrom = bus.attempts + 3;  // page 0 goes, page 1's commands go, its data fails
  Status s = dev.draw(img);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no acknowledge");
  EXPECT_EQ(bus.sent.size(), 3u);

  // What the panel holds is unknown now, so an equal frame is sent whole
  // instead of being skipped.
  bus.failFrom = -1;
  bus.sent.clear();
  ASSERT_TRUE(dev.draw(img));
  EXPECT_EQ(bus.sent.size(), 16u);
  bus.sent.clear();
  ASSERT_TRUE(dev.draw(img));
  EXPECT_TRUE(bus.sent.empty());
}

// The controller's display memory as its documentation describes it: the
// memory addressing mode, the column and page windows of horizontal and
// vertical addressing, and the page and column start of page addressing,
// which only that mode obeys. Data bytes land where the pointer is.
class PanelModel final : public i2c::Bus {
 public:
  Status write(std::uint16_t, std::span<const std::uint8_t> bytes) override {
    if (transfers++ == failAt || bytes.empty()) {
      return Error("no acknowledge");
    }
    if (bytes[0] == kControlData) {
      for (std::uint8_t b : bytes.subspan(1)) {
        ram[static_cast<std::size_t>(page_ * kWidth + col_)] = b;
        advance();
      }
      return {};
    }
    std::size_t i = 1;
    const auto arg = [&] { return i < bytes.size() ? bytes[i++] : std::uint8_t{0}; };
    while (i < bytes.size()) {
      const std::uint8_t c = bytes[i++];
      if (c == 0x20) {
        mode_ = arg() & 0x03;
      } else if (c == 0x21) {
        colStart_ = arg() & 0x7F;
        colEnd_ = arg() & 0x7F;
        col_ = colStart_;
      } else if (c == 0x22) {
        pageStart_ = arg() & 0x07;
        pageEnd_ = arg() & 0x07;
        page_ = pageStart_;
      } else if (c >= 0xB0 && c <= 0xB7) {
        if (mode_ == kPageMode) {
          page_ = c - 0xB0;
        }
      } else if (c <= 0x0F) {
        if (mode_ == kPageMode) {
          col_ = (col_ & 0xF0) | c;
        }
      } else if (c >= 0x10 && c <= 0x17) {
        if (mode_ == kPageMode) {
          col_ = (col_ & 0x0F) | ((c - 0x10) << 4);
        }
      } else if (c == 0xD3 || c == 0xDA || c == 0x81 || c == 0xD5 || c == 0x8D || c == 0xD9 ||
                 c == 0xDB || c == 0xA8) {
        arg();  // settings of the picture, not of where bytes go
      }
    }
    return {};
  }
  Status close() override { return {}; }

  PageImage ram{};
  int transfers = 0;
  int failAt = -1;  // the transfer, counted from 0, that is not acknowledged

 private:
  static constexpr int kPageMode = 2;

  void advance() {
    if (mode_ == kPageMode) {
      col_ = col_ == kWidth - 1 ? 0 : col_ + 1;
      return;
    }
    if (mode_ == 0) {  // horizontal
      if (col_ < colEnd_) {
        ++col_;
        return;
      }
      col_ = colStart_;
      page_ = page_ < pageEnd_ ? page_ + 1 : pageStart_;
      return;
    }
    if (page_ < pageEnd_) {  // vertical
      ++page_;
      return;
    }
    page_ = pageStart_;
    col_ = col_ < colEnd_ ? col_ + 1 : colStart_;
  }

  int mode_ = kPageMode;  // the controller's state after reset
  int colStart_ = 0, colEnd_ = kWidth - 1, pageStart_ = 0, pageEnd_ = kPages - 1;
  int col_ = 0, page_ = 0;
};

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

TEST(Ssd1306, HaltSendsDisplayOff) {
  RecordingBus bus;
  Dev dev = openPanel(bus);
  ASSERT_TRUE(dev.halt());
  EXPECT_EQ(bus.sent, (std::vector<Bytes>{{0x00, 0xAE}}));
}

}  // namespace
}  // namespace vantry::ssd1306

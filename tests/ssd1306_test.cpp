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
    EXPECT_EQ(bus.sent[2u * p], (Bytes{0x00, static_cast<std::uint8_t>(0xB0 + p), 0x00, 0x10}));
    Bytes data(129, 0x00);
    data[0] = 0x40;
    data[1] = 0xFF;
    EXPECT_EQ(bus.sent[2u * p + 1], data);
  }

  bus.sent.clear();
  ASSERT_TRUE(dev.draw(img));
  EXPECT_TRUE(bus.sent.empty());
}

TEST(Ssd1306, ChangedLineSendsOnlyItsPagesAndColumns) {
  RecordingBus bus;
  Dev dev = openPanel(bus);
  Grey img{};
  ASSERT_TRUE(dev.draw(img));
  bus.sent.clear();

  // A text line's worth of rows, 22..34, spans pages 2 to 4.
  fill(img, 30, 97, 22, 34);
  ASSERT_TRUE(dev.draw(img));
  const auto data = [](std::uint8_t b) {
    Bytes d(1 + 68, b);
    d[0] = 0x40;
    return d;
  };
  const std::vector<Bytes> want = {
      {0x00, 0xB2, 0x0E, 0x11}, data(0xC0),  // rows 22, 23
      {0x00, 0xB3, 0x0E, 0x11}, data(0xFF),  // rows 24..31
      {0x00, 0xB4, 0x0E, 0x11}, data(0x07),  // rows 32..34
  };
  EXPECT_EQ(bus.sent, want);
}

TEST(Ssd1306, ChangesInTwoPlacesSendTheRectangleAroundBoth) {
  RecordingBus bus;
  Dev dev = openPanel(bus);
  Grey img{};
  ASSERT_TRUE(dev.draw(img));
  bus.sent.clear();

  fill(img, 100, 100, 0, 0);  // page 0, column 100
  fill(img, 3, 3, 63, 63);    // page 7, column 3
  ASSERT_TRUE(dev.draw(img));
  ASSERT_EQ(bus.sent.size(), 16u);
  for (std::uint8_t p = 0; p < 8; ++p) {
    EXPECT_EQ(bus.sent[2u * p], (Bytes{0x00, static_cast<std::uint8_t>(0xB0 + p), 0x03, 0x10}));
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

TEST(Ssd1306, HaltSendsDisplayOff) {
  RecordingBus bus;
  Dev dev = openPanel(bus);
  ASSERT_TRUE(dev.halt());
  EXPECT_EQ(bus.sent, (std::vector<Bytes>{{0x00, 0xAE}}));
}

}  // namespace
}  // namespace vantry::ssd1306

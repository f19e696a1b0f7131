#include "ssd1306/ssd1306.hpp"

#include <algorithm>

namespace vantry::ssd1306 {

// clang-format off
const std::array<std::uint8_t, 32> kInit128x64 = {
    0xAE,              // display off while it is configured
    0xD3, 0x00,        // display offset 0
    0x40,              // start line 0
    0xA1,              // segment remap: column 127 on SEG0
    0xC8,              // COM scan from COM63 down to COM0
    0xDA, 0x12,        // COM pins: alternative configuration, no left/right remap
    0x81, 0xFF,        // contrast 255
    0xA4,              // show the display memory
    0xA6,              // normal display: a set bit lights its pixel
    0xD5, 0xF0,        // clock divide ratio 1, highest oscillator frequency
    0x8D, 0x14,        // charge pump on
    0xD9, 0xF1,        // pre-charge: phase 1 one clock, phase 2 fifteen clocks
    0xDB, 0x40,        // VCOMH deselect level 40h
    0x2E,              // no scrolling
    0xA8, 0x3F,        // multiplex ratio: 64 lines
    0x20, 0x00,        // horizontal addressing
    0x21, 0x00, 0x7F,  // columns 0..127
    0x22, 0x00, 0x07,  // pages 0..7
    0xAF,              // display on
};
// clang-format on

namespace {

constexpr std::uint8_t kColumnWindow = 0x21;  // first and last column
constexpr std::uint8_t kPageWindow = 0x22;    // first and last page

}  // namespace

PageImage toPages(std::span<const std::uint8_t, kWidth * kHeight> grey) {
  PageImage pages{};
  for (int y = 0; y < kHeight; ++y) {
    const auto bit = static_cast<std::uint8_t>(1u << (y % 8));
    std::uint8_t* page = pages.data() + (y / 8) * kWidth;
    const std::uint8_t* row = grey.data() + y * kWidth;
    for (int x = 0; x < kWidth; ++x) {
      if (row[x] >= 128) {
        page[x] |= bit;
      }
    }
  }
  return pages;
}

std::optional<Dirty> diff(const PageImage& before, const PageImage& after) {
  std::optional<Dirty> d;
  for (int p = 0; p < kPages; ++p) {
    for (int x = 0; x < kWidth; ++x) {
      const auto i = static_cast<std::size_t>(p * kWidth + x);
      if (before[i] == after[i]) {
        continue;
      }
      if (!d) {
        d = Dirty{p, p, x, x};
      }
      d->lastPage = p;
      d->firstColumn = std::min(d->firstColumn, x);
      d->lastColumn = std::max(d->lastColumn, x);
    }
  }
  return d;
}

Result<Dev> Dev::open(i2c::Bus& bus, std::uint16_t addr) {
  Dev dev(bus, addr);
  TRY(dev.sendCommands(kInit128x64));
  return dev;
}

Status Dev::draw(std::span<const std::uint8_t, kWidth * kHeight> grey) {
  const PageImage next = toPages(grey);
  Dirty d{0, kPages - 1, 0, kWidth - 1};
  if (known_) {
    const std::optional<Dirty> changed = diff(shown_, next);
    if (!changed) {
      return {};
    }
    d = *changed;
  }
  shown_ = next;
  known_ = true;
  for (int p = d.firstPage; p <= d.lastPage; ++p) {
    if (Status s = sendPage(p, d.firstColumn, d.lastColumn); !s) {
      // Part of the frame is lost and nothing tells which part the panel
      // took, so the next frame goes whole rather than trusting shown_.
      known_ = false;
      return s;
    }
  }
  return {};
}

Status Dev::halt() {
  const std::uint8_t off[] = {kDisplayOff};
  return sendCommands(off);
}

Status Dev::sendCommands(std::span<const std::uint8_t> cmds) {
  std::array<std::uint8_t, 1 + kInit128x64.size()> buf{};
  buf[0] = kControlCommand;
  std::copy(cmds.begin(), cmds.end(), buf.begin() + 1);
  return bus_->write(addr_, std::span(buf.data(), 1 + cmds.size()));
}

Status Dev::sendPage(int page, int firstColumn, int lastColumn) {
  // The panel runs in horizontal addressing (see the start-up sequence),
  // where only a column and page window places the bytes; the page and
  // column start commands of page addressing would be ignored and the bytes
  // land wherever the last write left the pointer.
  const std::uint8_t position[] = {
      kColumnWindow, static_cast<std::uint8_t>(firstColumn), static_cast<std::uint8_t>(lastColumn),
      kPageWindow,   static_cast<std::uint8_t>(page),        static_cast<std::uint8_t>(page),
  };
  TRY(sendCommands(position));
  std::array<std::uint8_t, 1 + kWidth> buf{};
  buf[0] = kControlData;
  const auto* src = shown_.data() + page * kWidth;
  std::copy(src + firstColumn, src + lastColumn + 1, buf.begin() + 1);
  return bus_->write(addr_,
                     std::span(buf.data(), static_cast<std::size_t>(2 + lastColumn - firstColumn)));
}

}  // namespace vantry::ssd1306

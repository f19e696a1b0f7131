#include "ssd1306/ssd1306.hpp"

#include <algorithm>

namespace vantry::ssd1306 {

namespace {

constexpr std::uint8_t kColumnWindow = 0x21;  // first and last column
constexpr std::uint8_t kPageWindow = 0x22;    // first and last page

// The last of n lines, columns or pages, as the set-up commands count them.
constexpr std::uint8_t lastIndex(int n) {
  return static_cast<std::uint8_t>(n - 1);
}

}  // namespace

// clang-format off
const std::array<std::uint8_t, 32> kInitSequence = {
    0xAE,                                    // display off while it is configured
    0xD3, 0x00,                              // display offset 0
    0x40,                                    // start line 0
    0xA1,                                    // segment remap: the last column on SEG0
    0xC8,                                    // COM scan from the last COM down to COM0
    0xDA, 0x12,                              // COM pins: alternative configuration, no left/right remap
    0x81, 0xFF,                              // contrast 255
    0xA4,                                    // show the display memory
    0xA6,                                    // normal display: a set bit lights its pixel
    0xD5, 0xF0,                              // clock divide ratio 1, highest oscillator frequency
    0x8D, 0x14,                              // charge pump on
    0xD9, 0xF1,                              // pre-charge: phase 1 one clock, phase 2 fifteen clocks
    0xDB, 0x40,                              // VCOMH deselect level 40h
    0x2E,                                    // no scrolling
    0xA8, lastIndex(kHeight),                // multiplex ratio: every line
    0x20, 0x00,                              // horizontal addressing
    kColumnWindow, 0x00, lastIndex(kWidth),  // every column
    kPageWindow, 0x00, lastIndex(kPages),    // every page
    0xAF,                                    // display on
};
// clang-format on

// clang-format off
const std::array<std::uint8_t, 24> kSh1106InitSequence = {
    0xAE,                      // display off while it is configured
    0xD5, 0x80,                // clock divide ratio 1, the usual oscillator frequency
    0xA8, lastIndex(kHeight),  // multiplex ratio: every line
    0xD3, 0x00,                // display offset 0
    0x40,                      // start line 0
    0xAD, 0x8B,                // DC-DC converter on
    0xA1,                      // segment remap: the last column on SEG0
    0xC8,                      // COM scan from the last COM down to COM0
    0xDA, 0x12,                // COM pins: alternative configuration
    0x81, 0xFF,                // contrast 255
    0xD9, 0x1F,                // discharge one clock, pre-charge fifteen
    0xDB, 0x40,                // VCOM deselect level
    0x32,                      // pump voltage 8.0 V
    0xA4,                      // show the display memory
    0xA6,                      // normal display: a set bit lights its pixel
    0xAF,                      // display on
};
// clang-format on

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

std::vector<Window> changedPages(const PageImage& before, const PageImage& after) {
  std::vector<Window> pages;
  for (int p = 0; p < kPages; ++p) {
    const std::uint8_t* a = before.data() + p * kWidth;
    const std::uint8_t* b = after.data() + p * kWidth;
    int first = 0;
    while (first < kWidth && a[first] == b[first]) {
      ++first;
    }
    if (first == kWidth) {
      continue;
    }
    int last = kWidth - 1;
    while (a[last] == b[last]) {
      --last;
    }
    pages.push_back({p, p, first, last});
  }
  return pages;
}

std::vector<Window> changedWindows(const PageImage& before, const PageImage& after) {
  // Each page's changed columns.
  struct Span {
    int page;
    int first;
    int last;
  };
  std::vector<Span> spans;
  for (const Window& page : changedPages(before, after)) {
    spans.push_back({page.firstPage, page.firstColumn, page.lastColumn});
  }

  // The cheapest cover of the changed pages by windows of consecutive pages:
  // best[t] is the cost of the first t spans, from[t] where its last window
  // starts. With at most eight spans every split is tried.
  const std::size_t n = spans.size();
  std::vector<int> best(n + 1, 0);
  std::vector<std::size_t> from(n + 1, 0);
  const auto windowOf = [&spans](std::size_t s, std::size_t t) {
    Window w{spans[s].page, spans[t - 1].page, kWidth, -1};
    for (std::size_t i = s; i < t; ++i) {
      w.firstColumn = std::min(w.firstColumn, spans[i].first);
      w.lastColumn = std::max(w.lastColumn, spans[i].last);
    }
    return w;
  };
  for (std::size_t t = 1; t <= n; ++t) {
    best[t] = -1;
    for (std::size_t s = 0; s < t; ++s) {
      const int cost = best[s] + kWindowOverhead + windowOf(s, t).bytes();
      if (best[t] < 0 || cost < best[t]) {
        best[t] = cost;
        from[t] = s;
      }
    }
  }
  std::vector<Window> windows;
  for (std::size_t t = n; t > 0; t = from[t]) {
    windows.push_back(windowOf(from[t], t));
  }
  std::reverse(windows.begin(), windows.end());
  return windows;
}

int wireBytes(const std::vector<Window>& windows) {
  int total = 0;
  for (const Window& w : windows) {
    total += kWindowOverhead + w.bytes();
  }
  return total;
}

Result<Dev> Dev::open(i2c::Bus& bus, std::uint16_t addr, Controller controller) {
  Dev dev(bus, addr, controller);
  if (controller == Controller::sh1106) {
    TRY(dev.sendCommands(kSh1106InitSequence));
  } else {
    TRY(dev.sendCommands(kInitSequence));
  }
  return dev;
}

Status Dev::draw(std::span<const std::uint8_t, kWidth * kHeight> grey) {
  const PageImage next = toPages(grey);
  const bool pageMode = controller_ == Controller::sh1106;
  std::vector<Window> windows;
  if (known_) {
    windows = pageMode ? changedPages(shown_, next) : changedWindows(shown_, next);
    if (windows.empty()) {
      return {};
    }
  } else if (pageMode) {
    for (int p = 0; p < kPages; ++p) {
      windows.push_back(Window{p, p, 0, kWidth - 1});
    }
  } else {
    windows.push_back(Window{0, kPages - 1, 0, kWidth - 1});
  }
  shown_ = next;
  known_ = true;
  for (const Window& w : windows) {
    if (Status s = pageMode ? sendPage(w) : sendWindow(w); !s) {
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
  std::array<std::uint8_t, 1 + kInitSequence.size()> buf{};
  buf[0] = kControlCommand;
  std::copy(cmds.begin(), cmds.end(), buf.begin() + 1);
  return bus_->write(addr_, std::span(buf.data(), 1 + cmds.size()));
}

Status Dev::sendWindow(const Window& w) {
  // The panel runs in horizontal addressing (see the start-up sequence),
  // where only a column and page window places the bytes; the page and
  // column start commands of page addressing would be ignored and the bytes
  // land wherever the last write left the pointer. Within the window the
  // controller fills a page's columns, then moves to the next page.
  const std::uint8_t position[] = {
      kColumnWindow,
      static_cast<std::uint8_t>(w.firstColumn),
      static_cast<std::uint8_t>(w.lastColumn),
      kPageWindow,
      static_cast<std::uint8_t>(w.firstPage),
      static_cast<std::uint8_t>(w.lastPage),
  };
  TRY(sendCommands(position));
  std::array<std::uint8_t, 1 + kPages * kWidth> buf{};
  buf[0] = kControlData;
  auto out = buf.begin() + 1;
  for (int p = w.firstPage; p <= w.lastPage; ++p) {
    const auto* src = shown_.data() + p * kWidth;
    out = std::copy(src + w.firstColumn, src + w.lastColumn + 1, out);
  }
  return bus_->write(addr_, std::span(buf.data(), static_cast<std::size_t>(out - buf.begin())));
}

// Page addressing, the SH1106's only mode: the page and the start column
// place the pointer, which moves along the page as bytes come. The panel
// shows memory columns from kSh1106FirstColumn on.
Status Dev::sendPage(const Window& w) {
  const int column = w.firstColumn + kSh1106FirstColumn;
  const std::uint8_t position[] = {
      static_cast<std::uint8_t>(0xB0 + w.firstPage),
      static_cast<std::uint8_t>(column & 0x0F),
      static_cast<std::uint8_t>(0x10 | (column >> 4)),
  };
  TRY(sendCommands(position));
  std::array<std::uint8_t, 1 + kWidth> buf{};
  buf[0] = kControlData;
  const auto* src = shown_.data() + w.firstPage * kWidth;
  auto out = std::copy(src + w.firstColumn, src + w.lastColumn + 1, buf.begin() + 1);
  return bus_->write(addr_, std::span(buf.data(), static_cast<std::size_t>(out - buf.begin())));
}

}  // namespace vantry::ssd1306

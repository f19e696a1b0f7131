#include "display/oled.hpp"

#include <algorithm>
#include <utility>

#include "font/font.hpp"
#include "ssd1306/ssd1306.hpp"
#include "syslog/syslog.hpp"

namespace vantry {

namespace oled {

Frame newFrame() {
  return Frame{};
}

void drawText(Frame& img, int x, int y, std::string_view text) {
  font::drawText({img, kWidth, kHeight}, x, y, text, 255);
}

void drawCentered(Frame& img, int y, std::string_view text) {
  // Long texts start at the left edge; anything past 18 glyphs would already
  // be there, so the product below cannot overflow.
  const auto n = static_cast<long long>(std::min<std::size_t>(font::glyphCount(text), kWidth));
  const auto x = static_cast<int>(std::max((kWidth - kAdvance * n) / 2, 0LL));
  drawText(img, x, y, text);
}

std::string truncate(std::string_view s, std::size_t maxLen) {
  if (s.size() <= maxLen) {
    return std::string(s);
  }
  if (maxLen == 0) {
    return {};
  }
  return std::string(s.substr(0, maxLen - 1)) + ".";
}

std::vector<std::string> wrapText(std::string_view s, std::size_t maxLen) {
  std::vector<std::string> lines;
  if (maxLen == 0) {
    return lines;
  }
  for (std::size_t i = 0; i < s.size(); i += maxLen) {
    lines.emplace_back(s.substr(i, maxLen));
  }
  return lines;
}

namespace {

// A screen of one line of text.
Frame lineScreen(std::string_view text) {
  Frame img = newFrame();
  drawCentered(img, 28, text);
  return img;
}

Frame verdictScreen(std::string_view label, std::string_view name, std::string_view event) {
  Frame img = newFrame();
  drawCentered(img, 13, label);
  drawCentered(img, 33, truncate(name, kMaxLen));
  drawCentered(img, 50, truncate(event, kMaxLen));
  return img;
}

Frame errorScreen(std::string_view msg) {
  Frame img = newFrame();
  drawCentered(img, 13, "ERROR");
  // Lines go 14 pixels apart while the baseline stays at or above row 57,
  // which leaves room for two.
  const std::vector<std::string> lines = wrapText(msg, kMaxLen);
  int y = 33;
  for (std::size_t i = 0; i < lines.size() && y <= 57; ++i, y += 14) {
    drawCentered(img, y, lines[i]);
  }
  return img;
}

Frame bufferedScreen() {
  Frame img = newFrame();
  drawCentered(img, 20, "SCAN BUFFERED");
  drawCentered(img, 40, "(Offline)");
  return img;
}

}  // namespace

Frame frameOf(const PanelPicture& picture) {
  switch (picture.kind) {
    case PanelPicture::Kind::ready:
      return lineScreen("Scan your tag...");
    case PanelPicture::Kind::loading:
      return lineScreen("Processing...");
    case PanelPicture::Kind::buffered:
      return bufferedScreen();
    case PanelPicture::Kind::checkin:
      return verdictScreen("CHECKED IN", picture.name, picture.event);
    case PanelPicture::Kind::checkout:
      return verdictScreen(
          picture.checkout == CheckoutKind::extended ? "CHECKOUT (Ext)" : "CHECKED OUT",
          picture.name, picture.event);
    case PanelPicture::Kind::error:
      return errorScreen(picture.message);
  }
  return newFrame();
}

}  // namespace oled

namespace {

// The SSD1306 panel. Transfer failures after start-up are not reported: the
// kiosk has nobody to tell, and the next screen tries again.
class OledDisplay final : public Display {
 public:
  OledDisplay(std::unique_ptr<i2c::Bus> bus, ssd1306::Dev dev)
      : bus_(std::move(bus)), dev_(std::move(dev)) {}

  void close() override {
    if (closed_) {
      return;
    }
    flush(oled::newFrame());
    (void)dev_.halt();
    (void)bus_->close();
    closed_ = true;
  }
  void show(const PanelPicture& picture) override { flush(oled::frameOf(picture)); }

 private:
  void flush(const oled::Frame& img) {
    if (!closed_) {
      (void)dev_.draw(img);
    }
  }

  std::unique_ptr<i2c::Bus> bus_;
  ssd1306::Dev dev_;  // writes through *bus_
  bool closed_ = false;
};

void logDisplay(const DisplayHost& host, const std::string& line) {
  if (host.log) {
    host.log(line);
  }
}

Result<std::unique_ptr<i2c::Bus>> openDefaultBus(const DisplayHost& host,
                                                 const std::vector<i2c::BusDevice>& buses) {
  const i2c::BusDevice dev = TRY(i2c::defaultBus(buses, host.deviceDir));
  return host.openBus ? host.openBus(dev.path) : i2c::DevBus::open(dev.path);
}

}  // namespace

std::unique_ptr<Display> initDisplay(const DisplayHost& host) {
  // Registering the host's buses is all the driver set-up Linux needs from
  // us: the kernel has bound i2c-dev already, or there is no bus to find.
  Result<std::vector<i2c::BusDevice>> buses = i2c::listBuses(host.deviceDir);
  if (!buses) {
    logDisplay(host, "oled: i2c host driver init failed: " + buses.error().message());
    return std::make_unique<NoopDisplay>();
  }
  Result<std::unique_ptr<i2c::Bus>> bus = openDefaultBus(host, *buses);
  if (!bus) {
    logDisplay(host, "oled: no i2c bus found: " + bus.error().message());
    return std::make_unique<NoopDisplay>();
  }
  Result<ssd1306::Dev> dev = ssd1306::Dev::open(**bus, ssd1306::kAddress);
  if (!dev) {
    (void)(*bus)->close();
    logDisplay(host, "oled: ssd1306 init failed: " + dev.error().message());
    return std::make_unique<NoopDisplay>();
  }
  logDisplay(host, strprintf("oled: connected (%dx%d)", dev->width(), dev->height()));
  auto display = std::make_unique<OledDisplay>(std::move(*bus), std::move(*dev));
  display->show(PanelPicture::screen(PanelPicture::Kind::ready));
  return display;
}

std::unique_ptr<Display> initDisplay(syslog::Logger* logger) {
  DisplayHost host;
  if (logger != nullptr) {
    host.log = [logger](const std::string& line) { logger->info(line); };
  }
  return initDisplay(host);
}

}  // namespace vantry

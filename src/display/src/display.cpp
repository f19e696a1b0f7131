#include "display/oled.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "font/font.hpp"
#include "ssd1306/ssd1306.hpp"
#include "syslog/syslog.hpp"
#include "utf8/utf8.hpp"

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

namespace {

// The byte where the character after the first n of s starts; s.size() when
// s has no more than n.
std::size_t charactersEnd(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    i += utf8::decode(s, i).size;
  }
  return i;
}

}  // namespace

std::string truncate(std::string_view s, std::size_t maxLen) {
  if (charactersEnd(s, maxLen) == s.size()) {
    return std::string(s);
  }
  if (maxLen == 0) {
    return {};
  }
  return std::string(s.substr(0, charactersEnd(s, maxLen - 1))) + ".";
}

std::vector<std::string> wrapText(std::string_view s, std::size_t maxLen) {
  std::vector<std::string> lines;
  if (maxLen == 0) {
    return lines;
  }
  while (!s.empty()) {
    const std::size_t end = charactersEnd(s, maxLen);
    lines.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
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

// The SSD1306 panel, drawn on a thread of its own: at 100 kHz a picture
// takes up to 92 ms on the bus, which the terminal must not wait for. show()
// leaves the picture for that thread and returns; the thread draws the
// latest picture it finds, so one that is overtaken before the bus is free
// is never drawn, and it draws one picture at a time. Everything the thread
// touches (the panel driver, the bus) is its own until close() has joined
// it. Without a thread (one could not be started) the pictures are drawn by
// the caller, as they come.
//
// The loading picture waits for DisplayHost::loadingHold before it goes: a
// verdict that comes by then overtakes it, so the bus carries the verdict
// alone.
//
// A failed transfer is logged once, until a picture reaches the panel again
// (a loose cable would otherwise log every screen), and the next picture is
// sent whole.
class OledDisplay final : public Display {
 public:
  OledDisplay(std::unique_ptr<i2c::Bus> bus,
              ssd1306::Dev dev,
              std::function<void(const std::string&)> log,
              std::chrono::milliseconds loadingHold)
      : bus_(std::move(bus)),
        dev_(std::move(dev)),
        log_(std::move(log)),
        loadingHold_(loadingHold) {}
  ~OledDisplay() override { stop(Pending::drop); }
  OledDisplay(const OledDisplay&) = delete;
  OledDisplay& operator=(const OledDisplay&) = delete;

  // Starts the thread that draws the pictures; false when none could be
  // started.
  bool startLane() {
    try {
      lane_ = std::thread([this] { work(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Draws at once, on the caller's thread: the first screen, before the
  // lane runs.
  void drawNow(const PanelPicture& picture) { draw(oled::frameOf(picture)); }

  void show(const PanelPicture& picture) override {
    if (closed_) {
      return;
    }
    if (!lane_.joinable()) {
      drawNow(picture);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_ = picture;
      holdUntil_.reset();
      if (picture.kind == PanelPicture::Kind::loading) {
        holdUntil_ = std::chrono::steady_clock::now() + loadingHold_;
      }
    }
    wake_.notify_one();
  }

  void settle() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !pending_ && !drawing_; });
  }

  void close() override {
    if (closed_) {
      return;
    }
    stop(Pending::draw);
    draw(oled::newFrame());
    (void)dev_.halt();
    (void)bus_->close();
    closed_ = true;
  }

 private:
  enum class Pending { draw, drop };

  // Ends the lane: after the picture it waits for when `pending` says
  // draw, else after the one on the bus.
  void stop(Pending pending) {
    if (!lane_.joinable()) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (pending == Pending::drop) {
        pending_.reset();
      }
    }
    wake_.notify_one();
    lane_.join();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!stopping_ && !due()) {
        if (pending_ && holdUntil_) {
          wake_.wait_until(lock, *holdUntil_);
        } else {
          wake_.wait(lock);
        }
      }
      // At the end a picture still waiting is drawn only while the bus
      // works: a panel that stopped answering would hold up the quit for a
      // picture that is blanked right after.
      if (!pending_ || (stopping_ && failing_)) {
        return;
      }
      const PanelPicture picture = std::move(*pending_);
      pending_.reset();
      drawing_ = true;
      lock.unlock();
      draw(oled::frameOf(picture));
      lock.lock();
      drawing_ = false;
      idle_.notify_all();
    }
  }

  // A picture waits and its hold, if any, is over.
  bool due() const {
    return pending_ && (!holdUntil_ || std::chrono::steady_clock::now() >= *holdUntil_);
  }

  void draw(const oled::Frame& img) {
    const Status drawn = dev_.draw(img);
    if (drawn) {
      failing_ = false;
    } else if (!failing_) {
      failing_ = true;
      if (log_) {
        log_("oled: transfer failed: " + drawn.error().message());
      }
    }
  }

  std::unique_ptr<i2c::Bus> bus_;
  ssd1306::Dev dev_;  // writes through *bus_
  std::function<void(const std::string&)> log_;
  std::chrono::milliseconds loadingHold_;
  bool failing_ = false;  // the last picture did not reach the panel
  bool closed_ = false;   // the caller's own

  std::thread lane_;
  std::mutex mutex_;
  std::condition_variable wake_;  // a picture, or the end
  std::condition_variable idle_;  // nothing waits and nothing is on the bus
  std::optional<PanelPicture> pending_;
  std::optional<std::chrono::steady_clock::time_point> holdUntil_;  // of a pending loading picture
  bool drawing_ = false;
  bool stopping_ = false;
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
  auto display =
      std::make_unique<OledDisplay>(std::move(*bus), std::move(*dev), host.log, host.loadingHold);
  // The ready screen is on the panel before the kiosk starts; the pictures
  // after it go out beside the loop.
  display->drawNow(PanelPicture::screen(PanelPicture::Kind::ready));
  if (!display->startLane()) {
    logDisplay(host, "oled: drawing on the loop's thread: no thread for the panel");
  }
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

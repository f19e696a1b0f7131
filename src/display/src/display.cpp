#include "display/oled.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "error/strprintf.hpp"
#include "panel/frame.hpp"
#include "ssd1306/ssd1306.hpp"
#include "syslog/syslog.hpp"

namespace vantry {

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
  // Nothing is set up here: the kernel has bound i2c-dev already, or there
  // is no bus to find. The buses it made are only listed; a list that can't
  // be read keeps the log line's long-standing words ("host driver init").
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
  Result<ssd1306::Dev> dev = ssd1306::Dev::open(**bus, ssd1306::kAddress, host.controller);
  if (!dev) {
    (void)(*bus)->close();
    const char* name = host.controller == ssd1306::Controller::sh1106 ? "sh1106" : "ssd1306";
    logDisplay(host, strprintf("oled: %s init failed: ", name) + dev.error().message());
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

std::unique_ptr<Display> initDisplay(syslog::Logger* logger, bool sh1106) {
  DisplayHost host;
  if (sh1106) {
    host.controller = ssd1306::Controller::sh1106;
  }
  if (logger != nullptr) {
    host.log = [logger](const std::string& line) { logger->info(line); };
  }
  return initDisplay(host);
}

}  // namespace vantry

// The status display beside the terminal: an OLED panel, or nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vantry {

namespace syslog {
class Logger;
}

// Which checkout the server granted: the extended one is shown as such.
enum class CheckoutKind { plain, extended };

class Display {
 public:
  virtual ~Display() = default;
  virtual void close() = 0;
  virtual void ShowBuffered() = 0;
  virtual void ShowCheckin(const std::string& name, const std::string& event) = 0;
  virtual void ShowCheckout(const std::string& name,
                            const std::string& event,
                            CheckoutKind checkout) = 0;
  virtual void ShowError(const std::string& msg) = 0;
  virtual void ShowLoading() = 0;
  virtual void ShowReady() = 0;
};

// What the panel shows, as a value: the screen and its texts. Equal pictures
// are the same image on the panel.
struct PanelPicture {
  enum class Kind { ready, loading, buffered, checkin, checkout, error };
  Kind kind = Kind::ready;
  std::string name;
  std::string event;
  CheckoutKind checkout = CheckoutKind::plain;
  std::string message;  // of an error
  bool operator==(const PanelPicture&) const = default;

  static PanelPicture screen(Kind kind) { return {kind, {}, {}, CheckoutKind::plain, {}}; }
  static PanelPicture verdict(Kind kind,
                              std::string name,
                              std::string event,
                              CheckoutKind checkout = CheckoutKind::plain) {
    return {kind, std::move(name), std::move(event), checkout, {}};
  }
  static PanelPicture error(std::string message) {
    return {Kind::error, {}, {}, CheckoutKind::plain, std::move(message)};
  }
};

// Puts the picture on the display through the one call that draws it.
void showPicture(Display& display, const PanelPicture& picture);

class NoopDisplay final : public Display {
 public:
  void close() override {}
  void ShowBuffered() override {}
  void ShowCheckin(const std::string&, const std::string&) override {}
  void ShowCheckout(const std::string&, const std::string&, CheckoutKind) override {}
  void ShowError(const std::string&) override {}
  void ShowLoading() override {}
  void ShowReady() override {}
};

// Brings up the panel and shows the ready screen, or logs why not and returns
// a NoopDisplay. logger may be null.
std::unique_ptr<Display> initDisplay(syslog::Logger* logger);

// The same with the host's seams (device directory, bus, event log), which
// oled.hpp defines.
struct DisplayHost;
std::unique_ptr<Display> initDisplay(const DisplayHost& host);

}  // namespace vantry

// The status display beside the terminal: an OLED panel, or nothing. It
// shows the pictures of panel/picture.hpp.
#pragma once

#include <memory>

#include "panel/picture.hpp"

namespace vantry {

namespace syslog {
class Logger;
}

// The panel's pictures go out beside the caller: show() hands the picture
// over and returns at once, and the panel draws the latest one it was handed
// when it is free (a picture overtaken while it waits is never drawn).
class Display {
 public:
  virtual ~Display() = default;
  virtual void show(const PanelPicture& picture) = 0;
  // Draws the last picture handed over (while the panel answers), then blanks
  // and releases the panel; what is shown after it goes nowhere.
  virtual void close() = 0;
  // Returns once every picture handed over has been drawn or skipped.
  virtual void settle() {}
};

class NoopDisplay final : public Display {
 public:
  void show(const PanelPicture&) override {}
  void close() override {}
};

// Brings up the panel and shows the ready screen, or logs why not and returns
// a NoopDisplay. logger may be null. The first failed transfer after a
// working one is logged ("oled: transfer failed: ..."), once until a picture
// goes through again.
// sh1106: the panel carries an SH1106 controller instead of an SSD1306.
std::unique_ptr<Display> initDisplay(syslog::Logger* logger, bool sh1106 = false);

// The same with the host's seams (device directory, bus, event log), which
// oled.hpp defines.
struct DisplayHost;
std::unique_ptr<Display> initDisplay(const DisplayHost& host);

}  // namespace vantry

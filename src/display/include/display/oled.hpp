// The OLED status display's seams: where its bus is, how it is opened, where
// its log lines go. The pictures it draws are panel/frame.hpp's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "display/display.hpp"
#include "error/error.hpp"
#include "i2c/i2c.hpp"
#include "ssd1306/ssd1306.hpp"

namespace vantry {

// What the OLED display takes from the host. The defaults are the production
// ones; tests point them at a temporary directory, a recording bus and a
// list of log lines.
struct DisplayHost {
  // Where the "i2c-N" bus devices live.
  std::string deviceDir = i2c::kDeviceDir;
  // Opens the bus device at a path.
  std::function<Result<std::unique_ptr<i2c::Bus>>(const std::string& path)> openBus =
      i2c::DevBus::open;
  // The panel's controller.
  ssd1306::Controller controller = ssd1306::Controller::ssd1306;
  // Writes one informational line to the event log; empty when there is no log.
  std::function<void(const std::string& line)> log;
  // How long the loading picture waits before it goes to the panel.
  std::chrono::milliseconds loadingHold = kLoadingHold;
};

}  // namespace vantry

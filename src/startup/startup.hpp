// The kiosk's startup and shutdown, kept out of main() so tests can run it
// with their own event-log socket, environment and error stream.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "clock/clocks.hpp"
#include "config/config.hpp"
#include "display/display.hpp"
#include "error/error.hpp"
#include "syslog/syslog.hpp"
#include "ui/ui.hpp"

namespace vantry {

// Carries out, on the loop's thread, what each model asks of the world
// beyond the terminal: writes its log lines to the event log (when there is
// one) and, when its panel picture differs from the one shown, draws it.
class KioskOutlet {
 public:
  // The display shows its ready screen already, as initDisplay leaves it.
  KioskOutlet(syslog::Logger* logger, Display& display) : logger_(logger), display_(display) {}
  void operator()(const Model& m);

 private:
  syslog::Logger* logger_;
  Display& display_;
  PanelPicture shown_;
};

// The full-screen loop on the process's terminal, in the alternate screen,
// with every model handed to the outlet.
Status runTerminalLoop(Model initial, KioskOutlet& outlet);

// When this program was built (its build system's clock, or the source
// date of a reproducible build).
std::chrono::system_clock::time_point programBuildTime();

struct StartupOptions {
  syslog::Options eventLog;  // socket paths and clock of the event log
  ConfigLookup configLookup = processConfigLookup();
  std::ostream* err = &std::cerr;  // where the operator's messages go
  // Brings up the status display (the panel, or nothing).
  std::function<std::unique_ptr<Display>(syslog::Logger*)> openDisplay =
      [](syslog::Logger* logger) { return vantry::initDisplay(logger); };
  // Runs an event loop with the initial model until the operator quits;
  // empty: runTerminalLoop with the event log and the display.
  std::function<Status(Model)> runLoop;
  // The clocks the kiosk reads, and when this program was built: a system
  // clock earlier than that has never been set.
  clock::Clocks clocks = clock::systemClocks();
  std::chrono::system_clock::time_point builtAt = programBuildTime();
};

// Runs the program with its command line (args[0] is the program as started)
// and returns the exit status.
int runKiosk(const std::vector<std::string>& args, const StartupOptions& options = {});

// Steps to run at a normal end, last registered first.
class ShutdownSteps {
 public:
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void run() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace vantry

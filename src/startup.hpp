// The kiosk's startup and shutdown, kept out of main() so tests can run it
// with their own event-log socket, environment and error stream.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "config.hpp"
#include "display.hpp"
#include "error/error.hpp"
#include "syslog/syslog.hpp"
#include "ui.hpp"

namespace vantry {

// The full-screen loop on the process's terminal, in the alternate screen.
Status runTerminalLoop(model initial);

struct StartupOptions {
  syslog::Options eventLog;  // socket paths and clock of the event log
  ConfigLookup configLookup = processConfigLookup();
  std::ostream* err = &std::cerr;  // where the operator's messages go
  // Brings up the status display (the panel, or nothing).
  std::function<std::unique_ptr<Display>(syslog::Logger*)> initDisplay =
      [](syslog::Logger* logger) { return InitDisplay(logger); };
  // Runs the terminal event loop with the initial model until the operator quits.
  std::function<Status(model)> runLoop = runTerminalLoop;
};

// Runs the program with its command line (args[0] is the program as started)
// and returns the exit status.
int runKiosk(const std::vector<std::string>& args, const StartupOptions& options = {});

// The endpoint as it may appear in the log: a password in the URL's user
// information becomes "xxxxx"; anything else is returned unchanged.
std::string redactEndpoint(const std::string& endpoint);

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

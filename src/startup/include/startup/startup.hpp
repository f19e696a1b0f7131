// The kiosk's startup and shutdown, kept out of main() so tests can run it
// with their own event-log socket, environment and error stream.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "clock/clocks.hpp"
#include "config/config.hpp"
#include "display/display.hpp"
#include "door/door.hpp"
#include "error/error.hpp"
#include "interpreter/interpreter.hpp"
#include "syslog/syslog.hpp"
#include "ui/ui.hpp"

namespace vantry {

// Where the tag reader's keys come from when it is not the terminal.
struct ReaderDevice {
  std::string path;  // an input device (or a pipe); empty: the terminal
  syslog::Logger* logger = nullptr;
};

// The full-screen loop on the process's terminal, in the alternate screen,
// with every update's effects handed to the interpreter, and the reader's
// device read beside the terminal when there is one.
Status runTerminalLoop(Model initial, Interpreter& interpreter, const ReaderDevice& reader = {});

// When this program was built (its build system's clock, or the source
// date of a reproducible build).
std::chrono::system_clock::time_point programBuildTime();

// Where the catalogues of the attendee's texts are looked for, first found
// first: beside the program ("locale" in its folder, as in the build tree),
// then where the package installs them (/usr/share/locale).
std::vector<std::string> defaultLocaleDirs();

// The attendee's texts in the configured language: English needs no
// catalogue; another language is read from its catalogue in the first of
// dirs that has one. Looks up through the process's environment: call it
// before other threads start.
Result<std::shared_ptr<const AttendeeTexts>> attendeeTexts(const std::string& language,
                                                           const std::vector<std::string>& dirs);

struct StartupOptions {
  syslog::Options eventLog;  // socket paths and clock of the event log
  ConfigLookup configLookup = processConfigLookup();
  std::ostream* err = &std::cerr;  // where the operator's messages go
  std::ostream* out = &std::cout;  // where -check writes its lines
  // What -check looks at.
  check::Host checkHost{};
  // Brings up the status display (the panel, or nothing), given the
  // controller the configuration names; empty: that panel on the board's
  // bus.
  std::function<std::unique_ptr<Display>(syslog::Logger*, PanelKind)> openDisplay;
  // Where the door's LEDs are looked up by name (tests lay the LED class out
  // in a temporary directory).
  std::string ledClassDir = leds::kClassDir;
  // Runs an event loop with the initial model and the interpreter of its
  // effects until the operator quits; empty: runTerminalLoop.
  std::function<Status(Model, Interpreter&)> runLoop;
  // The clocks the kiosk reads, and when this program was built: a system
  // clock earlier than that has never been set.
  clock::Clocks clocks = clock::systemClocks();
  std::chrono::system_clock::time_point builtAt = programBuildTime();
  // Where the catalogues of the attendee's texts are.
  std::vector<std::string> localeDirs = defaultLocaleDirs();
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

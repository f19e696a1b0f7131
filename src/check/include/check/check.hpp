// The door's set-up, checked before the doors open: the configuration, the
// endpoint and its TLS, the server's answer, the clock, the buffer's
// directory, the event log, the panel, and the sound and LEDs when configured. Read only: it takes
// no terminal, sends no scan (a HEAD, never a POST), writes nothing of the buffer's and takes none
// of its locks, so it may run beside the kiosk's service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/probe.hpp"
#include "clock/clocks.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "i2c/i2c.hpp"
#include "leds/led.hpp"
#include "sound/probe.hpp"

namespace vantry::check {

enum class Verdict { ok, warn, fail };

// One line of the report: the verdict, what was checked and found, and for
// a warning or a failure what to do about it.
struct Finding {
  Verdict verdict = Verdict::ok;
  std::string what;
  std::string todo{};
};

// What the checks look at. The defaults are the machine's own; tests point
// them elsewhere.
struct Host {
  ConfigLookup lookup = processConfigLookup();  // TMPDIR, CREDENTIALS_DIRECTORY
  clock::Clocks clocks = clock::systemClocks();
  std::vector<std::string> logSockets = {"/dev/log"};
  std::string i2cDir = i2c::kDeviceDir;
  std::function<Result<std::unique_ptr<i2c::Bus>>(const std::string& path)> openBus =
      i2c::DevBus::open;
  // Whether the configured sound device opens (nothing is played), and where
  // LEDs named by a plain name are looked up.
  std::function<sound::DeviceProbe(const std::string&)> probeSound = sound::probeDevice;
  std::string ledClassDir = leds::kClassDir;
  // The endpoint's limits: together well inside the run's 15 seconds.
  ProbeOptions probe{};
};

// What the checks share as they run, in order.
struct Context {
  Host host;
  std::string configPath;
  std::optional<Config> config{};        // once it loaded
  std::optional<EndpointProbe> probe{};  // once the endpoint was looked at
};

// One check: a name for the reader of the code, and its lines.
struct DoorCheck {
  std::string name;
  std::function<std::vector<Finding>(Context&)> run;
};

// The checks in the order they run; a new check joins with one entry.
std::vector<DoorCheck> doorChecks();

// "ok    WHAT", "warn  WHAT -> TODO", "FAIL  WHAT -> TODO".
std::string formatFinding(const Finding& finding);

// Runs the checks in order, one line per finding on `out`; 0 when nothing
// failed, 1 otherwise.
int runDoorChecks(const std::vector<DoorCheck>& checks, Context& context, std::ostream& out);

// "3 d 4 h", "2 h 5 min", "12 min", "40 s".
std::string spanText(std::chrono::seconds span);

}  // namespace vantry::check

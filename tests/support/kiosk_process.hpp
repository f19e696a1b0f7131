// How end-to-end tests start the real kiosk: its configuration, buffer and
// home all inside one temporary directory, in a 256-colour terminal.
#pragma once

#include <ostream>
#include <string>

#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry::testing {

inline PtyProcess::Options kioskOptions(const TempDir& dir) {
  PtyProcess::Options o;
  o.program = std::string(VANTRY_BINARY_DIR) + "/vantry-checkin";
  o.args = {"-config", dir.file("config.yaml")};
  o.env = {"TERM=xterm-256color", "HOME=" + dir.path().string(), "TMPDIR=" + dir.path().string(),
           "PATH=/usr/bin:/bin"};
  o.cwd = dir.path().string();
  return o;
}

// One way to end a running kiosk: a key typed at its terminal, or a signal.
struct StopCase {
  const char* name;
  const char* key;  // typed, or null for the signal
  int sig;
};

inline void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace vantry::testing

// What the kiosk tells the service manager: that it is ready, what it is
// doing, that it is still alive, that it is stopping.
//
// The manager names its socket in NOTIFY_SOCKET and, with a watchdog, the
// time it waits between two signs of life in WATCHDOG_USEC (for the process
// in WATCHDOG_PID). Both are read once, when the notifier is made. Without
// NOTIFY_SOCKET (started by hand, in a terminal, by a test) every call does
// nothing and no watchdog is asked for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::notify {

class Notifier {
 public:
  // A notifier that sends nothing.
  Notifier() = default;
  // The service manager's socket and watchdog as the environment names them.
  static Notifier fromEnvironment();

  bool enabled() const { return enabled_; }
  // The watchdog's time limit, when the manager runs one for this process.
  std::optional<std::chrono::microseconds> watchdogTimeout() const { return watchdog_; }
  // How often to show a sign of life: a third of the limit, so a late
  // wake-up or two still lands inside it.
  std::optional<std::chrono::microseconds> pingInterval() const;

  // Start-up is over ("READY=1").
  void ready() const { send("READY=1"); }
  // A line for `systemctl status` ("STATUS=..."); a newline in it would end
  // the field, so each becomes a blank.
  void status(std::string_view text) const;
  // The watchdog's sign of life ("WATCHDOG=1").
  void ping() const { send("WATCHDOG=1"); }
  // The process is shutting down ("STOPPING=1").
  void stopping() const { send("STOPPING=1"); }

 private:
  // Sends one message; a failure is not reported: the kiosk runs on, and a
  // manager that missed its pings restarts it.
  void send(const std::string& message) const;

  bool enabled_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace vantry::notify

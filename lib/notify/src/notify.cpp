#include "notify/notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace vantry::notify {

Notifier Notifier::fromEnvironment() {
  Notifier n;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  n.enabled_ = socket != nullptr && *socket != '\0';
  if (!n.enabled_) {
    return n;
  }
  // Checks WATCHDOG_PID against this process, so a watchdog meant for a
  // parent is not taken over. The variables stay set: nothing here starts
  // another program.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    n.watchdog_ = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
  }
  return n;
}

std::optional<std::chrono::microseconds> Notifier::pingInterval() const {
  if (!watchdog_) {
    return std::nullopt;
  }
  return std::max(std::chrono::microseconds(1), *watchdog_ / 3);
}

void Notifier::status(std::string_view text) const {
  std::string message = "STATUS=";
  message.append(text);
  std::replace(message.begin(), message.end(), '\n', ' ');
  send(message);
}

void Notifier::send(const std::string& message) const {
  if (enabled_) {
    (void)sd_notify(0, message.c_str());
  }
}

}  // namespace vantry::notify

#include "ui/ui.hpp"

#include <ctime>

#include "error/error.hpp"
#include "error/strprintf.hpp"

namespace vantry {

std::string pendingSync(int count) {
  if (count <= 0) {
    return "";
  }
  return strprintf(", %d scan%s pending sync", count, count == 1 ? "" : "s");
}

std::string hourMinute(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) {
    return "--:--";
  }
  return strprintf("%02d:%02d", local.tm_hour, local.tm_min);
}

std::string serviceStatus(const Model& m) {
  // What the door is doing now, then what waits for the server: the most
  // pressing fact goes first, since `systemctl status` may cut the line.
  const std::string pending = pendingSync(m.bufferCount);
  const std::string queued =
      m.waiting.empty() ? "" : strprintf(", %d waiting", static_cast<int>(m.waiting.size()));
  if (m.offlineSince) {
    return "offline since " + hourMinute(*m.offlineSince) + queued + pending;
  }
  if (m.flushing && m.bufferCount > 0) {
    return strprintf("sending %d buffered scan%s", m.bufferCount, m.bufferCount == 1 ? "" : "s");
  }
  if (m.loading) {
    return "checking in" + queued + pending;
  }
  return "ready" + pending;
}

}  // namespace vantry

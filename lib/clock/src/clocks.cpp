#include "clock/clocks.hpp"

#include <sys/timex.h>
#include <time.h>

#include <fstream>
#include <string>

namespace vantry::clock {

namespace {

std::chrono::nanoseconds readSinceBoot() {
  timespec ts{};
  // CLOCK_BOOTTIME exists since Linux 2.6.39; the monotonic clock, which
  // stops in suspend, is the nearest thing should it ever fail.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Read once: a boot's identity does not change while a process lives.
const std::string& readBootId() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return text;
  }();
  return id;
}

// adjtimex with no mode bits only reads the kernel's clock state.
bool kernelSynchronised() {
  timex tx{};
  const int state = ::adjtimex(&tx);
  return state != -1 && state != TIME_ERROR;
}

}  // namespace

Clocks systemClocks() {
  return Clocks{
      [] { return std::chrono::system_clock::now(); },
      readSinceBoot,
      [] { return readBootId(); },
      kernelSynchronised,
  };
}

std::optional<BootStamp> bootStampNow(const Clocks& clocks) {
  std::string id = clocks.bootId ? clocks.bootId() : std::string();
  if (id.empty() || !clocks.sinceBoot) {
    return std::nullopt;
  }
  return BootStamp{std::move(id),
                   std::chrono::duration_cast<std::chrono::milliseconds>(clocks.sinceBoot())};
}

}  // namespace vantry::clock

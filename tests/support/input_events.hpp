// Records of the kernel's input event stream, laid out by hand (two longs of
// time, then type, code and value) rather than through the kernel's struct,
// so that a reader that got the record's size wrong on some board reads
// them wrong in the tests too.
#pragma once

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vantry::testing {

inline constexpr std::size_t kInputEventSize = 2 * sizeof(long) + 8;

inline std::string inputEvent(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  std::string record(kInputEventSize, '\0');
  const long sec = 1700000000;
  const long usec = 250000;
  std::memcpy(record.data(), &sec, sizeof sec);
  std::memcpy(record.data() + sizeof(long), &usec, sizeof usec);
  std::memcpy(record.data() + 2 * sizeof(long), &type, sizeof type);
  std::memcpy(record.data() + 2 * sizeof(long) + 2, &code, sizeof code);
  std::memcpy(record.data() + 2 * sizeof(long) + 4, &value, sizeof value);
  return record;
}

// A key pressed and let go, with the report that ends each, as a keyboard
// sends it.
inline std::string keyStroke(std::uint16_t code) {
  return inputEvent(EV_MSC, MSC_SCAN, 0x70000 + code) + inputEvent(EV_KEY, code, 1) +
         inputEvent(EV_SYN, SYN_REPORT, 0) + inputEvent(EV_KEY, code, 0) +
         inputEvent(EV_SYN, SYN_REPORT, 0);
}

inline std::string keyStrokes(const std::vector<std::uint16_t>& codes) {
  std::string out;
  for (std::uint16_t code : codes) {
    out += keyStroke(code);
  }
  return out;
}

// Opens a FIFO for writing once its reader has it open; -1 when no reader
// came in time.
inline int openFifoWriter(const std::string& path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || std::chrono::steady_clock::now() >= until) {
      if (fd >= 0) {
        // Writes of a few records wait rather than fail.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      }
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vantry::testing

// The machine's clocks, behind one seam: the wall clock, this boot's steady
// clock and its identity, and whether the kernel holds the wall clock
// synchronised. Tests hand in their own to move a clock by days.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vantry::clock {

// Where a moment lies on one boot's steady clock, which counts from the boot
// on, suspend included, and never jumps. Two stamps of the same boot give the
// true time between them, whatever the wall clock did meanwhile.
struct BootStamp {
  std::string bootId;
  std::chrono::milliseconds sinceBoot{0};

  bool operator==(const BootStamp&) const = default;
};

// Every member may be called from any thread at any time.
struct Clocks {
  // The system's wall clock (CLOCK_REALTIME).
  std::function<std::chrono::system_clock::time_point()> wall;
  // Time since this boot, suspend included (CLOCK_BOOTTIME).
  std::function<std::chrono::nanoseconds()> sinceBoot;
  // The kernel's identity of this boot; empty when it can't be read.
  std::function<std::string()> bootId;
  // True when the kernel reports the wall clock synchronised to a time
  // source. False proves nothing: a machine without a time service says so
  // of a right clock too.
  std::function<bool()> synchronised;
};

// The machine's own clocks.
Clocks systemClocks();

// This moment on this boot's steady clock; nothing when the boot's identity
// is unknown.
std::optional<BootStamp> bootStampNow(const Clocks& clocks);

// The time an HTTP Date header names, in any of the three forms HTTP allows
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"); nothing when the text is none of them.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// A time as an HTTP Date header writes it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace vantry::clock

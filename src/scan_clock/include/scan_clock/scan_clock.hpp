// What the kiosk knows of the time: its own clocks, and the server's clock
// as the latest answer showed it. A board without a battery-backed clock may
// run for hours with a wall clock days off; the boot's steady clock and the
// server's clock let a buffered scan still go out with its true time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "clock/clocks.hpp"

namespace vantry {

// The largest difference between the system clock and the server's that
// counts as agreement.
inline constexpr auto kClockTolerance = std::chrono::seconds(5);

// A Date names the second in which the server wrote it; the middle of that
// second is the best single guess of the moment.
inline constexpr auto kDateMiddle = std::chrono::milliseconds(500);

// The system clock beside the server's, as one answer showed them.
struct ClockComparison {
  std::chrono::system_clock::time_point system;
  std::chrono::system_clock::time_point server;  // as the answer's Date named it

  // More than kClockTolerance apart.
  bool differs() const;
  bool operator==(const ClockComparison&) const = default;
};

// The moment of a scan as the kiosk records it, and the key that names the
// scan on every send of it (the "Idempotency-Key" header): made once, at
// the scan's Enter, so that a server can tell a replay from a second tap.
struct ScanMoment {
  std::chrono::system_clock::time_point wall;
  std::optional<clock::BootStamp> boot;
  std::string key = {};
  bool operator==(const ScanMoment&) const = default;
};

// A new scan key: 128 random bits in the UUID form (version 4), 36
// characters such as "3f2b8c1e-5a4d-4e7f-9b0a-1c2d3e4f5a6b".
std::string newScanKey();

// Thread-safe: check-ins and flushes use one from their own threads.
class ScanClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Asks the server for its clock; nothing when no answer brought one.
  using AskServer = std::function<std::optional<TimePoint>()>;

  explicit ScanClock(clock::Clocks clocks = clock::systemClocks());

  // The wall clock and the boot's steady clock, read together, with a new
  // key for the scan of that moment.
  ScanMoment now() const;

  // Takes note of the Date of an answer received now.
  void learnServerDate(TimePoint date);
  // The system clock beside the server's at the latest answer with a Date.
  std::optional<ClockComparison> lastComparison() const;

  // The scan time a stored scan goes out with. A scan of this boot gets the
  // best clock now minus the steady time since the scan; the best clock is
  // the system clock when the kernel says it is synchronised, otherwise the
  // server's clock when it differs from the system clock by more than
  // kClockTolerance, otherwise the system clock. When the server's clock is
  // needed and no answer has shown it yet, `ask` is called for it. A scan
  // of another boot, without a stamp, or whose time comes out within a
  // second of the stored one keeps its stored text.
  std::string sendTime(const std::string& stored,
                       const std::optional<clock::BootStamp>& boot,
                       const AskServer& ask);

  const clock::Clocks& clocks() const { return clocks_; }

 private:
  struct Learnt {
    TimePoint server;  // the server's clock at `sinceBoot`, best estimate
    std::chrono::nanoseconds sinceBoot{0};
    ClockComparison comparison;
  };
  TimePoint bestNow(const AskServer& ask);
  std::optional<TimePoint> serverNow() const;

  const clock::Clocks clocks_;
  mutable std::mutex mu_;
  std::optional<Learnt> learnt_;
};

}  // namespace vantry

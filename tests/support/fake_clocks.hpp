// Clocks a test moves by hand. A true time runs with a steady boot clock
// that the test advances; the wall clock is the true time plus an offset the
// test sets, days back or forward, as a board without a battery-backed clock
// may have it. Safe to read from any thread while the test moves them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "clock/clocks.hpp"

namespace vantry::testing {

class FakeClocks {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The true time when the boot clock reads `sinceBoot`.
  explicit FakeClocks(TimePoint trueTime,
                      std::chrono::nanoseconds sinceBoot = std::chrono::hours(1),
                      std::string bootId = "6f1c1a52-2f0e-4b8e-9a43-0a4c8d3e7b21")
      : state_(std::make_shared<State>()) {
    state_->bootStart = trueTime - sinceBoot;
    state_->sinceBootNs = sinceBoot.count();
    state_->bootId = std::move(bootId);
  }

  // Steady time passes, for the wall clock too.
  void advance(std::chrono::nanoseconds d) { state_->sinceBootNs += d.count(); }
  // The wall clock is set to the true time plus `offset`.
  void setWallOffset(std::chrono::nanoseconds offset) { state_->wallOffsetNs = offset.count(); }
  void setSynchronised(bool s) { state_->synchronised = s; }

  TimePoint trueNow() const { return state_->trueNow(); }
  std::string bootId() const { return state_->bootId; }
  std::chrono::nanoseconds sinceBoot() const {
    return std::chrono::nanoseconds(state_->sinceBootNs.load());
  }

  clock::Clocks clocks() const {
    const std::shared_ptr<State> s = state_;
    return clock::Clocks{
        [s] {
          return s->trueNow() + std::chrono::duration_cast<TimePoint::duration>(
                                    std::chrono::nanoseconds(s->wallOffsetNs.load()));
        },
        [s] { return std::chrono::nanoseconds(s->sinceBootNs.load()); },
        [s] { return s->bootId; },
        [s] { return s->synchronised.load(); },
    };
  }

 private:
  struct State {
    TimePoint bootStart;
    std::atomic<std::int64_t> sinceBootNs{0};
    std::atomic<std::int64_t> wallOffsetNs{0};
    std::atomic<bool> synchronised{false};
    std::string bootId;  // fixed at construction

    TimePoint trueNow() const {
      return bootStart + std::chrono::duration_cast<TimePoint::duration>(
                             std::chrono::nanoseconds(sinceBootNs.load()));
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantry::testing

#include "scan_clock/scan_clock.hpp"

#include <utility>

#include "clock/utc.hpp"

namespace vantry {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A Date names the second in which the server wrote it; the middle of that
// second is the best single guess of the moment.
constexpr auto kHalfSecond = milliseconds(500);

template <typename Duration>
Duration absolute(Duration d) {
  return d < Duration::zero() ? -d : d;
}

}  // namespace

bool ClockComparison::differs() const {
  return absolute(system - (server + kHalfSecond)) > clockTolerance;
}

ScanClock::ScanClock(clock::Clocks clocks) : clocks_(std::move(clocks)) {}

ScanMoment ScanClock::now() const {
  ScanMoment m;
  m.wall = clocks_.wall();
  m.boot = clock::bootStampNow(clocks_);
  return m;
}

void ScanClock::learnServerDate(TimePoint date) {
  Learnt l;
  l.sinceBoot = clocks_.sinceBoot();
  l.server = date + kHalfSecond;
  l.comparison = {clocks_.wall(), date};
  const std::lock_guard lock(mu_);
  learnt_ = std::move(l);
}

std::optional<ClockComparison> ScanClock::lastComparison() const {
  const std::lock_guard lock(mu_);
  if (!learnt_) {
    return std::nullopt;
  }
  return learnt_->comparison;
}

std::optional<ScanClock::TimePoint> ScanClock::serverNow() const {
  std::optional<Learnt> l;
  {
    const std::lock_guard lock(mu_);
    l = learnt_;
  }
  if (!l) {
    return std::nullopt;
  }
  const auto since = clocks_.sinceBoot() - l->sinceBoot;
  return l->server + std::chrono::duration_cast<TimePoint::duration>(since);
}

ScanClock::TimePoint ScanClock::bestNow(const AskServer& ask) {
  if (clocks_.synchronised()) {
    return clocks_.wall();
  }
  std::optional<TimePoint> server = serverNow();
  if (!server && ask) {
    if (const std::optional<TimePoint> date = ask()) {
      // The client may have noted the answer already, at the moment its
      // head arrived, which is the better reading; this only fills a gap.
      bool known = false;
      {
        const std::lock_guard lock(mu_);
        known = learnt_.has_value();
      }
      if (!known) {
        learnServerDate(*date);
      }
      server = serverNow();
    }
  }
  const TimePoint wall = clocks_.wall();
  if (server && absolute(*server - wall) > clockTolerance) {
    return *server;
  }
  return wall;
}

std::string ScanClock::sendTime(const std::string& stored,
                                const std::optional<clock::BootStamp>& boot,
                                const AskServer& ask) {
  if (!boot || boot->bootId.empty() || boot->bootId != clocks_.bootId()) {
    return stored;
  }
  // The best clock first: it may ask the server, which takes a while, and
  // the steady clock must be read at the moment the best clock names.
  const TimePoint now = bestNow(ask);
  const auto sinceScan = clocks_.sinceBoot() - boot->sinceBoot;
  if (sinceScan < std::chrono::nanoseconds::zero()) {
    return stored;  // not a moment of this boot after all
  }
  const TimePoint scannedAt = now - std::chrono::duration_cast<TimePoint::duration>(sinceScan);
  // Where the clock was right all along, the stored second stands: the
  // clocks are read a moment apart, and a scan at the edge of a second must
  // not move to the next one.
  for (const auto near : {seconds(0), seconds(-1), seconds(1)}) {
    if (clock::utcSeconds(scannedAt + near) == stored) {
      return stored;
    }
  }
  return clock::utcSeconds(scannedAt);
}

}  // namespace vantry

#include "scan_clock/scan_clock.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "clock/utc.hpp"

namespace vantry {

namespace {

using std::chrono::seconds;

template <typename Duration>
Duration absolute(Duration d) {
  return d < Duration::zero() ? -d : d;
}

using KeyBytes = std::array<unsigned char, 16>;

// Fills the key from the kernel's random source; false when it has none to
// give (a kernel without getrandom and no /dev/urandom).
bool kernelRandom(KeyBytes& bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == bytes.size()) {
    return true;
  }
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return got == bytes.size();
}

// Without a random source, still a key no other scan of this machine has:
// the wall and steady clocks, the process and a counter, mixed.
void fallbackKey(KeyBytes& bytes) {
  static std::atomic<std::uint64_t> counter{0};
  const auto wall =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const auto steady =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t a = wall ^ (static_cast<std::uint64_t>(::getpid()) << 32U);
  std::uint64_t b = steady + counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL;
  for (int round = 0; round < 4; ++round) {
    a = (a ^ (b >> 31U)) * 0xbf58476d1ce4e5b9ULL;
    b = (b ^ (a >> 27U)) * 0x94d049bb133111ebULL;
  }
  std::memcpy(bytes.data(), &a, sizeof a);
  std::memcpy(bytes.data() + sizeof a, &b, sizeof b);
}

}  // namespace

std::string newScanKey() {
  KeyBytes bytes{};
  if (!kernelRandom(bytes)) {
    fallbackKey(bytes);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0FU) | 0x40U);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3FU) | 0x80U);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      key.push_back('-');
    }
    key.push_back(kHex[bytes[i] >> 4U]);
    key.push_back(kHex[bytes[i] & 0x0FU]);
  }
  return key;
}

bool ClockComparison::differs() const {
  return absolute(system - (server + kDateMiddle)) > kClockTolerance;
}

ScanClock::ScanClock(clock::Clocks clocks) : clocks_(std::move(clocks)) {}

ScanMoment ScanClock::now() const {
  ScanMoment m;
  m.wall = clocks_.wall();
  m.boot = clock::bootStampNow(clocks_);
  m.key = newScanKey();
  return m;
}

void ScanClock::learnServerDate(TimePoint date) {
  Learnt l;
  l.sinceBoot = clocks_.sinceBoot();
  l.server = date + kDateMiddle;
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
  if (server && absolute(*server - wall) > kClockTolerance) {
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

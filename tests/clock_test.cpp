// The clocks' seam, the Date header's reader, and the rule that gives a
// buffered scan its true time when the wall clock is wrong.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clocks.hpp"
#include "clock/utc.hpp"
#include "scan_clock/scan_clock.hpp"
#include "support/fake_clocks.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeClocks;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
  const auto nov6 = utc(1994, 11, 6, 8, 49, 37);
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\r\n", nov6},
      {"sun, 06 nov 1994 08:49:37 GMT", nov6},
      {"Thu, 17 Dec 2026 12:52:07 GMT", utc(2026, 12, 17, 12, 52, 7)},
      {"Tuesday, 01-Jan-30 00:00:00 GMT", utc(2030, 1, 1, 0, 0, 0)},
      {"Wed, 01 Feb 2040 10:00:00 GMT", utc(2040, 2, 1, 10, 0, 0)},  // past 2038
      {"Tue, 31 Dec 2024 23:59:60 GMT", utc(2024, 12, 31, 23, 59, 59)},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"Mon, 30 Feb 2026 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 199 08:49:37 GMT", std::nullopt},
      {"1994, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 006 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clock::parseHttpDate(c.text), c.want);
  }
  for (const auto t : {nov6, utc(2026, 12, 17, 12, 52, 7), utc(2106, 2, 7, 6, 28, 16)}) {
    EXPECT_EQ(clock::parseHttpDate(clock::httpDate(t + 999ms)), t) << clock::httpDate(t);
  }
  EXPECT_EQ(clock::httpDate(nov6), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(SystemClocks, ReadTheMachinesClocks) {
  const clock::Clocks c = clock::systemClocks();
  EXPECT_LT(std::chrono::abs(c.wall() - system_clock::now()), 5s);
  const std::string id = c.bootId();
  EXPECT_EQ(id.size(), 36u) << id;  // a UUID as the kernel writes it
  EXPECT_EQ(c.bootId(), id);
  const auto before = c.sinceBoot();
  std::this_thread::sleep_for(20ms);
  const auto after = c.sinceBoot();
  EXPECT_GT(before, 0ns);
  EXPECT_GE(after - before, 20ms);
  c.synchronised();  // either answer is right here; it must only answer

  const std::optional<clock::BootStamp> stamp = clock::bootStampNow(c);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->bootId, id);
  EXPECT_GE(stamp->sinceBoot, std::chrono::duration_cast<std::chrono::milliseconds>(after));
  clock::Clocks noId = c;
  noId.bootId = [] { return std::string(); };
  EXPECT_FALSE(clock::bootStampNow(noId));
}

TEST(ClockComparison, DiffersBeyondFiveSeconds) {
  const auto server = utc(2026, 12, 17, 12, 0, 0);
  // The Date names the second the server was in: its middle is the guess.
  EXPECT_FALSE((ClockComparison{server, server}.differs()));
  EXPECT_FALSE((ClockComparison{server + 5s, server}.differs()));
  EXPECT_FALSE((ClockComparison{server - 4s, server}.differs()));
  EXPECT_TRUE((ClockComparison{server + 6s, server}.differs()));
  EXPECT_TRUE((ClockComparison{server - 5s, server}.differs()));
  EXPECT_TRUE((ClockComparison{server - 72h, server}.differs()));
}

// A scan stored now, its stamp and stored text, then the flush an hour and a
// quarter later.
struct Scene {
  FakeClocks clocks;
  ScanClock scanClock;
  system_clock::time_point trueScan;
  std::string stored;
  std::optional<clock::BootStamp> stamp;

  explicit Scene(std::chrono::seconds wallOffsetAtScan)
      : clocks(utc(2026, 12, 17, 19, 30, 0) + 750ms), scanClock(clocks.clocks()) {
    clocks.setWallOffset(wallOffsetAtScan);
    trueScan = clocks.trueNow();
    const ScanMoment m = scanClock.now();
    stored = clock::utcSeconds(m.wall);
    stamp = m.boot;
    clocks.advance(75min);
  }
  // The server's Date now, as an answer would carry it.
  system_clock::time_point serverDate() const {
    return std::chrono::floor<std::chrono::seconds>(clocks.trueNow());
  }
};

TEST(ScanClock, AScanOfThisBootGoesOutWithItsTrueTime) {
  struct Case {
    const char* name;
    std::chrono::seconds wallAtScan;
    std::chrono::seconds wallAtFlush;
    bool synchronised;
    bool serverAnswers;
    enum { trueTime, storedTime } want;
  };
  constexpr auto kDay = std::chrono::hours(24);
  const Case cases[] = {
      {"right all along, no time service", 0s, 0s, false, true, Case::trueTime},
      {"right all along, synchronised", 0s, 0s, true, true, Case::trueTime},
      {"days behind, then set right", -3 * kDay, 0s, false, true, Case::trueTime},
      {"days behind, then synchronised", -3 * kDay, 0s, true, true, Case::trueTime},
      {"days behind throughout", -3 * kDay, -3 * kDay, false, true, Case::trueTime},
      {"days back, then days forward", -3 * kDay, 2 * kDay, false, true, Case::trueTime},
      {"days ahead, then days behind", 1 * kDay, -3 * kDay, false, true, Case::trueTime},
      {"never set",
       -std::chrono::duration_cast<std::chrono::seconds>(
           utc(2026, 12, 17, 19, 30, 0).time_since_epoch()),
       0s, false, true, Case::trueTime},
      // Within the tolerance the system clock stands, and with it the
      // stored second.
      {"three seconds behind throughout", -3s, -3s, false, true, Case::storedTime},
      // Without an answer there is nothing better than the system clock.
      {"days behind, server silent", -3 * kDay, -3 * kDay, false, false, Case::storedTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(c.wallAtScan);
    s.clocks.setWallOffset(c.wallAtFlush);
    s.clocks.setSynchronised(c.synchronised);
    int asked = 0;
    const auto ask = [&]() -> std::optional<system_clock::time_point> {
      ++asked;
      s.clocks.advance(8s);  // asking takes a while: up to the exchange's limit
      if (!c.serverAnswers) {
        return std::nullopt;
      }
      return s.serverDate();
    };
    const std::string sent = s.scanClock.sendTime(s.stored, s.stamp, ask);
    EXPECT_EQ(sent, c.want == Case::trueTime ? clock::utcSeconds(s.trueScan) : s.stored);
    // The server is asked only when the kernel's word is missing.
    EXPECT_EQ(asked, c.synchronised ? 0 : 1);
    // An answer once is knowledge from then on.
    if (c.serverAnswers) {
      EXPECT_EQ(s.scanClock.sendTime(s.stored, s.stamp, ask), sent);
      EXPECT_EQ(asked, c.synchronised ? 0 : 1);
    }
  }
}

TEST(ScanClock, AScanOfAnotherBootOrWithoutAStampKeepsItsStoredTime) {
  Scene s(-72h);
  s.scanClock.learnServerDate(s.serverDate());
  int asked = 0;
  const auto ask = [&]() -> std::optional<system_clock::time_point> {
    ++asked;
    return std::nullopt;
  };
  clock::BootStamp otherBoot = *s.stamp;
  otherBoot.bootId = "0d6b7a0e-5c2f-4f51-8d0a-3b1e9c4f2a10";
  clock::BootStamp ahead = *s.stamp;
  ahead.sinceBoot += std::chrono::hours(2);
  for (const std::optional<clock::BootStamp>& stamp :
       {std::optional<clock::BootStamp>(), std::optional(otherBoot), std::optional(ahead)}) {
    EXPECT_EQ(s.scanClock.sendTime(s.stored, stamp, ask), s.stored);
  }
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(s.scanClock.sendTime(s.stored, s.stamp, ask), clock::utcSeconds(s.trueScan));
}

TEST(ScanClock, TheServersClockIsCarriedForwardOnTheSteadyClock) {
  Scene s(-72h);
  // Learnt long before the flush, and the wall clock jumped since.
  FakeClocks& c = s.clocks;
  s.scanClock.learnServerDate(s.serverDate());
  const auto learntAt = s.scanClock.lastComparison();
  ASSERT_TRUE(learntAt);
  EXPECT_TRUE(learntAt->differs());
  EXPECT_EQ(learntAt->server, s.serverDate());
  EXPECT_EQ(clock::utcSeconds(learntAt->system), clock::utcSeconds(c.trueNow() - 72h));
  c.advance(std::chrono::hours(30));
  c.setWallOffset(std::chrono::hours(24 * 9));
  EXPECT_EQ(s.scanClock.sendTime(s.stored, s.stamp, {}), clock::utcSeconds(s.trueScan));
}

// Check-ins teach the clock while flushes derive times from it, each on its
// own thread, while steady time passes.
TEST(ScanClock, LearnsAndDerivesFromManyThreadsAtOnce) {
  Scene s(-72h);
  // A Date names a whole second: read at a moment late in it, the guess
  // may land in the next second.
  const std::string want[] = {clock::utcSeconds(s.trueScan), clock::utcSeconds(s.trueScan + 1s)};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      s.clocks.advance(1ms);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        s.scanClock.learnServerDate(s.serverDate());
        if (!s.scanClock.lastComparison()) {
          ++wrong;
        }
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const auto ask = [&]() -> std::optional<system_clock::time_point> {
          return s.serverDate();
        };
        const std::string sent = s.scanClock.sendTime(s.stored, s.stamp, ask);
        if (sent != want[0] && sent != want[1]) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vantry

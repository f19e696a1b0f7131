// A buffered scan reaches the server with its true time although the kiosk's
// wall clock was days off when it was scanned and moved again before the
// flush: the check-in and flush work with the real client and buffer
// against a real local server whose Date is right.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/utc.hpp"
#include "interpreter/work.hpp"
#include "support/fake_clocks.hpp"
#include "support/http_server.hpp"
#include "support/live_checkins.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeClocks;
using testing::LocalHttpServer;
using testing::TempDir;

constexpr auto kDay = std::chrono::hours(24);

std::string body(const std::string& chip, const std::string& at) {
  return R"({"chip_code":")" + chip + R"(","scanned_at":")" + at + "\"}";
}

class TrueScanTime : public ::testing::Test {
 protected:
  TempDir dir;
  // The true time 2026-12-17T19:30:00.400Z, an hour after the boot.
  FakeClocks clocks{system_clock::time_point(1797535800s) + 400ms};
  std::shared_ptr<ScanClock> scanClock = std::make_shared<ScanClock>(clocks.clocks());
  LocalHttpServer srv;
  std::shared_ptr<ScanBuffer> buffer =
      std::make_shared<ScanBuffer>(dir.file("vantry-checkin-buffer.jsonl"), scanClock);

  void SetUp() override {
    // The server's clock is the true one. A HEAD reaches the GET handlers,
    // which have nothing for it but the Date.
    srv.server().Post("/api/checkin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Date", clock::httpDate(clocks.trueNow()));
      res.set_content(R"({"type":"checkin","name":"Ada"})", "application/json");
    });
    srv.server().Get("/api/checkin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Date", clock::httpDate(clocks.trueNow()));
      res.status = 405;
    });
    srv.start();
  }

  std::shared_ptr<ApiClient> clientFor(const std::string& endpoint) {
    ClientOptions options;
    options.onServerDate = [sc = scanClock](system_clock::time_point d) { sc->learnServerDate(d); };
    return newApiClient(Config{endpoint, "door", "secret", false}, options);
  }
  // A scan at the door, its moment read now.
  CheckinResultMsg checkIn(CheckinClient& client, const std::string& chipCode) {
    return testing::checkInLive(client, *buffer, chipCode, scanClock->now(), *scanClock);
  }
  std::shared_ptr<ApiClient> offline() {
    return clientFor("http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api/checkin");
  }
};

TEST_F(TrueScanTime, TheWallClockMovedDaysBackThenForwardBetweenScanAndFlush) {
  const auto down = offline();
  clocks.setWallOffset(-3 * kDay);
  const system_clock::time_point first = clocks.trueNow();
  ASSERT_TRUE(std::holds_alternative<Buffered>(checkIn(*down, "1001").outcome));
  clocks.advance(41min + 300ms);
  const system_clock::time_point second = clocks.trueNow();
  ASSERT_TRUE(std::holds_alternative<Buffered>(checkIn(*down, "1002").outcome));
  // Left by an earlier version, and by another boot: their stored times go.
  {
    std::ofstream(buffer->path(), std::ios::app)
        << R"({"chip_code":"1003","scanned_at":"2026-12-14T08:00:00Z"})"
        << "\n"
        << R"({"chip_code":"1004","scanned_at":"2026-12-14T08:00:01Z",)"
        << R"("boot_id":"0d6b7a0e-5c2f-4f51-8d0a-3b1e9c4f2a10","since_boot_ms":3600000})"
        << "\n";
  }

  clocks.advance(2h + 17min);
  clocks.setWallOffset(2 * kDay);
  const auto up = clientFor(srv.url("/api/checkin"));
  const FlushResultMsg flushed = runFlush(*up, *buffer, *scanClock);
  EXPECT_EQ(flushed.sent, 4);
  EXPECT_EQ(flushed.remaining, 0);

  auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Scans of different tags may overtake one another in a flush: after the
  // HEAD, in the order of their chip codes.
  std::sort(requests.begin() + 1, requests.end(),
            [](const auto& a, const auto& b) { return a.body < b.body; });
  // The server's clock is asked for once, by a request that changes nothing.
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].body, body("1001", clock::utcSeconds(first)));
  EXPECT_EQ(requests[2].body, body("1002", clock::utcSeconds(second)));
  EXPECT_EQ(requests[3].body, body("1003", "2026-12-14T08:00:00Z"));
  EXPECT_EQ(requests[4].body, body("1004", "2026-12-14T08:00:01Z"));

  // The flush brings back what it saw of the clocks.
  ASSERT_TRUE(flushed.clock);
  EXPECT_TRUE(flushed.clock->differs());
  EXPECT_EQ(clock::utcSeconds(flushed.clock->server), clock::utcSeconds(clocks.trueNow()));
}

// Once an answer has shown the server's clock, the next flush needs no HEAD;
// and a scan stored with a right clock keeps exactly its second.
TEST_F(TrueScanTime, AnAnswerTeachesTheClockAndARightClockKeepsItsSecond) {
  const auto up = clientFor(srv.url("/api/checkin"));
  const auto down = offline();
  const CheckinResultMsg live = checkIn(*up, "2001");
  ASSERT_TRUE(std::holds_alternative<CheckinResponse>(live.outcome));
  ASSERT_TRUE(live.clock);
  EXPECT_FALSE(live.clock->differs());

  clocks.advance(999ms);
  const std::string enterSecond = clock::utcSeconds(clocks.trueNow());
  ASSERT_TRUE(std::holds_alternative<Buffered>(checkIn(*down, "2002").outcome));
  clocks.advance(30min);
  const FlushResultMsg flushed = runFlush(*up, *buffer, *scanClock);
  EXPECT_EQ(flushed.sent, 1);
  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].body, body("2002", enterSecond));
}

// A flush that fails keeps each scan's place on the steady clock in the file,
// so the scan still goes out with its true time later.
TEST_F(TrueScanTime, AScanKeptByAFailedFlushKeepsItsStamp) {
  const auto down = offline();
  clocks.setWallOffset(-3 * kDay);
  const system_clock::time_point scanned = clocks.trueNow();
  ASSERT_TRUE(std::holds_alternative<Buffered>(checkIn(*down, "3001").outcome));
  clocks.advance(10min);
  EXPECT_EQ(runFlush(*down, *buffer, *scanClock).remaining, 1);
  clocks.advance(10min);
  const auto up = clientFor(srv.url("/api/checkin"));
  EXPECT_EQ(runFlush(*up, *buffer, *scanClock).sent, 1);
  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, body("3001", clock::utcSeconds(scanned)));
}

}  // namespace
}  // namespace vantry

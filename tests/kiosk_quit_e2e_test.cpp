// Quitting the real kiosk while its network work hangs: a flush and a
// check-in both waiting on a server that accepts and never answers. The
// operator's Esc, a service manager's SIGTERM and a hang-up's SIGHUP each end
// it at once, with status 0 and the terminal given back, and the scan whose
// check-in hung is in the buffer.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/file_content.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/raw_server.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::PtyProcess;
using testing::readFile;
using testing::StopCase;
using testing::TempDir;

class QuitWhileStalled : public ::testing::TestWithParam<StopCase> {};

// The server: scan 5001 gets its verdict at once; every other exchange (the
// flush's and scan 5002's) is accepted and never answered.
void answerOnlyTheFirstScan(testing::RawConnection& c, std::atomic<int>& stalled) {
  for (;;) {
    const std::string request = c.readRequest();
    if (request.empty()) {
      return;
    }
    if (request.find(R"("chip_code":"5001")") != std::string::npos) {
      const std::string body = R"({"type":"checkin","name":"Ada","eventTitle":"Expo"})";
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
      continue;
    }
    ++stalled;
    c.waitForStop();
    return;
  }
}

TEST_P(QuitWhileStalled, EndsAtOnceAndStoresTheScanOnTheWire) {
  std::atomic<int> stalled{0};
  testing::RawTcpServer server(
      [&stalled](testing::RawConnection& c) { answerOnlyTheFirstScan(c, stalled); });
  TempDir dir;
  {
    std::ofstream cfg(dir.file("config.yaml"));
    cfg << "endpoint: \"" << server.url("/api/checkin") << "\"\nusername: door\npassword: s\n";
  }
  const std::string bufferPath = dir.file("vantry-checkin-buffer.jsonl");
  // Lines as the kiosk writes them, keys included, so that no flush has a
  // reason to rewrite them before it sends. Two scans of one tag: the second
  // waits for the first's answer, so one exchange of the flush hangs.
  const std::string buffered = R"({"chip_code":"3001","scanned_at":"2026-01-02T03:04:05Z",)"
                               R"("idempotency_key":"2b1f7e0c-4a6d-4c3e-9f21-7d5e8a9b0c11"})"
                               "\n"
                               R"({"chip_code":"3001","scanned_at":"2026-01-02T03:04:06Z",)"
                               R"("idempotency_key":"5c3a9d12-8e4f-4b7a-a0c6-1e2f3d4c5b66"})"
                               "\n";
  std::ofstream(bufferPath, std::ios::binary) << buffered;

  PtyProcess kiosk(testing::kioskOptions(dir));
  ASSERT_TRUE(kiosk.waitForText("2 scan(s) pending sync")) << kiosk.screen();
  // The start-up flush goes on the wire about five seconds in and hangs
  // there for the 10 s limit of its exchange.
  ASSERT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return stalled.load() == 1; }));

  // A scan the server answers shows its card while the flush still hangs:
  // nothing on the loop's side waits for the flush.
  kiosk.type("5001\r");
  EXPECT_TRUE(kiosk.waitForText("CHECKED IN", std::chrono::seconds(8))) << kiosk.screen();
  EXPECT_TRUE(kiosk.screenHas("2 scan(s) pending sync")) << kiosk.screen();

  // The next attendee's scan, while the card shows, hangs as well. It goes
  // at once, long before the flush's 10 s run out (which would make the
  // kiosk offline and buffer the scan without trying).
  kiosk.type("5002\r");
  ASSERT_TRUE(kiosk.waitForText("Processing scan...")) << kiosk.screen();
  ASSERT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return stalled.load() == 2; }));

  const auto quitAt = std::chrono::steady_clock::now();
  if (GetParam().key != nullptr) {
    kiosk.type(GetParam().key);
  } else {
    kiosk.signal(GetParam().sig);
  }
  const std::optional<int> status = kiosk.waitExit(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - quitAt;

  EXPECT_EQ(status, 0) << kiosk.screen();
  // At once: not at the end of the 10 s the scan on the wire could still
  // wait. The bound leaves room for the files synced on the way out on a
  // slow disk or a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(kiosk.altScreen());
  EXPECT_TRUE(kiosk.cursorVisible());
  // The abandoned flush rewrote nothing; the scan on the wire, whose answer
  // never began, is stored behind the others as a time-out would store it,
  // with its key; the journal kept nothing back.
  const std::string now = readFile(bufferPath);
  ASSERT_EQ(now.rfind(buffered, 0), 0u) << now;
  const std::string added = now.substr(buffered.size());
  EXPECT_EQ(added.rfind(R"({"chip_code":"5002","scanned_at":")", 0), 0u) << added;
  EXPECT_NE(added.find(R"("idempotency_key":")"), std::string::npos) << added;
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_EQ(readFile(dir.file("vantry-checkin-journal.jsonl")), "");
}

INSTANTIATE_TEST_SUITE_P(KioskEndToEnd,
                         QuitWhileStalled,
                         ::testing::Values(StopCase{"Esc", "\x1b", 0},
                                           StopCase{"SIGTERM", nullptr, SIGTERM},
                                           StopCase{"SIGHUP", nullptr, SIGHUP}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vantry

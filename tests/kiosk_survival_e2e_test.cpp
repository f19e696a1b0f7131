// Every scan the reader typed survives any stop. The real kiosk on a real
// pseudo-terminal, its uplink a black hole (a server that accepts and never
// reads: the scan on the wire has not reached it): one scan on the wire and
// two waiting behind it, then Esc, SIGTERM or SIGKILL. A new kiosk in the
// same place, against a server that honours idempotency keys, then gets each
// of the three to the server, counted once.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/file_content.hpp"
#include "support/http_server.hpp"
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

class ScansSurvive : public ::testing::TestWithParam<StopCase> {};

void writeConfig(const TempDir& dir, const std::string& url) {
  std::ofstream cfg(dir.file("config.yaml"));
  cfg << "endpoint: \"" << url << "\"\nusername: door\npassword: s\n";
}

// A server that honours keys: the first request with a key checks the
// attendee in, a later one with the same key gets the same answer and counts
// nothing. It counts check-ins per chip code.
class KeyHonouringServer {
 public:
  KeyHonouringServer() {
    srv_.server().Post("/api/checkin", [this](const httplib::Request& req, httplib::Response& res) {
      const auto chip = nlohmann::json::parse(req.body).at("chip_code").get<std::string>();
      const std::string key = req.get_header_value("Idempotency-Key");
      {
        std::lock_guard lock(mu_);
        if (key.empty() || keys_.insert(key).second) {
          ++counted_[chip];
        }
      }
      res.set_content(R"({"type":"checkin","name":"Ada","eventTitle":"Expo"})", "application/json");
    });
    srv_.start();
  }
  std::string url() const { return srv_.url("/api/checkin"); }
  std::map<std::string, int> counted() const {
    std::lock_guard lock(mu_);
    return counted_;
  }
  std::size_t posts() const {
    const auto all = srv_.requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& r) { return r.method == "POST"; }));
  }

 private:
  testing::LocalHttpServer srv_;
  mutable std::mutex mu_;
  std::set<std::string> keys_;
  std::map<std::string, int> counted_;
};

TEST_P(ScansSurvive, OneOnTheWireAndTwoWaitingEachReachTheServerOnce) {
  TempDir dir;
  {
    // The black hole: connections are taken, requests never read.
    testing::RawTcpServer hole([](testing::RawConnection& c) { c.waitForStop(); });
    writeConfig(dir, hole.url("/api/checkin"));
    PtyProcess kiosk(testing::kioskOptions(dir));
    ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
    kiosk.type("1001\r");
    ASSERT_TRUE(kiosk.waitForText("Processing scan...")) << kiosk.screen();
    kiosk.type("1002\r");
    kiosk.type("1003\r");
    // All three are in the journal, synced, within moments of their Enter
    // (and long before the exchange's 10 s limit).
    const std::string journal = dir.file("vantry-checkin-journal.jsonl");
    ASSERT_TRUE(kiosk.waitFor([&](const PtyProcess&) {
      const std::string text = readFile(journal);
      return text.find("\"1001\"") != std::string::npos &&
             text.find("\"1002\"") != std::string::npos &&
             text.find("\"1003\"") != std::string::npos;
    })) << readFile(journal);

    const auto stopAt = std::chrono::steady_clock::now();
    if (GetParam().key != nullptr) {
      kiosk.type(GetParam().key);
    } else {
      kiosk.signal(GetParam().sig);
    }
    const std::optional<int> status = kiosk.waitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    // At once: not at the end of the 10 s the scan on the wire could still
    // wait. The bound leaves room for the files synced on the way out on a
    // slow disk or a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
    EXPECT_EQ(*status, GetParam().sig == SIGKILL ? 128 + SIGKILL : 0);
  }

  // The next kiosk, against a server that answers and honours keys: the
  // first flush, five seconds in, sends all three.
  KeyHonouringServer server;
  writeConfig(dir, server.url());
  PtyProcess kiosk(testing::kioskOptions(dir));
  ASSERT_TRUE(kiosk.waitForText("3 scan(s) pending sync")) << kiosk.screen();
  ASSERT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return server.counted().size() == 3; },
                            std::chrono::seconds(30)))
      << kiosk.screen();
  EXPECT_TRUE(kiosk.waitFor([&](const PtyProcess&) {
    return readFile(dir.file("vantry-checkin-buffer.jsonl")).empty();
  }));
  EXPECT_EQ(server.counted(), (std::map<std::string, int>{{"1001", 1}, {"1002", 1}, {"1003", 1}}));
  // One send each: none of the three was stored twice.
  EXPECT_EQ(server.posts(), 3u);
  kiosk.type("\x1b");
  EXPECT_EQ(kiosk.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(KioskEndToEnd,
                         ScansSurvive,
                         ::testing::Values(StopCase{"Esc", "\x1b", 0},
                                           StopCase{"SIGTERM", nullptr, SIGTERM},
                                           StopCase{"SIGKILL", nullptr, SIGKILL}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vantry

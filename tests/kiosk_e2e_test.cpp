// The real kiosk binary in a pseudo-terminal against a real local server:
// what an attendee and an operator see, and what reaches the server.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/raw_server.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::LocalHttpServer;
using testing::PtyProcess;
using testing::TempDir;

constexpr const char* kAuth = "Basic ZG9vcjpzZWNyZXQ=";  // door:secret

// Starts the event server: a few known tags, and 401 for a tag that stands
// for a revoked login.
void startEventServer(LocalHttpServer& srv) {
  srv.server().Post("/api/checkin", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != kAuth) {
      res.status = 401;
      return;
    }
    const auto body = nlohmann::json::parse(req.body);
    const std::string code = body.at("chip_code");
    std::string answer = R"({"type":"error","message":"Unknown tag"})";
    if (code == "1001") {
      answer = R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Engines 2026"})";
    } else if (code == "0042") {  // and "42" is unknown: the zeros are part of the code
      answer = R"({"type":"checkin","name":"Grace Hopper","eventTitle":"Engines 2026"})";
    } else if (code == "1002") {
      answer = R"({"type":"checkout","name":"Ada Lovelace","eventTitle":"Engines 2026",)"
               R"("extended":true})";
    } else if (code == "1004") {
      res.status = 401;
      return;
    }
    res.set_content(answer, "application/json");
  });
  srv.start();
}

class EndToEndKiosk : public ::testing::Test {
 protected:
  TempDir dir;

  std::string bufferPath() const { return dir.file("vantry-checkin-buffer.jsonl"); }

  std::unique_ptr<PtyProcess> start(const std::string& endpoint) {
    {
      std::ofstream cfg(dir.file("config.yaml"));
      cfg << "endpoint: \"" << endpoint << "\"\nusername: door\npassword: secret\n";
    }
    auto kiosk = std::make_unique<PtyProcess>(testing::kioskOptions(dir));
    EXPECT_TRUE(kiosk->waitForText("Scan your tag...")) << kiosk->screen();
    EXPECT_TRUE(kiosk->altScreen());
    return kiosk;
  }

  static void expectCleanExit(PtyProcess& kiosk) {
    EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();
    EXPECT_FALSE(kiosk.altScreen());
    EXPECT_TRUE(kiosk.cursorVisible());
  }

  static std::vector<std::string> chipCodes(const LocalHttpServer& srv) {
    std::vector<std::string> codes;
    for (const auto& r : srv.requests()) {
      codes.push_back(nlohmann::json::parse(r.body).at("chip_code"));
    }
    return codes;
  }
};

TEST_F(EndToEndKiosk, VerdictsFailuresAndKeysTypedWhileAResultShows) {
  LocalHttpServer srv;
  startEventServer(srv);
  auto kiosk = start(srv.url("/api/checkin"));

  const auto askedAt = std::chrono::steady_clock::now();
  kiosk->type("1001\r");  // a whole code in one write, as a fast reader sends it
  ASSERT_TRUE(kiosk->waitForText("CHECKED IN")) << kiosk->screen();
  EXPECT_TRUE(kiosk->screenHas("Ada Lovelace"));
  EXPECT_TRUE(kiosk->screenHas("Engines 2026"));
  // Digits typed while the result shows collect as the next code (until its
  // end, or 5 s without a key); the card keeps the screen meanwhile: between
  // the digits and the verdict for them nothing draws them, though the pause
  // gives the kiosk the time to.
  kiosk->type("999");
  const std::size_t digitsAt = kiosk->output().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kiosk->drain();
  kiosk->type("\r");
  ASSERT_TRUE(kiosk->waitForText("Unknown tag")) << kiosk->screen();
  // Unless the card's own 5 s ran out before the Enter was read, which only
  // a badly loaded machine lets happen.
  if (std::chrono::steady_clock::now() - askedAt < std::chrono::seconds(5)) {
    EXPECT_EQ(kiosk->output().find("Reading:", digitsAt), std::string::npos)
        << kiosk->output().substr(digitsAt);
  }
  ASSERT_TRUE(kiosk->waitForText("Scan your tag...")) << kiosk->screen();

  const std::pair<const char*, const char*> cards[] = {
      {"0042\r", "Grace Hopper"}, {"1002\r", "CHECKED OUT (Extended)"}, {"1003\r", "Unknown tag"}};
  for (const auto& [typed, card] : cards) {
    kiosk->type(typed);
    ASSERT_TRUE(kiosk->waitForText(card)) << kiosk->screen();
    ASSERT_TRUE(kiosk->waitForText("Scan your tag..."));
  }

  kiosk->type("1004\r");
  ASSERT_TRUE(kiosk->waitForText("Connection Error")) << kiosk->screen();
  EXPECT_TRUE(kiosk->screenHas("authentication failed (401)"));

  kiosk->type("\x1b");
  expectCleanExit(*kiosk);
  EXPECT_EQ(chipCodes(srv),
            (std::vector<std::string>{"1001", "999", "0042", "1002", "1003", "1004"}));
  for (const auto& r : srv.requests()) {
    EXPECT_EQ(r.body.find("scanned_at"), std::string::npos) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(bufferPath()));
}

TEST_F(EndToEndKiosk, OfflineScansAreBufferedAndSentWithTheirScanTimesAfterARestart) {
  {
    auto kiosk = start("http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api");
    kiosk->type("2001\r");
    ASSERT_TRUE(kiosk->waitForText("SCAN BUFFERED (Offline)")) << kiosk->screen();
    EXPECT_TRUE(kiosk->waitForText("1 scan(s) pending sync")) << kiosk->screen();
    kiosk->signal(SIGTERM);
    expectCleanExit(*kiosk);
  }
  // Two more scans left by an earlier run.
  {
    std::ofstream buf(bufferPath(), std::ios::app);
    buf << R"({"chip_code":"2002","scanned_at":"2026-01-02T03:04:05Z"})"
        << "\n"
        << R"({"chip_code":"2003","scanned_at":"2026-01-02T03:04:06Z"})"
        << "\n";
  }

  LocalHttpServer srv;
  startEventServer(srv);
  auto kiosk = start(srv.url("/api/checkin"));
  EXPECT_TRUE(kiosk->screenHas("3 scan(s) pending sync")) << kiosk->screen();
  // The first flush runs about five seconds after the start.
  ASSERT_TRUE(kiosk->waitFor([](const PtyProcess& p) {
    return p.screenHas("Press Esc to quit") && !p.screenHas("pending sync");
  })) << kiosk->screen();
  EXPECT_FALSE(std::filesystem::exists(bufferPath()));

  // Where the kernel does not call the clock synchronised, the flush first
  // asks for the server's clock with a HEAD, which changes nothing there.
  std::vector<testing::RecordedRequest> requests;
  for (const auto& r : srv.requests()) {
    if (r.method != "HEAD") {
      requests.push_back(r);
    }
  }
  ASSERT_EQ(requests.size(), 3u);
  // Scans of different tags may overtake one another in a flush: in the
  // order of their chip codes, 2001 to 2003.
  std::sort(requests.begin(), requests.end(),
            [](const auto& a, const auto& b) { return a.body < b.body; });
  const auto first = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(first.at("chip_code"), "2001");
  const std::string scannedAt = first.at("scanned_at");
  EXPECT_EQ(scannedAt.size(), 20u);
  EXPECT_EQ(scannedAt.back(), 'Z');
  EXPECT_EQ(requests[1].body, R"({"chip_code":"2002","scanned_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(requests[2].body, R"({"chip_code":"2003","scanned_at":"2026-01-02T03:04:06Z"})");

  kiosk->type("\x03");  // Ctrl+C arrives as a key in raw mode
  expectCleanExit(*kiosk);
}

// A check-in that never gets an answer must not keep the operator from
// quitting, nor crash the kiosk as it goes.
TEST_F(EndToEndKiosk, QuitsWhileACheckinWaitsOnAStalledServer) {
  std::atomic<int> received{0};
  testing::RawTcpServer stalled([&received](testing::RawConnection& c) {
    if (!c.readRequest().empty()) {
      ++received;
    }
    c.waitForStop();
  });
  int sent = 0;
  for (const char* quit : {"\x1b", "\x03", "SIGTERM"}) {
    auto kiosk = start(stalled.url("/api/checkin"));
    kiosk->type("4242\r");
    ASSERT_TRUE(kiosk->waitForText("Processing scan...")) << kiosk->screen();
    ++sent;
    ASSERT_TRUE(kiosk->waitFor([&](const PtyProcess&) { return received.load() == sent; }));
    if (std::string(quit) == "SIGTERM") {
      kiosk->signal(SIGTERM);
    } else {
      kiosk->type(quit);
    }
    expectCleanExit(*kiosk);
  }
  // Each abandoned check-in had no answer's head: its scan is stored, as a
  // time-out would store it, with its own key.
  std::ifstream in(bufferPath());
  std::set<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(line.find(R"("chip_code":"4242")"), std::string::npos) << line;
    keys.insert(line.substr(line.find("idempotency_key")));
  }
  EXPECT_EQ(keys.size(), 3u);
}

}  // namespace
}  // namespace vantry

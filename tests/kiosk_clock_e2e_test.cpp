// The real kiosk with its process's wall clock three days behind (Debian's
// faketime; the steady clocks left alone) against a local server whose Date
// is right: scans buffered during an outage still reach the server with
// their true time. With the clock right they keep exactly the Enter's second.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock/clocks.hpp"
#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/scan_time.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::LocalHttpServer;
using testing::PtyProcess;
using testing::TempDir;

// libfaketime's build for threaded programs, where this machine keeps it.
std::optional<std::string> libfaketime() {
#if defined(__x86_64__)
  const std::string arch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
  const std::string arch = "aarch64-linux-gnu";
#elif defined(__arm__)
  const std::string arch = "arm-linux-gnueabihf";
#else
  return std::nullopt;
#endif
  const std::string path = "/usr/lib/" + arch + "/faketime/libfaketimeMT.so.1";
  if (!std::filesystem::exists(path)) {
    return std::nullopt;
  }
  return path;
}

using testing::parseScanTime;

std::vector<nlohmann::json> bufferLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// When a scan's Enter was typed, as the true clock saw it.
struct Window {
  system_clock::time_point from;
  system_clock::time_point to;
};

class KioskClockEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  TempDir dir;

  bool behind() const { return GetParam(); }
  std::string bufferPath() const { return dir.file("vantry-checkin-buffer.jsonl"); }

  std::unique_ptr<PtyProcess> start(const std::string& endpoint) {
    {
      std::ofstream cfg(dir.file("config.yaml"));
      cfg << "endpoint: \"" << endpoint << "\"\nusername: door\npassword: secret\n";
    }
    PtyProcess::Options o = testing::kioskOptions(dir);
    if (behind()) {
      o.env.push_back("LD_PRELOAD=" + *libfaketime());
      o.env.push_back("FAKETIME=-3d");
      o.env.push_back("DONT_FAKE_MONOTONIC=1");
    }
    auto kiosk = std::make_unique<PtyProcess>(o);
    EXPECT_TRUE(kiosk->waitForText("Scan your tag...")) << kiosk->screen();
    return kiosk;
  }

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime must be the first library loaded; libfaketime
    // preloaded ahead of it stops the kiosk at start. The rule itself runs
    // in-process under the sanitizers (true_scan_time_test).
    if (behind()) {
      GTEST_SKIP() << "libfaketime can't be preloaded ahead of a sanitizer's runtime";
    }
#endif
    if (behind() && !libfaketime()) {
      GTEST_SKIP() << "libfaketime (Debian package faketime) is not installed for this "
                      "architecture; the wall clock of the kiosk can't be shifted";
    }
  }
};

TEST_P(KioskClockEndToEnd, BufferedScansReachTheServerWithTheirTrueTime) {
  // The outage: two scans buffered.
  std::vector<Window> enters;
  {
    auto kiosk = start("http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api");
    for (const char* code : {"5001", "5002"}) {
      ASSERT_TRUE(kiosk->waitForText("Scan your tag...")) << kiosk->screen();
      Window w{system_clock::now(), {}};
      kiosk->type(std::string(code) + "\r");
      ASSERT_TRUE(kiosk->waitForText("SCAN BUFFERED (Offline)")) << kiosk->screen();
      w.to = system_clock::now();
      enters.push_back(w);
    }
    kiosk->signal(SIGTERM);
    EXPECT_EQ(kiosk->waitExit(), 0) << kiosk->screen();
  }
  const std::vector<nlohmann::json> stored = bufferLines(bufferPath());
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto at = parseScanTime(stored[i].at("scanned_at"));
    // The stored time is what the kiosk's clock said: three days behind
    // when shifted, else the Enter's second.
    const auto shift = behind() ? -72h : 0h;
    EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(enters[i].from + shift) - 1s);
    EXPECT_LE(at, enters[i].to + shift);
    EXPECT_EQ(stored[i].at("boot_id"), clock::systemClocks().bootId());
    EXPECT_TRUE(stored[i].at("since_boot_ms").is_number_integer());
  }
  // Left by an earlier version, and by another boot.
  const std::string oldLine = R"({"chip_code":"5003","scanned_at":"2026-01-02T03:04:05Z"})";
  const std::string otherBoot = R"({"chip_code":"5004","scanned_at":"2026-01-02T03:04:06Z",)"
                                R"("boot_id":"0d6b7a0e-5c2f-4f51-8d0a-3b1e9c4f2a10",)"
                                R"("since_boot_ms":1000})";
  std::ofstream(bufferPath(), std::ios::app) << oldLine << "\n" << otherBoot << "\n";

  // The server is back, its clock right.
  LocalHttpServer srv;
  const auto dated = [](httplib::Response& res) {
    res.set_header("Date", clock::httpDate(system_clock::now()));
  };
  srv.server().Post("/api", [&](const httplib::Request&, httplib::Response& res) {
    dated(res);
    res.set_content(R"({"type":"checkin","name":"Ada"})", "application/json");
  });
  srv.server().Get("/api", [&](const httplib::Request&, httplib::Response& res) {
    dated(res);
    res.status = 405;
  });
  srv.start();
  auto kiosk = start(srv.url("/api"));
  ASSERT_TRUE(kiosk->waitFor([](const PtyProcess& p) {
    return p.screenHas("Press Esc to quit") && !p.screenHas("pending sync");
  })) << kiosk->screen();
  kiosk->type("\x1b");
  EXPECT_EQ(kiosk->waitExit(), 0);

  std::vector<std::string> posts;
  for (const auto& r : srv.requests()) {
    if (r.method == "POST") {
      posts.push_back(r.body);
    }
  }
  ASSERT_EQ(posts.size(), 4u);
  // Scans of different tags may overtake one another in a flush: in the
  // order of their chip codes, 5001 to 5004.
  std::sort(posts.begin(), posts.end());
  for (std::size_t i = 0; i < 2; ++i) {
    const auto sent = nlohmann::json::parse(posts[i]);
    // The request is the same two members as ever.
    ASSERT_EQ(sent.size(), 2u) << posts[i];
    EXPECT_EQ(sent.at("chip_code"), stored[i].at("chip_code"));
    if (behind()) {
      const auto at = parseScanTime(sent.at("scanned_at"));
      EXPECT_GE(at, enters[i].from - 2s) << posts[i];
      EXPECT_LE(at, enters[i].to + 2s) << posts[i];
    } else {
      EXPECT_EQ(sent.at("scanned_at"), stored[i].at("scanned_at"));
    }
  }
  EXPECT_EQ(posts[2], oldLine);
  EXPECT_EQ(posts[3], R"({"chip_code":"5004","scanned_at":"2026-01-02T03:04:06Z"})");
  EXPECT_FALSE(std::filesystem::exists(bufferPath()));
}

INSTANTIATE_TEST_SUITE_P(WallClock,
                         KioskClockEndToEnd,
                         ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "ThreeDaysBehind" : "Right");
                         });

}  // namespace
}  // namespace vantry

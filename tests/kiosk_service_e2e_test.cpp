// The real kiosk as systemd runs it: NOTIFY_SOCKET and WATCHDOG_USEC name a
// datagram socket of the test, which hears what systemd would.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/notify_socket.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::Notification;
using testing::NotifySocket;
using testing::PtyProcess;
using testing::TempDir;

constexpr auto kWatchdog = 4s;

std::vector<std::string> statuses(const std::vector<Notification>& got) {
  std::vector<std::string> out;
  for (const Notification& n : got) {
    if (n.text.rfind("STATUS=", 0) == 0) {
      out.push_back(n.text.substr(7));
    }
  }
  return out;
}

bool hasStatus(const std::vector<Notification>& got, const std::string& text) {
  const std::vector<std::string> all = statuses(got);
  return std::find(all.begin(), all.end(), text) != all.end();
}

class EndToEndService : public ::testing::Test {
 protected:
  TempDir dir;
  NotifySocket notify{dir.file("notify.sock")};

  std::unique_ptr<PtyProcess> start(const std::string& endpoint,
                                    std::vector<std::string> extraEnv) {
    {
      std::ofstream cfg(dir.file("config.yaml"));
      cfg << "endpoint: \"" << endpoint << "\"\nusername: door\npassword: secret\n";
    }
    PtyProcess::Options o = testing::kioskOptions(dir);
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<PtyProcess>(o);
  }
};

// From the first screen to the quit: start-up ends once the ready screen is
// on the terminal, the status line follows the scans waiting in the buffer
// and what the door is doing, the watchdog hears from the loop at least
// every half of its time limit, also while nothing happens, and the last
// word is that the kiosk stops.
TEST_F(EndToEndService, ReadyStatusWatchdogAndStopping) {
  LocalHttpServer srv;
  srv.server().Post("/api/checkin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Engines"})",
                    "application/json");
  });
  srv.start();
  {
    std::ofstream buf(dir.file("vantry-checkin-buffer.jsonl"));
    buf << R"({"chip_code":"2002","scanned_at":"2026-01-02T03:04:05Z"})"
        << "\n"
        << R"({"chip_code":"2003","scanned_at":"2026-01-02T03:04:06Z"})"
        << "\n";
  }
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(kWatchdog).count();
  auto kiosk =
      start(srv.url("/api/checkin"), {notify.env(), "WATCHDOG_USEC=" + std::to_string(usec)});

  // READY=1 comes after the ready screen was written: by the time it is
  // here, the terminal already holds that screen.
  ASSERT_TRUE(notify.waitFor("READY=1"));
  kiosk->drain();
  EXPECT_TRUE(kiosk->screenHas("Scan your tag...")) << kiosk->screen();
  EXPECT_EQ(statuses(notify.received()).front(), "ready, 2 scans pending sync");

  // The first flush, 5 seconds after start, sends both scans.
  ASSERT_TRUE(notify.waitUntil([](const auto& got) { return hasStatus(got, "ready"); }))
      << ::testing::PrintToString(statuses(notify.received()));
  EXPECT_EQ(srv.requestCount(), 2u);

  // With the server gone, a scan waits in the buffer.
  srv.stop();
  kiosk->type("1001\r");
  ASSERT_TRUE(notify.waitUntil([](const auto& got) {
    return hasStatus(got, "ready, 1 scan pending sync");
  })) << ::testing::PrintToString(statuses(notify.received()));
  kiosk->drain();

  // Idle for a while: the loop still wakes for the watchdog.
  std::this_thread::sleep_for(kWatchdog);
  kiosk->signal(SIGTERM);
  EXPECT_EQ(kiosk->waitExit(), 0);
  ASSERT_TRUE(notify.waitFor("STOPPING=1"));

  const std::vector<Notification> got = notify.received();
  EXPECT_EQ(statuses(got),
            (std::vector<std::string>{"ready, 2 scans pending sync", "sending 2 buffered scans",
                                      "ready", "checking in", "ready, 1 scan pending sync"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().text, "STOPPING=1");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const Notification& n) { return n.text == "READY=1"; }),
            1);

  // Every sign of life within half the limit of the one before, from the
  // first to the stop.
  std::vector<std::chrono::steady_clock::time_point> pings;
  for (const Notification& n : got) {
    if (n.text == "WATCHDOG=1") {
      pings.push_back(n.at);
    }
  }
  ASSERT_GE(pings.size(), 2u);
  EXPECT_LE(pings.front() - got.front().at, kWatchdog / 2);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LE(pings[i] - pings[i - 1], kWatchdog / 2) << "between ping " << i - 1 << " and " << i;
  }
  EXPECT_LE(got.back().at - pings.back(), kWatchdog / 2);
}

// Without a watchdog the kiosk sends no signs of life, and with no
// NOTIFY_SOCKET it sends nothing at all (the other end-to-end tests run that
// way): a kiosk started by hand is the kiosk it always was.
TEST_F(EndToEndService, NoWatchdogNoPings) {
  auto kiosk = start("http://127.0.0.1:1/api/checkin", {notify.env()});
  ASSERT_TRUE(notify.waitFor("READY=1"));
  std::this_thread::sleep_for(1s);
  kiosk->signal(SIGTERM);
  EXPECT_EQ(kiosk->waitExit(), 0);
  ASSERT_TRUE(notify.waitFor("STOPPING=1"));
  std::vector<std::string> texts;
  for (const Notification& n : notify.received()) {
    texts.push_back(n.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"STATUS=ready", "READY=1", "STOPPING=1"}));
}

}  // namespace
}  // namespace vantry

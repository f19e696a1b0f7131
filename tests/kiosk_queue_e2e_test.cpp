// A queue at the door: attendees tap one after another, each while the card
// of the one before still shows, and a reader reads one tag twice in a
// moment. The real kiosk in a pseudo-terminal, against a local server that
// answers at once with each attendee's own name.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::PtyProcess;
using testing::TempDir;

std::string nameOf(const std::string& code) {
  return "Guest " + code;
}

// Answers every check-in at once with the attendee's own name, checking a
// tag in on its first scan and out on its second, as an event server does.
class DoorServer {
 public:
  DoorServer() {
    srv_.server().Post("/api/checkin", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      const std::string code = body.is_object() ? body.value("chip_code", "") : "";
      std::string type;
      {
        const std::lock_guard<std::mutex> lock(mu_);
        codes_.push_back(code);
        type = ++seen_[code] % 2 == 1 ? "checkin" : "checkout";
      }
      res.set_content(
          nlohmann::json{{"type", type}, {"name", nameOf(code)}, {"eventTitle", "Door"}}.dump(),
          "application/json");
    });
    srv_.start();
  }
  std::string url() { return srv_.url("/api/checkin"); }
  std::vector<std::string> codes() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return codes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> codes_;
  std::map<std::string, int> seen_;
  testing::LocalHttpServer srv_;  // last: its threads use the fields above
};

class DoorQueueEndToEnd : public ::testing::Test {
 protected:
  DoorServer server;
  TempDir dir;
  std::unique_ptr<PtyProcess> kiosk;

  void SetUp() override {
    std::ofstream(dir.file("config.yaml"))
        << "endpoint: \"" << server.url() << "\"\nusername: door\npassword: s\n";
    kiosk = std::make_unique<PtyProcess>(testing::kioskOptions(dir));
    ASSERT_TRUE(kiosk->waitForText("Scan your tag...")) << kiosk->screen();
  }

  // Follows the screen until `until`, noting each attendee's name seen on it.
  void watch(steady_clock::time_point until,
             std::set<std::string>& seen,
             const std::vector<std::string>& codes) {
    kiosk->waitFor(
        [&](const PtyProcess& p) {
          for (const std::string& code : codes) {
            if (p.screenHas(nameOf(code))) {
              seen.insert(code);
            }
          }
          return steady_clock::now() >= until;
        },
        std::chrono::duration_cast<milliseconds>(until - steady_clock::now()) + seconds(1));
  }
};

// One attendee every 1.5 s: each taps while the card before theirs shows.
// Every tag reaches the server once, in the order tapped, and every attendee
// saw their own name on the screen.
TEST_F(DoorQueueEndToEnd, AttendeesEveryOneAndAHalfSecondsAllGetThrough) {
  const std::vector<std::string> codes = {"5001", "5002", "5003", "5004", "5005", "5006"};
  std::set<std::string> seen;
  int typedDuringCard = 0;
  const auto start = steady_clock::now();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    watch(start + milliseconds(1500) * static_cast<int>(i), seen, codes);
    typedDuringCard += kiosk->screenHas("CHECKED IN") ? 1 : 0;
    kiosk->type(codes[i] + "\r");
  }
  ASSERT_TRUE(kiosk->waitFor(
      [&](const PtyProcess& p) {
        for (const std::string& code : codes) {
          if (p.screenHas(nameOf(code))) {
            seen.insert(code);
          }
        }
        return seen.size() == codes.size() && server.codes().size() >= codes.size();
      },
      seconds(60)))
      << kiosk->screen();
  // The last card runs its five seconds and the door is ready again.
  ASSERT_TRUE(kiosk->waitForText("Scan your tag...", seconds(30))) << kiosk->screen();
  kiosk->type("\x1b");
  EXPECT_EQ(kiosk->waitExit(), 0) << kiosk->screen();

  EXPECT_EQ(server.codes(), codes);
  EXPECT_EQ(seen.size(), codes.size());
  std::printf(
      "[ measured ] %zu attendees 1.5 s apart: %d tapped while a card showed, %zu "
      "reached the server\n",
      codes.size(), typedDuringCard, server.codes().size());
}

// A reader reads one tag twice, 0.3 s apart: one check-in. Once its card has
// gone, the same tag is a new scan (a check-out).
TEST_F(DoorQueueEndToEnd, ADoubleReadIsOneScan) {
  kiosk->type("7001\r");
  std::this_thread::sleep_for(milliseconds(300));
  kiosk->type("7001\r");
  ASSERT_TRUE(kiosk->waitForText(nameOf("7001"), seconds(30))) << kiosk->screen();
  // Keys are read in order: the ready screen comes after the second read
  // was taken, and its card's five seconds.
  ASSERT_TRUE(kiosk->waitForText("Scan your tag...", seconds(30))) << kiosk->screen();
  EXPECT_EQ(server.codes(), std::vector<std::string>{"7001"});

  kiosk->type("7001\r");
  ASSERT_TRUE(kiosk->waitForText("CHECKED OUT", seconds(30))) << kiosk->screen();
  kiosk->type("\x1b");
  EXPECT_EQ(kiosk->waitExit(), 0) << kiosk->screen();
  EXPECT_EQ(server.codes(), (std::vector<std::string>{"7001", "7001"}));
}

}  // namespace
}  // namespace vantry

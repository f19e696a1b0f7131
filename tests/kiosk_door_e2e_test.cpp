// The door keeps serving while the buffer's network work is slow or hangs:
// the real kiosk in a pseudo-terminal, against a server that swallows every
// request and against a slow server replaying a long backlog.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/file_content.hpp"
#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/raw_server.hpp"
#include "support/scan_time.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::PtyProcess;
using testing::readFile;
using testing::TempDir;

// Sanitizer builds on a loaded two-core machine draw a frame or answer a
// local request a good deal later than a board does; the deadlines below
// allow for that and stay far from what a door waiting on a flush looks like
// (tens of seconds).
constexpr auto kSlack = milliseconds(1500);

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

using testing::parseScanTime;

void writeConfig(const TempDir& dir, const std::string& endpoint) {
  std::ofstream cfg(dir.file("config.yaml"));
  cfg << "endpoint: \"" << endpoint << "\"\nusername: door\npassword: s\n";
}

std::string pendingText(std::size_t n) {
  return std::to_string(n) + " scan(s) pending sync";
}

// A dead uplink behind a live Wi-Fi: every connection is accepted, its
// request read, and nothing ever answered. The server tells the buffer's
// replays (their scans carry a scan time) from live check-ins, and knows
// whether a replay is on the wire: until the kiosk gives up and closes.
class BlackHole {
 public:
  BlackHole()
      : server_([this](testing::RawConnection& c) {
          const std::string request = c.readRequest();
          if (request.empty()) {
            return;
          }
          const bool replay = request.find("scanned_at") != std::string::npos;
          if (replay) {
            ++replays_;
            ++replaysOnWire_;
          }
          c.readRequest();  // returns once the kiosk closes the connection
          if (replay) {
            --replaysOnWire_;
          }
        }) {}

  std::string url() const { return server_.url("/api/checkin"); }
  int replays() const { return replays_.load(); }
  bool replayOnWire() const { return replaysOnWire_.load() > 0; }

 private:
  std::atomic<int> replays_{0};
  std::atomic<int> replaysOnWire_{0};
  testing::RawTcpServer server_;  // last: its threads use the counters
};

struct TypedScan {
  std::string code;
  system_clock::time_point enteredAt;
  milliseconds enterToCard{0};
  milliseconds cardToReady{0};
  bool replayOnWireAtCard = false;
};

// Five scans wait in the buffer and their replays hang on the black hole for
// the 10 s limit of an exchange, again and again. Each scan typed at the door
// hangs as well and is then buffered; its card, its footer count, its return
// to the ready screen and its stored scan time must not wait on any replay.
// Each scan is typed a moment after the ready screen comes back, so that most
// of them are stored while a replay holds the wire.
TEST(EndToEndDoor, BlackHoledScansGetTheirCardsOnTimeWhileReplaysHang) {
  BlackHole server;
  TempDir dir;
  writeConfig(dir, server.url());
  const std::string bufferPath = dir.file("vantry-checkin-buffer.jsonl");
  // With their keys, as the kiosk writes them: no flush rewrites them.
  std::string buffered;
  for (int i = 1; i <= 5; ++i) {
    buffered += R"({"chip_code":"300)" + std::to_string(i) +
                R"(","scanned_at":"2026-01-02T03:04:0)" + std::to_string(i) +
                R"(Z","idempotency_key":"3a1c0e52-7d4b-4f6a-8b2c-00000000000)" + std::to_string(i) +
                "\"}\n";
  }
  std::ofstream(bufferPath, std::ios::binary) << buffered;

  PtyProcess kiosk(testing::kioskOptions(dir));
  ASSERT_TRUE(kiosk.waitForText(pendingText(5))) << kiosk.screen();
  ASSERT_TRUE(kiosk.screenHas("Scan your tag...")) << kiosk.screen();

  std::vector<TypedScan> scans;
  for (int i = 1; i <= 4; ++i) {
    // The pause shifts each Enter off the 5 s grid of the kiosk's timers, so
    // that the check-in's 10 s ends inside a replay's 10 s, not at its edge.
    const auto resume = steady_clock::now() + milliseconds(2500);
    while (steady_clock::now() < resume) {
      kiosk.drain();
      std::this_thread::sleep_for(milliseconds(20));
    }
    TypedScan scan;
    scan.code = "700" + std::to_string(i);
    const std::string pending = pendingText(5 + static_cast<std::size_t>(i));
    scan.enteredAt = system_clock::now();
    const auto entered = steady_clock::now();
    kiosk.type(scan.code + "\r");
    ASSERT_TRUE(kiosk.waitFor(
        [&pending](const PtyProcess& p) {
          return p.screenHas("SCAN BUFFERED (Offline)") && p.screenHas(pending);
        },
        seconds(60)))
        << scan.code << "\n"
        << kiosk.screen();
    const auto card = steady_clock::now();
    scan.replayOnWireAtCard = server.replayOnWire();
    ASSERT_TRUE(kiosk.waitForText("Scan your tag...", seconds(60))) << kiosk.screen();
    scan.enterToCard = std::chrono::duration_cast<milliseconds>(card - entered);
    scan.cardToReady = std::chrono::duration_cast<milliseconds>(steady_clock::now() - card);
    scans.push_back(scan);
  }

  kiosk.type("\x1b");
  EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();

  int cardsDuringReplay = 0;
  for (const TypedScan& scan : scans) {
    SCOPED_TRACE(scan.code);
    // The check-in's own exchange gives up after 10 s; then the card.
    EXPECT_LT(scan.enterToCard, seconds(10) + seconds(1) + kSlack);
    EXPECT_GT(scan.cardToReady, milliseconds(4500));
    EXPECT_LT(scan.cardToReady, seconds(5) + kSlack);
    cardsDuringReplay += scan.replayOnWireAtCard ? 1 : 0;
  }
  // What makes this test worth its minute: the scans were stored while a
  // replay held the wire, and replays kept being tried.
  EXPECT_GE(cardsDuringReplay, 2);
  EXPECT_GE(server.replays(), 3);

  // Nothing was sent: the five scans are as they were, the typed ones follow
  // in order, each with the second of its Enter (stored in whole seconds).
  const std::vector<std::string> stored = lines(readFile(bufferPath));
  ASSERT_EQ(stored.size(), 5 + scans.size()) << readFile(bufferPath);
  EXPECT_EQ(readFile(bufferPath).substr(0, buffered.size()), buffered);
  for (std::size_t i = 0; i < scans.size(); ++i) {
    SCOPED_TRACE(scans[i].code);
    const auto line = nlohmann::json::parse(stored[5 + i]);
    EXPECT_EQ(line.at("chip_code"), scans[i].code);
    const auto scannedAt = parseScanTime(line.at("scanned_at"));
    const auto enteredSecond = std::chrono::floor<seconds>(scans[i].enteredAt);
    EXPECT_GE(scannedAt, enteredSecond - seconds(1));
    EXPECT_LE(scannedAt, enteredSecond + seconds(1));
  }

  for (const TypedScan& scan : scans) {
    std::printf("[ measured ] %s: Enter -> card %lld ms, card -> ready %lld ms%s\n",
                scan.code.c_str(), static_cast<long long>(scan.enterToCard.count()),
                static_cast<long long>(scan.cardToReady.count()),
                scan.replayOnWireAtCard ? ", stored during a replay" : "");
  }
}

// A long backlog left by an outage replays against a server that takes 120 ms
// per answer, which takes many seconds even with 8 scans on the wire at once.
// A scan at the door meanwhile is answered at once, and the replay sends every
// buffered scan once (each tag has one scan here, so any order will do).
TEST(EndToEndDoor, LiveScanDuringABacklogReplayIsAnsweredAtOnce) {
  constexpr int kBacklog = 400;
  testing::LocalHttpServer srv;
  std::atomic<int> replayed{0};
  std::mutex mu;
  steady_clock::time_point firstReplay;
  steady_clock::time_point lastReplay;
  srv.server().Post("/api/checkin", [&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(milliseconds(120));
    if (req.body.find("scanned_at") != std::string::npos) {
      const std::lock_guard<std::mutex> lock(mu);
      if (replayed.load() == 0) {
        firstReplay = steady_clock::now();
      }
      lastReplay = steady_clock::now();
      ++replayed;
    }
    res.set_content(R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Engines 2026"})",
                    "application/json");
  });
  srv.start();

  TempDir dir;
  writeConfig(dir, srv.url("/api/checkin"));
  const std::string bufferPath = dir.file("vantry-checkin-buffer.jsonl");
  std::vector<std::string> backlog;
  {
    std::ofstream buf(bufferPath, std::ios::binary);
    for (int i = 0; i < kBacklog; ++i) {
      backlog.push_back(R"({"chip_code":")" + std::to_string(100000 + i) +
                        R"(","scanned_at":"2026-01-02T03:)" + std::to_string(10 + i / 60) + ":" +
                        std::to_string(10 + i % 60 / 2) + R"(Z"})");
      buf << backlog.back() << "\n";
    }
  }

  PtyProcess kiosk(testing::kioskOptions(dir));
  ASSERT_TRUE(kiosk.waitForText(pendingText(kBacklog))) << kiosk.screen();
  // The replay starts about five seconds in; scan once it is well under way.
  ASSERT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return replayed.load() >= 20; }, seconds(30)))
      << kiosk.screen();

  const auto entered = steady_clock::now();
  kiosk.type("777\r");
  ASSERT_TRUE(kiosk.waitForText("CHECKED IN", seconds(60))) << kiosk.screen();
  const auto enterToCard = std::chrono::duration_cast<milliseconds>(steady_clock::now() - entered);
  const int replayedAtCard = replayed.load();
  // Nothing of the replay changed the footer yet: it is rewritten at its end.
  EXPECT_TRUE(kiosk.screenHas(pendingText(kBacklog))) << kiosk.screen();

  ASSERT_TRUE(kiosk.waitFor(
      [](const PtyProcess& p) {
        return p.screenHas("Press Esc to quit") && !p.screenHas("pending sync");
      },
      seconds(100)))
      << kiosk.screen();
  milliseconds replayTook{0};
  {
    const std::lock_guard<std::mutex> lock(mu);
    replayTook = std::chrono::duration_cast<milliseconds>(lastReplay - firstReplay);
  }
  kiosk.type("\x1b");
  EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();

  // The card came while the replay still had most of its way to go, and as
  // fast as a scan with an empty buffer (one 120 ms answer plus drawing).
  EXPECT_LT(replayedAtCard, kBacklog);
  EXPECT_GE(replayTook, seconds(4));
  EXPECT_LT(enterToCard, milliseconds(500) + kSlack);

  std::vector<std::string> replays;
  int live = 0;
  for (const auto& r : srv.requests()) {
    if (r.body.find("scanned_at") != std::string::npos) {
      replays.push_back(r.body);
    } else {
      EXPECT_EQ(r.body, R"({"chip_code":"777"})");
      ++live;
    }
  }
  EXPECT_EQ(live, 1);
  std::sort(replays.begin(), replays.end());
  std::sort(backlog.begin(), backlog.end());
  EXPECT_EQ(replays, backlog);
  EXPECT_FALSE(std::filesystem::exists(bufferPath));

  std::printf(
      "[ measured ] Enter -> card %lld ms during a replay of %d scans taking %lld ms "
      "(%d replayed at the card)\n",
      static_cast<long long>(enterToCard.count()), kBacklog,
      static_cast<long long>(replayTook.count()), replayedAtCard);
}

// The event server behind the venue's uplink, on a port of its own. While
// the uplink is dead, connections are accepted and requests read, and nothing
// is answered or taken in; once it is up, each check-in is answered with a
// verdict on a kept connection and taken in, in the order it came.
class UplinkServer {
 public:
  struct Taken {
    std::string chipCode;
    std::string scannedAt;  // empty for a live scan
    steady_clock::time_point at;
  };

  explicit UplinkServer(bool up, int port = 0)
      : up_(up),
        server_(
            [this](testing::RawConnection& c) {
              for (std::string request; !(request = c.readRequest()).empty();) {
                if (!up_.load()) {
                  c.readRequest();  // returns once the kiosk gives up and closes
                  return;
                }
                if (request.rfind("HEAD ", 0) == 0) {
                  // A flush asking for the server's clock; this server names
                  // none, so the kiosk keeps its own.
                  c.write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
                  continue;
                }
                const auto body =
                    nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
                {
                  const std::lock_guard<std::mutex> lock(mu_);
                  taken_.push_back({body.value("chip_code", std::string()),
                                    body.value("scanned_at", std::string()), steady_clock::now()});
                }
                const std::string verdict =
                    R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Engines 2026"})";
                c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(verdict.size()) + "\r\n\r\n" + verdict);
              }
            },
            port) {}

  void setUp(bool up) { up_ = up; }
  int port() const { return server_.port(); }
  std::string url() const { return server_.url("/api/checkin"); }
  std::vector<Taken> taken() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return taken_;
  }
  // The buffer's replays taken in so far (they carry a scan time).
  std::vector<Taken> replays() const {
    std::vector<Taken> out;
    for (const Taken& t : taken()) {
      if (!t.scannedAt.empty()) {
        out.push_back(t);
      }
    }
    return out;
  }

 private:
  std::atomic<bool> up_;
  mutable std::mutex mu_;
  std::vector<Taken> taken_;
  testing::RawTcpServer server_;  // last: its threads use the members above
};

// Types one scan once the ready screen shows and waits for its card:
// "SCAN BUFFERED (Offline)" with the footer's count, or the given text.
TypedScan scanAndWaitForCard(PtyProcess& kiosk,
                             const std::string& code,
                             const std::string& card,
                             std::optional<std::size_t> pending = std::nullopt) {
  EXPECT_TRUE(kiosk.waitForText("Scan your tag...", seconds(60))) << kiosk.screen();
  TypedScan scan;
  scan.code = code;
  scan.enteredAt = system_clock::now();
  const auto entered = steady_clock::now();
  kiosk.type(code + "\r");
  const bool shown = kiosk.waitFor(
      [&](const PtyProcess& p) {
        return p.screenHas(card) && (!pending || p.screenHas(pendingText(*pending)));
      },
      seconds(60));
  EXPECT_TRUE(shown) << code << "\n" << kiosk.screen();
  const auto cardAt = steady_clock::now();
  scan.enterToCard = std::chrono::duration_cast<milliseconds>(cardAt - entered);
  EXPECT_TRUE(kiosk.waitForText("Scan your tag...", seconds(60))) << kiosk.screen();
  scan.cardToReady = std::chrono::duration_cast<milliseconds>(steady_clock::now() - cardAt);
  return scan;
}

// Types `count` scans, "<prefix>1" onwards, into a kiosk that buffers them:
// each card shows the count of scans pending so far.
std::vector<TypedScan> scanIntoTheBuffer(PtyProcess& kiosk,
                                         const std::string& prefix,
                                         std::size_t count) {
  std::vector<TypedScan> scans;
  for (std::size_t i = 1; i <= count; ++i) {
    scans.push_back(
        scanAndWaitForCard(kiosk, prefix + std::to_string(i), "SCAN BUFFERED (Offline)", i));
  }
  return scans;
}

// Each stored line holds its scan's code and the second of its Enter.
void expectStoredWithTheirEnterTimes(const std::string& bufferPath,
                                     const std::vector<TypedScan>& scans) {
  const std::vector<std::string> stored = lines(readFile(bufferPath));
  ASSERT_EQ(stored.size(), scans.size()) << readFile(bufferPath);
  for (std::size_t i = 0; i < scans.size(); ++i) {
    SCOPED_TRACE(scans[i].code);
    const auto line = nlohmann::json::parse(stored[i]);
    EXPECT_EQ(line.at("chip_code"), scans[i].code);
    const auto scannedAt = parseScanTime(line.at("scanned_at"));
    const auto enteredSecond = std::chrono::floor<seconds>(scans[i].enteredAt);
    EXPECT_GE(scannedAt, enteredSecond - seconds(1));
    EXPECT_LE(scannedAt, enteredSecond + seconds(1));
  }
}

// Every buffered scan reached the server once with its Enter's time. The
// scans are of different tags, which a flush may send in any order.
void expectReplayedOnce(const UplinkServer& server, const std::vector<TypedScan>& scans) {
  const std::vector<UplinkServer::Taken> replays = server.replays();
  ASSERT_EQ(replays.size(), scans.size());
  for (const TypedScan& scan : scans) {
    SCOPED_TRACE(scan.code);
    const auto found = std::find_if(replays.begin(), replays.end(),
                                    [&](const auto& r) { return r.chipCode == scan.code; });
    ASSERT_NE(found, replays.end());
    EXPECT_EQ(std::count_if(replays.begin(), replays.end(),
                            [&](const auto& r) { return r.chipCode == scan.code; }),
              1);
    const auto enteredSecond = std::chrono::floor<seconds>(scan.enteredAt);
    EXPECT_GE(parseScanTime(found->scannedAt), enteredSecond - seconds(1));
    EXPECT_LE(parseScanTime(found->scannedAt), enteredSecond + seconds(1));
  }
}

// The kernel's timers of the established connections to 127.0.0.1:port from
// this host's side (what `ss -tno` shows as "timer:(keepalive,...)" has kind 2).
std::vector<int> timersOfConnectionsTo(int port) {
  std::vector<int> kinds;
  std::ifstream in("/proc/net/tcp");
  std::string row;
  std::getline(in, row);  // the header
  while (std::getline(in, row)) {
    unsigned remPort = 0, state = 0, timer = 0;
    if (std::sscanf(row.c_str(), " %*d: %*8X:%*4X %*8X:%4X %2X %*X:%*X %X:", &remPort, &state,
                    &timer) == 3 &&
        static_cast<int>(remPort) == port && state == 1) {
      kinds.push_back(static_cast<int>(timer));
    }
  }
  return kinds;
}

// The uplink dies behind a live Wi-Fi: the server takes connections and never
// answers. The first scan waits out its 10 s and makes the kiosk offline; every
// later one is buffered at once with its Enter's time. The uplink comes back:
// the next scan, buffered at once, takes the whole backlog to the server with
// its flush, once each and in order, and the scan after it is answered live,
// over a kept connection that TCP keepalive probes while it idles.
TEST(EndToEndDoor, AKioskThatKnowsItIsOfflineBuffersAtOnceAndCatchesUpWhenTheUplinkReturns) {
  UplinkServer server(false);
  TempDir dir;
  writeConfig(dir, server.url());
  const std::string bufferPath = dir.file("vantry-checkin-buffer.jsonl");
  PtyProcess kiosk(testing::kioskOptions(dir));

  std::vector<TypedScan> scans = scanIntoTheBuffer(kiosk, "800", 4);
  EXPECT_LT(scans[0].enterToCard, seconds(10) + seconds(1) + kSlack);
  for (const TypedScan& scan : scans) {
    SCOPED_TRACE(scan.code);
    if (&scan != &scans[0]) {
      EXPECT_LT(scan.enterToCard, seconds(1) + kSlack);
    }
    EXPECT_GT(scan.cardToReady, milliseconds(4500));
    EXPECT_LT(scan.cardToReady, seconds(5) + kSlack);
  }
  EXPECT_TRUE(server.replays().empty());
  expectStoredWithTheirEnterTimes(bufferPath, scans);

  server.setUp(true);
  const TypedScan next = scanAndWaitForCard(kiosk, "8005", "SCAN BUFFERED (Offline)");
  EXPECT_LT(next.enterToCard, seconds(1) + kSlack);
  scans.push_back(next);
  const auto enteredNext = steady_clock::now() - next.enterToCard - next.cardToReady;
  ASSERT_TRUE(
      kiosk.waitFor([&](const PtyProcess&) { return server.replays().size() >= 5; }, seconds(40)))
      << kiosk.screen();
  const auto caughtUp = server.replays().back().at - enteredNext;
  EXPECT_LT(caughtUp, seconds(15));
  std::this_thread::sleep_for(milliseconds(500));  // nothing more may come
  expectReplayedOnce(server, scans);

  scanAndWaitForCard(kiosk, "8006", "CHECKED IN");
  const std::vector<UplinkServer::Taken> taken = server.taken();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back().chipCode, "8006");
  EXPECT_EQ(taken.back().scannedAt, "");
  EXPECT_FALSE(std::filesystem::exists(bufferPath));

  // The kept connections idle now; each is probed. The kernel writes its
  // table in pieces as it is read, and other tests' sockets coming and going
  // meanwhile can make it skip a line: a table without one is read again.
  std::vector<int> timers;
  for (int i = 0; i < 5 && timers.empty(); ++i) {
    timers = timersOfConnectionsTo(server.port());
  }
  EXPECT_FALSE(timers.empty());
  for (const int kind : timers) {
    EXPECT_EQ(kind, 2) << "a kept connection without a keepalive timer";
  }

  kiosk.type("\x1b");
  EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();
  for (const TypedScan& scan : scans) {
    std::printf("[ measured ] %s: Enter -> card %lld ms, card -> ready %lld ms\n",
                scan.code.c_str(), static_cast<long long>(scan.enterToCard.count()),
                static_cast<long long>(scan.cardToReady.count()));
  }
  std::printf("[ measured ] backlog at the server %lld ms after the next scan's Enter\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(caughtUp).count()));
}

// The uplink drops connection attempts: no connection is ever made, nor
// refused. Every scan's card comes within the connect bound of 3 s. When the
// server is back and no scan comes, the flush timers take the backlog to it
// within 40 s, once each and in order; the next scan is answered live.
TEST(EndToEndDoor, ConnectionAttemptsIntoTheVoidCostAScanSecondsAndTheBacklogFollowsTheReturn) {
  auto dropping = std::make_unique<testing::SynDropListener>();
  const int port = dropping->port();
  TempDir dir;
  writeConfig(dir, dropping->url("/api/checkin"));
  const std::string bufferPath = dir.file("vantry-checkin-buffer.jsonl");
  PtyProcess kiosk(testing::kioskOptions(dir));

  std::vector<TypedScan> scans = scanIntoTheBuffer(kiosk, "900", 3);
  for (const TypedScan& scan : scans) {
    EXPECT_LT(scan.enterToCard, seconds(4)) << scan.code;
  }
  expectStoredWithTheirEnterTimes(bufferPath, scans);

  dropping.reset();
  UplinkServer server(true, port);
  const auto back = steady_clock::now();
  ASSERT_TRUE(
      kiosk.waitFor([&](const PtyProcess&) { return server.replays().size() >= 3; }, seconds(60)))
      << kiosk.screen();
  const auto caughtUp = server.replays().back().at - back;
  EXPECT_LT(caughtUp, seconds(40));
  std::this_thread::sleep_for(milliseconds(500));
  expectReplayedOnce(server, scans);

  scanAndWaitForCard(kiosk, "9004", "CHECKED IN");
  EXPECT_EQ(server.taken().back().chipCode, "9004");
  EXPECT_EQ(server.taken().back().scannedAt, "");

  kiosk.type("\x1b");
  EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();
  for (const TypedScan& scan : scans) {
    std::printf("[ measured ] %s: Enter -> card %lld ms\n", scan.code.c_str(),
                static_cast<long long>(scan.enterToCard.count()));
  }
  std::printf("[ measured ] backlog at the server %lld ms after its return\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(caughtUp).count()));
}

}  // namespace
}  // namespace vantry

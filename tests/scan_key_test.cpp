// The key that names a scan on every send of it: made at the scan's Enter,
// stored in its buffer line and sent as the "Idempotency-Key" header, with
// the real client, the real buffer and a real local server that records the
// header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "demo_event.hpp"
#include "interpreter/work.hpp"
#include "scan_clock/scan_clock.hpp"
#include "support/file_content.hpp"
#include "support/http_server.hpp"
#include "support/live_checkins.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::LocalHttpServer;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kCheckinAnswer = R"({"type":"checkin","name":"Ada"})";

// The keys each request carried, in order ("" for none), as the header's
// value stands.
std::vector<std::string> headersOf(const LocalHttpServer& srv) {
  std::vector<std::string> keys;
  for (const auto& r : srv.requests()) {
    keys.push_back(r.header("Idempotency-Key"));
  }
  return keys;
}

// The keys stored in the buffer file, one per line ("" for a line without).
std::vector<std::string> storedKeys(const std::string& path) {
  std::vector<std::string> keys;
  std::string text = readFile(path);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const auto doc = nlohmann::json::parse(text.substr(at, end - at));
    keys.push_back(doc.value("idempotency_key", ""));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return keys;
}

std::string asHeader(const std::string& key) {
  return "\"" + key + "\"";
}

// Lower-case hex in the 8-4-4-4-12 form, version 4, the RFC 4122 variant.
bool looksLikeUuid(const std::string& key) {
  const std::string_view form = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
  if (key.size() != form.size()) {
    return false;
  }
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = key[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool ok = form[i] == 'x'   ? hex
                    : form[i] == 'v' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                     : c == form[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

ScanSender senderOf(CheckinClient& client) {
  return {
      [&client](const std::string& chipCode, const std::string& scannedAt, const std::string& key) {
        return deliverScan(client, chipCode, scannedAt, key);
      },
      {}};
}

// Holds a request's answer back until the test has seen the client give up
// on it (or 30 s pass), so the server has the scan and the client never
// sees its answer however slow the machine is.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    open_.wait_for(lock, std::chrono::seconds(30), [this] { return opened_; });
  }
  void open() {
    const std::lock_guard lock(mu_);
    opened_ = true;
    open_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  bool opened_ = false;
};

// The client's limit in these tests: generous, since the tests wait it out
// only where the server holds an answer back, and far above an answer on a
// loaded machine or under a sanitizer, which must not run into it.
constexpr std::chrono::milliseconds kClientLimit{5000};

// A server that answers as `mode` says at the time of the request.
struct ModalServer {
  enum class Mode { answer, slow, unauthorized };
  // Before the server: its handlers wait on it until the server has stopped.
  Gate slowAnswers;
  std::atomic<Mode> mode{Mode::answer};
  LocalHttpServer srv;

  ModalServer() {
    srv.server().Post("/api", [this](const httplib::Request&, httplib::Response& res) {
      switch (mode.load()) {
        case Mode::slow:
          // Past the client's limit: the server has the scan, the kiosk
          // never sees its answer.
          slowAnswers.wait();
          break;
        case Mode::unauthorized:
          res.status = 401;
          return;
        case Mode::answer:
          break;
      }
      res.set_content(kCheckinAnswer, "application/json");
    });
    srv.start();
  }
  std::shared_ptr<ApiClient> client() const {
    ClientOptions opt;
    opt.timeout = kClientLimit;
    return newApiClient(Config{srv.url("/api"), "door", "pw", false}, opt);
  }
};

TEST(ScanKeyTest, NewKeysAreDistinctUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = newScanKey();
    EXPECT_TRUE(looksLikeUuid(key)) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 1000u);
  ScanClock clock;
  EXPECT_NE(clock.now().key, clock.now().key);
}

TEST(ScanKeyTest, TheSameKeyGoesWithTheLiveSendEveryFlushARestartAndARewrite) {
  ModalServer server;
  TempDir dir;
  const std::string path = dir.file("vantry-checkin-buffer.jsonl");
  ScanClock clock;
  const ScanMoment moment = clock.now();
  {
    // The live send reaches the server, its answer does not reach us: the
    // scan is stored.
    server.mode = ModalServer::Mode::slow;
    auto client = server.client();
    ScanBuffer buffer(path);
    const CheckinResultMsg msg = testing::checkInLive(*client, buffer, "1001", moment, clock);
    server.slowAnswers.open();
    ASSERT_TRUE(std::holds_alternative<Buffered>(msg.outcome));
    // A flush whose send is refused rewrites the file with the scan kept.
    server.mode = ModalServer::Mode::unauthorized;
    const FlushResult kept = buffer.flush(senderOf(*client));
    EXPECT_EQ(kept.sent, 0);
    EXPECT_EQ(kept.remaining, 1);
  }
  ASSERT_EQ(storedKeys(path), std::vector<std::string>{moment.key});
  // Another process, another client: the scan goes with the stored key.
  server.mode = ModalServer::Mode::answer;
  auto client = server.client();
  ScanBuffer restarted(path);
  const FlushResult done = restarted.flush(senderOf(*client));
  EXPECT_EQ(done.sent, 1);
  EXPECT_EQ(done.remaining, 0);
  EXPECT_TRUE(looksLikeUuid(moment.key));
  // The live request is recorded once its slow handler is done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.srv.requestCount() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(headersOf(server.srv), std::vector<std::string>(3, asHeader(moment.key)));
}

TEST(ScanKeyTest, EachScanHasItsOwnKeyOnTheWireAndInTheFile) {
  ModalServer server;
  TempDir dir;
  const std::string path = dir.file("vantry-checkin-buffer.jsonl");
  ScanClock clock;
  ScanBuffer buffer(path);
  std::vector<std::string> keys;
  for (const char* chip : {"1", "2", "3"}) {
    const ScanMoment m = clock.now();
    ASSERT_TRUE(buffer.add(chip, m.wall, m.boot, m.key));
    keys.push_back(m.key);
  }
  EXPECT_EQ(storedKeys(path), keys);
  // The key is the last member; the body stays the two members.
  EXPECT_THAT(readFile(path), ::testing::HasSubstr(",\"idempotency_key\":\"" + keys[0] + "\"}\n"));
  auto client = server.client();
  EXPECT_EQ(buffer.flush(senderOf(*client)).sent, 3);
  const auto requests = server.srv.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].header("Idempotency-Key"), asHeader(keys[i]));
    const auto body = nlohmann::json::parse(requests[i].body);
    EXPECT_EQ(body.size(), 2u) << requests[i].body;
  }
}

TEST(ScanKeyTest, ALineWithoutAKeyGetsOneOnDiskBeforeItsFirstSendAndKeepsIt) {
  ModalServer server;
  TempDir dir;
  const std::string path = dir.file("vantry-checkin-buffer.jsonl");
  writeFile(path,
            "{\"chip_code\":\"7\",\"scanned_at\":\"2026-03-01T09:00:00Z\"}\n"
            "{\"chip_code\":\"8\",\"scanned_at\":\"2026-03-01T09:00:01Z\"}\n");
  server.mode = ModalServer::Mode::unauthorized;
  auto client = server.client();
  {
    ScanBuffer buffer(path);
    EXPECT_EQ(buffer.flush(senderOf(*client)).remaining, 2);
  }
  const std::vector<std::string> given = storedKeys(path);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_TRUE(looksLikeUuid(given[0]) && looksLikeUuid(given[1]));
  EXPECT_NE(given[0], given[1]);
  // Given once: the next flush, in a new process, sends the same keys.
  server.mode = ModalServer::Mode::answer;
  ScanBuffer restarted(path);
  EXPECT_EQ(restarted.flush(senderOf(*client)).sent, 2);
  EXPECT_EQ(headersOf(server.srv),
            (std::vector<std::string>{asHeader(given[0]), asHeader(given[0]), asHeader(given[1])}));
}

TEST(ScanKeyTest, TheLiveCheckinDrivenByTheLoopSendsTheKey) {
  ModalServer server;
  auto client = server.client();
  LiveCheckins& live = client->live();
  std::optional<Result<CheckinResponse>> got;
  const std::string key = newScanKey();
  live.start("1001", "", key, [&got](Result<CheckinResponse> r) { got = std::move(r); });
  testing::drive(live, [&got] { return got.has_value(); });
  ASSERT_TRUE(got && got->has_value());
  // Without a key, no header at all.
  ASSERT_TRUE(client->checkin("1002", "", "").has_value());
  EXPECT_EQ(headersOf(server.srv), (std::vector<std::string>{asHeader(key), ""}));
  EXPECT_FALSE(server.srv.requests().at(1).hasHeader("Idempotency-Key"));
}

// What a server that knows the header answers about a key, and what the
// flush does with it: 409 (the first request with the key is still being
// processed) keeps the scan for the next flush and stops this one; 422 (the
// key came with another request) moves the scan with the server's reason to
// the refused file beside the buffer, names its key and goes on: it is not
// sent again every 30 seconds for ever, and nothing is dropped.
TEST(ScanKeyTest, AKeyStillInProgressKeepsTheScanAKeyUsedOtherwiseMovesIt) {
  LocalHttpServer srv;
  std::atomic<int> busy{0};
  srv.server().Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
    const auto chip = nlohmann::json::parse(req.body).at("chip_code").get<std::string>();
    if (chip == "reused") {
      res.status = 422;
      res.set_content(R"({"type":"about:blank","title":"key reused"})", "application/problem+json");
      return;
    }
    if (chip == "busy" && busy++ == 0) {
      res.status = 409;
      res.set_content(R"({"type":"about:blank","title":"in progress"})",
                      "application/problem+json");
      return;
    }
    res.set_content(kCheckinAnswer, "application/json");
  });
  srv.start();
  auto client = newApiClient(Config{srv.url("/api"), "door", "pw", false});
  TempDir dir;
  const std::string path = dir.file("vantry-checkin-buffer.jsonl");
  ScanBuffer buffer(path);
  ScanClock clock;
  std::map<std::string, std::string> keyOf;
  for (const char* chip : {"a", "reused", "b", "busy", "c"}) {
    const ScanMoment m = clock.now();
    ASSERT_TRUE(buffer.add(chip, m.wall, m.boot, m.key));
    keyOf[chip] = m.key;
  }
  FlushResult first = buffer.flush(senderOf(*client));
  EXPECT_EQ(first.sent, 2);  // a, b; then busy stops the flush
  EXPECT_EQ(first.remaining, 2);
  ASSERT_EQ(first.refused.size(), 1u);
  EXPECT_EQ(first.refused[0].chipCode, "reused");
  EXPECT_EQ(first.refused[0].key, keyOf["reused"]);
  EXPECT_TRUE(first.refused[0].moved);
  EXPECT_THAT(first.refused[0].err.message(), ::testing::HasSubstr("(422)"));
  EXPECT_EQ(storedKeys(path), (std::vector<std::string>{keyOf["busy"], keyOf["c"]}));
  std::ifstream refusedFile(dir.file("vantry-checkin-refused.jsonl"));
  std::string line;
  ASSERT_TRUE(std::getline(refusedFile, line));
  const auto refusedLine = nlohmann::json::parse(line);
  EXPECT_EQ(refusedLine.at("chip_code"), "reused");
  EXPECT_EQ(refusedLine.at("idempotency_key"), keyOf["reused"]);
  EXPECT_THAT(refusedLine.at("reason").get<std::string>(), ::testing::HasSubstr("(422)"));
  EXPECT_FALSE(std::getline(refusedFile, line));

  FlushResult second = buffer.flush(senderOf(*client));
  EXPECT_EQ(second.sent, 2);  // busy, c
  EXPECT_EQ(second.remaining, 0);
  EXPECT_TRUE(second.refused.empty());

  // The flush result's refused scan becomes an error line naming its key.
  FlushResultMsg msg{first.sent, first.remaining, std::nullopt};
  msg.refused = first.refused;
  auto [next, effects] = Model{}.update(Msg(msg));
  bool named = false;
  for (const Effect& e : effects) {
    if (const auto* l = std::get_if<Log>(&e)) {
      named = named ||
              (l->severity == Severity::err && l->text.find(keyOf["reused"]) != std::string::npos);
    }
  }
  EXPECT_TRUE(named);
}

// A live scan answered 409 goes to the buffer, to be sent again with its key;
// a server that answers a verdict with 409 or 422 (it knows nothing of keys)
// still has its verdict shown.
TEST(ScanKeyTest, StatusesAboutTheKeyAreToldFromVerdicts) {
  struct Case {
    long status;
    std::string body;
    bool verdict;
    bool stored;
  };
  const std::vector<Case> cases = {
      {409, R"({"type":"about:blank","title":"in progress"})", false, true},
      {409, "", false, true},
      {422, R"({"title":"reused"})", false, false},
      {409, R"({"type":"error","message":"already in"})", true, false},
      {422, R"({"message":"bad chip"})", true, false},
  };
  for (const auto& c : cases) {
    const Result<CheckinResponse> r = decodeCheckinAnswer(c.status, c.body);
    EXPECT_EQ(r.has_value(), c.verdict) << c.status << " " << c.body;
    EXPECT_EQ(keepsScan(r ? nullptr : &r.error()), c.stored) << c.status << " " << c.body;
    if (!r) {
      EXPECT_FALSE(isConnectivityError(&r.error()));
    }
  }
}

// What the key is for: the server takes a scan and its answer is lost, the
// kiosk replays the scan from its buffer (here after a restart). With the
// demo event's toggling attendees behind a server that honours keys, the
// attendee who walked in stays checked in; the same without the header
// checks them out.
TEST(ScanKeyTest, ALostAnswerThenTheReplayLeavesTheAttendeeCheckedIn) {
  for (const bool honoured : {true, false}) {
    SCOPED_TRACE(honoured ? "keys honoured" : "keys ignored");
    demo::DemoEvent event(demo::demoAttendees());
    demo::KeyedReplies replies;
    std::atomic<int> posts{0};
    Gate lostAnswer;
    LocalHttpServer srv;
    srv.server().Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
      bool replayed = false;
      const auto answer = [&] { return event.checkin(req.body); };
      const demo::Reply reply = honoured ? replies.answer(req.get_header_value("Idempotency-Key"),
                                                          req.body, answer, replayed)
                                         : answer();
      if (posts++ == 0) {
        // The scan is taken; its answer never reaches the kiosk.
        lostAnswer.wait();
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    srv.start();
    ClientOptions opt;
    opt.timeout = kClientLimit;
    TempDir dir;
    const std::string path = dir.file("vantry-checkin-buffer.jsonl");
    {
      auto client = newApiClient(Config{srv.url("/api"), "door", "pw", false}, opt);
      ScanBuffer buffer(path);
      ScanClock clock;
      const CheckinResultMsg live =
          testing::checkInLive(*client, buffer, "1001", clock.now(), clock);
      lostAnswer.open();
      ASSERT_TRUE(std::holds_alternative<Buffered>(live.outcome));
    }
    auto client = newApiClient(Config{srv.url("/api"), "door", "pw", false}, opt);
    ScanBuffer restarted(path);
    ASSERT_EQ(restarted.flush(senderOf(*client)).sent, 1);
    // Where the attendee stands now: the next scan, a new one, toggles it.
    const Result<CheckinResponse> next = client->checkin("1001", "", newScanKey());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->type, honoured ? "checkout" : "checkin");
  }
}

}  // namespace
}  // namespace vantry

#include "buffer/buffer.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "error/strprintf.hpp"
#include "support/file_content.hpp"
#include "support/guarded.hpp"
#include "support/h2_front.hpp"
#include "support/http_server.hpp"
#include "support/raw_server.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Sent = std::pair<std::string, std::string>;

using testing::readFile;
using testing::writeFile;

std::string line(const std::string& chip, const std::string& at) {
  return R"({"chip_code":")" + chip + R"(","scanned_at":")" + at + "\"}\n";
}

// Scans stored with one scan time: their chip codes, `prefix` and the index
// in `digits` digits, and the file's text as written.
struct Stored {
  std::vector<std::string> codes;
  std::string content;
};
Stored storeScans(const std::string& path,
                  const std::string& prefix,
                  int digits,
                  int n,
                  const std::string& scannedAt) {
  Stored s;
  for (int i = 0; i < n; ++i) {
    s.codes.push_back(prefix + strprintf("%0*d", digits, i));
    s.content += line(s.codes.back(), scannedAt);
  }
  writeFile(path, s.content);
  return s;
}

// The file's text without the scans' keys, which are random: every line
// the buffer writes now carries one, and a flush gives one to each line
// that had none.
std::string keysOff(std::string text) {
  const std::string member = R"(,"idempotency_key":")";
  for (auto at = text.find(member); at != std::string::npos; at = text.find(member, at)) {
    const auto close = text.find('"', at + member.size());
    if (close == std::string::npos) {
      break;
    }
    text.erase(at, close + 1 - at);
  }
  return text;
}

// A line that has its key already, as a flush would leave it.
std::string keyed(const std::string& chip, const std::string& at) {
  std::string l = line(chip, at);
  l.insert(l.size() - 2, R"(,"idempotency_key":"k-)" + chip + "\"");
  return l;
}

// The request body the client sends for a stored scan.
std::string body(const std::string& chip, const std::string& at) {
  if (at.empty()) {
    return R"({"chip_code":")" + chip + "\"}";
  }
  const std::string l = line(chip, at);
  return l.substr(0, l.size() - 1);
}

std::chrono::system_clock::time_point
utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

// How a flush sends with the real client, as the kiosk does.
ScanSender senderOf(CheckinClient& client) {
  return {
      [&client](const std::string& chipCode, const std::string& scannedAt, const std::string& key) {
        return deliverScan(client, chipCode, scannedAt, key);
      },
      [&client] { return client.serverDate(); }};
}

// A stand-in for the server where a test needs a send to fail at a chosen
// point. `fails(n)` decides whether send number n (from 1) fails, refused at
// once; the hook, when set, runs at the start of every send.
class FakeSender {
 public:
  explicit FakeSender(std::function<bool(int)> fails = {}) : fails_(std::move(fails)) {}
  static FakeSender failingAt(int call) {
    return FakeSender([call](int n) { return n == call; });
  }

  ScanSender sender() {
    return {[this](const std::string& chipCode, const std::string& scannedAt, const std::string&) {
              return send(chipCode, scannedAt);
            },
            {}};
  }

  Delivery send(const std::string& chipCode, const std::string& scannedAt) {
    if (hook) {
      hook();
    }
    std::lock_guard lock(mu_);
    calls_.emplace_back(chipCode, scannedAt);
    if (fails_ && fails_(static_cast<int>(calls_.size()))) {
      return {Reach::failedFast, false, Error("sending request: connection refused")};
    }
    delivered_.emplace_back(chipCode, scannedAt);
    return {Reach::answered, true};
  }

  std::vector<Sent> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Sent> delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

  std::function<void()> hook;

 private:
  const std::function<bool(int)> fails_;
  mutable std::mutex mu_;
  std::vector<Sent> calls_;
  std::vector<Sent> delivered_;
};

std::string chipOf(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("chip_code") || !doc["chip_code"].is_string()) {
    return "";
  }
  return doc["chip_code"].get<std::string>();
}

// A real event server on loopback and the real client pointed at it. The
// server answers each check-in as `answer` says for its chip code.
class EventServer {
 public:
  struct Answer {
    int status = 200;
    std::string body = R"({"type":"checkin","name":"Ada"})";
  };
  using Script = std::function<Answer(const std::string& chip)>;

  explicit EventServer(Script script = {}) {
    srv_.server().Post("/api", [this, script](const httplib::Request& req, httplib::Response& res) {
      bodies_.with([&req](std::vector<std::string>& bodies) { bodies.push_back(req.body); });
      const Answer a = script ? script(chipOf(req.body)) : Answer{};
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    // Without this, each answer waits out the client's delayed ACK (40 ms).
    srv_.server().set_tcp_nodelay(true);
    srv_.start();
    client_ = newApiClient(Config{srv_.url("/api"), "kiosk", "s3cret", false},
                           ClientOptions{std::chrono::seconds(10)});
  }

  ScanSender sender() { return senderOf(*client_); }
  std::string url() const { return srv_.url("/api"); }
  // Every request body received so far, in order.
  std::vector<std::string> bodies() const { return bodies_.copy(); }

 private:
  testing::Guarded<std::vector<std::string>> bodies_;
  testing::LocalHttpServer srv_;
  std::shared_ptr<ApiClient> client_;
};

const EventServer::Answer kUnauthorized{401, R"({"type":"checkin"})"};

// A server that answers 401 for one chip code and a verdict for the others.
EventServer::Script refusing(const std::string& chip) {
  return [chip](const std::string& c) { return c == chip ? kUnauthorized : EventServer::Answer{}; };
}

// The scan time of the nth scan of a test: one second apart.
std::chrono::system_clock::time_point at(int n) {
  return utc(2040, 2, 29, 12, 0, 0) + std::chrono::seconds(n);
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `fn` on a thread of its own and tells whether it ended within
// `limit`. When it did not, `unblock` runs so that the test can still end.
bool endsWithin(std::chrono::seconds limit,
                const std::function<void()>& fn,
                const std::function<void()>& unblock = {}) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  if (unblock) {
    unblock();
  }
  done.get();
  return false;
}

class BufferTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.file("vantry-checkin-buffer.jsonl");
  ScanBuffer buffer_{path_};
};

TEST(BufferPath, JoinsTmpdirAndCleansLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/tmp/vantry-checkin-buffer.jsonl"},
      {"/var/tmp", "/var/tmp/vantry-checkin-buffer.jsonl"},
      {"/var/tmp/", "/var/tmp/vantry-checkin-buffer.jsonl"},
      {"//a//b/./c/../", "/a/b/vantry-checkin-buffer.jsonl"},
      {"/..", "/vantry-checkin-buffer.jsonl"},
      {"rel/dir", "rel/dir/vantry-checkin-buffer.jsonl"},
      {"./", "vantry-checkin-buffer.jsonl"},
      {"../up/../x", "../x/vantry-checkin-buffer.jsonl"},
  };
  for (const auto& [tmpdir, want] : cases) {
    EXPECT_EQ(bufferPathFor(tmpdir), want) << "TMPDIR=" << tmpdir;
    EXPECT_EQ(newScanBuffer(tmpdir)->path(), want);
  }
}

TEST(ScanTime, IsUtcWholeSecondsWithZ) {
  using std::chrono::system_clock;
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {utc(2025, 3, 1, 17, 42, 5, 999), "2025-03-01T17:42:05Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {utc(1969, 12, 31, 23, 59, 59, 500), "1969-12-31T23:59:59Z"},
      // Past the end of a 32-bit time_t (2038-01-19T03:14:07Z).
      {utc(2038, 1, 19, 3, 14, 8), "2038-01-19T03:14:08Z"},
      {utc(2040, 2, 29, 23, 59, 59, 1), "2040-02-29T23:59:59Z"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(formatScanTime(t), want);
  }
}

// The time stored is the one given (the Enter of the scan), to the second,
// whenever Add gets to run; the files are the kiosk's user's alone.
TEST_F(BufferTest, AddStoresTheScanTimeItIsGiven) {
  ASSERT_TRUE(buffer_.add("0042", utc(2025, 3, 1, 17, 42, 5, 999)).has_value());
  ASSERT_TRUE(buffer_.add("", utc(2001, 1, 2, 3, 4, 5)).has_value());
  EXPECT_EQ(keysOff(readFile(path_)),
            line("0042", "2025-03-01T17:42:05Z") + line("", "2001-01-02T03:04:05Z"));

  EXPECT_EQ(modeOf(path_), 0600 & ~currentUmask());
  EXPECT_EQ(modeOf(path_ + ".lock"), 0600 & ~currentUmask());
}

TEST_F(BufferTest, AddStartsANewLineAfterATornLastLine) {
  writeFile(path_, line("1", "t1") + R"({"chip_code":"2","sca)");
  ASSERT_TRUE(buffer_.add("3", at(0)).has_value());
  EXPECT_EQ(keysOff(readFile(path_)), line("1", "t1") + R"({"chip_code":"2","sca)" + "\n" +
                                          line("3", "2040-02-29T12:00:00Z"));
  EXPECT_EQ(buffer_.count(), 3);

  EventServer server;
  const FlushResult r = buffer_.flush(server.sender());
  EXPECT_EQ(r.sent, 2);
  EXPECT_THAT(server.bodies(), ElementsAre(body("1", "t1"), body("3", "2040-02-29T12:00:00Z")));
}

TEST_F(BufferTest, AddReportsAnUnopenableFile) {
  ScanBuffer nowhere(dir_.file("missing/vantry-checkin-buffer.jsonl"));
  const Status added = nowhere.add("1", at(0));
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added.error().message(), StartsWith("opening buffer file: open "));
  EXPECT_EQ(added.error().cause()->errnum(), ENOENT);
}

TEST_F(BufferTest, CountsNonEmptyLines) {
  const std::string longLine(65536, 'x');  // one byte over the limit
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"\n\n\r\n\n", 0},
      {"a\nb", 2},
      {"x\r\ny\r\n\r\nz", 3},
      {"not json\n   \n{}\n", 3},
      {"a\n\r", 1},
      {std::string(65535, 'x') + "\nb\n", 2},
      {std::string(65534, 'x') + "\r\nb\n", 2},
      {std::string(65535, 'x') + "\r\nb\n", 0},
      {"a\nb\n" + longLine + "\nc\n", 2},
      {"a\n" + longLine, 1},
  };
  for (const auto& [content, want] : cases) {
    writeFile(path_, content);
    EXPECT_EQ(buffer_.count(), want) << "file of " << content.size() << " bytes";
  }
  fs::remove(path_);
  EXPECT_EQ(buffer_.count(), 0);
}

// Nothing to send: no file (which the flush then never creates, nor its temp
// or lock file), or a file of blank lines (which it removes).
TEST_F(BufferTest, AFlushWithNothingToSendSendsNothingAndLeavesNoBufferFile) {
  for (const bool blankLines : {false, true}) {
    SCOPED_TRACE(blankLines ? "a file of blank lines" : "no file");
    if (blankLines) {
      writeFile(path_, "\n\r\n\n");
    }
    EventServer server;
    const FlushResult r = buffer_.flush(server.sender());
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.remaining, 0);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_FALSE(fs::exists(path_));
    if (!blankLines) {
      EXPECT_FALSE(fs::exists(path_ + ".tmp"));
      EXPECT_FALSE(fs::exists(path_ + ".lock"));
    }
    EXPECT_TRUE(server.bodies().empty());
  }
}

TEST_F(BufferTest, FlushSendsEveryScanWithItsStoredTimeAndRemovesTheFile) {
  struct Case {
    std::string name, content;
    int count;
  };
  const Case cases[] = {
      {"one undecodable line, two good ones",
       line("1", "t1") + "{\"chip_code\":\n" + line("2", "t2"), 3},
      {"CRLF line ends, last line without LF",
       R"({"chip_code":"1","scanned_at":"t1"})"
       "\r\n"
       R"({"chip_code":"2","scanned_at":"t2"})"
       "\r",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path_, c.content);
    EXPECT_EQ(buffer_.count(), c.count);
    EventServer server;
    const FlushResult r = buffer_.flush(server.sender());
    EXPECT_EQ(r.sent, 2);
    EXPECT_EQ(r.remaining, 0);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_THAT(server.bodies(), ElementsAre(body("1", "t1"), body("2", "t2")));
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(BufferTest, AnErrorVerdictCountsAsSent) {
  writeFile(path_, line("1", "t1") + line("2", "t2") + line("3", "t3"));
  EventServer server([](const std::string& chip) {
    return chip == "2" ? EventServer::Answer{200, R"({"type":"error","message":"Unknown tag"})"}
                       : EventServer::Answer{};
  });
  const FlushResult r = buffer_.flush(server.sender());
  EXPECT_EQ(r.sent, 3);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(server.bodies().size(), 3u);
  EXPECT_FALSE(fs::exists(path_));
}

// The server takes all three scans; the second one's answer breaks off after
// its head (cut short mid-body). That scan was delivered, so the flush goes on
// with the third and never sends the second again, now or later.
TEST_F(BufferTest, AScanWhoseAnswerBrokeAfterItsHeadCountsAsDelivered) {
  writeFile(path_, line("1", "t1") + line("2", "t2") + line("3", "t3"));
  std::mutex mu;
  std::vector<std::string> taken;
  testing::RawTcpServer server([&](testing::RawConnection& c) {
    for (std::string request; !(request = c.readRequest()).empty();) {
      const std::string chip = chipOf(request.substr(request.find("\r\n\r\n") + 4));
      {
        std::lock_guard lock(mu);
        taken.push_back(chip);
      }
      const std::string verdict = R"({"type":"checkin","name":"Ada"})";
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(verdict.size()) + "\r\n\r\n";
      if (chip == "2") {
        c.write(head + verdict.substr(0, 8));
        c.close();
        return;
      }
      c.write(head + verdict);
    }
  });
  auto client = newApiClient(Config{server.url("/api"), "kiosk", "s3cret", false},
                             ClientOptions{std::chrono::seconds(10)});

  const FlushResult r = buffer_.flush(senderOf(*client));
  EXPECT_EQ(r.sent, 3);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.reach, Reach::answered);
  ASSERT_EQ(r.unreadable.size(), 1u);
  EXPECT_EQ(r.unreadable[0].chipCode, "2");
  EXPECT_THAT(r.unreadable[0].err.message(), StartsWith("reading response: "));
  EXPECT_FALSE(fs::exists(path_));

  const FlushResult again = buffer_.flush(senderOf(*client));
  EXPECT_EQ(again.sent, 0);
  EXPECT_FALSE(again.reach.has_value());
  std::lock_guard lock(mu);
  EXPECT_THAT(taken, ElementsAre("1", "2", "3"));
}

// What the flush's last exchange told about the way to the server goes back
// with its result: the kiosk decides from it whether it is offline.
TEST_F(BufferTest, AFlushReportsHowFarItsLastExchangeGot) {
  writeFile(path_, line("1", "t1") + line("2", "t2"));
  FakeSender refused = FakeSender::failingAt(2);
  EXPECT_EQ(buffer_.flush(refused.sender()).reach, Reach::failedFast);

  auto down =
      newApiClient(Config{"http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api",
                          "kiosk", "s3cret", false},
                   ClientOptions{std::chrono::seconds(10)});
  const FlushResult refusedAtOnce = buffer_.flush(senderOf(*down));
  EXPECT_EQ(refusedAtOnce.sent, 0);
  EXPECT_EQ(refusedAtOnce.reach, Reach::failedFast);

  testing::RawTcpServer silent([](testing::RawConnection& c) {
    if (!c.readRequest().empty()) {
      c.waitForStop();
    }
  });
  auto client = newApiClient(Config{silent.url("/api"), "kiosk", "s3cret", false},
                             ClientOptions{std::chrono::milliseconds(400)});
  const FlushResult r = buffer_.flush(senderOf(*client));
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.remaining, 1);
  EXPECT_EQ(r.reach, Reach::failedSlow);
}

TEST_F(BufferTest, ARefusedFirstSendKeepsEveryEntry) {
  const std::string content = line("1", "t1") + line("2", "t2") + line("3", "t3");
  writeFile(path_, content);
  EventServer server([](const std::string&) { return kUnauthorized; });
  const FlushResult r = buffer_.flush(server.sender());
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.remaining, 3);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(server.bodies().size(), 1u);
  EXPECT_EQ(keysOff(readFile(path_)), content);
}

TEST_F(BufferTest, FlushKeepsTheRestFromTheFirstFailedSend) {
  std::string all;
  for (int i = 1; i <= 5; ++i) {
    all += line(std::to_string(i), "2025-03-01T17:42:0" + std::to_string(i) + "Z");
  }
  writeFile(path_, all);
  FakeSender client = FakeSender::failingAt(3);

  const FlushResult r = buffer_.flush(client.sender());
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(r.remaining, 3);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_THAT(client.calls(),
              ElementsAre(Sent{"1", "2025-03-01T17:42:01Z"}, Sent{"2", "2025-03-01T17:42:02Z"},
                          Sent{"3", "2025-03-01T17:42:03Z"}));
  EXPECT_EQ(keysOff(readFile(path_)), line("3", "2025-03-01T17:42:03Z") +
                                          line("4", "2025-03-01T17:42:04Z") +
                                          line("5", "2025-03-01T17:42:05Z"));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(modeOf(path_), 0600 & ~currentUmask());
}

// A scan stored with its place on the boot's steady clock keeps it in its
// line, after the two members every version writes, and through the rewrite
// of a flush that could not send it. Members that are not a whole stamp are
// ignored: the line decodes and goes out with its stored time as before.
TEST_F(BufferTest, AScanKeepsItsBootStampInItsLineAndThroughARewrite) {
  const clock::BootStamp stamp{"6f1c1a52-2f0e-4b8e-9a43-0a4c8d3e7b21", std::chrono::hours(1000)};
  const std::string stamped = R"({"chip_code":"7","scanned_at":"2025-03-01T17:42:05Z",)"
                              R"("boot_id":"6f1c1a52-2f0e-4b8e-9a43-0a4c8d3e7b21",)"
                              R"("since_boot_ms":3600000000})"
                              "\n";
  ASSERT_TRUE(buffer_.add("7", utc(2025, 3, 1, 17, 42, 5, 250), stamp).has_value());
  ASSERT_TRUE(buffer_.add("8", utc(2025, 3, 1, 17, 42, 6)).has_value());
  EXPECT_EQ(keysOff(readFile(path_)), stamped + line("8", "2025-03-01T17:42:06Z"));

  const std::string odd[] = {
      R"({"chip_code":"9","scanned_at":"t9","boot_id":"b","since_boot_ms":"12"})",
      R"({"chip_code":"10","scanned_at":"t10","boot_id":"b","since_boot_ms":-5})",
      R"({"chip_code":"11","scanned_at":"t11","boot_id":7,"since_boot_ms":5})",
      R"({"chip_code":"12","scanned_at":"t12","boot_id":"","since_boot_ms":5})",
      R"({"chip_code":"13","scanned_at":"t13","since_boot_ms":1.5})",
      R"({"boot_id":"b","since_boot_ms":5,"scanned_at":"t14","chip_code":"14"})",
  };
  for (const std::string& l : odd) {
    writeFile(path_, readFile(path_) + l + "\n");
  }
  FakeSender refused = FakeSender::failingAt(1);
  EXPECT_EQ(buffer_.flush(refused.sender()).remaining, 8);
  // Re-encoded: the stamp stays, what was no stamp goes, the order of the
  // members is the buffer's own.
  EXPECT_EQ(keysOff(readFile(path_)), stamped + line("8", "2025-03-01T17:42:06Z") +
                                          line("9", "t9") + line("10", "t10") + line("11", "t11") +
                                          line("12", "t12") + line("13", "t13") +
                                          R"({"chip_code":"14","scanned_at":"t14","boot_id":"b",)"
                                          R"("since_boot_ms":5})"
                                          "\n");
  FakeSender up;
  EXPECT_EQ(buffer_.flush(up.sender()).sent, 8);
  EXPECT_THAT(up.calls(),
              ElementsAre(Sent{"7", "2025-03-01T17:42:05Z"}, Sent{"8", "2025-03-01T17:42:06Z"},
                          Sent{"9", "t9"}, Sent{"10", "t10"}, Sent{"11", "t11"}, Sent{"12", "t12"},
                          Sent{"13", "t13"}, Sent{"14", "t14"}));
}

// A hand-edited line of invalid bytes would grow past the reader's limit if
// it went back re-encoded (each byte as a three-byte U+FFFD); it goes back
// as it was, and the scans after it stay within reach.
TEST_F(BufferTest, AnUnsentLineThatWouldOutgrowTheLimitGoesBackAsItWas) {
  const std::string wide = "{\"chip_code\":\"" + std::string(40000, '\xff') +
                           "\",\"scanned_at\":\"2026-01-02T03:04:05Z\"}";
  const std::string rest = line("7", "2026-01-02T03:04:06Z");
  writeFile(path_, wide + "\n" + rest);
  FakeSender client = FakeSender::failingAt(1);

  const FlushResult r = buffer_.flush(client.sender());
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.remaining, 2);
  EXPECT_EQ(keysOff(readFile(path_)), wide + "\n" + rest);
  EXPECT_EQ(buffer_.count(), 2);
}

// What a hand-edited line decodes to: the stored fields, whatever else the
// object holds; anything that is not such an object is skipped.
TEST_F(BufferTest, FlushSendsWhatDecodesAndSkipsTheRest) {
  const std::string lines[] = {
      R"({"chip_code":"1","scanned_at":"a"})",
      R"({"scanned_at":"b","chip_code":"2","extra":[1,{"x":null}]})",
      R"({"chip_code":"3"})",
      R"({})",
      R"( { "chip_code" : "4" , "scanned_at" : "c" } )",
      R"({"chip_code":"5","chip_code":"6"})",
      "{\"chip_code\":\"7\xff\",\"scanned_at\":\"\\u00e9\"}",
      R"({"chip_code":8})",
      R"({"chip_code":null})",
      R"({"scanned_at":false})",
      R"(["chip_code","9"])",
      R"("text")",
      R"({"chip_code":"10"} {})",
      R"({"chip_code":"11")",
      std::string(60000, '['),
      std::string(30000, '[') + std::string(30000, ']'),
      R"({"chip_code":"12","deep":)" + std::string(30000, '[') + std::string(30000, ']') + "}",
  };
  std::string content;
  for (const auto& l : lines) {
    content += l + "\n";
  }
  writeFile(path_, content);
  EventServer server;
  const FlushResult r = buffer_.flush(server.sender());
  EXPECT_EQ(r.sent, 8);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_THAT(server.bodies(), ElementsAre(body("1", "a"), body("2", "b"), body("3", ""),
                                           body("", ""), body("4", "c"), body("6", ""),
                                           body("7\xEF\xBF\xBD", "\xC3\xA9"), body("12", "")));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(BufferTest, AFailedWriteOfTheTempFileKeepsTheBufferFile) {
  std::string content;
  for (int i = 1; i <= 4; ++i) {
    content += keyed(std::to_string(i), "2025-03-01T17:42:05Z");
  }
  writeFile(path_, content);
  EventServer server(refusing("1"));

  // A file size limit stands in for a full disk: the second line written to
  // the temp file no longer fits.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = content.size() / 3;
  const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const FlushResult r = buffer_.flush(server.sender());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);

  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.remaining, 4);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_THAT(r.err->message(), StartsWith("writing temp buffer: write " + path_ + ".tmp: "));
  EXPECT_EQ(readFile(path_), content);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// A flush stops reading at a line over the length limit. What it did not
// read is carried over byte for byte behind the unsent entries, so a flush
// never drops what it could not see; a new scan goes on a line of its own.
TEST_F(BufferTest, FlushKeepsALineOverTheLimitAndAllAfterIt) {
  const std::string unread = R"({"chip_code":")" + std::string(65536, '1') + "\"}\n" +
                             line("4", "t4") + "junk\n" + R"({"chip_code":"5","sc)";
  writeFile(path_, line("1", "t1") + "junk\n" + line("2", "t2") + unread);
  EXPECT_EQ(buffer_.count(), 3);

  std::atomic<bool> refuseOnce{true};
  EventServer server([&](const std::string& chip) {
    return chip == "2" && refuseOnce.exchange(false) ? kUnauthorized : EventServer::Answer{};
  });
  FlushResult r = buffer_.flush(server.sender());
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.remaining, 1);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(keysOff(readFile(path_)), line("2", "t2") + unread);

  r = buffer_.flush(server.sender());
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(readFile(path_), unread);
  EXPECT_EQ(buffer_.count(), 0);

  ASSERT_TRUE(buffer_.add("6", at(0)).has_value());
  EXPECT_EQ(keysOff(readFile(path_)), unread + "\n" + line("6", "2040-02-29T12:00:00Z"));
}

// Another local user may own the temporary directory's names before the
// kiosk does. Whatever is planted at one of the buffer's paths is refused
// with the same words, never written, sent or waited on.
TEST_F(BufferTest, RefusesWhatANeighbourPlantsAtTheBufferPaths) {
  const bool root = ::geteuid() == 0;
  const std::string uid = std::to_string(::geteuid());
  const std::string tmp = path_ + ".tmp";
  const std::string lock = path_ + ".lock";
  const std::string victim = dir_.file("victim");
  const std::string kept = keyed("1", "t1") + keyed("2", "t2") + keyed("3", "t3");
  auto foreignFile = [](const std::string& p) {
    writeFile(p, line("666", "t6"));
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << std::strerror(errno);
  };
  auto fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  auto symlink = [&](const std::string& p) { fs::create_symlink(victim, p); };
  auto directory = [](const std::string& p) { fs::create_directory(p); };
  // A blocked open of a FIFO ends when its other end opens.
  auto unblock = [](const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
  };

  struct Row {
    std::string name;
    std::string at;  // the path where something is planted
    std::function<void(const std::string&)> plant;
    bool needsRoot = false;
  };
  const Row rows[] = {
      {"another user's file at the buffer path", path_, foreignFile, true},
      {"a FIFO at the buffer path", path_, fifo},
      {"a symbolic link at the buffer path", path_, symlink},
      {"a directory at the buffer path", path_, directory},
      {"another user's file at the temp path", tmp, foreignFile, true},
      {"a FIFO at the temp path", tmp, fifo},
      {"a symbolic link at the temp path", tmp, symlink},
      {"a directory at the temp path", tmp, directory},
      {"another user's file at the lock path", lock, foreignFile, true},
      {"a FIFO at the lock path", lock, fifo},
  };
  std::vector<std::string> skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && !root) {
      skipped.push_back(row.name);  // only root can give a file away
      continue;
    }
    fs::remove_all(path_);
    fs::remove_all(tmp);
    fs::remove_all(lock);
    writeFile(victim, "untouched\n");
    row.plant(row.at);
    struct stat before {};
    ASSERT_EQ(::lstat(row.at.c_str(), &before), 0);
    const std::string refused =
        "buffer file " + row.at + " is not a regular file owned by uid " + uid;
    EventServer server(refusing("2"));
    const auto limit = std::chrono::seconds(20);

    if (row.at == tmp) {
      // A flush that must write the file back: the first scan goes, the
      // second is refused.
      writeFile(path_, kept);
      FlushResult r;
      EXPECT_TRUE(endsWithin(
          limit, [&] { r = buffer_.flush(server.sender()); }, [&] { unblock(row.at); }));
      EXPECT_EQ(r.sent, 1);
      EXPECT_EQ(r.remaining, 3);
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->message(), "creating temp buffer: " + refused);
      EXPECT_EQ(readFile(path_), kept);
    } else {
      Status added;
      EXPECT_TRUE(endsWithin(
          limit, [&] { added = buffer_.add("0042", at(0)); }, [&] { unblock(row.at); }));
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().message(), "opening buffer file: " + refused);
      if (row.at == lock) {
        EXPECT_FALSE(fs::exists(path_));
        writeFile(path_, kept);
      }
      int count = -1;
      EXPECT_TRUE(endsWithin(
          limit, [&] { count = buffer_.count(); }, [&] { unblock(row.at); }));
      FlushResult r;
      EXPECT_TRUE(endsWithin(
          limit, [&] { r = buffer_.flush(server.sender()); }, [&] { unblock(row.at); }));
      EXPECT_EQ(r.sent, 0);
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->message(), "opening buffer file: " + refused);
      EXPECT_TRUE(server.bodies().empty());
      if (row.at == lock) {
        EXPECT_EQ(count, 3);
        EXPECT_EQ(readFile(path_), kept);
      } else {
        EXPECT_EQ(count, 0);
        EXPECT_EQ(r.remaining, 0);
      }
    }
    struct stat after {};
    ASSERT_EQ(::lstat(row.at.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(readFile(row.at), line("666", "t6"));
    }
    EXPECT_EQ(readFile(victim), "untouched\n");
  }
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& name : skipped) {
      names += "\n  " + name;
    }
    GTEST_SKIP() << skipped.size() << " of " << std::size(rows)
                 << " rows need root to give a file to another user, and did not run:" << names;
  }
}

// A temporary file of our own is what a flush left when it died before its
// rename: the next rewrite replaces it.
TEST_F(BufferTest, AFlushReplacesAStaleTempFileOfItsOwn) {
  writeFile(path_, line("1", "t1") + line("2", "t2") + line("3", "t3"));
  writeFile(path_ + ".tmp", line("1", "t1") + R"({"chip_code":"2")");
  ::chmod((path_ + ".tmp").c_str(), 0644);
  EventServer server(refusing("2"));
  const FlushResult r = buffer_.flush(server.sender());
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.remaining, 2);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(keysOff(readFile(path_)), line("2", "t2") + line("3", "t3"));
  EXPECT_EQ(modeOf(path_), 0600 & ~currentUmask());
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// While a flush waits on the server, the buffer stays free: an Add and a
// Count go ahead at once, a second flush (of this buffer, or of another one
// on the same file, as another kiosk process would be) returns at once with
// nothing sent and the current count, and the flush writes back its unsent
// scans with the new one behind them.
TEST_F(BufferTest, AFlushOnTheWireHoldsNothingElseUp) {
  writeFile(path_, line("1", "t1") + line("2", "t2") + line("3", "t3"));
  std::mutex mu;
  std::condition_variable cv;
  bool sending = false;
  bool release = false;
  auto letGo = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  FakeSender client = FakeSender::failingAt(2);
  client.hook = [&] {
    std::unique_lock lock(mu);
    sending = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  FlushResult first;
  std::thread flusher([&] { first = buffer_.flush(client.sender()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return sending; }));
  }

  const auto limit = std::chrono::seconds(20);
  Status added;
  EXPECT_TRUE(endsWithin(
      limit, [&] { added = buffer_.add("4", at(4)); }, letGo));
  EXPECT_TRUE(added.has_value());
  int count = 0;
  EXPECT_TRUE(endsWithin(
      limit, [&] { count = buffer_.count(); }, letGo));
  EXPECT_EQ(count, 4);
  FakeSender idle;
  ScanBuffer otherProcess(path_);
  for (ScanBuffer* b : {&buffer_, &otherProcess}) {
    FlushResult second;
    EXPECT_TRUE(endsWithin(
        limit, [&] { second = b->flush(idle.sender()); }, letGo));
    EXPECT_EQ(second.sent, 0);
    EXPECT_EQ(second.remaining, 4);
    EXPECT_FALSE(second.err.has_value());
  }
  EXPECT_TRUE(idle.calls().empty());

  letGo();
  flusher.join();
  EXPECT_EQ(first.sent, 1);
  EXPECT_EQ(first.remaining, 3);
  EXPECT_FALSE(first.err.has_value());
  EXPECT_EQ(keysOff(readFile(path_)),
            line("2", "t2") + line("3", "t3") + line("4", "2040-02-29T12:00:04Z"));
}

// Checks that every scan reached the server exactly once, and that the scans
// of one source (the chip codes "<source>-<n>", n rising) arrived in order.
void expectEachOnceInOrder(std::vector<std::string> delivered, std::vector<std::string> expected) {
  std::map<std::string, std::string> last;
  for (const auto& chip : delivered) {
    const std::string source = chip.substr(0, chip.rfind('-'));
    EXPECT_LT(last[source], chip) << "out of order";
    last[source] = chip;
  }
  std::sort(delivered.begin(), delivered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(delivered, expected);
}

// What a slow server took: its script refuses every nth send (401) after
// a delay and keeps, in order, the chip codes of the others.
class Takings {
 public:
  EventServer::Script refusingEvery(int nth, std::chrono::milliseconds delay) {
    return [this, nth, delay](const std::string& chip) {
      std::this_thread::sleep_for(delay);
      const bool refused = state_.with([&](State& s) {
        if (++s.requests % nth == 0) {
          return true;
        }
        s.taken.push_back(chip);
        return false;
      });
      return refused ? kUnauthorized : EventServer::Answer{};
    };
  }
  std::vector<std::string> taken() const { return state_.copy().taken; }

 private:
  struct State {
    int requests = 0;
    std::vector<std::string> taken;
  };
  testing::Guarded<State> state_;
};

// Scans added while slow flushes run (several at once, some of them of a
// second buffer on the same file), with some sends refused by the server,
// each reach the server exactly once and in the order they were added. Run
// under ThreadSanitizer too.
TEST_F(BufferTest, AddsRacingSlowFlushesLoseReorderAndDuplicateNothing) {
  std::vector<std::string> expected = storeScans(path_, "p-", 3, 20, "t").codes;

  Takings takings;
  EventServer server(takings.refusingEvery(5, std::chrono::milliseconds(3)));

  constexpr int kAdders = 3;
  constexpr int kAddsEach = 15;
  std::atomic<int> addersLeft{kAdders};
  ScanBuffer otherProcess(path_);
  std::vector<std::thread> threads;
  for (ScanBuffer* b : {&buffer_, &buffer_, &otherProcess}) {
    threads.emplace_back([&, b] {
      while (addersLeft > 0) {
        const FlushResult r = b->flush(server.sender());
        EXPECT_FALSE(r.err.has_value()) << r.err->message();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (int t = 0; t < kAdders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddsEach; ++i) {
        EXPECT_TRUE(buffer_.add(strprintf("a%d-%03d", t, i), at(i)).has_value());
        buffer_.count();
      }
      --addersLeft;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < 100 && buffer_.count() > 0; ++i) {
    buffer_.flush(server.sender());
  }
  EXPECT_EQ(buffer_.count(), 0);

  for (int t = 0; t < kAdders; ++t) {
    for (int i = 0; i < kAddsEach; ++i) {
      expected.push_back(strprintf("a%d-%03d", t, i));
    }
  }
  expectEachOnceInOrder(takings.taken(), expected);
}

// The chip codes of a buffer file, which must hold only whole lines.
std::vector<std::string> chipsInFile(const std::string& path) {
  std::vector<std::string> chips;
  std::istringstream in(readFile(path));
  for (std::string l; std::getline(in, l);) {
    const auto doc = nlohmann::json::parse(l, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.contains("chip_code")) << "torn line: " << l;
    chips.push_back(chipOf(l));
  }
  return chips;
}

// Starts the helper program (a second kiosk process on one buffer file) with
// the server's address and these arguments; it inherits nothing of this
// process but the environment (sanitizer settings included).
pid_t startHelper(const std::string& bufferPath,
                  const std::string& url,
                  const std::vector<std::string>& extra = {},
                  bool sideBySide = false) {
  const std::string program = VANTRY_BINARY_DIR "/tests/vantry_flush_once";
  std::vector<std::string> args{program, bufferPath, url, "kiosk"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<std::string> env{"VANTRY_FLUSH_PASSWORD=s3cret"};
  if (sideBySide) {
    env.emplace_back("VANTRY_FLUSH_SIDE_BY_SIDE=1");
  }
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) {
      p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GE(pid, 0) << "fork: " << std::strerror(errno);
  return pid;
}

// Waits until the child ends (or stops, with `untilStopped`) and returns its
// status. A child that does neither within a minute is a failure, not a hung
// test run.
int waitForChild(pid_t pid, bool untilStopped = false) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG | (untilStopped ? WUNTRACED : 0)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the helper process did not " << (untilStopped ? "stop" : "end");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

bool exitedCleanly(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The kill tests start a program built here, which an emulated ARM process
// cannot do, hence "EndToEnd" in the suite's name.
class BufferKillEndToEnd : public BufferTest {};

// A flush killed at any point (a power cut, the OOM killer) leaves a buffer
// file that still holds every scan the server did not receive, those added
// by another process while it ran included. The flush runs in a child
// process that is killed with SIGKILL after a varying delay. It sends side by
// side, as the kiosk does.
TEST_F(BufferKillEndToEnd, AFlushKilledAtAnyPointLosesNoUnsentScan) {
  EventServer server([](const std::string& chip) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The ninth send fails, so each full flush also rewrites the file.
    return chip.ends_with("-08") ? kUnauthorized : EventServer::Answer{};
  });
  const std::string url = server.url();

  // Runs one flush of a fresh file in a child while this process adds two
  // scans; kills the child after `killAfter` unless that is negative.
  // Returns how long the child lived.
  auto round = [&](int n, std::chrono::microseconds killAfter) {
    auto [chips, content] = storeScans(path_, strprintf("r%d-", n), 2, 12, "2025-03-01T17:42:05Z");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = startHelper(path_, url, {}, true);
    if (pid < 0) {
      return std::chrono::microseconds(0);
    }
    auto add = [&](int i) {
      chips.push_back(strprintf("r%d-add%d", n, i));
      EXPECT_TRUE(buffer_.add(chips.back(), at(i)).has_value());
    };
    if (killAfter.count() >= 0) {
      std::this_thread::sleep_for(killAfter / 2);
      add(0);
      std::this_thread::sleep_for(killAfter / 2);
      add(1);
      ::kill(pid, SIGKILL);
    } else {
      add(0);
    }
    const int status = waitForChild(pid);
    const auto lived = std::chrono::steady_clock::now() - start;
    if (killAfter.count() < 0) {
      EXPECT_TRUE(exitedCleanly(status)) << "status " << status;
    }

    std::set<std::string> recoverable;
    for (const auto& b : server.bodies()) {
      recoverable.insert(chipOf(b));
    }
    std::set<std::string> kept;
    for (const auto& chip : chipsInFile(path_)) {
      EXPECT_TRUE(kept.insert(chip).second) << "kept twice: " << chip;
      recoverable.insert(chip);
    }
    for (const auto& chip : chips) {
      EXPECT_TRUE(recoverable.count(chip)) << "lost " << chip << " in round " << n;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(lived);
  };

  const auto whole = round(0, std::chrono::microseconds(-1));
  // The refused scan and whichever of the others had not gone when its
  // answer came (the one added meanwhile among them, unless the flush read
  // it and sent it) stay, in order.
  std::set<std::string> taken;
  for (const auto& b : server.bodies()) {
    if (chipOf(b) != "r0-08") {
      taken.insert(chipOf(b));
    }
  }
  std::vector<std::string> unsent;
  for (int i = 0; i < 12; ++i) {
    if (!taken.contains(strprintf("r0-%02d", i))) {
      unsent.push_back(strprintf("r0-%02d", i));
    }
  }
  if (!taken.contains("r0-add0")) {
    unsent.push_back("r0-add0");
  }
  EXPECT_EQ(chipsInFile(path_), unsent);
  ASSERT_FALSE(unsent.empty());
  EXPECT_EQ(unsent.front(), "r0-08");
  // The kill points are drawn at random; VANTRY_KILL_SEED repeats those of
  // a printed seed (the same places in each slice of the flush, whose length
  // is measured afresh on every run).
  const char* seedText = std::getenv("VANTRY_KILL_SEED");
  const std::uint32_t seed = seedText != nullptr && *seedText != '\0'
                                 ? static_cast<std::uint32_t>(std::strtoul(seedText, nullptr, 10))
                                 : std::random_device{}();
  std::cout << "flush kills: seed " << seed << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("VANTRY_KILL_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> place(0.0, 1.0);
  constexpr int kRounds = 8;
  for (int n = 1; n <= kRounds; ++n) {
    // Spread the kills over the whole flush, each at a random point in its
    // own slice, the last ones close to the rewrite at the end.
    const double slice = static_cast<double>(whole.count()) / kRounds;
    round(n, std::chrono::microseconds(static_cast<long long>(slice * (n - 1 + place(rng)))));
  }
}

// A flush in another process is held after its last send, before it writes
// the file back. Meanwhile this process's flush returns at once and its Adds
// go ahead; whether the other process is then killed or goes on to its
// rewrite, the added scans are in the file, in order, behind what was not
// sent.
TEST_F(BufferKillEndToEnd, ScansAddedBetweenTheSendsAndTheRewriteSurvive) {
  EventServer server([](const std::string& chip) {
    return chip.ends_with("-08") ? kUnauthorized : EventServer::Answer{};
  });
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed before its rewrite" : "going on to its rewrite");
    const auto [stored, content] = storeScans(path_, "s-", 2, 12, "2025-03-01T17:42:05Z");
    const std::size_t before = server.bodies().size();
    const pid_t pid = startHelper(path_, server.url(), {"stop-after", "9"});
    ASSERT_GE(pid, 0);
    const int stopped = waitForChild(pid, true);
    ASSERT_TRUE(WIFSTOPPED(stopped)) << "status " << stopped;
    const std::size_t requests = server.bodies().size();
    EXPECT_EQ(requests - before, 9u);

    FakeSender idle;
    FlushResult r;
    EXPECT_TRUE(endsWithin(std::chrono::seconds(20), [&] { r = buffer_.flush(idle.sender()); }));
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.remaining, 12);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_TRUE(idle.calls().empty());
    std::string added;
    for (int i = 0; i < 3; ++i) {
      Status ok;
      EXPECT_TRUE(endsWithin(std::chrono::seconds(20),
                             [&] { ok = buffer_.add(strprintf("new-%d", i), at(i)); }));
      EXPECT_TRUE(ok.has_value());
      added += line(strprintf("new-%d", i), formatScanTime(at(i)));
    }
    EXPECT_EQ(buffer_.count(), 15);

    ::kill(pid, killed ? SIGKILL : SIGCONT);
    const int status = waitForChild(pid);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(keysOff(readFile(path_)), content + added);
    } else {
      EXPECT_TRUE(exitedCleanly(status)) << "status " << status;
      std::string unsent;
      for (int i = 8; i < 12; ++i) {
        unsent += line(stored[static_cast<std::size_t>(i)], "2025-03-01T17:42:05Z");
      }
      EXPECT_EQ(keysOff(readFile(path_)), unsent + added);
    }
    EXPECT_EQ(server.bodies().size(), requests);
  }
}

// Two kiosk processes and this one on one buffer file, each adding scans
// and flushing after each, against a slow server that refuses some sends:
// each scan reaches the server exactly once, in the order it was added.
TEST_F(BufferKillEndToEnd, ThreeProcessesOnOneFileLoseAndDuplicateNothing) {
  Takings takings;
  EventServer server(takings.refusingEvery(4, std::chrono::milliseconds(2)));
  constexpr int kAdds = 20;
  std::vector<std::string> expected;
  std::vector<pid_t> helpers;
  for (const std::string source : {"h1", "h2"}) {
    helpers.push_back(startHelper(path_, server.url(), {"add", source, std::to_string(kAdds)}));
    ASSERT_GE(helpers.back(), 0);
  }
  for (int i = 0; i < kAdds; ++i) {
    EXPECT_TRUE(buffer_.add(strprintf("h0-%03d", i), at(i)).has_value());
    const FlushResult r = buffer_.flush(server.sender());
    EXPECT_FALSE(r.err.has_value()) << r.err->message();
  }
  for (const pid_t pid : helpers) {
    const int status = waitForChild(pid);
    EXPECT_TRUE(exitedCleanly(status)) << "status " << status;
  }
  for (int i = 0; i < 100 && buffer_.count() > 0; ++i) {
    buffer_.flush(server.sender());
  }
  EXPECT_EQ(buffer_.count(), 0);

  for (const std::string source : {"h0", "h1", "h2"}) {
    for (int i = 0; i < kAdds; ++i) {
      expected.push_back(strprintf("%s-%03d", source.c_str(), i));
    }
  }
  expectEachOnceInOrder(takings.taken(), expected);
}

// A server on loopback that answers each check-in after the delay its
// script chooses, keeps what it took (chip code and key, in the order of its
// answers) and watches which requests overlap. Its script gets the chip code
// and the request's number (from 1).
class SlowServer {
 public:
  struct Answer {
    int status = 200;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<Answer(const std::string& chip, int n)>;
  struct Taken {
    std::string chip;
    std::string key;
    std::string scannedAt;
  };

  explicit SlowServer(Script script) {
    srv_.server().Post("/api", [this, script](const httplib::Request& req, httplib::Response& res) {
      const std::string chip = chipOf(req.body);
      int n = 0;
      state_.with([&](State& s) {
        n = ++s.requests;
        if (++s.onWire[chip] > 1) {
          ++s.tagOverlaps;
        }
        s.maxInFlight = std::max(s.maxInFlight, ++s.inFlight);
      });
      const Answer a = script(chip, n);
      {
        std::unique_lock lock(holdMu_);
        held_.wait_for(lock, a.delay, [this] { return going_; });
      }
      const auto doc = nlohmann::json::parse(req.body, nullptr, false);
      state_.with([&](State& s) {
        --s.onWire[chip];
        --s.inFlight;
        if (a.status == 200) {
          s.taken.push_back({chip, req.get_header_value("Idempotency-Key"),
                             doc.value("scanned_at", std::string())});
        }
      });
      res.status = a.status;
      res.set_content(a.status == 200 ? R"({"type":"checkin","name":"Ada"})" : R"({"type":"x"})",
                      "application/json");
    });
    srv_.server().set_tcp_nodelay(true);
    srv_.start();
  }
  // An answer still held is given as the server goes.
  ~SlowServer() {
    {
      std::lock_guard lock(holdMu_);
      going_ = true;
    }
    held_.notify_all();
  }
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;

  std::string url() const { return srv_.url("/api"); }
  int port() const { return srv_.port(); }
  std::vector<Taken> taken() const { return state_.copy().taken; }
  int requests() const { return state_.copy().requests; }
  int maxInFlight() const { return state_.copy().maxInFlight; }
  // Requests for one chip code that the server had at the same time.
  int tagOverlaps() const { return state_.copy().tagOverlaps; }

 private:
  struct State {
    int requests = 0;
    int inFlight = 0;
    int maxInFlight = 0;
    int tagOverlaps = 0;
    std::map<std::string, int> onWire;
    std::vector<Taken> taken;
  };
  testing::Guarded<State> state_;
  std::mutex holdMu_;
  std::condition_variable held_;
  bool going_ = false;
  testing::LocalHttpServer srv_;  // last: its handlers use the members above
};

// How the kiosk sends: the real client, side by side.
ScanSender sideBySide(CheckinClient& client) {
  ScanSender sender = senderOf(client);
  sender.sideBySide = true;
  return sender;
}

// A backlog of `n` scans over `tags` tags drawn at random, each line with
// its own scan time and key, as the kiosk leaves them.
struct Backlog {
  std::vector<BufferedScan> scans;
  std::string lines;

  // The lines of the scans whose keys are not in `taken`, in file order.
  std::string linesWithout(const std::vector<SlowServer::Taken>& taken) const {
    std::set<std::string> keys;
    for (const auto& t : taken) {
      keys.insert(t.key);
    }
    std::string kept;
    for (const BufferedScan& scan : scans) {
      if (!keys.contains("\"" + scan.key + "\"")) {
        kept += lineOf(scan);
      }
    }
    return kept;
  }

  static std::string lineOf(const BufferedScan& scan) {
    return R"({"chip_code":")" + scan.chipCode + R"(","scanned_at":")" + scan.scannedAt +
           R"(","idempotency_key":")" + scan.key + "\"}\n";
  }
};

Backlog writeBacklog(const std::string& path, int n, int tags, std::mt19937& rng) {
  Backlog b;
  std::uniform_int_distribution<int> tag(0, tags - 1);
  for (int i = 0; i < n; ++i) {
    b.scans.push_back({strprintf("tag%02d", tag(rng)), formatScanTime(at(i)), std::nullopt,
                       strprintf("key-%04d", i)});
    b.lines += Backlog::lineOf(b.scans.back());
  }
  writeFile(path, b.lines);
  return b;
}

// Each tag's scans the server took are the first of that tag's scans in the
// file, in file order, each with its own key and scan time, none twice.
void expectEachTagInOrder(const Backlog& backlog, const std::vector<SlowServer::Taken>& taken) {
  std::map<std::string, std::vector<std::string>> stored;
  std::map<std::string, std::string> timeOf;
  for (const BufferedScan& scan : backlog.scans) {
    stored[scan.chipCode].push_back("\"" + scan.key + "\"");
    timeOf["\"" + scan.key + "\""] = scan.scannedAt;
  }
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& t : taken) {
    got[t.chip].push_back(t.key);
    EXPECT_EQ(t.scannedAt, timeOf[t.key]) << t.key;
  }
  for (const auto& [chip, keys] : got) {
    const std::vector<std::string>& all = stored[chip];
    ASSERT_LE(keys.size(), all.size()) << chip;
    EXPECT_EQ(keys,
              std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(keys.size())))
        << chip;
  }
}

std::uint32_t seedOf(::testing::Test& test) {
  const std::uint32_t seed = std::random_device{}();
  test.RecordProperty("seed", std::to_string(seed));
  return seed;
}

// The client's time limit in the failure tests: the kiosk's own, so far
// above the answers' 10-40 ms that on a loaded machine or under a sanitizer
// only the stall runs into it, and no scan the server took loses its answer
// to it. The stalled answer is held until its server goes.
constexpr std::chrono::milliseconds kFlushLimit{10'000};
constexpr std::chrono::milliseconds kStall = std::chrono::minutes(5);

class SideBySideFlush : public BufferTest {};

// Answers of random delay: scans of different tags overtake one another,
// one tag's never do, and never two of one tag are at the server at once.
TEST_F(SideBySideFlush, KeepsEachTagsScansInOrderUnderRandomDelays) {
  const std::uint32_t seed = seedOf(*this);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const Backlog backlog = writeBacklog(path_, 200, 12, rng);
  std::mutex rngMu;
  SlowServer server([&](const std::string&, int) {
    std::lock_guard lock(rngMu);
    return SlowServer::Answer{
        200, std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 15)(rng))};
  });
  auto client = newApiClient(Config{server.url(), "kiosk", "s3cret", false},
                             ClientOptions{std::chrono::seconds(30)});

  const FlushResult r = buffer_.flush(sideBySide(*client));
  EXPECT_EQ(r.sent, 200);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.reach, Reach::answered);
  EXPECT_FALSE(fs::exists(path_));

  const auto taken = server.taken();
  EXPECT_EQ(taken.size(), 200u);
  EXPECT_EQ(server.requests(), 200);
  expectEachTagInOrder(backlog, taken);
  EXPECT_EQ(server.tagOverlaps(), 0);
  EXPECT_GT(server.maxInFlight(), 1);
  EXPECT_LE(server.maxInFlight(), static_cast<int>(kMaxScansInFlight));
}

// A failure in the middle of a flush, with other scans on the wire: no new
// scan goes, those on the wire finish, and the file keeps exactly the scans
// the server did not take, in file order, each with its key.
TEST_F(SideBySideFlush, AFailureInTheMiddleKeepsExactlyWhatTheServerDidNotTake) {
  constexpr int kScans = 80;
  constexpr int kFailsAt = 25;  // the server's request number that fails
  struct Case {
    const char* name;
    SlowServer::Answer failing;  // how the server answers that request
    bool downAfter;              // from that request on, the server's port refuses connections
    Reach reach;
    // Whether the flush learns of the failure at once. A stall is known
    // only at the client's time limit; until then the scans of other tags
    // go on, and only the stalled tag's later scans wait.
    bool knownAtOnce;
  };
  const Case cases[] = {
      {"401", {401, std::chrono::milliseconds(0)}, false, Reach::answered, true},
      {"stall", {503, kStall}, false, Reach::failedSlow, false},
      {"connection refused", {200, std::chrono::milliseconds(10)}, true, Reach::failedFast, true},
  };
  const std::uint32_t seed = seedOf(*this);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Backlog backlog = writeBacklog(path_, kScans, 15, rng);
    std::atomic<bool> down{false};
    std::mutex rngMu;
    SlowServer server([&](const std::string&, int n) {
      if (n == kFailsAt) {
        down = c.downAfter;
        return c.failing;
      }
      std::lock_guard lock(rngMu);
      return SlowServer::Answer{
          200, std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 40)(rng))};
    });
    auto up =
        newApiClient(Config{server.url(), "kiosk", "s3cret", false}, ClientOptions{kFlushLimit});
    auto gone =
        newApiClient(Config{"http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api",
                            "kiosk", "s3cret", false},
                     ClientOptions{kFlushLimit});
    ScanSender sender{
        [&](const std::string& chip, const std::string& scannedAt, const std::string& key) {
          return deliverScan(down ? *gone : *up, chip, scannedAt, key);
        },
        {},
        true};

    const FlushResult r = buffer_.flush(sender);
    const auto taken = server.taken();
    EXPECT_EQ(r.sent, static_cast<int>(taken.size()));
    EXPECT_LT(r.sent, kScans);
    EXPECT_EQ(r.remaining, kScans - r.sent);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_EQ(r.reach, c.reach);
    if (c.knownAtOnce) {
      // Those on the wire finish; nothing new goes.
      EXPECT_LT(server.requests(), kScans);
    }
    EXPECT_GT(server.maxInFlight(), 1);
    EXPECT_EQ(server.tagOverlaps(), 0);
    expectEachTagInOrder(backlog, taken);
    EXPECT_EQ(readFile(path_), backlog.linesWithout(taken));
    // What stayed goes with the next flush, once, with its key.
    SlowServer after([](const std::string&, int) { return SlowServer::Answer{}; });
    auto again = newApiClient(Config{after.url(), "kiosk", "s3cret", false},
                              ClientOptions{std::chrono::seconds(30)});
    EXPECT_EQ(buffer_.flush(sideBySide(*again)).sent, kScans - r.sent);
    auto all = taken;
    const auto rest = after.taken();
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(backlog.linesWithout(all), "");
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kScans));
  }
}

// A scan the server refused for its key does not stop a flush side by side
// either; it moves to the refused file and the rest go.
TEST_F(SideBySideFlush, ARefusedKeyStopsNothing) {
  std::mt19937 rng(7);
  const Backlog backlog = writeBacklog(path_, 30, 5, rng);
  SlowServer server([](const std::string&, int n) {
    return SlowServer::Answer{n == 4 ? 422 : 200, std::chrono::milliseconds(5)};
  });
  auto client = newApiClient(Config{server.url(), "kiosk", "s3cret", false},
                             ClientOptions{std::chrono::seconds(30)});
  const FlushResult r = buffer_.flush(sideBySide(*client));
  EXPECT_EQ(r.sent, 29);
  EXPECT_EQ(r.remaining, 0);
  ASSERT_EQ(r.refused.size(), 1u);
  EXPECT_TRUE(r.refused[0].moved);
  EXPECT_EQ(server.requests(), 30);
  EXPECT_EQ(server.taken().size(), 29u);
  std::string refusedLines = readFile(refusedPathFor(path_));
  EXPECT_NE(refusedLines.find(r.refused[0].key), std::string::npos);
}

// Over HTTP/2 (a TLS front that speaks it, trusted through ca_file) the
// flush's scans go as streams on one connection, several at once.
class SideBySideFlushOverHttp2 : public BufferTest {
 protected:
  static std::shared_ptr<ApiClient> clientOf(const testing::H2Front& front,
                                             std::chrono::milliseconds limit) {
    Config cfg{front.url("/api"), "kiosk", "s3cret", false};
    cfg.caFile = front.caFile();
    return newApiClient(cfg, ClientOptions{limit});
  }

  // The keys, in file order, of the scans the buffer file holds.
  std::vector<std::string> keysInFile() const {
    std::vector<std::string> keys;
    std::istringstream lines(readFile(path_));
    for (std::string line; std::getline(lines, line);) {
      // Built by appending: g++ 12 warns (-Wrestrict) at -O3 about the
      // same string put together with operator+.
      std::string quoted = "\"";
      quoted += nlohmann::json::parse(line).value("idempotency_key", "");
      quoted += '"';
      keys.push_back(std::move(quoted));
    }
    return keys;
  }
};

// Answers of random delay: one connection carries every scan, up to eight of
// them at the server at once; each tag's scans in order, none twice.
TEST_F(SideBySideFlushOverHttp2, SendsStreamsSideBySideOnOneConnection) {
  NEEDS_H2_FRONT();
  const std::uint32_t seed = seedOf(*this);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const Backlog backlog = writeBacklog(path_, 200, 12, rng);
  std::mutex rngMu;
  SlowServer server([&](const std::string&, int) {
    std::lock_guard lock(rngMu);
    return SlowServer::Answer{
        200, std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 15)(rng))};
  });
  testing::H2Front front(server.port());
  auto client = clientOf(front, std::chrono::seconds(30));

  const FlushResult r = buffer_.flush(sideBySide(*client));
  EXPECT_EQ(r.sent, 200);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_FALSE(fs::exists(path_));

  const auto taken = server.taken();
  EXPECT_EQ(taken.size(), 200u);
  expectEachTagInOrder(backlog, taken);
  EXPECT_EQ(server.tagOverlaps(), 0);
  EXPECT_GT(server.maxInFlight(), 1);
  EXPECT_LE(server.maxInFlight(), static_cast<int>(kMaxScansInFlight));

  const auto logged = front.logged(200);
  ASSERT_EQ(logged.size(), 200u);
  std::set<int> connections;
  std::set<std::string> keys;
  for (const auto& l : logged) {
    EXPECT_EQ(l.protocol, "HTTP/2");
    EXPECT_EQ(l.status, 200);
    connections.insert(l.remotePort);
    keys.insert("\"" + l.key + "\"");
  }
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(keys.size(), 200u);
}

// A failure in the middle of a flush over HTTP/2, with other streams on the
// wire: no new scan goes, those on the wire finish, and the file keeps the
// scans the server did not take, in file order, each with its key.
TEST_F(SideBySideFlushOverHttp2, AFailureInTheMiddleKeepsWhatTheServerDidNotTake) {
  NEEDS_H2_FRONT();
  constexpr int kScans = 80;
  constexpr int kFailsAt = 25;  // the server's request number that fails
  struct Case {
    const char* name;
    SlowServer::Answer failing;
    bool frontGoes;  // the front is killed as that request reaches the server
    Reach reach;
    bool knownAtOnce;
  };
  const Case cases[] = {
      {"401", {401, std::chrono::milliseconds(0)}, false, Reach::answered, true},
      {"stall", {503, kStall}, false, Reach::failedSlow, false},
      {"the front goes away", {200, std::chrono::milliseconds(10)}, true, Reach::failedFast, true},
  };
  const std::uint32_t seed = seedOf(*this);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Backlog backlog = writeBacklog(path_, kScans, 15, rng);
    std::mutex rngMu;
    std::unique_ptr<testing::H2Front> front;
    std::mutex frontMu;
    SlowServer server([&](const std::string&, int n) {
      if (n == kFailsAt) {
        if (c.frontGoes) {
          std::lock_guard lock(frontMu);
          front->kill();
        }
        return c.failing;
      }
      std::lock_guard lock(rngMu);
      return SlowServer::Answer{
          200, std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 40)(rng))};
    });
    {
      std::lock_guard lock(frontMu);
      front = std::make_unique<testing::H2Front>(server.port());
    }
    auto client = clientOf(*front, kFlushLimit);

    const FlushResult r = buffer_.flush(sideBySide(*client));
    const auto taken = server.taken();
    EXPECT_LT(r.sent, kScans);
    EXPECT_EQ(r.remaining, kScans - r.sent);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_EQ(r.reach, c.reach);
    if (c.knownAtOnce) {
      EXPECT_LT(server.requests(), kScans);
    }
    EXPECT_GT(server.maxInFlight(), 1);
    EXPECT_EQ(server.tagOverlaps(), 0);
    expectEachTagInOrder(backlog, taken);
    // Every scan the server did not take is kept. So is any it took whose
    // answer never came back (the front gone with it, or a time limit run
    // out on a slow machine): at most those on the wire, and they go again
    // with their keys. The file keeps them in file order, as written.
    {
      std::set<std::string> takenKeys;
      for (const auto& t : taken) {
        takenKeys.insert(t.key);
      }
      EXPECT_GE(r.sent + static_cast<int>(kMaxScansInFlight), static_cast<int>(taken.size()));
      EXPECT_LE(r.sent, static_cast<int>(taken.size()));
      const std::vector<std::string> kept = keysInFile();
      const std::set<std::string> keptSet(kept.begin(), kept.end());
      std::string expected;
      for (const BufferedScan& scan : backlog.scans) {
        const std::string key = "\"" + scan.key + "\"";
        if (!takenKeys.contains(key)) {
          EXPECT_TRUE(keptSet.contains(key)) << key;
        }
        if (keptSet.contains(key)) {
          expected += Backlog::lineOf(scan);
        }
      }
      EXPECT_EQ(readFile(path_), expected);
    }
    // What stayed goes with the next flush, once, with its key; with the
    // scans the server already had, every scan reached it.
    {
      std::lock_guard lock(frontMu);
      front.reset();
    }
    SlowServer after([](const std::string&, int) { return SlowServer::Answer{}; });
    testing::H2Front again(after.port());
    EXPECT_EQ(buffer_.flush(sideBySide(*clientOf(again, std::chrono::seconds(30)))).sent,
              kScans - r.sent);
    auto all = taken;
    const auto rest = after.taken();
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(backlog.linesWithout(all), "");
    EXPECT_EQ(after.taken().size(), static_cast<std::size_t>(kScans - r.sent));
  }
}

}  // namespace
}  // namespace vantry

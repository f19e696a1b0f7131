#include "buffer.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Sent = std::pair<std::string, std::string>;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string line(const std::string& chip, const std::string& at) {
  return R"({"chip_code":")" + chip + R"(","scanned_at":")" + at + "\"}\n";
}

std::chrono::system_clock::time_point
utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

// A stand-in for the check-in client where a test needs a send to fail at a
// chosen point. Records every call; the call numbered failAt (1-based) fails.
class ScriptedClient : public CheckinClient {
 public:
  explicit ScriptedClient(int failAt = 0) : failAt_(failAt) {}

  Result<CheckinResponse> checkinWithTimestamp(const std::string& chipCode,
                                               const std::string& scannedAt) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(chipCode, scannedAt);
    if (static_cast<int>(calls_.size()) == failAt_) {
      return Error("sending request: connection refused", ErrorKind::network);
    }
    return CheckinResponse{"checkin", "", "", "", false};
  }

  std::vector<Sent> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const int failAt_;
  mutable std::mutex mu_;
  std::vector<Sent> calls_;
};

class BufferTest : public ::testing::Test {
 protected:
  // Each reading of the clock is one second after the previous one, so every
  // scan gets its own time.
  WallClock ticking() {
    return [this] { return utc(2040, 2, 29, 12, 0, 0) + std::chrono::seconds(ticks_++); };
  }

  testing::TempDir dir_;
  std::string path_ = dir_.file("vantry-checkin-buffer.jsonl");
  std::atomic<int> ticks_{0};
  ScanBuffer buffer_{path_, ticking()};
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

TEST_F(BufferTest, AddAppendsOneLinePerScanWithItsTime) {
  ASSERT_TRUE(buffer_.Add("0042").has_value());
  ASSERT_TRUE(buffer_.Add("").has_value());
  EXPECT_EQ(readFile(path_),
            line("0042", "2040-02-29T12:00:00Z") + line("", "2040-02-29T12:00:01Z"));

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(BufferTest, AddStartsANewLineAfterATornLastLine) {
  writeFile(path_, line("1", "t1") + R"({"chip_code":"2","sca)");
  ASSERT_TRUE(buffer_.Add("3").has_value());
  EXPECT_EQ(readFile(path_), line("1", "t1") + R"({"chip_code":"2","sca)" + "\n" +
                                 line("3", "2040-02-29T12:00:00Z"));
  EXPECT_EQ(buffer_.Count(), 3);

  ScriptedClient client;
  const FlushResult r = buffer_.Flush(client);
  EXPECT_EQ(r.sent, 2);
  EXPECT_THAT(client.calls(), ElementsAre(Sent{"1", "t1"}, Sent{"3", "2040-02-29T12:00:00Z"}));
}

TEST_F(BufferTest, RefusesASymbolicLinkAtTheBufferPath) {
  const std::string target = dir_.file("someone-elses-file");
  writeFile(target, line("9", "t9"));
  fs::create_symlink(target, path_);

  const Status added = buffer_.Add("0042");
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added.error().message(), StartsWith("opening buffer file: open " + path_ + ": "));
  EXPECT_EQ(readFile(target), line("9", "t9"));

  // Nor is the link's target counted or sent as if it were ours.
  EXPECT_EQ(buffer_.Count(), 0);
  ScriptedClient client;
  const FlushResult r = buffer_.Flush(client);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_THAT(r.err->message(), StartsWith("opening buffer file: "));
  EXPECT_TRUE(client.calls().empty());
  EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(BufferTest, AddReportsAnUnopenableFile) {
  ScanBuffer nowhere(dir_.file("missing/vantry-checkin-buffer.jsonl"));
  const Status added = nowhere.Add("1");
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
    EXPECT_EQ(buffer_.Count(), want) << "file of " << content.size() << " bytes";
  }
  fs::remove(path_);
  EXPECT_EQ(buffer_.Count(), 0);
}

TEST_F(BufferTest, FlushWithoutAFileDoesNothing) {
  ScriptedClient client;
  const FlushResult r = buffer_.Flush(client);
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(BufferTest, FlushRemovesAFileOfBlankLines) {
  writeFile(path_, "\n\r\n\n");
  ScriptedClient client;
  const FlushResult r = buffer_.Flush(client);
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(client.calls().empty());
}

TEST_F(BufferTest, FlushKeepsTheRestFromTheFirstFailedSend) {
  std::string all;
  for (int i = 1; i <= 5; ++i) {
    all += line(std::to_string(i), "2025-03-01T17:42:0" + std::to_string(i) + "Z");
  }
  writeFile(path_, all);
  ScriptedClient client(3);

  const FlushResult r = buffer_.Flush(client);
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(r.remaining, 3);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_THAT(client.calls(),
              ElementsAre(Sent{"1", "2025-03-01T17:42:01Z"}, Sent{"2", "2025-03-01T17:42:02Z"},
                          Sent{"3", "2025-03-01T17:42:03Z"}));
  EXPECT_EQ(readFile(path_), line("3", "2025-03-01T17:42:03Z") + line("4", "2025-03-01T17:42:04Z") +
                                 line("5", "2025-03-01T17:42:05Z"));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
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
  };
  std::string content;
  for (const auto& l : lines) {
    content += l + "\n";
  }
  writeFile(path_, content);
  ScriptedClient client;
  const FlushResult r = buffer_.Flush(client);
  EXPECT_EQ(r.sent, 7);
  EXPECT_THAT(client.calls(),
              ElementsAre(Sent{"1", "a"}, Sent{"2", "b"}, Sent{"3", ""}, Sent{"", ""},
                          Sent{"4", "c"}, Sent{"6", ""}, Sent{"7\xEF\xBF\xBD", "\xC3\xA9"}));
}

}  // namespace
}  // namespace vantry

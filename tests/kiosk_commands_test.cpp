// The check-in and flush commands: what they do with a scripted server and
// a real buffer file, and what their messages report.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "ui/ui.hpp"

namespace vantry {
namespace {

using std::chrono::system_clock;
using testing::TempDir;

// Answers each exchange with the next scripted step and remembers what it was sent.
class ScriptedClient final : public CheckinClient {
 public:
  using Step = std::function<Result<CheckinResponse>()>;

  void answer(Result<CheckinResponse> r) {
    steps_.push([r] { return r; });
  }
  void then(Step step) { steps_.push(std::move(step)); }

  Result<CheckinResponse> checkinWithTimestamp(const std::string& chipCode,
                                               const std::string& scannedAt) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      sent.push_back(scannedAt.empty() ? chipCode : chipCode + "@" + scannedAt);
      if (steps_.empty()) {
        return Error("connection refused", ExchangeFailure::network);
      }
      step = std::move(steps_.front());
      steps_.pop();
    }
    return step();
  }

  std::vector<std::string> sent;

 private:
  std::mutex mu_;
  std::queue<Step> steps_;
};

system_clock::time_point at(int secondsAfter2026) {
  return system_clock::time_point(std::chrono::seconds(1767225600 + secondsAfter2026));
}

class KioskCommands : public ::testing::Test {
 protected:
  TempDir dir;
  ScriptedClient client;
  ScanBuffer buffer{dir.file("buffer.jsonl")};

  void writeBuffer(const std::string& contents) {
    std::ofstream(buffer.path(), std::ios::binary) << contents;
  }
  std::vector<std::string> storedLines() {
    std::ifstream in(buffer.path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
};

const std::string kTwoScans = R"({"chip_code":"1","scanned_at":"2025-01-01T00:00:00Z"})"
                              "\n"
                              R"({"chip_code":"2","scanned_at":"2025-01-01T00:00:01Z"})"
                              "\n";

// Runs every function a command holds, as the loop would, and returns the
// messages they yield.
std::vector<Msg> runFunctions(const Cmd& cmd) {
  std::vector<Msg> out;
  if (cmd.kind() == Cmd::Kind::run) {
    out.push_back(cmd.fn()());
  }
  for (const Cmd& member : cmd.members()) {
    for (Msg& msg : runFunctions(member)) {
      out.push_back(std::move(msg));
    }
  }
  return out;
}

// The command that Enter's update returns is what reaches the server: the
// chip code in it is the one typed, leading zeros included.
TEST_F(KioskCommands, EnterSubmitsTheCodeAsTyped) {
  for (const std::string code : {"0042", "000", "1001"}) {
    SCOPED_TRACE(code);
    client.sent.clear();
    client.answer(CheckinResponse{"checkin", "", "Ada", "Expo", false});
    Model m = newModel(std::shared_ptr<CheckinClient>(&client, [](CheckinClient*) {}),
                       std::shared_ptr<ScanBuffer>(&buffer, [](ScanBuffer*) {}), 0);
    for (const char digit : code) {
      m = m.update(Msg(tui::KeyMsg{std::string(1, digit)})).first;
    }
    const Cmd submitted = m.update(Msg(tui::KeyMsg{"enter"})).second;
    int verdicts = 0;
    for (const Msg& msg : runFunctions(submitted)) {
      if (const auto* result = std::get_if<CheckinResultMsg>(&msg)) {
        ++verdicts;
        EXPECT_EQ(result->response.name, "Ada");
      }
    }
    EXPECT_EQ(verdicts, 1);
    EXPECT_EQ(client.sent, std::vector<std::string>{code});
  }
}

// Known offline, Enter stores the scan with the moment of its command and
// sends nothing: the client is never asked.
TEST_F(KioskCommands, EnterWhileOfflineBuffersTheScanWithoutSendingIt) {
  Model m = newModel(std::shared_ptr<CheckinClient>(&client, [](CheckinClient*) {}),
                     std::shared_ptr<ScanBuffer>(&buffer, [](ScanBuffer*) {}), 0);
  m.offlineSince = at(0);
  for (const char* key : {"0", "0", "4", "2"}) {
    m = m.update(Msg(tui::KeyMsg{key})).first;
  }
  auto [loading, cmd] = m.update(Msg(tui::KeyMsg{"enter"}));
  ASSERT_EQ(cmd.kind(), Cmd::Kind::batch);
  ASSERT_EQ(cmd.members().size(), 2u);
  const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  const Msg result = cmd.members()[1].fn()();
  const auto after = system_clock::now();
  const auto& r = std::get<CheckinResultMsg>(result);
  EXPECT_TRUE(r.buffered);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.pending, 1);
  EXPECT_FALSE(r.reach);
  EXPECT_TRUE(client.sent.empty());
  EXPECT_GE(r.finishedAt, before);
  EXPECT_LE(r.finishedAt, after);
  const std::vector<std::string> lines = storedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"chip_code":"0042","scanned_at":")" + formatScanTime(before) + "\"}")
      << "stored at the second of the command, unless a second turned meanwhile";
}

// What the commands learnt of the way to the server goes back in their
// messages, with the wall time they finished: a slow failure, a fast one, an
// answer, and a flush whose last exchange timed out.
TEST_F(KioskCommands, TheMessagesTellHowFarTheExchangesGotAndWhen) {
  int reads = 0;
  const WallClock clock = [&reads] { return at(60 * ++reads); };
  client.then([] { return Result<CheckinResponse>(Error("timed out", ExchangeFailure::timeout)); });
  const CheckinResultMsg slow = runCheckin(client, buffer, "1", clock);
  EXPECT_TRUE(slow.buffered);
  EXPECT_EQ(slow.reach, Reach::failedSlow);
  // The scan's moment plus what the exchange took: the wall clock is read once.
  EXPECT_GE(slow.finishedAt, at(60));
  EXPECT_LT(slow.finishedAt, at(60) + std::chrono::seconds(5));

  const CheckinResultMsg fast = runCheckin(client, buffer, "2", clock);  // refused
  EXPECT_TRUE(fast.buffered);
  EXPECT_EQ(fast.reach, Reach::failedFast);

  client.answer(Error("authentication failed (401)"));
  EXPECT_EQ(runCheckin(client, buffer, "3", clock).reach, Reach::answered);

  client.answer(CheckinResponse{"checkin", "", "A", "E", false});
  client.then([] { return Result<CheckinResponse>(Error("timed out", ExchangeFailure::timeout)); });
  const FlushResultMsg flush = runFlush(client, buffer, clock);
  EXPECT_EQ(flush.sent, 1);
  EXPECT_EQ(flush.remaining, 1);
  EXPECT_EQ(flush.reach, Reach::failedSlow);
  EXPECT_EQ(flush.finishedAt, at(60 * reads));
}

TEST_F(KioskCommands, AVerdictOrAFailureIsReportedAndNothingIsStored) {
  client.answer(CheckinResponse{"checkout", "", "Ada", "Expo", true});
  client.answer(Error("authentication failed (401)", ExchangeFailure::http));
  const CheckinResultMsg verdict = runCheckin(client, buffer, "7");
  EXPECT_EQ(verdict.response, (CheckinResponse{"checkout", "", "Ada", "Expo", true}));
  EXPECT_FALSE(verdict.err);
  EXPECT_FALSE(verdict.buffered);
  EXPECT_FALSE(verdict.pending);

  const CheckinResultMsg failed = runCheckin(client, buffer, "8");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "authentication failed (401)");
  EXPECT_FALSE(failed.buffered);
  EXPECT_FALSE(failed.pending);
  EXPECT_FALSE(std::filesystem::exists(buffer.path()));
}

// The scan time is the moment the command started, however long the server
// then took to fail; the count comes back with the result.
TEST_F(KioskCommands, AnUnreachableServerBuffersTheScanWithItsTimeAndCount) {
  writeBuffer(kTwoScans);
  int reads = 0;
  const WallClock clock = [&reads] { return at(60 * ++reads); };
  client.then([] { return Result<CheckinResponse>(Error("timed out", ExchangeFailure::timeout)); });
  const CheckinResultMsg r = runCheckin(client, buffer, "0031", clock);
  EXPECT_TRUE(r.buffered);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.pending, 3);
  EXPECT_EQ(reads, 1);
  const std::vector<std::string> lines = storedLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"chip_code":"0031","scanned_at":"2026-01-01T00:01:00Z"})");
}

TEST_F(KioskCommands, FailedBufferingIsReportedWithItsCause) {
  std::filesystem::create_directory(buffer.path());  // Add can't open a directory for append
  const CheckinResultMsg r = runCheckin(client, buffer, "5");
  EXPECT_FALSE(r.buffered);
  EXPECT_FALSE(r.pending);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message().rfind("offline and failed to buffer: opening buffer file: ", 0), 0u)
      << r.err->message();
}

// Whatever a command's work throws comes back as its failure: a check-in
// never leaves the kiosk waiting on "Processing scan...", a flush never ends
// its chain in silence.
TEST_F(KioskCommands, AThrownExceptionBecomesTheFailure) {
  struct Case {
    const char* name;
    std::function<Result<CheckinResponse>()> step;
    std::string message;
  };
  const Case cases[] = {
      {"bad_alloc", []() -> Result<CheckinResponse> { throw std::bad_alloc(); },
       "internal error: std::bad_alloc"},
      {"runtime_error", []() -> Result<CheckinResponse> { throw std::runtime_error("boom"); },
       "internal error: boom"},
      {"anything", []() -> Result<CheckinResponse> { throw 42; },
       "internal error: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBuffer(kTwoScans);
    client.then(c.step);
    const CheckinResultMsg checkin = runCheckin(client, buffer, "9");
    ASSERT_TRUE(checkin.err);
    EXPECT_EQ(checkin.err->message(), c.message);
    EXPECT_FALSE(checkin.buffered);

    client.answer(CheckinResponse{"checkin", "", "A", "E", false});
    client.then(c.step);
    const FlushResultMsg flush = runFlush(client, buffer);
    ASSERT_TRUE(flush.err);
    EXPECT_EQ(flush.err->message(), c.message);
    EXPECT_EQ(flush.sent, 0);
    // The file was not rewritten: both scans are still there, and counted.
    EXPECT_EQ(flush.remaining, 2);
    EXPECT_EQ(storedLines().size(), 2u);
  }
}

TEST_F(KioskCommands, AFlushReportsWhatItSentAndWhatRemains) {
  writeBuffer(kTwoScans);
  client.answer(CheckinResponse{"checkin", "", "A", "E", false});
  const FlushResultMsg first = runFlush(client, buffer);  // the second send finds no server
  EXPECT_EQ(first.sent, 1);
  EXPECT_EQ(first.remaining, 1);
  EXPECT_EQ(client.sent,
            (std::vector<std::string>{"1@2025-01-01T00:00:00Z", "2@2025-01-01T00:00:01Z"}));

  client.answer(CheckinResponse{"checkin", "", "B", "E", false});
  const FlushResultMsg last = runFlush(client, buffer);
  EXPECT_EQ(last.sent, 1);
  EXPECT_EQ(last.remaining, 0);
  EXPECT_FALSE(last.err);
  EXPECT_FALSE(std::filesystem::exists(buffer.path()));
}

}  // namespace
}  // namespace vantry

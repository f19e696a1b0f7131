// The work for a check-in's end, a scan stored offline and a flush: what it
// does with a scripted server and a real buffer file, and what its messages
// report; and the work the interpreter hands the loop for a scan, run as the
// loop would.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clock/utc.hpp"
#include "interpreter/interpreter.hpp"
#include "interpreter/work.hpp"
#include "support/fake_clocks.hpp"
#include "support/live_checkins.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using std::chrono::system_clock;
using testing::TempDir;

// Answers each exchange, live or blocking, with the next scripted step and
// remembers what it was sent.
class ScriptedClient final : public CheckinClient {
 public:
  using Step = std::function<Result<CheckinResponse>()>;

  void answer(Result<CheckinResponse> r) {
    steps_.push([r] { return r; });
  }
  void then(Step step) { steps_.push(std::move(step)); }

  Result<CheckinResponse> checkin(const std::string& chipCode,
                                  const std::string& scannedAt,
                                  const std::string&) override {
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
  LiveCheckins& live() override { return live_; }

  std::vector<std::string> sent;

 private:
  std::mutex mu_;
  std::queue<Step> steps_;
  testing::ScriptedLive live_{[this](const std::string& chipCode, const std::string& key) {
    return checkin(chipCode, std::string(), key);
  }};
};

system_clock::time_point at(int secondsAfter2026) {
  return system_clock::time_point(std::chrono::seconds(1767225600 + secondsAfter2026));
}

// A scan's moment on the wall clock alone.
ScanMoment momentAt(int secondsAfter2026) {
  return {at(secondsAfter2026), std::nullopt};
}

ScanMoment now() {
  return {system_clock::now(), std::nullopt};
}

class KioskCommands : public ::testing::Test {
 protected:
  TempDir dir;
  ScriptedClient client;
  ScanBuffer buffer{dir.file("buffer.jsonl")};
  ScanClock scanClock;

  // A scan at the door with the given moment, through the live check-ins.
  CheckinResultMsg checkIn(const std::string& chipCode, const ScanMoment& scannedAt) {
    return testing::checkInLive(client, buffer, chipCode, scannedAt, scanClock);
  }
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

// The check-ins' results a command holds: its functions run as the loop
// would run them, and its messages of no delay.
std::vector<CheckinResultMsg> checkinResults(const Cmd& cmd) {
  std::vector<CheckinResultMsg> out;
  std::optional<Msg> msg;
  if (cmd.kind() == Cmd::Kind::runOn) {
    msg = cmd.fn()();
  } else if (cmd.kind() == Cmd::Kind::timer && cmd.delay() == tui::Clock::duration::zero()) {
    msg = cmd.message();
  }
  if (const auto* result = msg ? std::get_if<CheckinResultMsg>(&*msg) : nullptr) {
    out.push_back(*result);
  }
  for (const Cmd& member : cmd.members()) {
    for (CheckinResultMsg& r : checkinResults(member)) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The loop's program with the scripted client and the test's buffer.
struct Program {
  NoopDisplay display;
  Interpreter interpreter;
  KioskProgram program;

  Program(CheckinClient& client, ScanBuffer& buffer, std::shared_ptr<ScanClock> scanClock = nullptr)
      : interpreter(
            nullptr,
            display,
            {std::shared_ptr<CheckinClient>(&client, [](CheckinClient*) {}),
             std::shared_ptr<ScanBuffer>(&buffer, [](ScanBuffer*) {}), std::move(scanClock)}),
        program(startProgram(newModel(0), interpreter)) {}

  // Types the code, then returns the command Enter's update hands the loop.
  Cmd submit(const std::string& code) {
    for (const char digit : code) {
      program = turn(program, Msg(tui::KeyMsg{std::string(1, digit)}), interpreter).first;
    }
    auto [next, cmd] = turn(program, Msg(tui::KeyMsg{"enter"}), interpreter);
    program = std::move(next);
    return cmd;
  }
};

// The work that Enter's update asks for is what reaches the server: the
// chip code in it is the one typed, leading zeros included.
TEST_F(KioskCommands, EnterSubmitsTheCodeAsTyped) {
  for (const std::string code : {"0042", "000", "1001"}) {
    SCOPED_TRACE(code);
    client.sent.clear();
    client.answer(CheckinResponse{"checkin", "", "Ada", "Expo", false});
    Program p(client, buffer);
    int verdicts = 0;
    for (const CheckinResultMsg& result : checkinResults(p.submit(code))) {
      ++verdicts;
      ASSERT_TRUE(std::holds_alternative<CheckinResponse>(result.outcome));
      EXPECT_EQ(std::get<CheckinResponse>(result.outcome).name, "Ada");
    }
    EXPECT_EQ(verdicts, 1);
    EXPECT_EQ(client.sent, std::vector<std::string>{code});
  }
}

// Known offline, Enter stores the scan with the moment of its update and
// sends nothing: the client is never asked.
TEST_F(KioskCommands, EnterWhileOfflineBuffersTheScanWithoutSendingIt) {
  Program p(client, buffer);
  p.program.model.offlineSince = at(0);
  const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  const Cmd cmd = p.submit("0042");
  const auto after = system_clock::now();
  const std::vector<CheckinResultMsg> results = checkinResults(cmd);
  ASSERT_EQ(results.size(), 1u);
  const CheckinResultMsg& r = results[0];
  EXPECT_TRUE(std::holds_alternative<Buffered>(r.outcome));
  EXPECT_EQ(r.pending, 1);
  EXPECT_FALSE(r.reach);
  EXPECT_TRUE(client.sent.empty());
  EXPECT_GE(r.finishedAt, before);
  EXPECT_LE(r.finishedAt, after);
  const std::vector<std::string> lines = storedLines();
  ASSERT_EQ(lines.size(), 1u);
  // With its place on the boot's clock after the time.
  EXPECT_EQ(lines[0].rfind(
                R"({"chip_code":"0042","scanned_at":")" + clock::utcSeconds(before) + "\",", 0),
            0u)
      << lines[0] << ": stored at the second of the update, unless a second turned meanwhile";
}

// The scan's moment is read when the update that submitted it is performed,
// not when the work gets to run: a scan that waited for its turn keeps the
// second it was submitted, and its place on the boot's clock.
TEST_F(KioskCommands, TheScanKeepsTheMomentOfItsUpdate) {
  testing::FakeClocks clocks(at(0));
  Program p(client, buffer, std::make_shared<ScanClock>(clocks.clocks()));
  const Cmd cmd = p.submit("0042");
  clocks.advance(std::chrono::minutes(10));
  for (const CheckinResultMsg& result : checkinResults(cmd)) {
    EXPECT_TRUE(std::holds_alternative<Buffered>(result.outcome));
  }
  const std::vector<std::string> lines = storedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].rfind(R"({"chip_code":"0042","scanned_at":"2026-01-01T00:00:00Z","boot_id":")", 0),
      0u)
      << lines[0];
  EXPECT_EQ(client.sent, std::vector<std::string>{"0042"});
}

// What the commands learnt of the way to the server goes back in their
// messages, with the wall time they finished: a slow failure, a fast one, an
// answer, and a flush whose last exchange timed out.
TEST_F(KioskCommands, TheMessagesTellHowFarTheExchangesGotAndWhen) {
  client.then([] { return Result<CheckinResponse>(Error("timed out", ExchangeFailure::timeout)); });
  const CheckinResultMsg slow = checkIn("1", momentAt(60));
  EXPECT_TRUE(std::holds_alternative<Buffered>(slow.outcome));
  EXPECT_EQ(slow.reach, Reach::failedSlow);
  // The scan's moment plus what the exchange took.
  EXPECT_GE(slow.finishedAt, at(60));
  EXPECT_LT(slow.finishedAt, at(60) + std::chrono::seconds(5));

  const CheckinResultMsg fast = checkIn("2", momentAt(120));  // refused
  EXPECT_TRUE(std::holds_alternative<Buffered>(fast.outcome));
  EXPECT_EQ(fast.reach, Reach::failedFast);

  client.answer(Error("authentication failed (401)"));
  EXPECT_EQ(checkIn("3", momentAt(180)).reach, Reach::answered);

  client.answer(CheckinResponse{"checkin", "", "A", "E", false});
  client.then([] { return Result<CheckinResponse>(Error("timed out", ExchangeFailure::timeout)); });
  int reads = 0;
  clock::Clocks counted = clock::systemClocks();
  counted.wall = [&reads] { return at(60 * ++reads); };
  const FlushResultMsg flush = runFlush(client, buffer, ScanClock(counted));
  EXPECT_EQ(flush.sent, 1);
  EXPECT_EQ(flush.remaining, 1);
  EXPECT_EQ(flush.reach, Reach::failedSlow);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(flush.finishedAt, at(60));
}

TEST_F(KioskCommands, AVerdictOrAFailureIsReportedAndNothingIsStored) {
  client.answer(CheckinResponse{"checkout", "", "Ada", "Expo", true});
  client.answer(Error("authentication failed (401)", ExchangeFailure::http));
  const CheckinResultMsg verdict = checkIn("7", now());
  ASSERT_TRUE(std::holds_alternative<CheckinResponse>(verdict.outcome));
  EXPECT_EQ(std::get<CheckinResponse>(verdict.outcome),
            (CheckinResponse{"checkout", "", "Ada", "Expo", true}));
  EXPECT_FALSE(verdict.pending);

  const CheckinResultMsg failed = checkIn("8", now());
  ASSERT_TRUE(std::holds_alternative<Error>(failed.outcome));
  EXPECT_EQ(std::get<Error>(failed.outcome).message(), "authentication failed (401)");
  EXPECT_FALSE(failed.pending);
  EXPECT_FALSE(std::filesystem::exists(buffer.path()));
}

// The scan time is the moment handed to the work, however long the server
// then took to fail; the count comes back with the result.
TEST_F(KioskCommands, AnUnreachableServerBuffersTheScanWithItsTimeAndCount) {
  writeBuffer(kTwoScans);
  client.then([] { return Result<CheckinResponse>(Error("timed out", ExchangeFailure::timeout)); });
  const CheckinResultMsg r = checkIn("0031", momentAt(60));
  EXPECT_TRUE(std::holds_alternative<Buffered>(r.outcome));
  EXPECT_EQ(r.pending, 3);
  const std::vector<std::string> lines = storedLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2],
              ::testing::StartsWith(R"({"chip_code":"0031","scanned_at":"2026-01-01T00:01:00Z",)"
                                    R"("idempotency_key":")"));
}

TEST_F(KioskCommands, FailedBufferingIsReportedWithItsCause) {
  std::filesystem::create_directory(buffer.path());  // Add can't open a directory for append
  const CheckinResultMsg r = checkIn("5", now());
  EXPECT_FALSE(r.pending);
  ASSERT_TRUE(std::holds_alternative<Error>(r.outcome));
  const std::string& message = std::get<Error>(r.outcome).message();
  EXPECT_EQ(message.rfind("offline and failed to buffer: opening buffer file: ", 0), 0u) << message;
}

// Whatever the work throws comes back as its failure: a check-in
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
  // The clocks were compared before: a failed check-in still tells the model so.
  const auto comparedClock = std::make_shared<ScanClock>();
  comparedClock->learnServerDate(system_clock::now());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBuffer(kTwoScans);
    client.then(c.step);
    Program p(client, buffer, comparedClock);
    const std::vector<CheckinResultMsg> checkin = checkinResults(p.submit("9"));
    ASSERT_EQ(checkin.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Error>(checkin[0].outcome));
    EXPECT_EQ(std::get<Error>(checkin[0].outcome).message(), c.message);
    EXPECT_TRUE(checkin[0].clock);

    client.answer(CheckinResponse{"checkin", "", "A", "E", false});
    client.then(c.step);
    const FlushResultMsg flush = runFlush(client, buffer, scanClock);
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
  const FlushResultMsg first =
      runFlush(client, buffer, scanClock);  // the second send finds no server
  EXPECT_EQ(first.sent, 1);
  EXPECT_EQ(first.remaining, 1);
  EXPECT_EQ(client.sent,
            (std::vector<std::string>{"1@2025-01-01T00:00:00Z", "2@2025-01-01T00:00:01Z"}));

  client.answer(CheckinResponse{"checkin", "", "B", "E", false});
  const FlushResultMsg last = runFlush(client, buffer, scanClock);
  EXPECT_EQ(last.sent, 1);
  EXPECT_EQ(last.remaining, 0);
  EXPECT_FALSE(last.err);
  EXPECT_FALSE(std::filesystem::exists(buffer.path()));
}

}  // namespace
}  // namespace vantry

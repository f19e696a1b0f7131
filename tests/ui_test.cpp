// The kiosk model's Update, row by row, with a scripted client, a real
// buffer file and a display that records its calls.
#include <fstream>
#include <mutex>
#include <queue>

#include <gtest/gtest.h>

#include "support/recording_display.hpp"
#include "support/syslog_daemon.hpp"
#include "support/temp_dir.hpp"
#include "syslog/syslog.hpp"
#include "ui.hpp"

namespace vantry {
namespace {

using testing::RecordingDisplay;
using testing::TempDir;

// Answers each exchange with the next scripted result and remembers what it was sent.
class ScriptedClient final : public CheckinClient {
 public:
  std::queue<Result<CheckinResponse>> answers;
  std::vector<std::string> sent;

  Result<CheckinResponse> checkinWithTimestamp(const std::string& chipCode,
                                               const std::string& scannedAt) override {
    std::lock_guard lock(mu_);
    sent.push_back(scannedAt.empty() ? chipCode : chipCode + "@" + scannedAt);
    if (answers.empty()) {
      return Error("no scripted answer", ErrorKind::network);
    }
    Result<CheckinResponse> r = answers.front();
    answers.pop();
    return r;
  }

 private:
  std::mutex mu_;
};

class ModelTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<ScanBuffer> buffer = std::make_shared<ScanBuffer>(dir.file("buffer.jsonl"));
  RecordingDisplay display;

  model fresh() { return newModel(client, buffer, nullptr, &display); }

  static model press(model m, const std::string& text) {
    return m.Update(Msg(tui::KeyMsg{text})).first;
  }
  static model type(model m, const std::string& digits) {
    for (char c : digits) {
      m = press(std::move(m), std::string(1, c));
    }
    return m;
  }

  void writeBuffer(const std::string& contents) {
    std::ofstream(buffer->path(), std::ios::binary) << contents;
  }
};

// The message that a command yields when it runs (timers yield theirs at once).
Msg runCmd(const Cmd& cmd) {
  if (cmd.kind() == Cmd::Kind::timer) {
    return cmd.message();
  }
  EXPECT_EQ(cmd.kind(), Cmd::Kind::run);
  return cmd.fn()();
}

TEST_F(ModelTest, NewModelCountsTheBufferAndInitArmsTheStartupFlush) {
  model m = fresh();
  EXPECT_EQ(m.state, stateReady);
  EXPECT_EQ(m.bufferCount, 0);
  EXPECT_FALSE(m.Init());

  writeBuffer(R"({"chip_code":"1","scanned_at":"2025-01-01T00:00:00Z"})"
              "\n"
              R"({"chip_code":"2","scanned_at":"2025-01-01T00:00:01Z"})"
              "\n\n");
  m = fresh();
  EXPECT_EQ(m.bufferCount, 2);
  Cmd init = m.Init();
  ASSERT_EQ(init.kind(), Cmd::Kind::timer);
  EXPECT_EQ(init.delay(), std::chrono::seconds(5));
  EXPECT_TRUE(std::holds_alternative<flushTickMsg>(init.message()));
}

TEST_F(ModelTest, DigitsCollectAndOtherKeysAreIgnored) {
  model m = fresh();
  for (const char* key : {"0", "4", "a", " ", "alt+1", "backspace", "12", "ctrl+j", "tab", "7"}) {
    auto [next, cmd] = m.Update(Msg(tui::KeyMsg{key}));
    EXPECT_FALSE(cmd) << key;
    m = next;
  }
  EXPECT_EQ(m.input, "047");
  m = m.Update(Msg(tui::KeyMsg{"[99]", true})).first;
  EXPECT_EQ(m.input, "047");
  EXPECT_TRUE(display.calls.empty());
}

TEST_F(ModelTest, EnterWithEmptyInputDoesNothing) {
  auto [m, cmd] = fresh().Update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_FALSE(cmd);
  EXPECT_EQ(m.state, stateReady);
  EXPECT_TRUE(display.calls.empty());
}

TEST_F(ModelTest, QuitKeysWorkInEveryState) {
  model ready = fresh();
  model loading = ready;
  loading.state = stateLoading;
  model result = ready;
  result.state = stateResult;
  for (const model& m : {ready, loading, result}) {
    for (const char* key : {"esc", "ctrl+c"}) {
      EXPECT_EQ(m.Update(Msg(tui::KeyMsg{key})).second.kind(), Cmd::Kind::quit);
    }
  }
}

TEST_F(ModelTest, EnterSubmitsAndTheCheckinCommandPostsTheCodeAsTyped) {
  client->answers.push(CheckinResponse{"checkin", "", "Ada", "Expo", false});
  model m = type(fresh(), "0042");
  auto [loading, cmd] = m.Update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_EQ(loading.state, stateLoading);
  EXPECT_EQ(loading.input, "");
  EXPECT_EQ(display.calls, std::vector<std::string>{"ShowLoading"});
  ASSERT_EQ(cmd.kind(), Cmd::Kind::batch);
  ASSERT_EQ(cmd.members().size(), 2u);

  // First the spinner's tick, then the check-in.
  Msg tick = runCmd(cmd.members()[0]);
  ASSERT_TRUE(std::holds_alternative<tui::SpinnerTickMsg>(tick));
  Msg result = runCmd(cmd.members()[1]);
  ASSERT_TRUE(std::holds_alternative<checkinResultMsg>(result));
  EXPECT_EQ(client->sent, std::vector<std::string>{"0042"});
  EXPECT_EQ(std::get<checkinResultMsg>(result).response.Name, "Ada");

  // Keys while loading are dropped and don't carry over.
  model after = type(loading, "99");
  EXPECT_EQ(after.input, "");
  EXPECT_FALSE(after.Update(Msg(tui::KeyMsg{"enter"})).second);
}

TEST_F(ModelTest, SpinnerTurnsOnlyWhileLoading) {
  model m = fresh();
  m.state = stateLoading;
  tui::SpinnerTickMsg own{tui::Clock::now(), m.spinner.id(), m.spinner.tag()};
  auto [next, cmd] = m.Update(Msg(own));
  EXPECT_EQ(next.spinner.frameIndex(), 1u);
  ASSERT_EQ(cmd.kind(), Cmd::Kind::timer);
  EXPECT_EQ(cmd.delay(), std::chrono::milliseconds(100));

  // A stray tick (old tag) is ignored; outside loading every tick is dropped.
  EXPECT_FALSE(next.Update(Msg(own)).second);
  next.state = stateResult;
  tui::SpinnerTickMsg current{tui::Clock::now(), next.spinner.id(), next.spinner.tag()};
  auto [stopped, none] = next.Update(Msg(current));
  EXPECT_FALSE(none);
  EXPECT_EQ(stopped.spinner.frameIndex(), 1u);
}

struct VerdictCase {
  CheckinResponse response;
  std::string displayCall;
};

TEST_F(ModelTest, VerdictsShowByTypeAndArmTheResultTimer) {
  const VerdictCase cases[] = {
      {{"checkin", "", "Ada", "Expo", false}, "ShowCheckin(Ada,Expo)"},
      {{"checkout", "", "Ada", "Expo", false}, "ShowCheckout(Ada,Expo,false)"},
      {{"checkout", "", "Ada", "Expo", true}, "ShowCheckout(Ada,Expo,true)"},
      {{"error", "Unknown tag", "", "", false}, "ShowError(Unknown tag)"},
      {{"Checkin", "", "Ada", "Expo", false}, "ShowError(Unexpected response)"},
      {{"party", "", "", "", false}, "ShowError(Unexpected response)"},
  };
  for (const auto& c : cases) {
    display.calls.clear();
    model m = fresh();
    m.state = stateLoading;
    auto [next, cmd] = m.Update(Msg(checkinResultMsg{c.response, std::nullopt, false}));
    EXPECT_EQ(next.state, stateResult);
    EXPECT_EQ(next.result, c.response);
    EXPECT_FALSE(next.buffered);
    EXPECT_EQ(display.calls, std::vector<std::string>{c.displayCall}) << c.response.Type;
    ASSERT_EQ(cmd.kind(), Cmd::Kind::timer);
    EXPECT_EQ(cmd.delay(), std::chrono::seconds(5));
    EXPECT_TRUE(std::holds_alternative<clearResultMsg>(cmd.message()));
  }
}

TEST_F(ModelTest, FailureIsShownAndNotBuffered) {
  client->answers.push(Error("authentication failed (401)"));
  model m = type(fresh(), "7");
  auto [loading, cmd] = m.Update(Msg(tui::KeyMsg{"enter"}));
  Msg result = runCmd(cmd.members()[1]);
  const auto& r = std::get<checkinResultMsg>(result);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.buffered);
  EXPECT_EQ(buffer->Count(), 0);

  display.calls.clear();
  auto [shown, timer] = loading.Update(result);
  EXPECT_EQ(display.calls, std::vector<std::string>{"ShowError(authentication failed (401))"});
  EXPECT_EQ(timer.kind(), Cmd::Kind::timer);
  ASSERT_TRUE(shown.resultErr);
}

TEST_F(ModelTest, ConnectivityFailureBuffersTheScanAndArmsAFlushChain) {
  model m = type(fresh(), "31");
  auto [loading, cmd] = m.Update(Msg(tui::KeyMsg{"enter"}));
  Msg result = runCmd(cmd.members()[1]);  // the scripted client has no answer: offline
  ASSERT_TRUE(std::get<checkinResultMsg>(result).buffered);
  EXPECT_EQ(buffer->Count(), 1);

  display.calls.clear();
  auto [shown, batch] = loading.Update(result);
  EXPECT_TRUE(shown.buffered);
  EXPECT_EQ(shown.bufferCount, 1);
  EXPECT_EQ(display.calls, std::vector<std::string>{"ShowBuffered"});
  ASSERT_EQ(batch.kind(), Cmd::Kind::batch);
  ASSERT_EQ(batch.members().size(), 2u);
  EXPECT_EQ(batch.members()[0].delay(), std::chrono::seconds(5));
  EXPECT_TRUE(std::holds_alternative<clearResultMsg>(batch.members()[0].message()));
  EXPECT_EQ(batch.members()[1].delay(), std::chrono::seconds(30));
  EXPECT_TRUE(std::holds_alternative<flushTickMsg>(batch.members()[1].message()));
}

TEST_F(ModelTest, FailedBufferingIsReportedWithItsCause) {
  std::filesystem::create_directory(buffer->path());  // Add can't open a directory for append
  model m = type(fresh(), "5");
  auto [loading, cmd] = m.Update(Msg(tui::KeyMsg{"enter"}));
  const auto r = std::get<checkinResultMsg>(runCmd(cmd.members()[1]));
  EXPECT_FALSE(r.buffered);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message().rfind("offline and failed to buffer: opening buffer file: ", 0), 0u)
      << r.err->message();
}

TEST_F(ModelTest, ClearResultReturnsToReady) {
  model m = fresh();
  m.state = stateResult;
  m.buffered = true;
  m.resultErr = Error("x");
  m.result.Type = "checkin";
  m.bufferCount = 4;
  auto [next, cmd] = m.Update(Msg(clearResultMsg{}));
  EXPECT_FALSE(cmd);
  EXPECT_EQ(next.state, stateReady);
  EXPECT_FALSE(next.buffered);
  EXPECT_FALSE(next.resultErr);
  EXPECT_EQ(next.result, CheckinResponse{});
  EXPECT_EQ(next.bufferCount, 4);
  EXPECT_EQ(display.calls, std::vector<std::string>{"ShowReady"});
}

TEST_F(ModelTest, FlushTickRunsAFlushAndTheChainEndsWhenTheBufferIsEmpty) {
  writeBuffer(R"({"chip_code":"1","scanned_at":"2025-01-01T00:00:00Z"})"
              "\n"
              R"({"chip_code":"2","scanned_at":"2025-01-01T00:00:01Z"})"
              "\n");
  client->answers.push(CheckinResponse{"checkin", "", "A", "E", false});
  // The second send fails: one scan stays, so the chain goes on.
  model m = fresh();
  auto [same, flush] = m.Update(Msg(flushTickMsg{}));
  EXPECT_EQ(same.state, stateReady);
  Msg flushed = runCmd(flush);
  const auto& f = std::get<flushResultMsg>(flushed);
  EXPECT_EQ(f.sent, 1);
  EXPECT_EQ(f.remaining, 1);
  EXPECT_EQ(client->sent,
            (std::vector<std::string>{"1@2025-01-01T00:00:00Z", "2@2025-01-01T00:00:01Z"}));

  auto [after, next] = same.Update(flushed);
  EXPECT_EQ(after.bufferCount, 1);
  ASSERT_EQ(next.kind(), Cmd::Kind::timer);
  EXPECT_EQ(next.delay(), std::chrono::seconds(30));

  client->answers.push(CheckinResponse{"checkin", "", "B", "E", false});
  Msg last = runCmd(after.Update(Msg(flushTickMsg{})).second);
  auto [done, none] = after.Update(last);
  EXPECT_EQ(done.bufferCount, 0);
  EXPECT_FALSE(none);
  EXPECT_TRUE(display.calls.empty());
}

// Every outcome reaches the event log: informational lines at priority 30,
// failures at 27.
TEST_F(ModelTest, OutcomesAreLogged) {
  testing::SyslogDaemon daemon(dir.file("log"), testing::SyslogDaemon::Kind::datagram);
  syslog::Options options;
  options.paths = {daemon.path()};
  auto logger = syslog::Logger::open("vantry-checkin", options);
  ASSERT_TRUE(logger);
  model m = newModel(client, buffer, logger->get(), &display);
  auto next = [&daemon]() {
    std::string line = daemon.next().value_or("<none>");
    // "<pri>Mmm dd hh:mm:ss tag[pid]: text\n" -> "<pri>text"
    return line.substr(0, line.find('>') + 1) + line.substr(line.find("]: ") + 3);
  };

  m = type(m, "0042");
  m = m.Update(Msg(tui::KeyMsg{"enter"})).first;
  EXPECT_EQ(next(), "<30>scan submitted: 0042\n");

  m.Update(Msg(checkinResultMsg{{"checkin", "", "Ada", "Expo", false}, std::nullopt, false}));
  EXPECT_EQ(next(), "<30>checkin result: type=checkin name=Ada event=Expo\n");
  m.Update(Msg(checkinResultMsg{{}, std::nullopt, true}));
  EXPECT_EQ(next(), "<30>scan buffered (offline)\n");
  m.Update(Msg(checkinResultMsg{{}, Error("authentication failed (401)"), false}));
  EXPECT_EQ(next(), "<27>checkin error: authentication failed (401)\n");

  m.Update(Msg(flushResultMsg{0, 0, std::nullopt}));  // nothing sent, no error: no line
  m.Update(Msg(flushResultMsg{2, 1, Error("creating temp buffer: x")}));
  EXPECT_EQ(next(), "<30>buffer flush: sent=2 remaining=1\n");
  EXPECT_EQ(next(), "<27>buffer flush error: creating temp buffer: x\n");
  EXPECT_EQ(daemon.next(std::chrono::milliseconds(100)), std::nullopt);
}

}  // namespace
}  // namespace vantry

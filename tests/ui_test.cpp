// The kiosk model's Update, row by row, as plain values: a model and a
// message in, the next model (its log lines included) and a command out.
// The models here have no client and no buffer, so an Update that reached
// for either would crash the test.
#include <gtest/gtest.h>

#include "ui/ui.hpp"

namespace vantry {
namespace {

using Kind = PanelPicture::Kind;

LogLine info(std::string text) {
  return {Severity::info, std::move(text)};
}
LogLine error(std::string text) {
  return {Severity::err, std::move(text)};
}

Model fresh(int pending = 0) {
  return newModel(nullptr, nullptr, pending);
}

Model press(const Model& m, const std::string& text) {
  return m.update(Msg(tui::KeyMsg{text})).first;
}

Model type(Model m, const std::string& digits) {
  for (char c : digits) {
    m = press(m, std::string(1, c));
  }
  return m;
}

Model loadingAfter(const std::string& code) {
  return press(type(fresh(), code), "enter");
}

void expectTimer(const Cmd& cmd, std::chrono::seconds delay, const Msg& msg) {
  ASSERT_EQ(cmd.kind(), Cmd::Kind::timer);
  EXPECT_EQ(cmd.delay(), delay);
  EXPECT_EQ(cmd.message().index(), msg.index());
}

TEST(ModelUpdate, NewModelTakesThePendingCountAndInitArmsTheStartupFlush) {
  const Model empty = fresh();
  EXPECT_EQ(empty.state, stateReady);
  EXPECT_EQ(empty.bufferCount, 0);
  EXPECT_FALSE(empty.init());
  EXPECT_EQ(panelPicture(empty), PanelPicture{});

  const Model left = fresh(2);
  EXPECT_EQ(left.bufferCount, 2);
  expectTimer(left.init(), std::chrono::seconds(5), FlushTickMsg{});
}

TEST(ModelUpdate, DigitsCollectAndOtherKeysAreIgnored) {
  Model m = fresh();
  for (const char* key : {"0", "4", "a", " ", "alt+1", "backspace", "12", "ctrl+j", "tab", "7"}) {
    auto [next, cmd] = m.update(Msg(tui::KeyMsg{key}));
    EXPECT_FALSE(cmd) << key;
    EXPECT_TRUE(next.logLines.empty()) << key;
    m = next;
  }
  EXPECT_EQ(m.input, "047");
  EXPECT_EQ(m.update(Msg(tui::KeyMsg{"[99]", true})).first.input, "047");
}

TEST(ModelUpdate, EnterWithEmptyInputDoesNothing) {
  auto [m, cmd] = fresh().update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_FALSE(cmd);
  EXPECT_EQ(m.state, stateReady);
  EXPECT_TRUE(m.logLines.empty());
  EXPECT_EQ(panelPicture(m), PanelPicture{});
}

TEST(ModelUpdate, QuitKeysWorkInEveryState) {
  const Model ready = fresh();
  const Model loading = loadingAfter("1");
  const Model result = loading.update(Msg(CheckinResultMsg{{}, Error("x"), false, {}})).first;
  for (const Model* m : {&ready, &loading, &result}) {
    for (const char* key : {"esc", "ctrl+c"}) {
      EXPECT_EQ(m->update(Msg(tui::KeyMsg{key})).second.kind(), Cmd::Kind::quit) << key;
    }
  }
}

TEST(ModelUpdate, EnterLogsTheSubmitAndStartsTheSpinnerAndTheCheckin) {
  auto [loading, cmd] = type(fresh(), "0042").update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_EQ(loading.state, stateLoading);
  EXPECT_EQ(loading.input, "");
  EXPECT_EQ(loading.logLines, std::vector<LogLine>{info("scan submitted: 0042")});
  EXPECT_EQ(panelPicture(loading).kind, Kind::loading);
  // First the spinner's tick, then the check-in.
  ASSERT_EQ(cmd.kind(), Cmd::Kind::batch);
  ASSERT_EQ(cmd.members().size(), 2u);
  ASSERT_EQ(cmd.members()[0].kind(), Cmd::Kind::run);
  EXPECT_TRUE(std::holds_alternative<tui::SpinnerTickMsg>(cmd.members()[0].fn()()));
  EXPECT_EQ(cmd.members()[1].kind(), Cmd::Kind::run);

  // Keys while loading are dropped and don't carry over; the log line of the
  // submit is not repeated by the next update.
  const Model after = type(loading, "99");
  EXPECT_EQ(after.input, "");
  EXPECT_TRUE(after.logLines.empty());
  EXPECT_FALSE(after.update(Msg(tui::KeyMsg{"enter"})).second);
}

TEST(ModelUpdate, SpinnerTurnsOnlyWhileLoading) {
  const Model m = loadingAfter("1");
  const tui::SpinnerTickMsg own{tui::Clock::now(), m.spinner.id(), m.spinner.tag()};
  auto [next, cmd] = m.update(Msg(own));
  EXPECT_EQ(next.spinner.frameIndex(), 1u);
  ASSERT_EQ(cmd.kind(), Cmd::Kind::timer);
  EXPECT_EQ(cmd.delay(), std::chrono::milliseconds(100));

  // A stray tick (old tag) is ignored; outside loading every tick is dropped.
  EXPECT_FALSE(next.update(Msg(own)).second);
  next.state = stateResult;
  const tui::SpinnerTickMsg current{tui::Clock::now(), next.spinner.id(), next.spinner.tag()};
  auto [stopped, none] = next.update(Msg(current));
  EXPECT_FALSE(none);
  EXPECT_EQ(stopped.spinner.frameIndex(), 1u);
}

TEST(ModelUpdate, TheSpinnerIsTheOneStartupChose) {
  const Model m = newModel(nullptr, nullptr, 0, tui::Spinner::line());
  EXPECT_EQ(m.spinner.frame(), "| ");
}

struct ResultCase {
  const char* name;
  CheckinResultMsg msg;
  LogLine line;
  PanelPicture picture;
  bool armsFlush;
  int bufferCount;  // from 4 before the result
};

TEST(ModelUpdate, EachResultIsLoggedPicturedAndTimed) {
  const CheckinResponse ada{"checkin", "", "Ada", "Expo", false};
  const ResultCase cases[] = {
      {"checkin",
       {ada, std::nullopt, false, std::nullopt},
       info("checkin result: type=checkin name=Ada event=Expo"),
       PanelPicture::verdict(Kind::checkin, "Ada", "Expo"),
       false,
       4},
      {"checkout",
       {{"checkout", "", "Ada", "Expo", false}, std::nullopt, false, std::nullopt},
       info("checkin result: type=checkout name=Ada event=Expo"),
       PanelPicture::verdict(Kind::checkout, "Ada", "Expo", CheckoutKind::plain),
       false,
       4},
      {"checkout extended",
       {{"checkout", "", "Ada", "Expo", true}, std::nullopt, false, std::nullopt},
       info("checkin result: type=checkout name=Ada event=Expo"),
       PanelPicture::verdict(Kind::checkout, "Ada", "Expo", CheckoutKind::extended),
       false,
       4},
      {"server error",
       {{"error", "Unknown tag", "", "", false}, std::nullopt, false, std::nullopt},
       info("checkin result: type=error name= event="),
       PanelPicture::error("Unknown tag"),
       false,
       4},
      {"type in other case",
       {{"Checkin", "", "Ada", "Expo", false}, std::nullopt, false, std::nullopt},
       info("checkin result: type=Checkin name=Ada event=Expo"),
       PanelPicture::error("Unexpected response"),
       false,
       4},
      {"failure",
       {{}, Error("authentication failed (401)"), false, std::nullopt},
       error("checkin error: authentication failed (401)"),
       PanelPicture::error("authentication failed (401)"),
       false,
       4},
      {"buffered",
       {{}, std::nullopt, true, 5},
       info("scan buffered (offline)"),
       PanelPicture::screen(Kind::buffered),
       true,
       5},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model loading = loadingAfter("7");
    loading.bufferCount = 4;
    auto [shown, cmd] = loading.update(Msg(c.msg));
    EXPECT_EQ(shown.state, stateResult);
    EXPECT_EQ(shown.result, c.msg.response);
    EXPECT_EQ(shown.buffered, c.msg.buffered);
    EXPECT_EQ(shown.resultErr.has_value(), c.msg.err.has_value());
    EXPECT_EQ(shown.logLines, std::vector<LogLine>{c.line});
    EXPECT_EQ(panelPicture(shown), c.picture);
    EXPECT_EQ(shown.bufferCount, c.bufferCount);
    if (c.armsFlush) {
      ASSERT_EQ(cmd.kind(), Cmd::Kind::batch);
      ASSERT_EQ(cmd.members().size(), 2u);
      expectTimer(cmd.members()[0], std::chrono::seconds(5), ClearResultMsg{});
      expectTimer(cmd.members()[1], std::chrono::seconds(30), FlushTickMsg{});
    } else {
      expectTimer(cmd, std::chrono::seconds(5), ClearResultMsg{});
    }
  }
}

TEST(ModelUpdate, ClearResultReturnsToReadyAndKeepsTheCount) {
  Model m = loadingAfter("1");
  m = m.update(Msg(CheckinResultMsg{{}, std::nullopt, true, 4})).first;
  auto [next, cmd] = m.update(Msg(ClearResultMsg{}));
  EXPECT_FALSE(cmd);
  EXPECT_EQ(next.state, stateReady);
  EXPECT_FALSE(next.buffered);
  EXPECT_FALSE(next.resultErr);
  EXPECT_EQ(next.result, CheckinResponse{});
  EXPECT_EQ(next.bufferCount, 4);
  EXPECT_TRUE(next.logLines.empty());
  EXPECT_EQ(panelPicture(next), PanelPicture{});
}

TEST(ModelUpdate, FlushTickStartsAFlushAndChangesNothingElse) {
  const Model m = loadingAfter("1");
  auto [same, cmd] = m.update(Msg(FlushTickMsg{}));
  EXPECT_EQ(cmd.kind(), Cmd::Kind::run);
  EXPECT_EQ(same.state, stateLoading);
  EXPECT_TRUE(same.logLines.empty());
  EXPECT_EQ(panelPicture(same), panelPicture(m));
}

struct FlushCase {
  int sent;
  int remaining;
  const char* err;  // none when null
  std::vector<LogLine> lines;
  bool rearms;
};

TEST(ModelUpdate, FlushResultsAreLoggedAndTheChainGoesOnWhileScansRemain) {
  const FlushCase cases[] = {
      {0, 0, nullptr, {}, false},
      {0, 3, nullptr, {}, true},
      {3, 0, nullptr, {info("buffer flush: sent=3 remaining=0")}, false},
      {2,
       1,
       "creating temp buffer: x",
       {info("buffer flush: sent=2 remaining=1"),
        error("buffer flush error: creating temp buffer: x")},
       true},
      {0, 2, "sending: timed out", {error("buffer flush error: sending: timed out")}, true},
  };
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " sent, " + std::to_string(c.remaining) + " remaining");
    FlushResultMsg msg{c.sent, c.remaining, std::nullopt};
    if (c.err != nullptr) {
      msg.err = Error(c.err);
    }
    Model m = fresh(5);
    m.state = stateResult;
    m.buffered = true;
    auto [after, cmd] = m.update(Msg(msg));
    EXPECT_EQ(after.logLines, c.lines);
    EXPECT_EQ(after.bufferCount, c.remaining);
    EXPECT_EQ(after.state, stateResult);
    EXPECT_EQ(panelPicture(after), panelPicture(m));
    if (c.rearms) {
      expectTimer(cmd, std::chrono::seconds(30), FlushTickMsg{});
    } else {
      EXPECT_FALSE(cmd);
    }
  }
}

const LogLine kOffline = error(
    "offline: no answer from the server in time; scans are buffered without trying until "
    "it answers");

std::chrono::system_clock::time_point wallAt(int seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + seconds));
}

CheckinResultMsg bufferedScan(std::optional<Reach> reach, int pending, int finishedAt) {
  CheckinResultMsg msg{{}, std::nullopt, true, pending};
  msg.reach = reach;
  msg.finishedAt = wallAt(finishedAt);
  return msg;
}

FlushResultMsg flushed(int sent, int remaining, Reach reach, int finishedAt, bool chain) {
  FlushResultMsg msg{sent, remaining, std::nullopt, reach};
  msg.finishedAt = wallAt(finishedAt);
  msg.chain = chain;
  return msg;
}

bool hasRun(const Cmd& cmd) {
  if (cmd.kind() == Cmd::Kind::run) {
    return true;
  }
  if (cmd.kind() != Cmd::Kind::batch) {
    return false;
  }
  for (const Cmd& c : cmd.members()) {
    if (hasRun(c)) {
      return true;
    }
  }
  return false;
}

// An outage seen from the model: a check-in that failed slowly makes it
// offline; every scan buffered then starts a flush, one on the wire at a
// time, the rest as soon as it ends; the timers go on as ever; the first
// answer makes it online again. Each turn is logged once.
TEST(ModelUpdate, ASlowFailureMakesTheKioskOfflineUntilAnAnswerHead) {
  auto [offline, cmd] = loadingAfter("7").update(Msg(bufferedScan(Reach::failedSlow, 1, 10)));
  EXPECT_EQ(offline.offlineSince, wallAt(10));
  EXPECT_EQ(offline.logLines, (std::vector<LogLine>{kOffline, info("scan buffered (offline)")}));
  EXPECT_TRUE(offline.flushing);
  ASSERT_EQ(cmd.kind(), Cmd::Kind::batch);
  ASSERT_EQ(cmd.members().size(), 3u);
  expectTimer(cmd.members()[0], std::chrono::seconds(5), ClearResultMsg{});
  expectTimer(cmd.members()[1], std::chrono::seconds(30), FlushTickMsg{});
  EXPECT_EQ(cmd.members()[2].kind(), Cmd::Kind::run);

  // The next scan, buffered at once while that flush is on the wire: its
  // flush waits for the wire; its card and its timers are as ever.
  Model m = press(type(offline.update(Msg(ClearResultMsg{})).first, "8"), "enter");
  EXPECT_EQ(m.state, stateLoading);
  auto [second, cmd2] = m.update(Msg(bufferedScan(std::nullopt, 2, 12)));
  EXPECT_EQ(second.logLines, std::vector<LogLine>{info("scan buffered (offline)")});
  EXPECT_EQ(second.offlineSince, wallAt(10));
  EXPECT_TRUE(second.flushQueued);
  EXPECT_FALSE(hasRun(cmd2));
  ASSERT_EQ(cmd2.members().size(), 2u);

  // A flush timer firing meanwhile leaves the wire alone and tries again later.
  auto [ticked, tickCmd] = second.update(Msg(FlushTickMsg{}));
  expectTimer(tickCmd, std::chrono::seconds(30), FlushTickMsg{});
  EXPECT_TRUE(ticked.flushing);

  // The flush fails slowly too: still offline (not logged again), and the
  // waiting flush starts at once. An extra flush arms no timer of its own.
  auto [again, cmd3] = ticked.update(Msg(flushed(0, 2, Reach::failedSlow, 20, false)));
  EXPECT_TRUE(again.logLines.empty());
  EXPECT_EQ(again.offlineSince, wallAt(10));
  EXPECT_TRUE(again.flushing);
  EXPECT_FALSE(again.flushQueued);
  EXPECT_EQ(cmd3.kind(), Cmd::Kind::run);

  // The uplink is back: that flush gets its answers and sends the backlog.
  auto [online, cmd4] = again.update(Msg(flushed(2, 0, Reach::answered, 105, false)));
  EXPECT_FALSE(online.offlineSince);
  EXPECT_FALSE(online.flushing);
  EXPECT_EQ(online.logLines,
            (std::vector<LogLine>{info("buffer flush: sent=2 remaining=0"),
                                  info("back online: the server answered after 95 s offline")}));
  EXPECT_FALSE(cmd4);
  EXPECT_EQ(online.bufferCount, 0);
}

// Only a slow failure makes the kiosk offline; a fast one (refused,
// unreachable, a rejected certificate) lets every scan try the server, and
// any answer head, a failure's included, ends an offline spell.
TEST(ModelUpdate, FastFailuresAndAnswersLeaveOrEndOfflineAsTheySay) {
  auto [fast, cmd] = loadingAfter("7").update(Msg(bufferedScan(Reach::failedFast, 1, 10)));
  EXPECT_FALSE(fast.offlineSince);
  EXPECT_FALSE(fast.flushing);
  EXPECT_FALSE(hasRun(cmd));

  Model flushing = fresh(3);
  flushing.flushing = true;
  auto [slowFlush, flushCmd] = flushing.update(Msg(flushed(0, 3, Reach::failedSlow, 40, true)));
  EXPECT_EQ(slowFlush.offlineSince, wallAt(40));
  EXPECT_EQ(slowFlush.logLines, std::vector<LogLine>{kOffline});
  expectTimer(flushCmd, std::chrono::seconds(30), FlushTickMsg{});

  struct Case {
    const char* name;
    CheckinResultMsg msg;
    LogLine result;
  };
  const Case cases[] = {
      {"a verdict",
       {{"checkin", "", "Ada", "Expo", false}, std::nullopt, false, std::nullopt},
       info("checkin result: type=checkin name=Ada event=Expo")},
      {"a 401",
       {{}, Error("authentication failed (401)"), false, std::nullopt},
       error("checkin error: authentication failed (401)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = loadingAfter("9");
    m.offlineSince = wallAt(40);
    CheckinResultMsg msg = c.msg;
    msg.reach = Reach::answered;
    msg.finishedAt = wallAt(100);
    auto [online, next] = m.update(Msg(msg));
    EXPECT_FALSE(online.offlineSince);
    EXPECT_EQ(online.logLines,
              (std::vector<LogLine>{info("back online: the server answered after 60 s offline"),
                                    c.result}));
    expectTimer(next, std::chrono::seconds(5), ClearResultMsg{});
  }
}

// A command's message that also brings how the clocks compared.
template <typename Message>
Message sawClock(Message msg, std::optional<ClockComparison> clock) {
  msg.clock = clock;
  return msg;
}

// The commands bring back how the system clock compared with the server's;
// the log says once that they differ, with both times, and once that they
// agree again. The existing lines of each result come first, unchanged.
TEST(ModelUpdate, AClockThatDiffersFromTheServersIsLoggedOnceAndAgainWhenItAgrees) {
  using std::chrono::system_clock;
  const system_clock::time_point server(std::chrono::seconds(1797535800));  // 2026-12-17T19:30:00Z
  const ClockComparison agrees{server + std::chrono::seconds(2), server};
  const ClockComparison behind{server - std::chrono::hours(72), server};
  const ClockComparison ahead{server + std::chrono::seconds(7), server};
  const LogLine differs = error(
      "system clock differs from the server's by more than 5 s: system=2026-12-14T19:30:00Z "
      "server=2026-12-17T19:30:00Z");
  struct Step {
    Msg msg;
    std::vector<LogLine> lines;
  };
  const Step steps[] = {
      {sawClock(FlushResultMsg{0, 0, std::nullopt}, agrees), {}},
      {sawClock(FlushResultMsg{0, 1, std::nullopt}, std::nullopt), {}},
      {sawClock(FlushResultMsg{2, 0, std::nullopt}, behind),
       {info("buffer flush: sent=2 remaining=0"), differs}},
      {sawClock(FlushResultMsg{0, 0, std::nullopt}, behind), {}},
      {sawClock(CheckinResultMsg{{}, std::nullopt, true, 1}, std::nullopt),
       {info("scan buffered (offline)")}},
      {sawClock(
           CheckinResultMsg{
               {"checkin", "", "Ada", "Expo", false}, std::nullopt, false, std::nullopt},
           ahead),
       {info("checkin result: type=checkin name=Ada event=Expo")}},
      {sawClock(
           CheckinResultMsg{
               {"checkin", "", "Ada", "Expo", false}, std::nullopt, false, std::nullopt},
           agrees),
       {info("checkin result: type=checkin name=Ada event=Expo"),
        info("system clock agrees with the server's again: system=2026-12-17T19:30:02Z "
             "server=2026-12-17T19:30:00Z")}},
      {sawClock(FlushResultMsg{0, 0, std::nullopt}, agrees), {}},
      {sawClock(CheckinResultMsg{{}, Error("authentication failed (401)"), false, std::nullopt},
                ahead),
       {error("checkin error: authentication failed (401)"),
        error("system clock differs from the server's by more than 5 s: "
              "system=2026-12-17T19:30:07Z server=2026-12-17T19:30:00Z")}},
  };
  Model m = fresh();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    m = m.update(steps[i].msg).first;
    EXPECT_EQ(m.logLines, steps[i].lines);
  }
}

TEST(ModelUpdate, WindowSizeIsKept) {
  auto [m, cmd] = fresh().update(Msg(tui::WindowSizeMsg{100, 30}));
  EXPECT_FALSE(cmd);
  EXPECT_EQ(m.width, 100);
  EXPECT_EQ(m.height, 30);
}

TEST(ModelUpdate, VerdictKindReadsTheTypeExactly) {
  const std::pair<const char*, VerdictKind> cases[] = {
      {"checkin", VerdictKind::checkin}, {"checkout", VerdictKind::checkout},
      {"error", VerdictKind::error},     {"Checkin", VerdictKind::unexpected},
      {"", VerdictKind::unexpected},     {"checkin ", VerdictKind::unexpected},
  };
  for (const auto& [type, kind] : cases) {
    EXPECT_EQ(verdictKind(CheckinResponse{type, "", "", "", false}), kind) << type;
  }
}

}  // namespace
}  // namespace vantry

// The kiosk model's `update`, row by row, as plain values: a model and a
// message in, the next model and the list of effects out. The model holds
// no services: what it asks of the world is all in the list.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/ui.hpp"

namespace vantry {

// Effects as the failure messages show them.
void PrintTo(const Effect& effect, std::ostream* os) {
  std::visit(
      [os](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Log>) {
          *os << "Log{" << (e.severity == Severity::err ? "err" : "info") << ", \"" << e.text
              << "\"}";
        } else if constexpr (std::is_same_v<E, JournalScan>) {
          *os << "JournalScan{" << e.scan.chipCode << " " << e.scan.moment.key << "}";
        } else if constexpr (std::is_same_v<E, CheckIn>) {
          *os << "CheckIn{" << e.scan.chipCode << " " << e.scan.moment.key << "}";
        } else if constexpr (std::is_same_v<E, BufferScan>) {
          *os << "BufferScan{" << e.scan.chipCode << " " << e.scan.moment.key << "}";
        } else if constexpr (std::is_same_v<E, Flush>) {
          *os << "Flush{chain=" << e.chain << "}";
        } else if constexpr (std::is_same_v<E, StoreWaiting>) {
          *os << "StoreWaiting{" << (e.onWire ? e.onWire->chipCode : "-") << ", " << e.scans.size()
              << " scans}";
        } else if constexpr (std::is_same_v<E, After>) {
          *os << "After{" << std::chrono::duration_cast<std::chrono::milliseconds>(e.delay).count()
              << " ms, message #" << e.message.index() << "}";
        } else {
          *os << "Quit{}";
        }
      },
      effect);
}

namespace {

using Kind = PanelPicture::Kind;
using std::chrono::seconds;

Log info(std::string text) {
  return {Severity::info, std::move(text)};
}
Log error(std::string text) {
  return {Severity::err, std::move(text)};
}

// The effects' log lines alone, in order.
std::vector<Log> linesOf(const Effects& effects) {
  std::vector<Log> lines;
  for (const Effect& e : effects) {
    if (const auto* line = std::get_if<Log>(&e)) {
      lines.push_back(*line);
    }
  }
  return lines;
}

// The effects other than log lines, in order.
Effects actionsOf(const Effects& effects) {
  Effects out;
  for (const Effect& e : effects) {
    if (!std::holds_alternative<Log>(e)) {
      out.push_back(e);
    }
  }
  return out;
}

// A scan as a test's unstamped Enter makes it: the code, an empty moment.
Scan scanOf(const std::string& code) {
  return Scan{code, ScanMoment{}};
}

// The result of the scan on the wire: a result names the scan it answers.
std::pair<Model, Effects> answer(const Model& m, CheckinResultMsg result) {
  if (m.sending) {
    result.scan = *m.sending;
  }
  return m.update(Msg(std::move(result)));
}

const Effect kClearIn5s = After{seconds(5), ClearResultMsg{}};
const Effect kFlushIn30s = After{seconds(30), FlushTickMsg{}};
const Effect kHeld1s = After{seconds(1), CardHeldMsg{}};

Model fresh(int pending = 0) {
  return newModel(pending);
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

// A model showing an outcome, as a check-in's result leaves it.
Model showing(Outcome outcome, int pending) {
  Model m = fresh(pending);
  m.result = std::move(outcome);
  return m;
}

TEST(ModelUpdate, NewModelTakesThePendingCountAndInitArmsTheStartupFlush) {
  const Model empty = fresh();
  EXPECT_FALSE(empty.loading);
  EXPECT_FALSE(empty.result);
  EXPECT_EQ(empty.bufferCount, 0);
  EXPECT_EQ(empty.init(), Effects{});
  EXPECT_EQ(panelPicture(empty), PanelPicture{});

  const Model left = fresh(2);
  EXPECT_EQ(left.bufferCount, 2);
  EXPECT_EQ(left.init(), (Effects{After{seconds(5), FlushTickMsg{}}}));
}

const Effect kGap = After{seconds(5), InputGapMsg{}};

TEST(ModelUpdate, DigitsCollectAndNamedKeysAreIgnored) {
  Model m = fresh();
  for (const char* key : {"0", "4", "alt+1", "backspace", "12", "up", "7"}) {
    auto [next, effects] = m.update(Msg(tui::KeyMsg{key}));
    const bool typed = std::string(key).size() == 1;
    EXPECT_EQ(effects, typed ? Effects{kGap} : Effects{}) << key;
    m = next;
  }
  EXPECT_EQ(m.input, "047");
  EXPECT_FALSE(m.inputRefused);
}

TEST(ModelUpdate, EnterWithEmptyInputDoesNothing) {
  auto [m, effects] = fresh().update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_EQ(effects, Effects{});
  EXPECT_FALSE(m.loading);
  EXPECT_EQ(panelPicture(m), PanelPicture{});
}

TEST(ModelUpdate, QuitKeysWorkInEveryState) {
  const Model ready = fresh();
  const Model loading = loadingAfter("1");
  const Model result = answer(loading, CheckinResultMsg{Error("x")}).first;
  for (const Model* m : {&ready, &result}) {
    for (const char* key : {"esc", "ctrl+c"}) {
      EXPECT_EQ(m->update(Msg(tui::KeyMsg{key})).second, Effects{Quit{}}) << key;
      EXPECT_EQ(m->update(Msg(tui::QuitMsg{})).second, Effects{Quit{}}) << key;
    }
  }
  // The scan on the wire is handed to be stored, as a signal's quit does.
  for (const Msg& quit : {Msg(tui::KeyMsg{"esc"}), Msg(tui::QuitMsg{})}) {
    EXPECT_EQ(loading.update(quit).second, (Effects{StoreWaiting{scanOf("1"), {}}, Quit{}}));
  }
}

TEST(ModelUpdate, EnterLogsTheSubmitAndStartsTheSpinnerAndTheCheckin) {
  const Model typed = type(fresh(), "0042");
  auto [loading, effects] = typed.update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_TRUE(loading.loading);
  EXPECT_EQ(loading.input, "");
  EXPECT_EQ(panelPicture(loading).kind, Kind::loading);
  // The line, the spinner's tick one interval on, then the check-in.
  const tui::SpinnerTickMsg tick{{}, typed.spinner.id(), typed.spinner.tag()};
  EXPECT_EQ(effects, (Effects{JournalScan{scanOf("0042")}, info("scan submitted: 0042"),
                              After{typed.spinner.interval(), tick}, CheckIn{scanOf("0042")}}));

  // Digits while loading collect as the next code; the log line of the
  // submit is not repeated by the next update.
  Model next = loading;
  for (const char* key : {"9", "9"}) {
    auto [after, gap] = next.update(Msg(tui::KeyMsg{key}));
    EXPECT_EQ(gap, Effects{kGap}) << key;
    next = after;
  }
  EXPECT_EQ(next.input, "99");
}

TEST(ModelUpdate, EnterSubmitsTheCodeAsTyped) {
  for (const std::string code : {"0042", "000", "1001"}) {
    const Effects effects = type(fresh(), code).update(Msg(tui::KeyMsg{"enter"})).second;
    EXPECT_EQ(actionsOf(effects).back(), Effect(CheckIn{scanOf(code)}));
  }
}

// Known offline, a scan is stored without being sent: the work is a
// BufferScan, with the same line and spinner.
TEST(ModelUpdate, EnterWhileOfflineBuffersTheScanWithoutSendingIt) {
  Model m = type(fresh(), "0042");
  m.offlineSince = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  auto [loading, effects] = m.update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_TRUE(loading.loading);
  const tui::SpinnerTickMsg tick{{}, m.spinner.id(), m.spinner.tag()};
  EXPECT_EQ(effects, (Effects{JournalScan{scanOf("0042")}, info("scan submitted: 0042"),
                              After{m.spinner.interval(), tick}, BufferScan{scanOf("0042")}}));
}

TEST(ModelUpdate, SpinnerTurnsOnlyWhileLoading) {
  const Model m = loadingAfter("1");
  const tui::SpinnerTickMsg own{tui::Clock::now(), m.spinner.id(), m.spinner.tag()};
  auto [next, effects] = m.update(Msg(own));
  EXPECT_EQ(next.spinner.frameIndex(), 1u);
  const tui::SpinnerTickMsg following{{}, m.spinner.id(), m.spinner.tag() + 1};
  EXPECT_EQ(effects, (Effects{After{std::chrono::milliseconds(100), following}}));

  // A stray tick (old tag) is ignored; outside loading every tick is dropped.
  EXPECT_EQ(next.update(Msg(own)).second, Effects{});
  Model shown = next;
  shown.loading = false;
  shown.result = Buffered{};
  auto [stopped, none] = shown.update(Msg(following));
  EXPECT_EQ(none, Effects{});
  EXPECT_EQ(stopped.spinner.frameIndex(), 1u);
}

TEST(ModelUpdate, TheSpinnerIsTheOneStartupChose) {
  const Model m = newModel(0, tui::Spinner::line());
  EXPECT_EQ(m.spinner.frame(), "| ");
}

struct ResultCase {
  const char* name;
  CheckinResultMsg msg;
  Log line;
  PanelPicture picture;
  bool armsFlush;
  int bufferCount;  // from 4 before the result
};

// g++ 12 at -O3 takes the variant in this table's messages for possibly
// uninitialised as the table goes out of scope; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(ModelUpdate, EachResultIsLoggedPicturedAndTimed) {
  const CheckinResponse ada{"checkin", "", "Ada", "Expo", false};
  const ResultCase cases[] = {
      {"checkin",
       {ada},
       info("checkin result: type=checkin name=Ada event=Expo"),
       PanelPicture::verdict(Kind::checkin, "Ada", "Expo"),
       false,
       4},
      {"checkout",
       {CheckinResponse{"checkout", "", "Ada", "Expo", false}},
       info("checkin result: type=checkout name=Ada event=Expo"),
       PanelPicture::verdict(Kind::checkout, "Ada", "Expo", CheckoutKind::plain),
       false,
       4},
      {"checkout extended",
       {CheckinResponse{"checkout", "", "Ada", "Expo", true}},
       info("checkin result: type=checkout name=Ada event=Expo"),
       PanelPicture::verdict(Kind::checkout, "Ada", "Expo", CheckoutKind::extended),
       false,
       4},
      {"server error",
       {CheckinResponse{"error", "Unknown tag", "", "", false}},
       info("checkin result: type=error name= event="),
       PanelPicture::error("Unknown tag"),
       false,
       4},
      {"type in other case",
       {CheckinResponse{"Checkin", "", "Ada", "Expo", false}},
       info("checkin result: type=Checkin name=Ada event=Expo"),
       PanelPicture::error("Unexpected response"),
       false,
       4},
      {"failure",
       {Error("authentication failed (401)")},
       error("checkin error: authentication failed (401)"),
       PanelPicture::error("authentication failed (401)"),
       false,
       4},
      {"buffered",
       {Buffered{}, 5},
       info("scan buffered (offline)"),
       PanelPicture::screen(Kind::buffered),
       true,
       5},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model loading = loadingAfter("7");
    loading.bufferCount = 4;
    auto [shown, effects] = answer(loading, c.msg);
    EXPECT_FALSE(shown.loading);
    ASSERT_TRUE(shown.result);
    EXPECT_EQ(shown.result->index(), c.msg.outcome.index());
    EXPECT_EQ(panelPicture(shown), c.picture);
    EXPECT_EQ(shown.bufferCount, c.bufferCount);
    if (c.armsFlush) {
      EXPECT_EQ(effects, (Effects{c.line, kClearIn5s, kHeld1s, kFlushIn30s}));
    } else {
      EXPECT_EQ(effects, (Effects{c.line, kClearIn5s, kHeld1s}));
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(ModelUpdate, ClearResultReturnsToReadyAndKeepsTheCount) {
  Model m = loadingAfter("1");
  m = answer(m, CheckinResultMsg{Buffered{}, 4}).first;
  auto [next, effects] = m.update(Msg(ClearResultMsg{}));
  EXPECT_EQ(effects, Effects{});
  EXPECT_FALSE(next.loading);
  EXPECT_FALSE(next.result);
  EXPECT_EQ(next.bufferCount, 4);
  EXPECT_EQ(panelPicture(next), PanelPicture{});
}

TEST(ModelUpdate, FlushTickStartsAFlushAndChangesNothingElse) {
  const Model m = loadingAfter("1");
  auto [same, effects] = m.update(Msg(FlushTickMsg{}));
  EXPECT_EQ(effects, Effects{Flush{true}});
  EXPECT_TRUE(same.flushing);
  EXPECT_TRUE(same.loading);
  EXPECT_EQ(panelPicture(same), panelPicture(m));
}

struct FlushCase {
  int sent;
  int remaining;
  const char* err;  // none when null
  std::vector<Log> lines;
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
    const Model m = showing(Buffered{}, 5);
    auto [after, effects] = m.update(Msg(msg));
    EXPECT_EQ(linesOf(effects), c.lines);
    EXPECT_EQ(after.bufferCount, c.remaining);
    EXPECT_TRUE(after.result);
    EXPECT_EQ(panelPicture(after), panelPicture(m));
    EXPECT_EQ(actionsOf(effects), c.rearms ? Effects{kFlushIn30s} : Effects{});
  }
}

// A flush the server took part of logs each scan whose answer broke off.
TEST(ModelUpdate, ScansWithUnreadableAnswersAreLoggedBeforeTheFlushLine) {
  FlushResultMsg msg{2, 0, std::nullopt};
  msg.unreadable = {{"0042", Error("reading body: connection reset")}};
  EXPECT_EQ(fresh(2).update(Msg(msg)).second,
            (Effects{error("buffer flush: the server took scan 0042, its answer was unreadable: "
                           "reading body: connection reset"),
                     info("buffer flush: sent=2 remaining=0")}));
}

const Log kOffline = error(
    "offline: no answer from the server in time; scans are buffered without trying until "
    "it answers");

std::chrono::system_clock::time_point wallAt(int secs) {
  return std::chrono::system_clock::time_point(seconds(1'800'000'000 + secs));
}

CheckinResultMsg bufferedScan(std::optional<Reach> reach, int pending, int finishedAt) {
  CheckinResultMsg msg{Buffered{}, pending};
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

// An outage seen from the model: a check-in that failed slowly makes it
// offline; every scan buffered then starts a flush, one on the wire at a
// time, the rest as soon as it ends; the timers go on as ever; the first
// answer makes it online again. Each turn is logged once.
TEST(ModelUpdate, ASlowFailureMakesTheKioskOfflineUntilAnAnswerHead) {
  auto [offline, effects] = answer(loadingAfter("7"), bufferedScan(Reach::failedSlow, 1, 10));
  EXPECT_EQ(offline.offlineSince, wallAt(10));
  EXPECT_TRUE(offline.flushing);
  EXPECT_EQ(effects, (Effects{kOffline, info("scan buffered (offline)"), kClearIn5s, kHeld1s,
                              kFlushIn30s, Flush{false}}));

  // The next scan, buffered at once while that flush is on the wire: its
  // flush waits for the wire; its card and its timers are as ever.
  Model m = press(type(offline.update(Msg(ClearResultMsg{})).first, "8"), "enter");
  EXPECT_TRUE(m.loading);
  auto [second, effects2] = answer(m, bufferedScan(std::nullopt, 2, 12));
  EXPECT_EQ(effects2, (Effects{info("scan buffered (offline)"), kClearIn5s, kHeld1s, kFlushIn30s}));
  EXPECT_EQ(second.offlineSince, wallAt(10));
  EXPECT_TRUE(second.flushQueued);

  // A flush timer firing meanwhile leaves the wire alone and tries again later.
  auto [ticked, tickEffects] = second.update(Msg(FlushTickMsg{}));
  EXPECT_EQ(tickEffects, Effects{kFlushIn30s});
  EXPECT_TRUE(ticked.flushing);

  // The flush fails slowly too: still offline (not logged again), and the
  // waiting flush starts at once. An extra flush arms no timer of its own.
  auto [again, effects3] = ticked.update(Msg(flushed(0, 2, Reach::failedSlow, 20, false)));
  EXPECT_EQ(effects3, Effects{Flush{false}});
  EXPECT_EQ(again.offlineSince, wallAt(10));
  EXPECT_TRUE(again.flushing);
  EXPECT_FALSE(again.flushQueued);

  // The uplink is back: that flush gets its answers and sends the backlog.
  auto [online, effects4] = again.update(Msg(flushed(2, 0, Reach::answered, 105, false)));
  EXPECT_FALSE(online.offlineSince);
  EXPECT_FALSE(online.flushing);
  EXPECT_EQ(effects4, (Effects{info("buffer flush: sent=2 remaining=0"),
                               info("back online: the server answered after 95 s offline")}));
  EXPECT_EQ(online.bufferCount, 0);
}

// A timer's flush that ends while another scan's flush waits: the chain's
// next tick is set, then the waiting flush starts.
TEST(ModelUpdate, AWaitingFlushStartsWhenTheChainsFlushEnds) {
  Model m = fresh(3);
  m.flushing = true;
  m.flushQueued = true;
  auto [next, effects] = m.update(Msg(flushed(0, 3, Reach::failedFast, 30, true)));
  EXPECT_EQ(effects, (Effects{kFlushIn30s, Flush{false}}));
  EXPECT_TRUE(next.flushing);
  EXPECT_FALSE(next.flushQueued);

  // Nothing left to send: the waiting flush is dropped.
  m.flushing = true;
  m.flushQueued = true;
  auto [done, none] = m.update(Msg(flushed(3, 0, Reach::answered, 30, true)));
  EXPECT_EQ(actionsOf(none), Effects{});
  EXPECT_FALSE(done.flushing);
  EXPECT_FALSE(done.flushQueued);
}

// Only a slow failure makes the kiosk offline; a fast one (refused,
// unreachable, a rejected certificate) lets every scan try the server, and
// any answer head, a failure's included, ends an offline spell.
TEST(ModelUpdate, FastFailuresAndAnswersLeaveOrEndOfflineAsTheySay) {
  auto [fast, effects] = answer(loadingAfter("7"), bufferedScan(Reach::failedFast, 1, 10));
  EXPECT_FALSE(fast.offlineSince);
  EXPECT_FALSE(fast.flushing);
  EXPECT_EQ(actionsOf(effects), (Effects{kClearIn5s, kHeld1s, kFlushIn30s}));

  Model flushing = fresh(3);
  flushing.flushing = true;
  auto [slowFlush, flushEffects] = flushing.update(Msg(flushed(0, 3, Reach::failedSlow, 40, true)));
  EXPECT_EQ(slowFlush.offlineSince, wallAt(40));
  EXPECT_EQ(flushEffects, (Effects{kOffline, kFlushIn30s}));

  struct Case {
    const char* name;
    CheckinResultMsg msg;
    Log result;
  };
  const Case cases[] = {
      {"a verdict",
       {CheckinResponse{"checkin", "", "Ada", "Expo", false}},
       info("checkin result: type=checkin name=Ada event=Expo")},
      {"a 401",
       {Error("authentication failed (401)")},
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
    EXPECT_EQ(next, (Effects{info("back online: the server answered after 60 s offline"), c.result,
                             kClearIn5s, kHeld1s}));
  }
}

// A message of the work that also brings how the clocks compared.
template <typename Message>
Message sawClock(Message msg, std::optional<ClockComparison> clock) {
  msg.clock = clock;
  return msg;
}

// The work brings back how the system clock compared with the server's;
// the log says once that they differ, with both times, and once that they
// agree again. The existing lines of each result come first, unchanged.
TEST(ModelUpdate, AClockThatDiffersFromTheServersIsLoggedOnceAndAgainWhenItAgrees) {
  using std::chrono::system_clock;
  const system_clock::time_point server(seconds(1797535800));  // 2026-12-17T19:30:00Z
  const ClockComparison agrees{server + seconds(2), server};
  const ClockComparison behind{server - std::chrono::hours(72), server};
  const ClockComparison ahead{server + seconds(7), server};
  const Log differs = error(
      "system clock differs from the server's by more than 5 s: system=2026-12-14T19:30:00Z "
      "server=2026-12-17T19:30:00Z");
  const CheckinResponse ada{"checkin", "", "Ada", "Expo", false};
  struct Step {
    Msg msg;
    std::vector<Log> lines;
  };
  const Step steps[] = {
      {sawClock(FlushResultMsg{0, 0, std::nullopt}, agrees), {}},
      {sawClock(FlushResultMsg{0, 1, std::nullopt}, std::nullopt), {}},
      {sawClock(FlushResultMsg{2, 0, std::nullopt}, behind),
       {info("buffer flush: sent=2 remaining=0"), differs}},
      {sawClock(FlushResultMsg{0, 0, std::nullopt}, behind), {}},
      {sawClock(CheckinResultMsg{Buffered{}, 1}, std::nullopt), {info("scan buffered (offline)")}},
      {sawClock(CheckinResultMsg{ada}, ahead),
       {info("checkin result: type=checkin name=Ada event=Expo")}},
      {sawClock(CheckinResultMsg{ada}, agrees),
       {info("checkin result: type=checkin name=Ada event=Expo"),
        info("system clock agrees with the server's again: system=2026-12-17T19:30:02Z "
             "server=2026-12-17T19:30:00Z")}},
      {sawClock(FlushResultMsg{0, 0, std::nullopt}, agrees), {}},
      {sawClock(CheckinResultMsg{Error("authentication failed (401)")}, ahead),
       {error("checkin error: authentication failed (401)"),
        error("system clock differs from the server's by more than 5 s: "
              "system=2026-12-17T19:30:07Z server=2026-12-17T19:30:00Z")}},
  };
  Model m = fresh();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    auto [next, effects] = m.update(steps[i].msg);
    EXPECT_EQ(linesOf(effects), steps[i].lines);
    m = next;
  }
}

TEST(ModelUpdate, WindowSizeIsKept) {
  auto [m, effects] = fresh().update(Msg(tui::WindowSizeMsg{100, 30}));
  EXPECT_EQ(effects, Effects{});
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

// A queue at the door: each attendee taps while the previous card shows, or
// while the previous check-in is still on the wire.

CheckinResultMsg verdictFor(const std::string& name) {
  return CheckinResultMsg{CheckinResponse{"checkin", "", name, "Expo", false}};
}

PanelPicture cardOf(const std::string& name) {
  return PanelPicture::verdict(Kind::checkin, name, "Expo");
}

Model enter(const Model& m, const std::string& code) {
  return press(type(m, code), "enter");
}

Effects enterEffects(const Model& m, const std::string& code) {
  return type(m, code).update(Msg(tui::KeyMsg{"enter"})).second;
}

Effects submitted(const Model& before, const std::string& code) {
  const tui::SpinnerTickMsg tick{{}, before.spinner.id(), before.spinner.tag()};
  return {JournalScan{scanOf(code)}, info("scan submitted: " + code),
          After{before.spinner.interval(), tick}, CheckIn{scanOf(code)}};
}

TEST(DoorQueueUpdate, AScanDuringACardIsSentAtOnceAndTheCardHasItsSecond) {
  const Model ada = answer(loadingAfter("1001"), verdictFor("Ada")).first;
  ASSERT_EQ(panelPicture(ada), cardOf("Ada"));

  // Within Ada's first second: Bob's scan goes out at once, and Ada's card
  // stays until its second is over; then Bob's spinner shows.
  auto [bob, effects] = type(ada, "2002").update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_EQ(effects, submitted(ada, "2002"));
  EXPECT_TRUE(bob.loading);
  EXPECT_EQ(panelPicture(bob), cardOf("Ada"));
  EXPECT_EQ(serviceStatus(bob), "checking in");
  auto [spinning, none] = bob.update(Msg(CardHeldMsg{}));
  EXPECT_EQ(none, Effects{});
  EXPECT_EQ(panelPicture(spinning).kind, Kind::loading);

  // After Ada's second: Bob's scan replaces her card with his spinner at once.
  const Model later = ada.update(Msg(CardHeldMsg{})).first;
  EXPECT_EQ(panelPicture(later), cardOf("Ada"));
  const Model bob2 = enter(later, "2002");
  EXPECT_EQ(panelPicture(bob2).kind, Kind::loading);

  // Ada's five seconds end while Bob's card shows: his stays for his own.
  const Model bobCard = answer(bob2, verdictFor("Bob")).first;
  const Model afterAdasClear = bobCard.update(Msg(ClearResultMsg{})).first;
  EXPECT_EQ(panelPicture(afterAdasClear), cardOf("Bob"));
  EXPECT_EQ(panelPicture(afterAdasClear.update(Msg(ClearResultMsg{})).first), PanelPicture{});
}

TEST(DoorQueueUpdate, ANextCardWaitsForTheShownOnesFirstSecond) {
  const Model ada = answer(loadingAfter("1001"), verdictFor("Ada")).first;
  const Model bobSent = enter(ada, "2002");
  // Bob's answer comes within Ada's second: logged now, shown after it.
  auto [held, effects] = answer(bobSent, verdictFor("Bob"));
  EXPECT_EQ(effects, Effects{info("checkin result: type=checkin name=Bob event=Expo")});
  EXPECT_EQ(panelPicture(held), cardOf("Ada"));
  EXPECT_FALSE(held.loading);
  auto [bob, shown] = held.update(Msg(CardHeldMsg{}));
  EXPECT_EQ(panelPicture(bob), cardOf("Bob"));
  EXPECT_EQ(shown, (Effects{kClearIn5s, kHeld1s}));
  // Ada's clear and Bob's own second come and go; his five seconds end it.
  Model m = bob.update(Msg(CardHeldMsg{})).first.update(Msg(ClearResultMsg{})).first;
  EXPECT_EQ(panelPicture(m), cardOf("Bob"));
  m = m.update(Msg(ClearResultMsg{})).first;
  EXPECT_EQ(panelPicture(m), PanelPicture{});
}

// Faster than a card a second for long, the screen drops the oldest due
// card rather than fall ever further behind the door.
TEST(DoorQueueUpdate, DueCardsAreBounded) {
  Model m = answer(loadingAfter("1"), verdictFor("first")).first;
  for (int i = 0; i <= kMaxWaiting; ++i) {
    m = answer(enter(m, std::to_string(100 + i)), verdictFor(std::to_string(100 + i))).first;
  }
  ASSERT_EQ(m.dueCards.size(), static_cast<std::size_t>(kMaxWaiting));
  EXPECT_EQ(panelPicture(m.update(Msg(CardHeldMsg{})).first), cardOf("101"));
}

TEST(DoorQueueUpdate, ScansDuringACheckinWaitInOrderAndGoAsTheWireFrees) {
  Model m = loadingAfter("1001");
  const Effects queued = enterEffects(m, "2002");
  EXPECT_EQ(queued, (Effects{JournalScan{scanOf("2002")}, info("scan queued: 2002 (1 waiting)")}));
  m = enter(enter(m, "2002"), "3003");
  EXPECT_EQ(m.waiting, (std::vector<Scan>{scanOf("2002"), scanOf("3003")}));
  EXPECT_EQ(serviceStatus(m), "checking in, 2 waiting");

  // Ada's answer: her card, and Bob's scan on the wire in the same update.
  auto [ada, effects] = answer(m, verdictFor("Ada"));
  EXPECT_EQ(effects.front(), Effect(info("checkin result: type=checkin name=Ada event=Expo")));
  // Journalled when it was read, it goes now.
  const Effects tail(effects.end() - 3, effects.end());
  const Effects sent = submitted(m, "2002");
  EXPECT_EQ(tail, Effects(sent.begin() + 1, sent.end()));
  EXPECT_EQ(ada.sending, scanOf("2002"));
  EXPECT_EQ(ada.waiting, std::vector<Scan>{scanOf("3003")});
  EXPECT_EQ(panelPicture(ada), cardOf("Ada"));

  // Bob's comes within Ada's second: Cy's goes; Bob's card waits, then each
  // shows in turn for its second.
  auto [bob, effects2] = answer(ada, verdictFor("Bob"));
  EXPECT_EQ(actionsOf(effects2).back(), Effect(CheckIn{scanOf("3003")}));
  EXPECT_TRUE(bob.waiting.empty());
  const Model cy = answer(bob, verdictFor("Cy")).first;
  EXPECT_EQ(panelPicture(cy), cardOf("Ada"));
  const Model second = cy.update(Msg(CardHeldMsg{})).first;
  EXPECT_EQ(panelPicture(second), cardOf("Bob"));
  const Model third = second.update(Msg(CardHeldMsg{})).first;
  EXPECT_EQ(panelPicture(third), cardOf("Cy"));
}

TEST(DoorQueueUpdate, KnownOfflineAWaitingScanIsBufferedAsSoonAsTheOneAheadEnds) {
  Model m = enter(loadingAfter("1001"), "2002");
  CheckinResultMsg slow{Buffered{}, 1};
  slow.reach = Reach::failedSlow;
  const Effects effects = answer(m, slow).second;
  EXPECT_EQ(actionsOf(effects).back(), Effect(BufferScan{scanOf("2002")}));
}

TEST(DoorQueueUpdate, AFullQueueRefusesTheNextScanVisibly) {
  Model m = loadingAfter("1");
  for (int i = 0; i < kMaxWaiting; ++i) {
    m = enter(m, std::to_string(100 + i));
  }
  ASSERT_EQ(m.waiting.size(), static_cast<std::size_t>(kMaxWaiting));
  auto [refused, effects] = type(m, "999").update(Msg(tui::KeyMsg{"enter"}));
  EXPECT_EQ(effects,
            (Effects{error("scan refused, 16 scans already waiting: 999"), kClearIn5s, kHeld1s}));
  EXPECT_EQ(refused.waiting, m.waiting);
  EXPECT_EQ(refused.refusedScans, 1u);
  EXPECT_EQ(panelPicture(refused), PanelPicture::error(queueFullMessage));
  // The refused attendee may tap again at once: it is not a double read.
  EXPECT_EQ(enterEffects(answer(refused, verdictFor("A")).first, "999"),
            (Effects{JournalScan{scanOf("999")}, info("scan queued: 999 (16 waiting)")}));
}

TEST(DoorQueueUpdate, AReadersDoubleReadIsOneScan) {
  const Model loading = loadingAfter("1001");
  const Model waiting = enter(loading, "2002");
  const Model card = answer(loading, verdictFor("Ada")).first;
  const Model cardPastItsSecond = card.update(Msg(CardHeldMsg{})).first;
  const Model due = answer(enter(card, "2002"), verdictFor("Bob")).first;
  struct Case {
    const char* name;
    const Model& m;
    std::string code;
  };
  const Case cases[] = {
      {"its own check-in runs", loading, "1001"},
      {"it waits its turn", waiting, "2002"},
      {"its own card shows", card, "1001"},
      {"its own card shows past its second", cardPastItsSecond, "1001"},
      {"its own card is due", due, "2002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [next, effects] = type(c.m, c.code).update(Msg(tui::KeyMsg{"enter"}));
    EXPECT_EQ(effects, Effects{info("duplicate read ignored: " + c.code)});
    EXPECT_EQ(next.duplicateReads, c.m.duplicateReads + 1);
    EXPECT_EQ(next.input, "");
    EXPECT_EQ(next.waiting, c.m.waiting);
    EXPECT_EQ(next.loading, c.m.loading);
    EXPECT_EQ(panelPicture(next), panelPicture(c.m));
  }
  // Once its card has gone, the same tag is a new scan (a check-out).
  const Model gone = cardPastItsSecond.update(Msg(ClearResultMsg{})).first;
  EXPECT_EQ(enterEffects(gone, "1001"), submitted(gone, "1001"));
}

TEST(DoorQueueUpdate, DigitsOnePerMessageCollectDuringACardARunDoesNot) {
  Model m = answer(loadingAfter("1001"), verdictFor("Ada")).first;
  m = type(m, "20");
  m = press(m, "02");  // a run in one message
  EXPECT_EQ(m.input, "20");
  // The card's end keeps what the reader typed so far.
  m = m.update(Msg(ClearResultMsg{})).first;
  EXPECT_EQ(m.input, "20");
}

TEST(DoorQueueUpdate, QuittingStoresTheWaitingScansFirstInEveryState) {
  const Model waiting = enter(enter(loadingAfter("1001"), "2002"), "3003");
  const Model withCard = enter(answer(loadingAfter("1001"), verdictFor("Ada")).first, "2002");
  const Model queuedBehindCard = enter(withCard, "5");
  for (const char* key : {"esc", "ctrl+c"}) {
    auto [quit, effects] = waiting.update(Msg(tui::KeyMsg{key}));
    EXPECT_EQ(effects,
              (Effects{StoreWaiting{scanOf("1001"), {scanOf("2002"), scanOf("3003")}}, Quit{}}))
        << key;
    EXPECT_TRUE(quit.waiting.empty());
    EXPECT_EQ(queuedBehindCard.update(Msg(tui::KeyMsg{key})).second,
              (Effects{StoreWaiting{scanOf("2002"), {scanOf("5")}}, Quit{}}));
  }
}

// A scan is one value from its Enter: the moment the input side stamped on
// the Enter is the scan's, in the queue, in the effects and on its card, and
// only the result that names the scan on the wire frees the wire.
TEST(ScanValueUpdate, TheEntersMomentTravelsWithTheScanAndTheResultNamesIt) {
  const ScanMoment first{std::chrono::system_clock::time_point(seconds(1'800'000'000)),
                         clock::BootStamp{"boot", std::chrono::milliseconds(1000)}, "key-1"};
  const ScanMoment second{first.wall + seconds(1), std::nullopt, "key-2"};
  auto stampedEnter = [](const Model& m, const std::string& code, const ScanMoment& at) {
    return type(m, code).update(Msg(KeyReadMsg{tui::KeyMsg{"enter"}, at}));
  };
  auto [sending, sent] = stampedEnter(fresh(), "1001", first);
  const Scan ada{"1001", first};
  EXPECT_EQ(sending.sending, ada);
  EXPECT_EQ(actionsOf(sent).front(), Effect(JournalScan{ada}));
  EXPECT_EQ(actionsOf(sent).back(), Effect(CheckIn{ada}));
  auto [queued, journalled] = stampedEnter(sending, "2002", second);
  const Scan bob{"2002", second};
  EXPECT_EQ(queued.waiting, std::vector<Scan>{bob});
  EXPECT_EQ(actionsOf(journalled), Effects{JournalScan{bob}});

  // A result that names another scan (the same code, another moment) is not
  // the answer of the one on the wire: its card shows, the wire stays busy.
  CheckinResultMsg stray{CheckinResponse{"checkin", "", "Eve", "Expo", false}};
  stray.scan = Scan{"1001", second};
  auto [still, strayEffects] = queued.update(Msg(stray));
  EXPECT_TRUE(still.loading);
  EXPECT_EQ(still.sending, ada);
  EXPECT_EQ(still.waiting, std::vector<Scan>{bob});
  EXPECT_EQ(still.shown, stray.scan);

  // Ada's own: her card names her scan, and Bob's goes with his own moment.
  CheckinResultMsg hers{CheckinResponse{"checkin", "", "Ada", "Expo", false}};
  hers.scan = ada;
  auto [next, effects] = queued.update(Msg(hers));
  EXPECT_EQ(next.shown, ada);
  EXPECT_EQ(next.sending, bob);
  EXPECT_TRUE(next.waiting.empty());
  EXPECT_EQ(actionsOf(effects).back(), Effect(CheckIn{bob}));
  // The same tag again while Bob's runs is a double read, not a third scan.
  auto [twice, none] = stampedEnter(next, "2002", first);
  EXPECT_EQ(twice.duplicateReads, 1u);
  EXPECT_EQ(actionsOf(none), Effects{});
}

// What the reader typed, key by key, and how the code ends.
Model typeKeys(Model m, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    m = press(m, key);
  }
  return m;
}

TEST(CodeRules, EnterLineFeedAndTabEachEndACode) {
  for (const char* end : {"enter", "ctrl+j", "tab"}) {
    SCOPED_TRACE(end);
    const Model typed = type(fresh(), "1234");
    auto [loading, effects] = typed.update(Msg(tui::KeyMsg{end}));
    EXPECT_EQ(effects, submitted(typed, "1234"));
    EXPECT_EQ(loading.input, "");
    EXPECT_EQ(loading.inputKeys, 0);
    // An end key with nothing typed is nothing.
    EXPECT_EQ(fresh().update(Msg(tui::KeyMsg{end})).second, Effects{});
    // A pasted end key's name is text, not an end.
    EXPECT_EQ(type(fresh(), "12").update(Msg(tui::KeyMsg{end, true})).second, Effects{kGap});
  }
}

TEST(CodeRules, ACodeWithAnythingButDigitsIsRefusedWholeWithACard) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string logged;
  };
  const Case cases[] = {
      {"a reader sending hex", {"0", "A", "1", "B", "2", "C", "3", "D"}, "0A1B2C3D"},
      {"the digit row under AZERTY", {"&", "é", "\"", "'", "(", "-"}, "&é\"'(-"},
      {"a letter last", {"1", "2", "3", "4", "x"}, "1234x"},
      {"a space inside", {"12", "1", " ", "2"}, "1 2"},
      {"a paste", {"1"}, "1123"},  // the paste is added below
      {"a control character in a paste", {"5"}, "5[31m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model typing = typeKeys(fresh(), c.keys);
    if (std::string(c.name) == "a paste") {
      typing = typing.update(Msg(tui::KeyMsg{"[123]", true})).first;
    } else if (std::string(c.name) == "a control character in a paste") {
      typing = typing.update(Msg(tui::KeyMsg{"[\x1b[31m]", true})).first;
    }
    EXPECT_TRUE(typing.inputRefused);
    for (const char* end : {"enter", "ctrl+j", "tab"}) {
      auto [refused, effects] = typing.update(Msg(tui::KeyMsg{end}));
      EXPECT_EQ(effects, (Effects{error("unreadable code refused, the reader must send decimal "
                                        "digits: " +
                                        c.logged),
                                  kClearIn5s, kHeld1s}))
          << end;
      EXPECT_FALSE(refused.loading);
      EXPECT_EQ(panelPicture(refused), PanelPicture::error(unreadableCodeMessage));
      EXPECT_EQ(refused.input, "");
      EXPECT_FALSE(refused.inputRefused);
      // The next code is read afresh, and sent.
      const Model cleared = refused.update(Msg(ClearResultMsg{})).first;
      EXPECT_EQ(enterEffects(cleared, "1001"), submitted(cleared, "1001"));
    }
  }
}

TEST(CodeRules, TheLogShowsWhatWasTypedCut) {
  const Model typed = type(fresh(), std::string(40, 'F') + "0");
  const Effects effects = typed.update(Msg(tui::KeyMsg{"enter"})).second;
  EXPECT_EQ(
      linesOf(effects),
      std::vector<Log>{error("unreadable code refused, the reader must send decimal digits: " +
                             std::string(32, 'F') + "...")});
  EXPECT_LE(typed.input.size(), 33u);  // a refused code keeps only its start
}

TEST(CodeRules, ALoneStrayKeyBetweenScansIsIgnored) {
  for (const char* key : {"x", " ", "é"}) {
    SCOPED_TRACE(key);
    const Model stray = press(fresh(), key);
    EXPECT_EQ(stray.update(Msg(tui::KeyMsg{"enter"})).second, Effects{});
    auto [dropped, none] = stray.update(Msg(InputGapMsg{}));
    EXPECT_EQ(none, Effects{});
    EXPECT_EQ(dropped.input, "");
    EXPECT_EQ(panelPicture(dropped), PanelPicture{});
  }
  // Two are no longer stray: someone typed.
  EXPECT_EQ(linesOf(type(fresh(), "xy").update(Msg(tui::KeyMsg{"enter"})).second).size(), 1u);
}

TEST(CodeRules, InputLeftFiveSecondsIsDroppedAndNeverJoinsTheNextCode) {
  // Two digits, then nothing: the latest key's gap drops them.
  const Model partial = type(fresh(), "99");
  ASSERT_EQ(partial.inputGapsPending, 2);
  auto [one, none] = partial.update(Msg(InputGapMsg{}));
  EXPECT_EQ(none, Effects{});
  EXPECT_EQ(one.input, "99");  // the first key's gap: the second key came since
  auto [dropped, effects] = one.update(Msg(InputGapMsg{}));
  EXPECT_EQ(effects, Effects{info("incomplete code dropped, no key for 5 s: 99")});
  EXPECT_EQ(dropped.input, "");
  EXPECT_EQ(dropped.view().find("Reading"), std::string::npos);
  EXPECT_EQ(enterEffects(dropped, "4321"), submitted(dropped, "4321"));

  // A refused code's start is dropped the same way, and logged as typed.
  const Model hex = type(fresh(), "0A");
  EXPECT_EQ(hex.update(Msg(InputGapMsg{})).first.update(Msg(InputGapMsg{})).second,
            Effects{info("incomplete code dropped, no key for 5 s: 0A")});

  // The gaps of a code that ended do not cut the next one short.
  Model next = type(enter(fresh(), "12"), "34");
  for (int i = 0; i < 3; ++i) {
    next = next.update(Msg(InputGapMsg{})).first;
    EXPECT_EQ(next.input, "34") << i;
  }
  EXPECT_EQ(next.update(Msg(InputGapMsg{})).second,
            Effects{info("incomplete code dropped, no key for 5 s: 34")});
}

TEST(CodeRules, ARefusedCodeLeavesTheQueueAndDoubleReadsAsTheyWere) {
  const Model loading = enter(loadingAfter("1001"), "2002");
  const Model refused = press(type(loading, "20A2"), "enter");
  ASSERT_EQ(refused.waiting.size(), 1u);
  EXPECT_EQ(refused.waiting.front().chipCode, "2002");
  ASSERT_TRUE(refused.sending);
  EXPECT_EQ(refused.sending->chipCode, "1001");
  EXPECT_TRUE(refused.loading);
  EXPECT_EQ(panelPicture(refused), PanelPicture::error(unreadableCodeMessage));
  // The tag on the wire and the one waiting are still double reads.
  EXPECT_EQ(enterEffects(refused, "1001"), Effects{info("duplicate read ignored: 1001")});
  EXPECT_EQ(enterEffects(refused, "2002"), Effects{info("duplicate read ignored: 2002")});
  EXPECT_EQ(linesOf(enterEffects(refused, "3003")),
            std::vector<Log>{info("scan queued: 3003 (2 waiting)")});
}

}  // namespace
}  // namespace vantry

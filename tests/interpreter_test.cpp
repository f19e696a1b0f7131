// What the interpreter makes of the models and effects `update` returns: the
// event log's lines, the panel's calls and the service status, in the order
// a scan's road produces them, and the command it hands the loop.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "startup/startup.hpp"
#include "support/fake_clocks.hpp"
#include "support/http_server.hpp"
#include "support/lane_work.hpp"
#include "support/live_checkins.hpp"
#include "support/recording_display.hpp"
#include "support/syslog_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::RecordingDisplay;
using testing::SyslogDaemon;
using testing::TempDir;

// A client that only takes live check-ins, each answered by `scripted`;
// these tests have no buffer to flush.
class LiveOnlyClient : public CheckinClient {
 public:
  explicit LiveOnlyClient(testing::ScriptedLive::Answer answer) : scripted(std::move(answer)) {}
  Result<CheckinResponse> checkin(const std::string&,
                                  const std::string&,
                                  const std::string&) override {
    return Error("no flush here");
  }
  LiveCheckins& live() override { return scripted; }

  testing::ScriptedLive scripted;
};

// A client whose live check-ins have their answer the moment they start:
// the verdict names the chip code. It notes the codes it was sent.
class AnsweringAtOnce final : public LiveOnlyClient {
 public:
  AnsweringAtOnce()
      : LiveOnlyClient(
            [this](const std::string& chipCode, const std::string&) -> Result<CheckinResponse> {
              started.push_back(chipCode);
              return CheckinResponse{"checkin", "", chipCode, "", false};
            }) {}

  std::vector<std::string> started;
};

class Interpret : public ::testing::Test {
 protected:
  TempDir dir;
  SyslogDaemon daemon{dir.file("log"), SyslogDaemon::Kind::stream};
  std::unique_ptr<syslog::Logger> logger = testing::loggerTo(daemon);
  RecordingDisplay display;
  // Check-ins start and their answers are held; no buffer: the work is
  // handed to the loop, never run here.
  std::shared_ptr<AnsweringAtOnce> client = heldClient();
  Interpreter interpreter{logger.get(), display, {client, nullptr, nullptr}};

  static std::shared_ptr<AnsweringAtOnce> heldClient() {
    auto held = std::make_shared<AnsweringAtOnce>();
    held->scripted.hold();
    return held;
  }
  Model model = newModel(0);

  // One message through `update`, then its effects, as the loop's program
  // does it.
  // A result names the scan on the wire.
  Cmd deliver(Msg msg) {
    if (auto* result = std::get_if<CheckinResultMsg>(&msg); result != nullptr && model.sending) {
      result->scan = *model.sending;
    }
    auto [next, effects] = model.update(msg);
    model = std::move(next);
    return interpreter.perform(model, effects);
  }
  void typeCode(const std::string& code) {
    for (char c : code) {
      deliver(Msg(tui::KeyMsg{std::string(1, c)}));
    }
    deliver(Msg(tui::KeyMsg{"enter"}));
  }

  // The lines the daemon received, "<pri>text" each, until none comes.
  std::vector<std::string> logged() { return daemon.texts(); }
};

TEST_F(Interpret, TheStartDrawsNothingTheDisplayAlreadyShows) {
  EXPECT_FALSE(interpreter.perform(model, model.init()));
  deliver(Msg(tui::WindowSizeMsg{80, 24}));
  EXPECT_TRUE(display.calls.empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(Interpret, AScanDayInOrder) {
  typeCode("0042");
  deliver(Msg(tui::SpinnerTickMsg{tui::Clock::now(), model.spinner.id(), model.spinner.tag()}));
  deliver(Msg(CheckinResultMsg{CheckinResponse{"checkin", "", "Ada", "Expo", false}}));
  deliver(Msg(FlushResultMsg{0, 0, std::nullopt}));  // nothing sent, no error: no line
  deliver(Msg(ClearResultMsg{}));

  typeCode("7");
  deliver(Msg(CheckinResultMsg{Buffered{}, 1}));
  deliver(Msg(ClearResultMsg{}));

  typeCode("8");
  deliver(Msg(CheckinResultMsg{Error("authentication failed (401)")}));
  deliver(Msg(FlushResultMsg{2, 1, Error("creating temp buffer: x")}));
  deliver(Msg(ClearResultMsg{}));

  typeCode("9");
  deliver(Msg(CheckinResultMsg{CheckinResponse{"checkout", "", "Ada", "Expo", true}}));
  deliver(Msg(ClearResultMsg{}));
  deliver(Msg(ClearResultMsg{}));  // a second clear finds the panel ready already

  typeCode("10");
  deliver(Msg(CheckinResultMsg{CheckinResponse{"party", "", "", "", false}}));

  EXPECT_EQ(display.calls, (std::vector<std::string>{
                               "ShowLoading",
                               "ShowCheckin(Ada,Expo)",
                               "ShowReady",
                               "ShowLoading",
                               "ShowBuffered",
                               "ShowReady",
                               "ShowLoading",
                               "ShowError(authentication failed (401))",
                               "ShowReady",
                               "ShowLoading",
                               "ShowCheckout(Ada,Expo,true)",
                               "ShowReady",
                               "ShowLoading",
                               "ShowError(Unexpected response)",
                           }));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "<30>scan submitted: 0042",
                          "<30>checkin result: type=checkin name=Ada event=Expo",
                          "<30>scan submitted: 7",
                          "<30>scan buffered (offline)",
                          "<30>scan submitted: 8",
                          "<27>checkin error: authentication failed (401)",
                          "<30>buffer flush: sent=2 remaining=1",
                          "<27>buffer flush error: creating temp buffer: x",
                          "<30>scan submitted: 9",
                          "<30>checkin result: type=checkout name=Ada event=Expo",
                          "<30>scan submitted: 10",
                          "<30>checkin result: type=party name= event=",
                      }));
}

// A frame is held back from the update that starts loading for at most the
// loading hold; one later update while loading does not move that, and the
// result ends it.
TEST_F(Interpret, FramesWhileLoadingAreHeldBackBrieflyFromTheScanOn) {
  deliver(Msg(tui::KeyMsg{"4"}));
  EXPECT_FALSE(interpreter.holdFrame());
  const auto before = tui::Clock::now();
  deliver(Msg(tui::KeyMsg{"enter"}));
  const auto after = tui::Clock::now();
  const auto hold = interpreter.holdFrame();
  ASSERT_TRUE(hold);
  EXPECT_GE(*hold, before + kLoadingHold);
  EXPECT_LE(*hold, after + kLoadingHold);
  deliver(Msg(tui::SpinnerTickMsg{tui::Clock::now(), model.spinner.id(), model.spinner.tag()}));
  EXPECT_EQ(interpreter.holdFrame(), hold);
  deliver(Msg(CheckinResultMsg{CheckinResponse{"checkin", "", "Ada", "Expo", false}}));
  EXPECT_FALSE(interpreter.holdFrame());
}

TEST_F(Interpret, WithoutAnEventLogOnlyThePanelIsDrawn) {
  Interpreter quiet(nullptr, display, {});
  model = model.update(Msg(tui::KeyMsg{"5"})).first;
  auto [next, effects] = model.update(Msg(tui::KeyMsg{"enter"}));
  quiet.perform(next, effects);
  EXPECT_EQ(display.calls, std::vector<std::string>{"ShowLoading"});
  EXPECT_TRUE(logged().empty());
}

// The lines are written first, then the panel drawn, then the status sent;
// the loop then gets one command with the timers, the work and the end, in
// the order the update asked for them.
TEST_F(Interpret, LinesThenPanelThenStatusThenOneCommandInOrder) {
  std::vector<std::string> statuses;
  std::vector<std::size_t> drawnAtStatus;
  interpreter.sendStatus([&](const std::string& status) {
    statuses.push_back(status);
    drawnAtStatus.push_back(display.calls.size());
  });
  EXPECT_FALSE(interpreter.perform(model, model.init()));
  model.loading = true;
  const tui::SpinnerTickMsg tick{{}, 7, 0};
  const Cmd cmd = interpreter.perform(
      model, {Log{Severity::info, "one"}, After{std::chrono::seconds(0), tick},
              CheckIn{Scan{"0042", {}}}, Log{Severity::err, "two"}, BufferScan{Scan{"7", {}}},
              Flush{true}, After{std::chrono::seconds(30), FlushTickMsg{}}, Quit{}});
  EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "checking in"}));
  EXPECT_EQ(drawnAtStatus, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(display.calls, std::vector<std::string>{"ShowLoading"});
  EXPECT_EQ(logged(), (std::vector<std::string>{"<30>one", "<27>two"}));
  // The check-in's exchange has started; its answer is not in yet.
  EXPECT_EQ(client->started, std::vector<std::string>{"0042"});

  ASSERT_EQ(cmd.kind(), Cmd::Kind::batch);
  std::vector<Cmd::Kind> kinds;
  for (const Cmd& member : cmd.members()) {
    kinds.push_back(member.kind());
  }
  EXPECT_EQ(kinds, (std::vector<Cmd::Kind>{Cmd::Kind::timer, Cmd::Kind::runOn, Cmd::Kind::runOn,
                                           Cmd::Kind::timer, Cmd::Kind::quit}));
  // Stored scans on one lane, the flush on another: a scan never waits
  // behind a flush.
  EXPECT_EQ(cmd.members()[1].lane(), "checkin");
  EXPECT_EQ(cmd.members()[2].lane(), "flush");
  EXPECT_EQ(cmd.members()[0].delay(), tui::Clock::duration::zero());
  EXPECT_EQ(std::get<tui::SpinnerTickMsg>(cmd.members()[0].message()), tick);
  EXPECT_EQ(cmd.members()[3].delay(), std::chrono::seconds(30));
  EXPECT_TRUE(std::holds_alternative<FlushTickMsg>(cmd.members()[3].message()));

  // An unchanged status is not sent again.
  interpreter.perform(model, {});
  EXPECT_EQ(statuses.size(), 2u);
}

// The interpreter runs a live scan's exchange on the loop's thread, which
// polls it: the request leaves during the update, the answer comes
// back from the source as a message of no delay, and only storing a scan the
// server never saw goes to the lane.
class InterpretLive : public ::testing::Test {
 protected:
  TempDir dir;
  RecordingDisplay display;
  Model model = newModel(0);

  Interpreter::Services servicesFor(const std::string& endpoint) {
    return {newApiClient(Config{endpoint, "kiosk", "s3cret", false}),
            newScanBuffer(dir.path().string()), nullptr};
  }
  Cmd submit(Interpreter& interpreter, const std::string& code) {
    Cmd last;
    std::vector<std::string> keys;
    for (const char c : code) {
      keys.emplace_back(1, c);
    }
    keys.emplace_back("enter");
    for (const std::string& key : keys) {
      auto [next, effects] = model.update(Msg(tui::KeyMsg{key}));
      model = std::move(next);
      last = interpreter.perform(model, effects);
    }
    return last;
  }
  // What came back for the scan: with the Enter's own command when the
  // answer was in before the update ended (a server close by), or else from
  // the source, polled as the loop does until it leaves work for the loop.
  static Cmd answerTo(const Cmd& enter, tui::Source<Msg>& source) {
    if (enter.kind() == Cmd::Kind::batch) {
      for (const Cmd& member : enter.members()) {
        if (member.kind() != Cmd::Kind::timer ||
            !std::holds_alternative<tui::SpinnerTickMsg>(member.message())) {
          return member;
        }
      }
    }
    return settle(source);
  }
  static Cmd settle(tui::Source<Msg>& source) {
    const auto giveUp = tui::Clock::now() + std::chrono::seconds(30);
    while (tui::Clock::now() < giveUp) {
      std::vector<pollfd> fds;
      const auto due = source.want(fds);
      int timeout = 1000;
      if (due) {
        timeout = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(*due - tui::Clock::now()).count(), 0,
            1000));
      }
      ::poll(fds.data(), fds.size(), timeout);
      if (Cmd cmd = source.ready(fds)) {
        return cmd;
      }
    }
    ADD_FAILURE() << "nothing came back";
    return Cmd();
  }
};

// A panel that, shown the loading picture, waits a while for the server to
// have had `expected` requests, and notes whether it had.
struct PanelWatchingTheServer final : Display {
  const testing::LocalHttpServer* srv = nullptr;
  std::size_t expected = 0;
  std::vector<bool> hadThem;
  void show(const PanelPicture& picture) override {
    if (picture.kind != PanelPicture::Kind::loading) {
      return;
    }
    for (int i = 0; i < 2000 && srv->requestCount() < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hadThem.push_back(srv->requestCount() >= expected);
  }
  void close() override {}
};

TEST_F(InterpretLive, AVerdictComesBackOnTheLoopWithoutALane) {
  testing::LocalHttpServer srv;
  srv.server().Post("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"type":"checkin","name":"Ada"})", "application/json");
  });
  srv.start();
  PanelWatchingTheServer panel;
  panel.srv = &srv;
  Interpreter interpreter(nullptr, panel, servicesFor(srv.url("/api")));
  tui::Source<Msg>& source = interpreter;

  // The Enter's command holds no work on a lane: the spinner's timer, and
  // the answer when it was in already.
  const Cmd enter = submit(interpreter, "0042");
  const Cmd back = answerTo(enter, source);
  ASSERT_EQ(back.kind(), Cmd::Kind::timer);
  EXPECT_EQ(back.delay(), tui::Clock::duration::zero());
  const auto& result = std::get<CheckinResultMsg>(back.message());
  ASSERT_TRUE(std::holds_alternative<CheckinResponse>(result.outcome));
  EXPECT_EQ(std::get<CheckinResponse>(result.outcome).name, "Ada");
  EXPECT_EQ(result.reach, Reach::answered);
  EXPECT_EQ(srv.requests().back().body, R"({"chip_code":"0042"})");

  // On the connection now kept, the next scan's request is out before the
  // panel is drawn: the exchange does not wait for the panel.
  for (const Msg& msg : {back.message(), Msg(ClearResultMsg{})}) {
    auto [next, effects] = model.update(msg);
    model = std::move(next);
    interpreter.perform(model, effects);
  }
  panel.expected = 2;
  const Cmd enter2 = submit(interpreter, "7");
  ASSERT_EQ(panel.hadThem.size(), 2u);  // the first scan's, expecting nothing, and this one's
  EXPECT_TRUE(panel.hadThem[1]);
  const Cmd second = answerTo(enter2, source);
  ASSERT_EQ(second.kind(), Cmd::Kind::timer);
  EXPECT_EQ(srv.connectionCount(), 1u);
}

TEST_F(InterpretLive, AnAnswerInBeforeTheUpdateEndsComesWithItsCommand) {
  Interpreter interpreter(
      nullptr, display,
      {std::make_shared<AnsweringAtOnce>(), newScanBuffer(dir.path().string()), nullptr});
  const Cmd enter = submit(interpreter, "0042");
  ASSERT_EQ(enter.kind(), Cmd::Kind::batch);
  ASSERT_EQ(enter.members().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<tui::SpinnerTickMsg>(enter.members()[0].message()));
  const Cmd& answer = enter.members()[1];
  ASSERT_EQ(answer.kind(), Cmd::Kind::timer);
  EXPECT_EQ(answer.delay(), tui::Clock::duration::zero());
  const auto& result = std::get<CheckinResultMsg>(answer.message());
  ASSERT_TRUE(std::holds_alternative<CheckinResponse>(result.outcome));
  EXPECT_EQ(std::get<CheckinResponse>(result.outcome).name, "0042");
}

// An answer held back keeps nothing waiting: the Enter's command is the
// spinner alone, the loop's turns find nothing, and the answer comes with
// the first turn after it is let go.
TEST_F(InterpretLive, AHeldAnswerComesOnALaterTurnOfTheLoop) {
  const auto client = std::make_shared<AnsweringAtOnce>();
  client->scripted.hold();
  Interpreter interpreter(nullptr, display, {client, newScanBuffer(dir.path().string()), nullptr});
  const Cmd enter = submit(interpreter, "0042");
  ASSERT_EQ(enter.kind(), Cmd::Kind::timer);
  EXPECT_TRUE(std::holds_alternative<tui::SpinnerTickMsg>(enter.message()));
  std::vector<pollfd> fds;
  EXPECT_FALSE(interpreter.want(fds));
  EXPECT_FALSE(interpreter.ready(fds));

  client->scripted.release();
  const Cmd back = settle(interpreter);
  ASSERT_EQ(back.kind(), Cmd::Kind::timer);
  const auto& result = std::get<CheckinResultMsg>(back.message());
  ASSERT_TRUE(std::holds_alternative<CheckinResponse>(result.outcome));
  EXPECT_EQ(std::get<CheckinResponse>(result.outcome).name, "0042");
}

// A scan that waited its turn behind another goes out with the moment of
// its Enter, on the clock a stored scan would use: here a wall clock two
// days behind, set right by the server's clock as an answer showed it. The
// scan sent at once goes without one: the server takes its arrival.
TEST_F(InterpretLive, AScanThatWaitedItsTurnGoesOutWithItsScanTime) {
  using namespace std::chrono;
  testing::FakeClocks clocks(sys_days{year{2027} / January / 5} + hours(9));
  clocks.setWallOffset(-hours(48));
  const auto scanClock = std::make_shared<ScanClock>(clocks.clocks());
  scanClock->learnServerDate(clocks.trueNow());
  const auto client = std::make_shared<AnsweringAtOnce>();
  client->scripted.hold();
  Interpreter interpreter(nullptr, display,
                          {client, newScanBuffer(dir.path().string()), scanClock});
  const auto step = [&](Msg msg) {
    auto [next, effects] = model.update(msg);
    model = std::move(next);
    return interpreter.perform(model, effects);
  };
  const auto scan = [&](const std::string& code) {
    for (const char c : code) {
      step(Msg(KeyReadMsg{tui::KeyMsg{std::string(1, c)}}));
    }
    step(Msg(KeyReadMsg{tui::KeyMsg{"enter"}, scanClock->now()}));
  };
  scan("1001");
  scan("1002");  // waits behind 1001
  clocks.advance(seconds(3));
  client->scripted.release();
  const Cmd first = settle(interpreter);
  ASSERT_EQ(first.kind(), Cmd::Kind::timer);
  step(first.message());
  ASSERT_EQ(client->scripted.sent().size(), 2u);
  EXPECT_EQ(client->scripted.sent()[0].chipCode, "1001");
  EXPECT_EQ(client->scripted.sent()[0].scannedAt, "");
  EXPECT_EQ(client->scripted.sent()[1].chipCode, "1002");
  EXPECT_EQ(client->scripted.sent()[1].scannedAt, "2027-01-05T09:00:00Z");
  EXPECT_FALSE(client->scripted.sent()[1].key.empty());
}

// A journal that cannot be written (here a disk full at every sync) stops
// no scan: each is sent and answered as without a journal, and the log says
// so once.
TEST_F(InterpretLive, AJournalThatCannotBeWrittenStopsNoScan) {
  SyslogDaemon daemon{dir.file("log"), SyslogDaemon::Kind::stream};
  const std::unique_ptr<syslog::Logger> logger = testing::loggerTo(daemon);
  const auto buffer = newScanBuffer(dir.path().string());
  const auto journal = std::make_shared<ScanJournal>(buffer->path(), [](int) {
    errno = ENOSPC;
    return -1;
  });
  ASSERT_TRUE(journal->open());
  const auto client = std::make_shared<AnsweringAtOnce>();
  Interpreter interpreter(logger.get(), display, {client, buffer, nullptr, journal});
  const auto step = [&](const Msg& msg) {
    auto [next, effects] = model.update(msg);
    model = std::move(next);
    return interpreter.perform(model, effects);
  };
  for (const std::string code : {"1001", "1002"}) {
    const Cmd enter = submit(interpreter, code);
    std::vector<Msg> told;
    testing::runLane(enter, "journal", &told);
    for (const Msg& msg : told) {
      step(msg);
    }
    // The answer came in before the update ended, beside the journal's work.
    const auto& members = enter.members();
    const auto back = std::find_if(members.begin(), members.end(), [](const Cmd& c) {
      return c.kind() == Cmd::Kind::timer && std::holds_alternative<CheckinResultMsg>(c.message());
    });
    ASSERT_NE(back, members.end());
    step(back->message());
    step(Msg(CardHeldMsg{}));
    step(Msg(ClearResultMsg{}));
  }
  EXPECT_EQ(client->started, (std::vector<std::string>{"1001", "1002"}));
  const std::vector<std::string> lines = daemon.texts();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "<27>scan journal: cannot write, scans go on without it: ");
                          }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("<30>checkin result: type=checkin");
                          }),
            2)
      << ::testing::PrintToString(lines);
}

TEST_F(InterpretLive, AScanTheServerNeverSawIsStoredOnTheLane) {
  Interpreter interpreter(
      nullptr, display,
      servicesFor("http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api"));
  tui::Source<Msg>& source = interpreter;
  const Cmd back = answerTo(submit(interpreter, "0042"), source);
  ASSERT_EQ(back.kind(), Cmd::Kind::runOn);
  EXPECT_EQ(back.lane(), "checkin");
  // Nothing is stored until the lane runs the work.
  const std::string path = bufferPathFor(dir.path().string());
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto result = std::get<CheckinResultMsg>(back.fn()().value());
  EXPECT_TRUE(std::holds_alternative<Buffered>(result.outcome));
  EXPECT_EQ(result.pending, 1);
  EXPECT_EQ(result.reach, Reach::failedFast);
  std::ifstream in(path);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(stored.starts_with(R"({"chip_code":"0042","scanned_at":")")) << stored;
}

// Scans read and not yet at the server when the run ends are in the buffer
// file before the quit command is handed to the loop, each with its own
// moment and key, whether the operator quit or a signal ended the loop: the
// one on the wire (no answer's head yet: its client never answers) and those
// waiting behind it. The journal lets go of each once the buffer has it.
// A client whose live check-ins are started and never answered.
class HeldLiveClient final : public LiveOnlyClient {
 public:
  HeldLiveClient()
      : LiveOnlyClient([](const std::string&, const std::string&) {
          return Result<CheckinResponse>(Error("never answered"));
        }) {
    scripted.hold();
  }
};

bool holdsQuit(const Cmd& cmd) {
  if (cmd.kind() == Cmd::Kind::batch) {
    return std::any_of(cmd.members().begin(), cmd.members().end(), holdsQuit);
  }
  return cmd.kind() == Cmd::Kind::quit;
}

TEST(InterpretQuit, TheScanOnTheWireAndTheWaitingOnesAreStoredBeforeTheRunEnds) {
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "signal" : "Esc");
    TempDir dir;
    RecordingDisplay display;
    const auto buffer = newScanBuffer(dir.path().string());
    const auto journal = std::make_shared<ScanJournal>(buffer->path());
    ASSERT_TRUE(journal->open());
    HeldLiveClient client;  // the uplink a black hole: nothing ever answers
    Interpreter interpreter{
        nullptr,
        display,
        {std::shared_ptr<CheckinClient>(&client, [](CheckinClient*) {}), buffer, nullptr, journal}};
    KioskProgram program = startProgram(newModel(0), interpreter);
    std::vector<Cmd> journalled;
    for (const char* key : {"1", "enter", "2", "enter", "3", "enter"}) {
      auto [next, cmd] = turn(program, Msg(tui::KeyMsg{key}), interpreter);
      program = std::move(next);
      journalled.push_back(std::move(cmd));
    }
    ASSERT_TRUE(program.model.sending);
    ASSERT_EQ(program.model.waiting.size(), 2u);
    const std::vector<Scan> read = {*program.model.sending, program.model.waiting[0],
                                    program.model.waiting[1]};
    // The journal's syncs, as the lane "journal" would run them.
    for (const Cmd& cmd : journalled) {
      testing::runLane(cmd, "journal");
    }
    ASSERT_EQ(journal->left()->size(), 3u);
    EXPECT_EQ(buffer->count(), 0);

    const Msg quit = bySignal ? Msg(tui::QuitMsg{}) : Msg(tui::KeyMsg{"esc"});
    auto [last, cmd] = turn(program, quit, interpreter);
    EXPECT_TRUE(holdsQuit(cmd));
    std::ifstream in(bufferPathFor(dir.path().string()));
    std::vector<std::pair<std::string, std::string>> stored;
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line);
      stored.emplace_back(j.at("chip_code").get<std::string>(),
                          j.at("idempotency_key").get<std::string>());
    }
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(stored[i], std::make_pair(read[i].chipCode, read[i].moment.key));
    }
    EXPECT_EQ(interpreter.metrics().storedAtQuit, 3u);
    EXPECT_TRUE(journal->left()->empty());
  }
}

}  // namespace
}  // namespace vantry

// What the loop's outlet makes of the models Update returns: the event log's
// lines and the panel's calls, in the order a scan's road produces them.
#include <gtest/gtest.h>

#include "startup/startup.hpp"
#include "support/recording_display.hpp"
#include "support/syslog_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::RecordingDisplay;
using testing::SyslogDaemon;
using testing::TempDir;

// Feeds messages through the model's update and hands each resulting model to one long-lived
// outlet, then compares what reached a recording display and a local syslog daemon. No network or
// terminal takes part: the tests make up the check-in, flush and clear results themselves. The
// model and the outlet both carry over from message to message within a test, so the expected
// lists depend on the exact order of deliveries. Members are initialised in declaration order,
// which matters here: the logger needs the daemon's path, and the outlet needs the logger and the
// display.
class Outlet : public ::testing::Test {
 protected:
  TempDir dir;
  SyslogDaemon daemon{dir.file("log"), SyslogDaemon::Kind::stream};
  std::unique_ptr<syslog::Logger> logger = openLogger();
  RecordingDisplay display;
  KioskOutlet outlet{logger.get(), display};
  Model model = newModel(nullptr, nullptr, 0);

  // A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the null it then returns reaches the outlet as "no event log".
  std::unique_ptr<syslog::Logger> openLogger() {
    syslog::Options options;
    options.paths = {daemon.path()};
    auto opened = syslog::Logger::open("vantry-checkin", options);
    EXPECT_TRUE(opened);
    return opened ? std::move(opened.value()) : nullptr;
  }

  // One message through Update, then the outlet, as the loop does it.
  void deliver(const Msg& msg) {
    // Only the model half of update's result is kept; whatever else it returns is dropped, so
    // follow-up results arrive only when a test delivers them.
    model = model.update(msg).first;
    outlet(model);
  }
  void typeCode(const std::string& code) {
    for (char c : code) {
      deliver(Msg(tui::KeyMsg{std::string(1, c)}));
    }
    deliver(Msg(tui::KeyMsg{"enter"}));
  }

  // The lines the daemon received, "<pri>text" each, until none comes.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    // Reading consumes the lines, and the end is known only by 200 ms of silence. The text's
    // length is the size less the position of "]: " less 4, for that separator and the newline:
    // with size 29 and the separator at 23, the text starts at 26 and is 2 long.
    while (auto line = daemon.next(std::chrono::milliseconds(200))) {
      // "<pri>Mmm dd hh:mm:ss tag[pid]: text\n" -> "<pri>text"
      lines.push_back(line->substr(0, line->find('>') + 1) +
                      line->substr(line->find("]: ") + 3, line->size() - line->find("]: ") - 4));
    }
    return lines;
  }
};

TEST_F(Outlet, TheStartDrawsNothingTheDisplayAlreadyShows) {
  outlet(model);
  deliver(Msg(tui::WindowSizeMsg{80, 24}));
  EXPECT_TRUE(display.calls.empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(Outlet, AScanDayInOrder) {
  typeCode("0042");
  // The tick changes the model while the scan is still loading; the single ShowLoading expected
  // for this scan shows that such a redraw does not repeat the panel call.
  deliver(Msg(tui::SpinnerTickMsg{tui::Clock::now(), model.spinner.id(), model.spinner.tag()}));
  deliver(Msg(CheckinResultMsg{{"checkin", "", "Ada", "Expo", false}, std::nullopt, false, {}}));
  deliver(Msg(FlushResultMsg{0, 0, std::nullopt}));  // nothing sent, no error: no line
  deliver(Msg(ClearResultMsg{}));

  typeCode("7");
  deliver(Msg(CheckinResultMsg{{}, std::nullopt, true, 1}));
  deliver(Msg(ClearResultMsg{}));

  typeCode("8");
  CheckinResultMsg refused;
  refused.err = Error("authentication failed (401)");
  deliver(Msg(refused));
  // One flush result can give two log lines, the counts and the error, and no panel call.
  deliver(Msg(FlushResultMsg{2, 1, Error("creating temp buffer: x")}));
  deliver(Msg(ClearResultMsg{}));

  typeCode("9");
  deliver(Msg(CheckinResultMsg{{"checkout", "", "Ada", "Expo", true}, std::nullopt, false, {}}));
  deliver(Msg(ClearResultMsg{}));
  deliver(Msg(ClearResultMsg{}));  // a second clear finds the panel ready already

  typeCode("10");
  // An unknown type is an error on the panel, yet the log still records it as an ordinary result
  // with empty fields.
  deliver(Msg(CheckinResultMsg{{"party", "", "", "", false}, std::nullopt, false, {}}));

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
  // The number is the syslog facility times 8 plus the severity: daemon is 3, so info (6) gives 30
  // and error (3) gives 27.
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

TEST_F(Outlet, WithoutAnEventLogOnlyThePanelIsDrawn) {
  KioskOutlet quiet(nullptr, display);
  // Goes round deliver, which would also run the fixture's outlet and so add its log lines and
  // panel calls to those checked here.
  model = model.update(Msg(tui::KeyMsg{"5"})).first;
  model = model.update(Msg(tui::KeyMsg{"enter"})).first;
  quiet(model);
  EXPECT_EQ(display.calls, std::vector<std::string>{"ShowLoading"});
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace vantry

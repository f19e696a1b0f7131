// The kiosk's counters for Prometheus: what the file says after each kind of
// scan, an outage and a flush; that promtool takes every file written; that
// a reader never sees half a file; and that a directory the kiosk can't
// write is logged once and changes nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "buffer/buffer.hpp"
#include "metrics/metrics.hpp"
#include "startup/startup.hpp"
#include "support/file_content.hpp"
#include "support/lane_work.hpp"
#include "support/recording_display.hpp"
#include "support/syslog_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using std::chrono::seconds;
using testing::readFile;
using testing::RecordingDisplay;
using testing::SyslogDaemon;
using testing::TempDir;
using TimePoint = std::chrono::system_clock::time_point;

// The samples of a text, "name{labels}" to value; help and type lines
// left out.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Each sample named has the value given; the others are not looked at.
void expectSamples(const std::string& text, const std::map<std::string, std::string>& want) {
  const std::map<std::string, std::string> have = samples(text);
  for (const auto& [name, value] : want) {
    const auto found = have.find(name);
    EXPECT_TRUE(found != have.end() && found->second == value)
        << name << ": " << (found == have.end() ? "missing" : found->second) << ", want " << value;
  }
}

bool havePromtool() {
  return std::system("command -v promtool >/dev/null 2>&1") == 0;
}

// What `promtool check metrics` says of a text (it lints as well as parses:
// names, units, help texts); empty when it accepts the text.
std::string promtoolProblems(const std::string& text) {
  TempDir dir;
  const std::string file = dir.file("in.prom");
  std::ofstream(file, std::ios::binary) << text;
  const std::string command = "promtool check metrics < '" + file + "' 2>&1; echo \"exit=$?\"";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
    }
    ::pclose(p);
  }
  return out == "exit=0\n" ? "" : out;
}

#define EXPECT_PROMTOOL_ACCEPTS(text)                  \
  do {                                                 \
    if (havePromtool()) {                              \
      EXPECT_EQ(promtoolProblems(text), "") << (text); \
    }                                                  \
  } while (0)

const TimePoint kT0 = TimePoint(seconds(1797550000));

// The model and the counters, fed one message at a time as the loop's
// program feeds them.
struct Door {
  Model model = newModel(0);
  KioskMetrics metrics;

  void deliver(const Msg& msg) {
    auto [next, effects] = model.update(msg);
    model = std::move(next);
    metrics.observe(msg, model);
    metrics.pending = model.bufferCount;
  }
  void verdict(const std::string& type, TimePoint at) {
    deliver(Msg(CheckinResultMsg{CheckinResponse{type, "m", "Ada", "Expo", false}, std::nullopt,
                                 Reach::answered, at}));
    deliver(Msg(ClearResultMsg{}));
  }
};

TEST(Metrics, ScansOfEachOutcomeAnOutageAndAFlush) {
  Door door;
  std::string text = renderMetrics(door.metrics, std::nullopt);
  EXPECT_PROMTOOL_ACCEPTS(text);
  // Every series is there from the start, counters at zero; the clock's
  // offset only once an answer has named the server's time.
  EXPECT_EQ(
      samples(text),
      (std::map<std::string, std::string>{
          {"vantry_checkin_scans_total{outcome=\"checkin\"}", "0"},
          {"vantry_checkin_scans_total{outcome=\"checkout\"}", "0"},
          {"vantry_checkin_scans_total{outcome=\"error\"}", "0"},
          {"vantry_checkin_scans_total{outcome=\"buffered\"}", "0"},
          {"vantry_checkin_scans_pending", "0"},
          {"vantry_checkin_oldest_pending_scan_age_seconds", "0"},
          {"vantry_checkin_offline", "0"},
          {"vantry_checkin_offline_since_timestamp_seconds", "0"},
          {"vantry_checkin_last_answer_timestamp_seconds", "0"},
          {"vantry_checkin_flushes_total", "0"},
          {"vantry_checkin_flushed_scans_total", "0"},
          {"vantry_checkin_duplicate_reads_total", "0"},
          {"vantry_checkin_scans_stored_at_quit_total", "0"},
          {"vantry_checkin_scans_recovered_total", "0"},
          {"vantry_checkin_scans_refused_by_key_total", "0"},
          {"vantry_checkin_build_info{version=\"" + std::string(programVersion()) + "\"}", "1"},
      }));

  // A check-in whose answer showed the system clock 3 s ahead of the
  // server's (a Date names its second; its middle counts).
  door.deliver(Msg(CheckinResultMsg{
      CheckinResponse{"checkin", "", "Ada", "Expo", false}, std::nullopt, Reach::answered, kT0,
      ClockComparison{kT0, kT0 - seconds(3) - std::chrono::milliseconds(500)}}));
  door.deliver(Msg(ClearResultMsg{}));
  door.verdict("checkout", kT0 + seconds(10));
  door.verdict("error", kT0 + seconds(20));     // the server's refusal
  door.verdict("surprise", kT0 + seconds(30));  // shown as an unexpected response
  door.deliver(Msg(CheckinResultMsg{Error("authentication failed (401)"), std::nullopt,
                                    Reach::answered, kT0 + seconds(40)}));
  door.deliver(Msg(ClearResultMsg{}));
  text = renderMetrics(door.metrics, std::nullopt);
  EXPECT_PROMTOOL_ACCEPTS(text);
  expectSamples(text, {
                          {"vantry_checkin_scans_total{outcome=\"checkin\"}", "1"},
                          {"vantry_checkin_scans_total{outcome=\"checkout\"}", "1"},
                          {"vantry_checkin_scans_total{outcome=\"error\"}", "3"},
                          {"vantry_checkin_last_answer_timestamp_seconds", "1797550040"},
                          {"vantry_checkin_clock_offset_seconds", "3"},
                          {"vantry_checkin_offline", "0"},
                      });

  // The uplink dies: a scan waits out the time limit and is buffered, the
  // next is buffered at once. The age of the oldest is read as the file is
  // written.
  door.deliver(Msg(CheckinResultMsg{Buffered{}, 1, Reach::failedSlow, kT0 + seconds(100)}));
  door.deliver(Msg(ClearResultMsg{}));
  door.deliver(Msg(CheckinResultMsg{Buffered{}, 2, std::nullopt, kT0 + seconds(130)}));
  text = renderMetrics(door.metrics, seconds(42));
  EXPECT_PROMTOOL_ACCEPTS(text);
  expectSamples(text, {
                          {"vantry_checkin_scans_total{outcome=\"buffered\"}", "2"},
                          {"vantry_checkin_scans_pending", "2"},
                          {"vantry_checkin_oldest_pending_scan_age_seconds", "42"},
                          {"vantry_checkin_offline", "1"},
                          {"vantry_checkin_offline_since_timestamp_seconds", "1797550100"},
                          {"vantry_checkin_last_answer_timestamp_seconds", "1797550040"},
                      });

  // A flush that finds the server again takes both; the server's clock now
  // agrees with the system's.
  FlushResultMsg flushed;
  flushed.sent = 2;
  flushed.remaining = 0;
  flushed.reach = Reach::answered;
  flushed.finishedAt = kT0 + seconds(200);
  flushed.clock = ClockComparison{kT0 + seconds(200), kT0 + seconds(200)};
  door.deliver(Msg(flushed));
  text = renderMetrics(door.metrics, std::nullopt);
  EXPECT_PROMTOOL_ACCEPTS(text);
  expectSamples(text, {
                          {"vantry_checkin_scans_pending", "0"},
                          {"vantry_checkin_oldest_pending_scan_age_seconds", "0"},
                          {"vantry_checkin_offline", "0"},
                          {"vantry_checkin_offline_since_timestamp_seconds", "0"},
                          {"vantry_checkin_last_answer_timestamp_seconds", "1797550200"},
                          {"vantry_checkin_flushes_total", "1"},
                          {"vantry_checkin_flushed_scans_total", "2"},
                          {"vantry_checkin_clock_offset_seconds", "-0.5"},
                          // Counters only grow.
                          {"vantry_checkin_scans_total{outcome=\"buffered\"}", "2"},
                          {"vantry_checkin_scans_total{outcome=\"checkin\"}", "1"},
                      });

  // A reader reads the same tag twice while its check-in runs: one scan.
  for (const char* key : {"7", "enter", "7", "enter"}) {
    door.deliver(Msg(tui::KeyMsg{key}));
  }
  expectSamples(renderMetrics(door.metrics, std::nullopt),
                {{"vantry_checkin_duplicate_reads_total", "1"}});

  // While "7" is still under way the queue fills; the scan after it is
  // refused with an error card, and counted so.
  for (int i = 0; i <= kMaxWaiting; ++i) {
    for (const char digit : std::to_string(100 + i)) {
      door.deliver(Msg(tui::KeyMsg{std::string(1, digit)}));
    }
    door.deliver(Msg(tui::KeyMsg{"enter"}));
  }
  EXPECT_EQ(door.model.refusedScans, 1u);
  expectSamples(renderMetrics(door.metrics, std::nullopt),
                {{"vantry_checkin_scans_total{outcome=\"error\"}", "4"}});
}

// A refused connection buffers the scan without making the model offline
// (trying again costs nothing), but the door is no less cut off for the
// front desk; a flush that fails the same way keeps it so.
TEST(Metrics, AFastFailureIsOfflineToo) {
  Door door;
  door.deliver(Msg(CheckinResultMsg{Buffered{}, 1, Reach::failedFast, kT0}));
  EXPECT_FALSE(door.model.offlineSince);
  EXPECT_TRUE(door.metrics.offline);
  EXPECT_EQ(door.metrics.offlineSince, kT0);
  FlushResultMsg failed;
  failed.remaining = 1;
  failed.err = Error("connection refused");
  failed.reach = Reach::failedFast;
  failed.finishedAt = kT0 + seconds(30);
  door.deliver(Msg(failed));
  EXPECT_EQ(door.metrics.offlineSince, kT0);
  EXPECT_EQ(door.metrics.flushes, 1U);
  EXPECT_EQ(door.metrics.flushedScans, 0U);
}

TEST(MetricsFile, AReaderPollingThePathNeverSeesAPartialFile) {
  TempDir dir;
  const std::string path = dir.file("vantry-checkin.prom");
  // Two texts of very different sizes, the larger well over a pipe's or a
  // page's worth, so a torn write would show.
  KioskMetrics small;
  const std::string a = renderMetrics(small, std::nullopt);
  std::string b = a;
  while (b.size() < 200000) {
    b += "# padding line to make the file large enough to be written in several pieces\n";
  }
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(writeMetricsFile(path, a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = readFile(path);
      if (seen != a && seen != b) {
        torn.fetch_add(1);
      }
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(writeMetricsFile(path, i % 2 == 0 ? b : a));
  }
  // The reader has seen at least a few files whatever the machine's load.
  while (reads.load() < 20) {
    ASSERT_TRUE(writeMetricsFile(path, b));
  }
  done = true;
  reader.join();
  ::umask(oldMask);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_PROMTOOL_ACCEPTS(a);
  EXPECT_PROMTOOL_ACCEPTS(b);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The exporter reads it as another user, whatever the kiosk's umask.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
}

// A temporary file left by a writer that died is replaced; what stands at
// the path is replaced whole, a symbolic link included (never written
// through).
TEST(MetricsFile, ReplacesWhatStandsThere) {
  TempDir dir;
  const std::string path = dir.file("m.prom");
  std::ofstream(path + ".tmp") << "half a fi";
  std::ofstream(dir.file("elsewhere")) << "keep\n";
  std::filesystem::create_symlink(dir.file("elsewhere"), path);
  const std::string text = renderMetrics(KioskMetrics{}, std::nullopt);
  ASSERT_TRUE(writeMetricsFile(path, text));
  EXPECT_EQ(readFile(path), text);
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readFile(dir.file("elsewhere")), "keep\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(MetricsPublisher, WritesOnChangeAndWhenDueWithOneWriteWaiting) {
  TempDir dir;
  MetricsPublisher pub(dir.file("m.prom"), [] { return seconds(7); });
  const auto t0 = MetricsPublisher::Clock::now();
  KioskMetrics m;
  ASSERT_TRUE(pub.offer(m, t0));
  // Unchanged, not yet due: nothing. Changed while the first write still
  // waits: that write takes the new values, no second one is started.
  EXPECT_FALSE(pub.offer(m, t0 + seconds(1)));
  m.checkins = 1;
  m.pending = 1;
  EXPECT_FALSE(pub.offer(m, t0 + seconds(2)));
  pub.writeJob()();
  expectSamples(readFile(dir.file("m.prom")),
                {
                    {"vantry_checkin_scans_total{outcome=\"checkin\"}", "1"},
                    {"vantry_checkin_oldest_pending_scan_age_seconds", "7"},
                });
  // A job with nothing left to write does nothing.
  std::filesystem::remove(dir.file("m.prom"));
  pub.writeJob()();
  EXPECT_FALSE(std::filesystem::exists(dir.file("m.prom")));
  // Unchanged values are written again once the refresh is due.
  EXPECT_EQ(pub.refreshAt(), t0 + seconds(2) + MetricsPublisher::kRefreshAfter);
  EXPECT_FALSE(pub.offer(m, t0 + seconds(16)));
  EXPECT_TRUE(pub.offer(m, t0 + seconds(17)));
  pub.writeJob()();
  EXPECT_TRUE(std::filesystem::exists(dir.file("m.prom")));
  EXPECT_PROMTOOL_ACCEPTS(readFile(dir.file("m.prom")));
  EXPECT_FALSE(pub.takeNews());
}

// The run's last write while the lane's is still under way: both use the
// file's temporary name, and the last values land last.
TEST(MetricsPublisher, TheLastWriteLandsAfterOneStillUnderWay) {
  TempDir dir;
  std::promise<void> taken;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // The oldest scan's age is read in the middle of a write: the first
  // write waits there.
  MetricsPublisher pub(dir.file("m.prom"), [&] {
    if (first.exchange(false)) {
      taken.set_value();
      released.wait();
    }
    return seconds(7);
  });
  const auto t0 = MetricsPublisher::Clock::now();
  KioskMetrics m;
  m.checkins = 1;
  m.pending = 1;
  ASSERT_TRUE(pub.offer(m, t0));
  std::thread lane(pub.writeJob());
  taken.get_future().wait();
  m.checkins = 2;
  m.pending = 0;
  ASSERT_TRUE(pub.offer(m, t0 + seconds(1)));
  auto last = std::async(std::launch::async, pub.writeJob());
  // Room for the last write to finish first, were it not held back.
  last.wait_for(std::chrono::milliseconds(200));
  release.set_value();
  lane.join();
  last.get();
  expectSamples(readFile(dir.file("m.prom")),
                {{"vantry_checkin_scans_total{outcome=\"checkin\"}", "2"}});
  EXPECT_FALSE(std::filesystem::exists(dir.file("m.prom.tmp")));
}

// The kiosk's interpreter with and without a metrics file, fed the same
// scans: the file's directory is missing, then made.
class InterpretMetrics : public ::testing::Test {
 protected:
  TempDir dir;
  SyslogDaemon daemon{dir.file("log"), SyslogDaemon::Kind::stream};
  std::unique_ptr<syslog::Logger> logger = testing::loggerTo(daemon);

  std::vector<std::string> logged() { return daemon.texts(); }
};

// Runs the metrics lane's work a command holds, as the loop's lane would;
// true when there was some.
bool runMetricsWork(const Cmd& cmd) {
  return testing::runLane(cmd, "metrics") > 0;
}

TEST_F(InterpretMetrics, AnUnwritableDirectoryIsLoggedOnceAndChangesNothingElse) {
  const std::string path = dir.file("missing/vantry-checkin.prom");
  const std::vector<Msg> day = {
      Msg(tui::KeyMsg{"1"}),
      Msg(tui::KeyMsg{"enter"}),
      Msg(CheckinResultMsg{CheckinResponse{"checkin", "", "Ada", "Expo", false}, std::nullopt,
                           Reach::answered, kT0}),
      Msg(ClearResultMsg{}),
      Msg(tui::KeyMsg{"2"}),
      Msg(tui::KeyMsg{"enter"}),
      Msg(CheckinResultMsg{Buffered{}, 1, Reach::failedSlow, kT0 + seconds(10)}),
  };
  // What the kiosk does without a metrics file.
  RecordingDisplay plainDisplay;
  std::vector<std::string> plainLog;
  {
    Interpreter plain(logger.get(), plainDisplay, {});
    KioskProgram program = startProgram(newModel(0), plain);
    (void)outletOf(plain)(program);
    for (const Msg& msg : day) {
      program = turn(program, msg, plain).first;
    }
    plainLog = logged();
  }

  RecordingDisplay display;
  Interpreter interpreter(logger.get(), display, {});
  interpreter.publishMetrics(std::make_unique<MetricsPublisher>(path, nullptr));
  KioskProgram program = startProgram(newModel(0), interpreter);
  // One message through the program, and the metrics work it starts run.
  const auto deliver = [&program, &interpreter](const Msg& msg) {
    auto [next, cmd] = turn(program, msg, interpreter);
    program = std::move(next);
    return runMetricsWork(cmd);
  };
  int writes = runMetricsWork(outletOf(interpreter)(program)) ? 1 : 0;
  for (const Msg& msg : day) {
    writes += deliver(msg) ? 1 : 0;
  }
  EXPECT_GE(writes, 3);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(display.calls, plainDisplay.calls);
  EXPECT_EQ(program.model.bufferCount, 1);
  // The failure is logged by the next turn of the loop, once.
  std::vector<std::string> got = logged();
  std::vector<std::string> want = plainLog;
  auto failed = std::find_if(got.begin(), got.end(), [](const std::string& l) {
    return l.find("metrics file") != std::string::npos;
  });
  ASSERT_NE(failed, got.end()) << ::testing::PrintToString(got);
  EXPECT_EQ(failed->rfind("<27>metrics file " + path + " not written: ", 0), 0U) << *failed;
  EXPECT_NE(failed->find("No such file or directory"), std::string::npos) << *failed;
  got.erase(failed);
  EXPECT_EQ(got, want);

  // Made writable, the next write (the counters changed) succeeds, and the
  // turn after it says so, once.
  std::filesystem::create_directory(dir.file("missing"));
  FlushResultMsg flushed;
  flushed.sent = 1;
  flushed.reach = Reach::answered;
  flushed.finishedAt = kT0 + seconds(40);
  EXPECT_TRUE(deliver(Msg(flushed)));
  expectSamples(readFile(path), {
                                    {"vantry_checkin_flushed_scans_total", "1"},
                                    {"vantry_checkin_scans_total{outcome=\"checkin\"}", "1"},
                                    {"vantry_checkin_scans_total{outcome=\"buffered\"}", "1"},
                                });
  EXPECT_FALSE(deliver(Msg(tui::WindowSizeMsg{80, 24})));
  EXPECT_FALSE(deliver(Msg(tui::WindowSizeMsg{81, 24})));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"<30>buffer flush: sent=1 remaining=0",
                                      "<30>back online: the server answered after 30 s offline",
                                      "<30>metrics file " + path + " written again"}));
  EXPECT_PROMTOOL_ACCEPTS(readFile(path));
}

// What the age of the oldest pending scan is read from: the first scan a
// flush would send, and its stored time.
TEST(MetricsOldestPending, TheFirstDecodableScanAndItsTime) {
  TempDir dir;
  ScanBuffer buffer(dir.file("b.jsonl"));
  EXPECT_FALSE(buffer.oldest());
  std::ofstream(dir.file("b.jsonl")) << "not json\n"
                                     << R"({"chip_code":"7","scanned_at":"2026-12-18T01:02:03Z",)"
                                     << R"("boot_id":"b","since_boot_ms":5000})"
                                     << "\n"
                                     << R"({"chip_code":"8","scanned_at":"2026-12-18T01:02:04Z"})"
                                     << "\n";
  const auto oldest = buffer.oldest();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->chipCode, "7");
  EXPECT_EQ(oldest->bootStamp, (clock::BootStamp{"b", std::chrono::milliseconds(5000)}));

  const auto at = parseScanTime("2026-12-18T01:02:03Z");
  ASSERT_TRUE(at);
  EXPECT_EQ(formatScanTime(*at), "2026-12-18T01:02:03Z");
  EXPECT_EQ(parseScanTime("2040-02-29T23:59:59Z"),
            parseScanTime("2040-03-01T00:00:00Z").value() - seconds(1));
  for (const char* bad : {"", "2026-12-18T01:02:03", "2026-12-18 01:02:03Z", "2026-02-30T00:00:00Z",
                          "2026-12-18T24:00:00Z", "2026-12-18T01:60:00Z", "2026-1a-18T01:02:03Z",
                          "2026-12-18T01:02:03Z "}) {
    EXPECT_FALSE(parseScanTime(bad)) << bad;
  }
}

// The shipped alert rules against series written as failing doors write
// them (tests/prometheus/alerts_test.yml): each alert fires for its door
// only, and not before its time.
TEST(MetricsAlertRules, EachFiresForItsFailingDoor) {
  if (!havePromtool()) {
    GTEST_SKIP()
        << "promtool is not installed; `scripts/install-deps --metrics` installs it (scripts/test "
           "does)";
  }
  const std::string root = VANTRY_SOURCE_DIR;
  for (const std::string& command :
       {"promtool check rules '" + root + "/packaging/prometheus/alerts.yml'",
        "promtool test rules '" + root + "/tests/prometheus/alerts_test.yml'"}) {
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
      }
      EXPECT_EQ(::pclose(p), 0) << command << "\n" << out;
    } else {
      ADD_FAILURE() << "cannot run " << command;
    }
  }
}

}  // namespace
}  // namespace vantry

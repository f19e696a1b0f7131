#include "startup/startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/buffer.hpp"
#include "error/strprintf.hpp"
#include "support/fake_clocks.hpp"
#include "support/file_content.hpp"
#include "support/http_server.hpp"
#include "support/lane_work.hpp"
#include "support/recording_display.hpp"
#include "support/syslog_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::SyslogDaemon;
using testing::TempDir;
using testing::writeFile;

const std::string kUsage =
    "  -check\n    \tcheck the configuration, the server and the board, then exit\n"
    "  -config string\n    \tpath to config file\n";
const std::string kBinary = VANTRY_BINARY_DIR "/vantry-checkin";

std::string pidText() {
  return std::to_string(::getpid());
}

StartupOptions optionsFor(std::vector<std::string> syslogPaths, std::ostream& err) {
  StartupOptions o;
  o.eventLog.paths = std::move(syslogPaths);
  o.eventLog.clock = [] {
    std::tm t{};
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 9;
    t.tm_min = 30;
    return t;
  };
  // Each test process keeps its buffer and journal in a folder of its own,
  // never in the machine's /tmp, where tests running beside it keep theirs.
  static const TempDir own;
  o.configLookup.getenv = [tmp = own.path().string()](const char* name) {
    return std::string(name) == "TMPDIR" ? tmp : std::string();
  };
  o.err = &err;
  o.runLoop = [](const Model&, Interpreter&) { return Status(); };
  return o;
}

// The same for a run without a panel that keeps its buffer and journal in
// `dir`, where the test looks for them.
StartupOptions panelFreeIn(const TempDir& dir,
                           std::vector<std::string> syslogPaths,
                           std::ostream& err) {
  StartupOptions o = optionsFor(std::move(syslogPaths), err);
  o.openDisplay = [](syslog::Logger*, PanelKind) { return std::make_unique<NoopDisplay>(); };
  o.configLookup.getenv = [tmp = dir.path().string()](const char* name) {
    return std::string(name) == "TMPDIR" ? tmp : std::string();
  };
  return o;
}

// Three scans read at the door, the second and third while the first is
// under way; the command of each turn goes to `ran`, when given.
KioskProgram readThreeScans(const Model& initial,
                            Interpreter& interpreter,
                            const std::function<void(const Cmd&)>& ran = {}) {
  KioskProgram p = startProgram(initial, interpreter);
  for (const char* key : {"1", "enter", "2", "enter", "3", "enter"}) {
    auto [next, cmd] = turn(p, Msg(tui::KeyMsg{key}), interpreter);
    p = std::move(next);
    if (ran) {
      ran(cmd);
    }
  }
  return p;
}

// A loop that only checks what the start found: the scans pending and those
// recovered from the journal.
std::function<Status(const Model&, Interpreter&)> startsWith(int pending, unsigned recovered) {
  return [pending, recovered](const Model& initial, Interpreter& interpreter) {
    EXPECT_EQ(initial.bufferCount, pending);
    EXPECT_EQ(interpreter.metrics().recovered, recovered);
    return Status();
  };
}

// A run with an event log and a configuration file the test writes.
class StartupRun : public ::testing::Test {
 protected:
  // Writes the configuration and runs with it, the option spelled `flag`.
  int run(const std::string& config, const std::string& flag = "--config") {
    writeFile(dir.file("c.yaml"), config);
    return runKiosk({"kiosk", flag, dir.file("c.yaml")}, options);
  }

  TempDir dir;
  SyslogDaemon daemon{dir.file("log"), SyslogDaemon::Kind::datagram};
  std::ostringstream err;
  StartupOptions options = optionsFor({daemon.path()}, err);
  const std::string head = "<30>Mar  4 09:30:00 vantry-checkin[" + pidText() + "]: ";
};

TEST_F(StartupRun, LogsStartAndEndpointWithThePasswordMasked) {
  EXPECT_EQ(run("endpoint: https://door:s3cret@events.test/api/checkin\n"), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(daemon.next(), head + "started\n");
  EXPECT_EQ(daemon.next(), head + "endpoint: https://door:xxxxx@events.test/api/checkin\n");
}

// A plain http endpoint is warned of, as an error line after the endpoint,
// whatever the scheme's case; an https one is not, even with "http://" later
// in the URL.
TEST(Startup, APlainHttpEndpointIsWarnedOfAndAnHttpsOneIsNot) {
  const std::string warning =
      "warning: endpoint uses plain http; the password and chip codes travel unencrypted\n";
  const struct {
    std::string endpoint;
    bool warned;
  } cases[] = {{"http://events.test/api", true},
               {"HTTP://events.test/api", true},
               {"https://events.test/api", false},
               {"HTTPS://events.test/http://", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    TempDir dir;
    SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
    writeFile(dir.file("c.yaml"), "endpoint: " + c.endpoint + "\n");
    std::ostringstream err;
    EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, optionsFor({daemon.path()}, err)),
              0);
    const std::string tag = "Mar  4 09:30:00 vantry-checkin[" + pidText() + "]: ";
    EXPECT_EQ(daemon.next(), "<30>" + tag + "started\n");
    EXPECT_EQ(daemon.next(), "<30>" + tag + "endpoint: " + c.endpoint + "\n");
    if (c.warned) {
      EXPECT_EQ(daemon.next(), "<27>" + tag + warning);
    }
    for (std::optional<std::string> line; (line = daemon.next(std::chrono::milliseconds(100)));) {
      EXPECT_EQ(line->find("warning"), std::string::npos) << *line;
    }
  }
}

// Scans left in the buffer by an earlier run are announced once at start,
// before the loop runs, and the first model counts them too.
TEST(Startup, ScansLeftFromAnEarlierRunAreAnnounced) {
  for (const int left : {0, 1, 3}) {
    SCOPED_TRACE(left);
    TempDir dir;
    SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
    writeFile(dir.file("c.yaml"), "endpoint: https://events.test/api\n");
    const std::shared_ptr<ScanBuffer> earlier = newScanBuffer(dir.path().string());
    for (int i = 0; i < left; ++i) {
      ASSERT_TRUE(earlier->add(strprintf("%04d", i), std::chrono::system_clock::now()));
    }
    std::ostringstream err;
    StartupOptions options = panelFreeIn(dir, {daemon.path()}, err);
    std::vector<std::string> logAtLoop;
    int counted = -1;
    options.runLoop = [&](const Model& initial, Interpreter&) {
      counted = initial.bufferCount;
      for (std::optional<std::string> line; (line = daemon.next(std::chrono::milliseconds(100)));) {
        logAtLoop.push_back(*line);
      }
      return Status();
    };
    EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 0);
    EXPECT_EQ(counted, left);
    const std::string head = "<30>Mar  4 09:30:00 vantry-checkin[" + pidText() + "]: ";
    std::vector<std::string> want = {head + "started\n",
                                     head + "endpoint: https://events.test/api\n"};
    if (left > 0) {
      want.push_back(head + strprintf("found %d buffered scan(s) from previous session\n", left));
    }
    EXPECT_EQ(logAtLoop, want);
  }
}

// The first model knows whether the terminal draws half blocks: the Linux
// console's fonts have only the full block.
TEST(Startup, TheLinuxConsoleGetsFullBlocks) {
  for (const auto& [term, half] :
       {std::pair{"linux", false}, std::pair{"xterm-256color", true}, std::pair{"", true}}) {
    SCOPED_TRACE(term);
    TempDir dir;
    writeFile(dir.file("c.yaml"), "endpoint: https://events.test/api\n");
    std::ostringstream err;
    StartupOptions options = optionsFor({}, err);
    options.openDisplay = [](syslog::Logger*, PanelKind) {
      return std::make_unique<NoopDisplay>();
    };
    options.configLookup.getenv = [&dir, term = std::string(term)](const char* name) {
      const std::string n = name;
      return n == "TMPDIR" ? dir.path().string() : n == "TERM" ? term : std::string();
    };
    std::optional<bool> seen;
    options.runLoop = [&](const Model& initial, Interpreter&) {
      seen = initial.halfBlocks;
      return Status();
    };
    EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 0) << err.str();
    EXPECT_EQ(seen, half);
  }
}

// The first model speaks the configured language and hides names when told;
// a language without its catalogue stops the start.
TEST(Startup, TheModelGetsTheLanguageAndShowNames) {
  TempDir dir;
  std::ostringstream err;
  StartupOptions options = optionsFor({}, err);
  options.openDisplay = [](syslog::Logger*, PanelKind) { return std::make_unique<NoopDisplay>(); };
  options.localeDirs = {dir.file("none"), std::string(VANTRY_BINARY_DIR) + "/locale"};
  std::optional<Model> seen;
  options.runLoop = [&](const Model& initial, Interpreter&) {
    seen = initial;
    return Status();
  };
  writeFile(dir.file("c.yaml"), "endpoint: https://events.test/api\n");
  EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 0) << err.str();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->texts, AttendeeTexts::english());
  EXPECT_TRUE(seen->showNames);

  writeFile(dir.file("c.yaml"),
            "endpoint: https://events.test/api\nlanguage: de\nshow_names: false\n");
  EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 0) << err.str();
  EXPECT_EQ(seen->texts->prompt, "Bitte Chip scannen...");
  EXPECT_FALSE(seen->showNames);

  seen.reset();
  err.str("");
  options.localeDirs = {dir.file("none")};
  EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 1);
  EXPECT_FALSE(seen);
  EXPECT_EQ(err.str(), "Error: language de: no catalogue (looked for " + dir.file("none") +
                           "/de/LC_MESSAGES/vantry-checkin.mo)\n");
}

// A signal ends the loop with a word to the model: the scan on the wire and
// the scans still waiting behind it are stored before the run ends.
TEST(Startup, ScansWaitingWhenTheLoopEndsAreStored) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  writeFile(dir.file("c.yaml"), "endpoint: https://events.test/api\n");
  std::ostringstream err;
  StartupOptions options = panelFreeIn(dir, {daemon.path()}, err);
  // The loop takes a scan and two more while it is under way (its work is
  // never run), then ends as a signal ends it.
  options.runLoop = [](const Model& initial, Interpreter& interpreter) {
    KioskProgram p = readThreeScans(initial, interpreter);
    EXPECT_EQ(p.model.waiting.size(), 2u);
    p = turn(p, Msg(tui::QuitMsg{}), interpreter).first;
    return Status();
  };
  EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 0);
  EXPECT_EQ(newScanBuffer(dir.path().string())->count(), 3);
}

// A run that ends without a word to anyone (a kill, a crash) leaves the
// scans it read in the journal; the next start stores each in the buffer
// once, with its own key, before its first flush, and says so.
TEST(Startup, ScansLeftInTheJournalAreRecoveredOnceAtTheNextStart) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  writeFile(dir.file("c.yaml"), "endpoint: https://events.test/api\n");
  std::ostringstream err;
  StartupOptions options = panelFreeIn(dir, {daemon.path()}, err);
  std::vector<std::string> keys;
  // The journal's syncs run, as their lane runs them; then the run stops
  // dead: nothing is stored, nothing released.
  options.runLoop = [&keys](const Model& initial, Interpreter& interpreter) {
    const KioskProgram p = readThreeScans(initial, interpreter,
                                          [](const Cmd& cmd) { testing::runLane(cmd, "journal"); });
    keys = {p.model.sending->moment.key, p.model.waiting[0].moment.key,
            p.model.waiting[1].moment.key};
    return Status();
  };
  EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 0);
  EXPECT_EQ(newScanBuffer(dir.path().string())->count(), 0);

  options.runLoop = startsWith(3, 3);
  EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 0);
  const auto buffer = newScanBuffer(dir.path().string());
  EXPECT_EQ(buffer->keys(), keys);
  const std::vector<std::string> lines = daemon.texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "<30>scan recovered after an unclean stop: 3"),
            1);

  // Recovered once: a third start finds nothing left.
  options.runLoop = startsWith(3, 0);
  EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, options), 0);
  EXPECT_EQ(buffer->count(), 3);
}

// Stands in for the panel beyond the run: each call goes to a record the
// test keeps, and the close also writes a line to the event log it was lent,
// which arrives only while that log is still open.
class LentDisplay final : public Display {
 public:
  LentDisplay(testing::RecordingDisplay& record, syslog::Logger* log)
      : record_(record), log_(log) {}
  void close() override {
    record_.close();
    if (log_ != nullptr) {
      log_->info("panel closed");
    }
  }
  void show(const PanelPicture& picture) override { record_.show(picture); }

 private:
  testing::RecordingDisplay& record_;
  syslog::Logger* log_;
};

// A run with a configuration, an event log and a lent panel, whose loop the
// test supplies.
class StartupWithPanel : public StartupRun {
 protected:
  StartupWithPanel() {
    options.openDisplay = [this](syslog::Logger* log, PanelKind) {
      return std::make_unique<LentDisplay>(panel, log);
    };
  }

  int run() { return StartupRun::run("endpoint: https://events.test/api\n"); }

  // The lines every start writes.
  void expectStartLines() {
    EXPECT_EQ(daemon.next(), head + "started\n");
    EXPECT_EQ(daemon.next(), head + "endpoint: https://events.test/api\n");
  }

  testing::RecordingDisplay panel;
};

// At a normal end the panel is closed (blanked and halted), and before the
// event log is: what the close has to say still reaches the log.
TEST_F(StartupWithPanel, QuittingClosesThePanelThenTheEventLog) {
  bool looped = false;
  options.runLoop = [&](const Model&, Interpreter&) {
    looped = true;
    EXPECT_EQ(panel.calls, std::vector<std::string>{});  // open until the loop ends
    return Status();
  };
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(looped);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(panel.calls, std::vector<std::string>{"Close"});
  expectStartLines();
  EXPECT_EQ(daemon.next(), head + "panel closed\n");
  EXPECT_EQ(daemon.next(std::chrono::milliseconds(100)), std::nullopt);
}

// A loop that fails ends the run at once with its error and status 1; no
// shutdown step runs, so the panel keeps the picture it showed last.
TEST_F(StartupWithPanel, AFailedLoopIsReportedWithStatusOneAndThePanelLeftAsItIs) {
  options.runLoop = [](const Model&, Interpreter&) {
    return Status(Error("event loop: model broke"));
  };
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err.str(), "Error: event loop: model broke\n");
  EXPECT_EQ(panel.calls, std::vector<std::string>{});
  expectStartLines();
  EXPECT_EQ(daemon.next(std::chrono::milliseconds(100)), std::nullopt);
}

// A board without a battery-backed clock may start with its clock far in
// the past: earlier than the program's own build, it has never been set.
TEST(Startup, LogsASystemClockEarlierThanTheBuildAsNotSet) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  writeFile(dir.file("c.yaml"), "endpoint: https://events.test/api\n");
  std::ostringstream err;
  StartupOptions o = optionsFor({daemon.path()}, err);
  const std::chrono::system_clock::time_point built(std::chrono::seconds(1797501600));
  o.builtAt = built;
  o.clocks = testing::FakeClocks(built - std::chrono::hours(72)).clocks();
  bool handedTheClock = false;
  // The check-ins read the scan's moment from the kiosk's own clocks.
  o.runLoop = [&handedTheClock, built](const Model&, Interpreter& interpreter) {
    const std::shared_ptr<ScanClock>& scanClock = interpreter.services().scanClock;
    handedTheClock =
        scanClock != nullptr && scanClock->now().wall == built - std::chrono::hours(72);
    return Status();
  };
  EXPECT_EQ(runKiosk({"kiosk", "--config", dir.file("c.yaml")}, o), 0);
  const std::string head = "vantry-checkin[" + pidText() + "]: ";
  EXPECT_EQ(daemon.next(), "<30>Mar  4 09:30:00 " + head + "started\n");
  EXPECT_EQ(daemon.next(), "<30>Mar  4 09:30:00 " + head + "endpoint: https://events.test/api\n");
  EXPECT_EQ(daemon.next(), "<27>Mar  4 09:30:00 " + head +
                               "system clock not set: it reads 2026-12-14T10:00:00Z, before this "
                               "program was built (2026-12-17T10:00:00Z)\n");
  EXPECT_TRUE(handedTheClock);
  EXPECT_LE(programBuildTime(), std::chrono::system_clock::now());
  EXPECT_GT(programBuildTime(),
            std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)));
}

TEST(Startup, RunsOnWithAWarningWhenNoDaemonListens) {
  TempDir dir;
  writeFile(dir.file("c.yaml"), "endpoint: e\n");
  std::ostringstream err;
  const int status =
      runKiosk({"kiosk", "-config=" + dir.file("c.yaml")}, optionsFor({dir.file("none")}, err));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err.str(), "Warning: syslog unavailable: Unix syslog delivery error\n");
}

TEST_F(StartupRun, ConfigFailureIsReportedWithStatusOne) {
  EXPECT_EQ(run("username: u\n", "-config"), 1);
  EXPECT_EQ(err.str(), "Error: endpoint is required in config\n");
  EXPECT_EQ(daemon.next(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(Startup, RedactsOnlyAPassword) {
  const std::map<std::string, std::string> cases = {
      {"https://u:p@h/api", "https://u:xxxxx@h/api"},
      {"https://u:p:q@h:8443/a@b?x=@#@", "https://u:xxxxx@h:8443/a@b?x=@#@"},
      {"https://u:p@ss@h/api", "https://xxxxx@h/api"},  // libcurl refuses it: all goes
      {"https://u:@h", "https://u:xxxxx@h"},
      {"u:p@h/api", "u:xxxxx@h/api"},
      {"https://u@h/api", "https://u@h/api"},
      {"https://h:8443/a:b@c", "https://h:8443/a:b@c"},
      {"https://h/api?user=a:b@c", "https://h/api?user=a:b@c"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(maskEndpoint(in), want) << in;
  }
}

TEST(Startup, ShutdownStepsRunLastFirst) {
  std::string order;
  ShutdownSteps steps;
  steps.add([&] { order += "log "; });
  steps.add([&] { order += "display "; });
  steps.run();
  steps.run();
  EXPECT_EQ(order, "display log ");
}

// The real program, run in a directory of its own with a controlled
// environment; stderr is collected until it exits.
struct Outcome {
  int status = -1;
  std::string err;
};

Outcome runBinary(const std::vector<std::string>& args,
                  const std::string& cwd,
                  const std::vector<std::string>& env) {
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kBinary.c_str()));
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Never the test runner's terminal: the kiosk's loop has none to take.
    const int nullFd = ::open("/dev/null", O_RDWR);
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(nullFd, STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(kBinary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  Outcome out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno != EINTR) {
      break;
    }
    out.err.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(pipeFds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return out;
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kBinary.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "not built: " << kBinary;
    }
    home_ = dir_.file("home");
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_.file("work"));
  }
  Outcome run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    if (env.empty()) {
      env = {"HOME=" + home_, "XDG_CONFIG_HOME="};
    }
    return runBinary(args, dir_.file("work"), env);
  }
  bool untouched() {
    return std::filesystem::is_empty(dir_.file("work")) && std::filesystem::is_empty(home_);
  }

  TempDir dir_;
  std::string home_;
};

TEST_F(Binary, HelpPrintsUsageAndTouchesNothing) {
  for (const std::string flag : {"-h", "--help", "-help", "--h"}) {
    const Outcome r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "Usage of " + kBinary + ":\n" + kUsage) << flag;
  }
  EXPECT_TRUE(untouched());
}

TEST_F(Binary, BadOptionsExitWithStatusTwo) {
  const std::map<std::string, std::string> cases = {
      {"-nope", "flag provided but not defined: -nope\n"},
      {"-config", "flag needs an argument: -config\n"},
      {"---config", "bad flag syntax: ---config\n"},
  };
  for (const auto& [flag, message] : cases) {
    const Outcome r = run({flag});
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.err, message + "Usage of " + kBinary + ":\n" + kUsage);
  }
  EXPECT_TRUE(untouched());
}

TEST_F(Binary, FirstRunWritesTheTemplateAndStops) {
  const std::string path = home_ + "/.config/vantry-checkin/config.yaml";
  const Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: config created at " + path + " \u2014 please edit it and re-run\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Binary, ConfigLocations) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string created;  // relative to the temporary directory
    std::string shown;    // the path in the message; empty: the absolute one
  };
  const std::string xdg = dir_.file("xdg");
  const std::vector<Case> cases = {
      {{},
       {"HOME=", "XDG_CONFIG_HOME="},
       "work/vantry-checkin/config.yaml",
       "vantry-checkin/config.yaml"},
      {{}, {"XDG_CONFIG_HOME=" + xdg}, "xdg/vantry-checkin/config.yaml", ""},
      {{}, {"XDG_CONFIG_HOME=rel", "HOME=" + home_}, "home/.config/vantry-checkin/config.yaml", ""},
      {{"-config", "d/e.yaml"}, {"HOME=" + home_}, "work/d/e.yaml", "d/e.yaml"},
  };
  for (const Case& c : cases) {
    const std::string created = dir_.file(c.created);
    const Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.created;
    EXPECT_EQ(r.err, "Error: config created at " + (c.shown.empty() ? created : c.shown) +
                         " \u2014 please edit it and re-run\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(created)) << created;
  }
}

// A device as the configuration is refused before it is read, not read
// until the memory runs out.
TEST_F(Binary, ADeviceAsConfigurationIsRefused) {
  const Outcome r = run({"-config", "/dev/zero"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: reading config: read /dev/zero: not a regular file (a character device)\n");
  EXPECT_TRUE(untouched());
}

// Started without a terminal, the kiosk's loop fails as it sets up: the
// error is the last word on standard error, and the status is 1.
TEST_F(Binary, ALoopThatCannotStartEndsWithStatusOne) {
  writeFile(dir_.file("work/config.yaml"), "endpoint: https://events.test/api\n");
  const Outcome r = run({}, {"HOME=" + home_, "TMPDIR=" + dir_.file("work")});
  EXPECT_EQ(r.status, 1);
  const std::string error = "Error: setting up the terminal: tcgetattr: ";
  const std::size_t at = r.err.find(error);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(at == 0 || r.err.rfind("Warning: syslog unavailable: ", 0) == 0) << r.err;
  EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << r.err;
}

TEST_F(Binary, AnUnknownLanguageStopsTheStart) {
  writeFile(dir_.file("c.yaml"), "endpoint: https://events.test/api\nlanguage: xx\n");
  const Outcome r = run({"-config", dir_.file("c.yaml")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: language \"xx\" is not known: the languages are en, de, es, fr, it, nl\n");
}

TEST_F(Binary, ConfigYamlInTheWorkingDirectoryWins) {
  writeFile(dir_.file("work/config.yaml"), "endpoint: [\n");
  const Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: parsing config: 2:1 ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// A server the kiosk does not trust gets no scan, and the reason is logged
// as an error once however many scans and flushes meet it.
TEST(Startup, AnUntrustedServerIsLoggedOnceNamingTheReason) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  testing::LocalHttpServer srv(testing::TlsMode::selfSigned);
  srv.start();
  writeFile(dir.file("c.yaml"), "endpoint: " + srv.url("/api") + "\n");
  std::ostringstream err;
  StartupOptions options = optionsFor({daemon.path()}, err);
  int kept = 0;
  options.runLoop = [&kept](const Model&, Interpreter& interpreter) {
    for (int i = 0; i < 3; ++i) {
      const Result<CheckinResponse> r = interpreter.services().client->checkin("1001", "", "");
      kept += !r && keepsScan(&r.error()) ? 1 : 0;
    }
    return Status();
  };
  EXPECT_EQ(runKiosk({"kiosk", "-config", dir.file("c.yaml")}, options), 0);
  EXPECT_EQ(kept, 3);
  EXPECT_EQ(srv.requestCount(), 0u);
  std::vector<std::string> tls;
  for (std::optional<std::string> line; (line = daemon.next(std::chrono::milliseconds(200)));) {
    if (line->find("tls: ") != std::string::npos) {
      tls.push_back(*line);
    }
  }
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0].substr(0, 4), "<27>");
  EXPECT_NE(tls[0].find("tls: not sending to the server: the server's certificate is not trusted "
                        "by the system's CA store (SSL certificate problem: self-signed "
                        "certificate); scans are kept in the buffer"),
            std::string::npos)
      << tls[0];
}

}  // namespace
}  // namespace vantry

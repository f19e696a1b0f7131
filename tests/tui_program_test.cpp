// The loop in a real pseudo-terminal, with a small model that records what
// it is handed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tui/program.hpp"

namespace vantry::tui {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 20s;

struct Note {
  std::string text;
};
using TestMsg = std::variant<KeyMsg, WindowSizeMsg, Note>;

// What the model was handed, and when.
class Journal {
 public:
  void add(const TestMsg& msg) {
    loopThread = ::gettid();
    std::lock_guard lock(mu_);
    msgs_.push_back(msg);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  bool waitFor(const std::function<bool(const std::vector<TestMsg>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(msgs_); });
  }
  bool waitForNote(const std::string& text) {
    return waitFor([&](const auto& msgs) { return indexOfNote(msgs, text) >= 0; });
  }
  bool waitForKey(const std::string& text) {
    return waitFor([&](const std::vector<TestMsg>& msgs) {
      return std::any_of(msgs.begin(), msgs.end(), [&](const TestMsg& m) {
        const auto* k = std::get_if<KeyMsg>(&m);
        return k != nullptr && k->text == text;
      });
    });
  }
  // View was called; remembers how many messages had arrived by then.
  void viewed() {
    std::lock_guard lock(mu_);
    views_.push_back(msgs_.size());
    cv_.notify_all();
  }
  // Waits for a frame drawn once this many messages had arrived.
  bool waitForView(std::size_t messages) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::find(views_.begin(), views_.end(), messages) != views_.end();
    });
  }
  std::vector<std::size_t> views() {
    std::lock_guard lock(mu_);
    return views_;
  }
  std::vector<TestMsg> msgs() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  std::vector<KeyMsg> keys() {
    std::vector<KeyMsg> out;
    for (const TestMsg& m : msgs()) {
      if (const auto* k = std::get_if<KeyMsg>(&m)) {
        out.push_back(*k);
      }
    }
    return out;
  }
  // When the note arrived; the journal must hold it.
  Clock::time_point noteTime(const std::string& text) {
    std::lock_guard lock(mu_);
    return times_.at(static_cast<std::size_t>(indexOfNote(msgs_, text)));
  }
  static int indexOfNote(const std::vector<TestMsg>& msgs, const std::string& text) {
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      const auto* n = std::get_if<Note>(&msgs[i]);
      if (n != nullptr && n->text == text) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  std::atomic<pid_t> loopThread{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TestMsg> msgs_;
  std::vector<Clock::time_point> times_;
  std::vector<std::size_t> views_;
};

// Records every message, quits on "q", and otherwise does what the test
// asks of it.
struct TestModel {
  using Msg = TestMsg;

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::function<Cmd<Msg>()> onInit;
  std::function<Cmd<Msg>(const Msg&)> react;
  std::string screen = "hello\nworld";
  int generation = 0;  // how many updates made this model

  Cmd<Msg> init() const { return onInit ? onInit() : Cmd<Msg>(); }
  std::pair<TestModel, Cmd<Msg>> update(const Msg& msg) const {
    journal->add(msg);
    TestModel next = *this;
    ++next.generation;
    if (const auto* k = std::get_if<KeyMsg>(&msg); k != nullptr && k->text == "q") {
      return {next, Cmd<Msg>::quit()};
    }
    return {next, react ? react(msg) : Cmd<Msg>()};
  }
  std::string view() const {
    journal->viewed();
    return screen;
  }
};

static_assert(ProgramModel<TestModel>);

// A pseudo-terminal whose far side is read all the time, as a terminal
// emulator would, so that the loop's writes never block.
class Pty {
 public:
  Pty(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
      throw std::runtime_error("openpty failed");
    }
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Pty() {
    stop_ = true;
    reader_.join();
    ::close(slave_);
    if (master_ >= 0) {
      ::close(master_);
    }
  }

  int slave() const { return slave_; }
  int master() const { return master_; }
  ProgramOptions options() const { return ProgramOptions{slave_, slave_, true, true}; }

  void type(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  }
  // Everything the loop wrote so far.
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  bool waitForOutput(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return output_.find(text) != std::string::npos; });
  }

 private:
  void readLoop() {
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(10ms);  // the slave side is closed for now
        continue;
      }
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::thread reader_;
};

// The loop on a thread of its own.
class Running {
 public:
  Running(const TestModel& model, ProgramOptions options, Outlet<TestModel> outlet = {})
      : result_(std::async(std::launch::async,
                           [model, options, outlet] { return run(model, options, outlet); })) {}
  // The loop's status once it has ended; fails the test if it does not.
  std::optional<Status> finish() {
    if (result_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end";
      return std::nullopt;
    }
    return result_.get();
  }

 private:
  std::future<Status> result_;
};

bool isSize(const TestMsg& msg, int width, int height) {
  const auto* s = std::get_if<WindowSizeMsg>(&msg);
  return s != nullptr && s->width == width && s->height == height;
}

bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void expectOk(const std::optional<Status>& status) {
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->has_value()) << status->error().message();
}

// A command's function that returns the note once `update` has been handed
// the awaited one.
std::function<TestMsg()> noteAfter(const std::shared_ptr<Journal>& journal,
                                   const std::string& awaited,
                                   const std::string& note) {
  return [journal, awaited, note] {
    journal->waitForNote(awaited);
    return TestMsg(Note{note});
  };
}

// A reaction that answers the note with the command, and anything else with
// none.
std::function<Cmd<TestMsg>(const TestMsg&)> onNote(const std::string& text, Cmd<TestMsg> cmd) {
  return [text, cmd](const TestMsg& msg) {
    const auto* n = std::get_if<Note>(&msg);
    return n != nullptr && n->text == text ? cmd : Cmd<TestMsg>();
  };
}

// Runs the loop until `update` has been handed the note, then quits.
void runUntilNote(const TestModel& model, Pty& pty, const std::string& note) {
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitForNote(note));
  pty.type("q");
  expectOk(loop.finish());
}

// Whether all the notes reached `update`, in this order.
bool notesInOrder(const std::vector<TestMsg>& msgs, const std::vector<std::string>& notes) {
  std::vector<int> order;
  for (const std::string& note : notes) {
    order.push_back(Journal::indexOfNote(msgs, note));
  }
  return std::find(order.begin(), order.end(), -1) == order.end() &&
         std::is_sorted(order.begin(), order.end());
}

TEST(TuiProgramTest, KeysArriveOneMessageEachAndTheViewIsDrawn) {
  Pty pty(80, 24);
  TestModel model;
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  EXPECT_TRUE(isSize(model.journal->msgs().front(), 80, 24));
  EXPECT_TRUE(pty.waitForOutput("\x1b[H\x1b[0mhello\x1b[K"));
  EXPECT_TRUE(pty.waitForOutput("world\x1b[K"));

  // A tag reader's burst, a cursor key, Ctrl+C and a paste, all in one write.
  pty.type("0123456789\r\x1b[A\x03\x1b[200~42\r\x1b[201~");
  ASSERT_TRUE(model.journal->waitForKey("[42\r]"));
  pty.type("\x1b");  // Escape alone arrives once its wait is over
  ASSERT_TRUE(model.journal->waitForKey("esc"));
  pty.type("q");
  expectOk(loop.finish());

  std::vector<KeyMsg> expected;
  for (const char c : std::string("0123456789")) {
    expected.push_back(KeyMsg{std::string(1, c)});
  }
  for (const char* name : {"enter", "up", "ctrl+c"}) {
    expected.push_back(KeyMsg{name});
  }
  expected.push_back(KeyMsg{"[42\r]", true});
  expected.push_back(KeyMsg{"esc"});
  expected.push_back(KeyMsg{"q"});
  EXPECT_EQ(model.journal->keys(), expected);
}

TEST(TuiProgramTest, WindowSizeAtStartAndAfterResize) {
  Pty pty(100, 30);
  TestModel model;
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  EXPECT_TRUE(isSize(model.journal->msgs().front(), 100, 30));

  pty.resize(60, 12);
  // The pty is not this process's controlling terminal, so the kernel tells
  // no one; raise the signal as the kernel would.
  ::kill(::getpid(), SIGWINCH);
  EXPECT_TRUE(model.journal->waitFor([](const auto& msgs) {
    return std::any_of(msgs.begin(), msgs.end(),
                       [](const TestMsg& m) { return isSize(m, 60, 12); });
  }));
  pty.type("q");
  expectOk(loop.finish());
}

TEST(TuiProgramTest, TimersFireInDeadlineOrderAndNotBefore) {
  Pty pty(80, 24);
  TestModel model;
  auto built = std::make_shared<Clock::time_point>();
  model.onInit = [built] {
    *built = Clock::now();  // the loop starts the timers after this
    std::vector<Cmd<TestMsg>> timers;
    timers.push_back(Cmd<TestMsg>::after(300ms, Note{"c"}));
    timers.push_back(Cmd<TestMsg>::after(100ms, Note{"a"}));
    timers.push_back(Cmd<TestMsg>::after(200ms, Note{"b"}));
    timers.push_back(Cmd<TestMsg>::after(200ms, Note{"b2"}));  // same deadline: set later, later
    return Cmd<TestMsg>::batch(std::move(timers));
  };
  runUntilNote(model, pty, "c");
  EXPECT_TRUE(notesInOrder(model.journal->msgs(), {"a", "b", "b2", "c"}));
  EXPECT_GE(model.journal->noteTime("c"), *built + 300ms);
  EXPECT_GE(model.journal->noteTime("a"), *built + 100ms);
  EXPECT_GE(model.journal->noteTime("b"), *built + 200ms);
}

TEST(TuiProgramTest, CommandMessagesArriveInTheOrderTheCommandsFinish) {
  Pty pty(80, 24);
  TestModel model;
  auto journal = model.journal;
  // The first command finishes only after the second one's message has
  // been delivered; a timer in the same batch fires as well.
  model.onInit = [journal] {
    return Cmd<TestMsg>::batch({
        Cmd<TestMsg>::runOn("one", noteAfter(journal, "second", "first")),
        Cmd<TestMsg>::runOn("two", [] { return TestMsg(Note{"second"}); }),
        Cmd<TestMsg>::after(0ms, Note{"timer"}),
    });
  };
  // A message from a command may start another command.
  model.react = onNote("first", Cmd<TestMsg>::runOn("two", [] { return TestMsg(Note{"third"}); }));
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitForNote("third"));
  ASSERT_TRUE(model.journal->waitForNote("timer"));
  pty.type("q");
  expectOk(loop.finish());
  const auto msgs = model.journal->msgs();
  EXPECT_LT(Journal::indexOfNote(msgs, "second"), Journal::indexOfNote(msgs, "first"));
}

// Holds a command's function until the test opens it.
class Gate {
 public:
  // Waits for the gate to open, then returns a message large enough that a
  // push into freed memory would show under the sanitizers.
  TestMsg pass() {
    std::unique_lock lock(mu_);
    running_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    done_ = true;
    cv_.notify_all();
    return TestMsg(Note{std::string(1000, 'x')});
  }
  bool waitUntilRunning() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return running_; });
  }
  // Lets the function finish; true once it has.
  bool release() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, kPatience, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool open_ = false;
  bool done_ = false;
};

// A tag reader's code and Enter, read at once: every key reaches `update` in
// order, and View is drawn once, after the last of them.
TEST(TuiProgramTest, KeysReadTogetherAreDrawnOnce) {
  Pty pty(80, 24);
  TestModel model;
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitForView(1));  // the frame after the size
  pty.type("0042\r");
  ASSERT_TRUE(model.journal->waitForView(6));
  pty.type("q");
  expectOk(loop.finish());

  std::vector<KeyMsg> expected;
  for (const char* key : {"0", "0", "4", "2", "enter", "q"}) {
    expected.push_back(KeyMsg{key});
  }
  EXPECT_EQ(model.journal->keys(), expected);
  // The first frame, the one after the size, the one after Enter; quitting
  // draws nothing.
  EXPECT_EQ(model.journal->views(), (std::vector<std::size_t>{0, 1, 6}));
}

// Timers that are due together, and the command messages waiting beside
// them, are drawn once as well.
TEST(TuiProgramTest, MessagesAndTimersDueTogetherAreDrawnOnce) {
  Pty pty(80, 24);
  TestModel model;
  model.onInit = [] {
    return Cmd<TestMsg>::batch({
        Cmd<TestMsg>::after(100ms, Note{"a"}),
        Cmd<TestMsg>::after(100ms, Note{"b"}),
        Cmd<TestMsg>::after(100ms, Note{"c"}),
    });
  };
  model.react = [](const TestMsg& msg) {
    // The size, at start, asks for two commands that are done long before
    // the timers.
    if (std::holds_alternative<WindowSizeMsg>(msg)) {
      return Cmd<TestMsg>::batch({
          Cmd<TestMsg>::runOn("lane", [] { return TestMsg(Note{"x"}); }),
          Cmd<TestMsg>::runOn("lane", [] { return TestMsg(Note{"y"}); }),
      });
    }
    return Cmd<TestMsg>();
  };
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitForNote("c"));
  ASSERT_TRUE(model.journal->waitForView(6));
  pty.type("q");
  expectOk(loop.finish());
  const std::vector<std::size_t> views = model.journal->views();
  // However the two messages and the timers fall, no frame shows a state
  // between the timers.
  EXPECT_EQ(views.back(), 6u);
  EXPECT_TRUE(
      std::none_of(views.begin(), views.end(), [](std::size_t n) { return n == 4 || n == 5; }));
}

// What each lane function saw: the thread it ran on and how many threads the
// process had then.
struct LaneRuns {
  std::mutex mu;
  std::vector<pid_t> threads;
  std::vector<std::size_t> threadCounts;
  int running = 0;
  bool overlapped = false;
};

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

std::function<TestMsg()> recordedRun(const std::shared_ptr<LaneRuns>& runs, std::string note) {
  return [runs, note] {
    {
      std::lock_guard lock(runs->mu);
      runs->overlapped = runs->overlapped || runs->running > 0;
      ++runs->running;
      runs->threads.push_back(::gettid());
      runs->threadCounts.push_back(threadCount());
    }
    std::this_thread::sleep_for(1ms);  // room for a second worker to step in
    std::lock_guard lock(runs->mu);
    --runs->running;
    return TestMsg(Note{note});
  };
}

TEST(TuiProgramTest, OneLaneRunsItsFunctionsInOrderOnOneThread) {
  auto runs = std::make_shared<LaneRuns>();
  Pty pty(80, 24);
  TestModel model;
  model.onInit = [runs] {
    std::vector<Cmd<TestMsg>> cmds;
    for (int i = 0; i < 20; ++i) {
      cmds.push_back(Cmd<TestMsg>::runOn("checkin", recordedRun(runs, std::to_string(i))));
    }
    return Cmd<TestMsg>::batch(std::move(cmds));
  };
  runUntilNote(model, pty, "19");
  std::vector<std::string> notes;
  for (int i = 0; i < 20; ++i) {
    notes.push_back(std::to_string(i));
  }
  EXPECT_TRUE(notesInOrder(model.journal->msgs(), notes));
  std::lock_guard lock(runs->mu);
  EXPECT_FALSE(runs->overlapped);
  ASSERT_EQ(runs->threads.size(), 20u);
  EXPECT_EQ(std::count(runs->threads.begin(), runs->threads.end(), runs->threads.front()), 20);
  EXPECT_NE(runs->threads.front(), model.journal->loopThread.load());
}

// Work with nothing to tell the model runs on its lane, in its turn, off
// the loop's thread, and no message comes of it.
TEST(TuiProgramTest, WorkWithNothingToReportRunsOnItsLaneAndDeliversNothing) {
  auto worker = std::make_shared<std::atomic<pid_t>>(0);
  Pty pty(80, 24);
  TestModel model;
  model.onInit = [worker] {
    return Cmd<TestMsg>::batch({
        Cmd<TestMsg>::workOn("metrics", [worker] { worker->store(::gettid()); }),
        Cmd<TestMsg>::runOn(
            "metrics", [worker] { return TestMsg(Note{worker->load() != 0 ? "after" : "?"}); }),
    });
  };
  runUntilNote(model, pty, "after");
  EXPECT_NE(worker->load(), 0);
  EXPECT_NE(worker->load(), model.journal->loopThread.load());
  const std::vector<TestMsg> msgs = model.journal->msgs();
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const TestMsg& m) { return std::holds_alternative<Note>(m); }),
            1);
}

// A lane whose function hangs holds up neither another lane nor the loop:
// the second lane's message arrives first, and a later one on it as well.
TEST(TuiProgramTest, ABlockedLaneDoesNotHoldAnother) {
  Pty pty(80, 24);
  TestModel model;
  const Cmd<TestMsg> first = Cmd<TestMsg>::batch({
      Cmd<TestMsg>::runOn("flush", noteAfter(model.journal, "checkin 2", "flush")),
      Cmd<TestMsg>::runOn("checkin", [] { return TestMsg(Note{"checkin 1"}); }),
  });
  model.onInit = [first] { return first; };
  model.react = onNote("checkin 1",
                       Cmd<TestMsg>::runOn("checkin", [] { return TestMsg(Note{"checkin 2"}); }));
  runUntilNote(model, pty, "flush");
  EXPECT_TRUE(notesInOrder(model.journal->msgs(), {"checkin 1", "checkin 2", "flush"}));
}

// Quitting while a lane's function hangs returns at once; what was queued
// behind it is dropped unrun when the loop ends, and the hanging function's
// late message goes into a queue that still exists.
TEST(TuiProgramTest, QuitDoesNotWaitForALaneAndDropsWhatIsQueuedOnIt) {
  auto gate = std::make_shared<Gate>();
  auto queued = std::make_shared<std::weak_ptr<int>>();
  auto queuedRan = std::make_shared<std::atomic<bool>>(false);
  Pty pty(80, 24);
  TestModel model;
  model.onInit = [gate, queued, queuedRan] {
    auto token = std::make_shared<int>(0);
    *queued = token;
    return Cmd<TestMsg>::batch({
        Cmd<TestMsg>::runOn("flush", [gate] { return gate->pass(); }),
        Cmd<TestMsg>::runOn("flush",
                            [token, queuedRan] {
                              *queuedRan = true;
                              return TestMsg(Note{"queued"});
                            }),
    });
  };
  {
    Running loop(model, pty.options());
    ASSERT_TRUE(gate->waitUntilRunning());
    pty.type("q");
    expectOk(loop.finish());
  }
  EXPECT_TRUE(queued->expired());
  EXPECT_TRUE(gate->release());
  EXPECT_FALSE(*queuedRan);
}

// Lane commands reuse the lane's worker: once it runs, fifty more commands
// add no thread to the process.
TEST(TuiProgramTest, NoThreadIsStartedPerLaneCommand) {
  auto runs = std::make_shared<LaneRuns>();
  Pty pty(80, 24);
  TestModel model;
  model.onInit = [] {
    return Cmd<TestMsg>::runOn("checkin", [] { return TestMsg(Note{"started"}); });
  };
  model.react = [runs](const TestMsg& msg) {
    if (const auto* k = std::get_if<KeyMsg>(&msg); k != nullptr && k->text == "x") {
      return Cmd<TestMsg>::runOn("checkin", recordedRun(runs, "x"));
    }
    return Cmd<TestMsg>();
  };
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitForNote("started"));
  const std::size_t before = threadCount();
  pty.type(std::string(50, 'x'));
  ASSERT_TRUE(model.journal->waitFor([](const std::vector<TestMsg>& msgs) {
    return std::count_if(msgs.begin(), msgs.end(), [](const TestMsg& m) {
             const auto* n = std::get_if<Note>(&m);
             return n != nullptr && n->text == "x";
           }) == 50;
  }));
  const std::size_t after = threadCount();
  pty.type("q");
  expectOk(loop.finish());

  std::lock_guard lock(runs->mu);
  ASSERT_EQ(runs->threadCounts.size(), 50u);
  EXPECT_LE(*std::max_element(runs->threadCounts.begin(), runs->threadCounts.end()), before);
  EXPECT_LE(after, before);
  EXPECT_EQ(std::count(runs->threads.begin(), runs->threads.end(), runs->threads.front()), 50);
  RecordProperty("threadsWithTheLaneRunning", static_cast<int>(before));
  RecordProperty("threadsAfterFiftyLaneCommands", static_cast<int>(after));
}

// How often a thread of this process has gone to sleep.
long voluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

// Waits until the thread sleeps, which for the loop means it has drawn the
// first frame and gone into its wait.
bool waitUntilAsleep(pid_t tid) {
  const auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A non-blocking pipe a test pokes and a source polls.
class PokePipe {
 public:
  PokePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "pipe2 failed";
    }
  }
  ~PokePipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  PokePipe(const PokePipe&) = delete;
  PokePipe& operator=(const PokePipe&) = delete;

  void poke() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
  pollfd polled() const { return {fds_[0], POLLIN, 0}; }
  // One poke taken, if there is one.
  bool take() {
    char byte = 0;
    return ::read(fds_[0], &byte, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A source beside the terminal: a pipe it has polled, a time it asks to be
// called back by, and a note for each; it records the threads it works on.
class PipeSource : public Source<TestMsg> {
 public:
  explicit PipeSource(Clock::time_point due) : due_(due) {}

  void poke() { pipe_.poke(); }

  std::optional<Clock::time_point> want(std::vector<pollfd>& fds) override {
    fds.push_back(pipe_.polled());
    return due_;
  }
  Cmd<TestMsg> ready(const std::vector<pollfd>& fds) override {
    std::vector<Cmd<TestMsg>> work;
    {
      std::lock_guard lock(mu_);
      threads_.push_back(::gettid());
    }
    if (fds.size() == 1 && (fds[0].revents & POLLIN) != 0) {
      while (pipe_.take()) {
        work.push_back(Cmd<TestMsg>::after(0ms, Note{"poked"}));
      }
    }
    if (due_ && Clock::now() >= *due_) {
      due_.reset();
      work.push_back(Cmd<TestMsg>::runOn("lane", [] { return TestMsg(Note{"due"}); }));
    }
    return Cmd<TestMsg>::batch(std::move(work));
  }
  std::vector<pid_t> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  PokePipe pipe_;
  std::optional<Clock::time_point> due_;  // touched on the loop's thread only
  std::mutex mu_;
  std::vector<pid_t> threads_;
};

TEST(TuiProgramTest, ASourceIsPolledBesideTheTerminalAndWorksOnTheLoopsThread) {
  Pty pty(80, 24);
  TestModel model;
  const Clock::time_point started = Clock::now();
  PipeSource source(started + 150ms);
  const ProgramOptions options = pty.options();
  auto loop = std::async(std::launch::async,
                         [&model, &source, options] { return run(model, options, {}, &source); });
  ASSERT_TRUE(model.journal->waitForNote("due"));
  EXPECT_GE(model.journal->noteTime("due"), started + 150ms);
  EXPECT_EQ(Journal::indexOfNote(model.journal->msgs(), "poked"), -1);
  source.poke();
  ASSERT_TRUE(model.journal->waitForNote("poked"));
  pty.type("q");
  ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
  const Status status = loop.get();
  EXPECT_TRUE(status.has_value()) << status.error().message();
  // One byte, one note.
  const std::vector<TestMsg> msgs = model.journal->msgs();
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const TestMsg& m) {
                            const auto* n = std::get_if<Note>(&m);
                            return n != nullptr && n->text == "poked";
                          }),
            1);
  const std::vector<pid_t> threads = source.threads();
  ASSERT_FALSE(threads.empty());
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(),
                          [&](pid_t t) { return t == model.journal->loopThread.load(); }));
}

// A source that keeps frames back until the time the test sets, or until it
// is poked, which lifts the hold and brings a note.
class HoldingSource : public Source<TestMsg> {
 public:
  void holdUntil(Clock::time_point until) { until_ = until.time_since_epoch().count(); }
  void poke() { pipe_.poke(); }

  std::optional<Clock::time_point> want(std::vector<pollfd>& fds) override {
    fds.push_back(pipe_.polled());
    return std::nullopt;
  }
  Cmd<TestMsg> ready(const std::vector<pollfd>&) override {
    if (!pipe_.take()) {
      return {};
    }
    until_ = 0;
    return Cmd<TestMsg>::after(0ms, Note{"lifted"});
  }
  std::optional<Clock::time_point> holdFrame() override {
    const Clock::rep until = until_;
    if (until == 0) {
      return std::nullopt;
    }
    return Clock::time_point(Clock::duration(until));
  }

 private:
  PokePipe pipe_;
  std::atomic<Clock::rep> until_{0};
};

// A frame the source holds back is drawn when the hold runs out, or in the
// turn that finds it lifted, and not before.
TEST(TuiProgramTest, AFrameHeldBackBySourceComesWhenTheHoldEndsOrIsLifted) {
  Pty pty(80, 24);
  TestModel model;
  HoldingSource source;
  const ProgramOptions options = pty.options();
  auto loop = std::async(std::launch::async,
                         [&model, &source, options] { return run(model, options, {}, &source); });
  ASSERT_TRUE(model.journal->waitForView(1));  // the first frame, after the size

  // Types a key under a hold; the messages by then, and its frame not drawn
  // a while later.
  const auto typeHeld = [&](const std::string& key, Clock::time_point until) {
    source.holdUntil(until);
    pty.type(key);
    EXPECT_TRUE(model.journal->waitForKey(key));
    const std::size_t messages = model.journal->msgs().size();
    std::this_thread::sleep_for(100ms);
    const std::vector<std::size_t> views = model.journal->views();
    EXPECT_EQ(std::count(views.begin(), views.end(), messages), 0) << key;
    return messages;
  };
  const auto typed = Clock::now();
  const std::size_t afterA = typeHeld("a", typed + 300ms);
  ASSERT_TRUE(model.journal->waitForView(afterA));
  EXPECT_GE(Clock::now() - typed, 300ms);

  const std::size_t afterB = typeHeld("b", Clock::now() + 1h);
  source.poke();
  ASSERT_TRUE(model.journal->waitForView(afterB + 1));  // the note's turn draws

  pty.type("q");
  ASSERT_EQ(loop.wait_for(kPatience), std::future_status::ready);
  const Status status = loop.get();
  EXPECT_TRUE(status.has_value()) << status.error().message();
}

// With no timer set and no input, the loop sleeps in poll() and is not
// woken at all: an unattended kiosk costs nothing while it waits.
TEST(TuiProgramTest, SleepsWhileNothingHappens) {
  Pty pty(80, 24);
  TestModel model;
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  const pid_t tid = model.journal->loopThread;
  ASSERT_TRUE(waitUntilAsleep(tid));
  const long before = voluntarySwitches(tid);
  std::this_thread::sleep_for(1s);
  const long after = voluntarySwitches(tid);
  ASSERT_GE(before, 0);
  EXPECT_EQ(after, before);
  pty.type("q");
  expectOk(loop.finish());
}

// A watchdog's view of the loop: the heartbeat comes from the loop's own
// thread, also while nothing happens, and stops while an update hangs. The
// first-frame call comes once, when that frame is already on the terminal.
TEST(TuiProgramTest, HeartbeatWhileIdleNoneWhileStuckAndFirstFrameAfterItIsDrawn) {
  Pty pty(80, 24);
  TestModel model;
  model.react = [](const TestMsg& msg) -> Cmd<TestMsg> {
    if (const auto* k = std::get_if<KeyMsg>(&msg); k != nullptr && k->text == "s") {
      std::this_thread::sleep_for(600ms);  // a loop stuck in an update
    }
    return {};
  };
  struct Beats {
    std::mutex mu;
    std::vector<Clock::time_point> at;
    std::vector<pid_t> threads;
    int frames = 0;
    bool frameOnScreen = false;
  };
  auto beats = std::make_shared<Beats>();
  ProgramOptions options = pty.options();
  options.heartbeatEvery = 50ms;
  options.heartbeat = [beats] {
    std::lock_guard lock(beats->mu);
    beats->at.push_back(Clock::now());
    beats->threads.push_back(::gettid());
  };
  // Only the loop's thread draws: were this called before the frame was
  // written, the frame could not arrive while it waits.
  options.firstFrame = [beats, &pty] {
    const bool shown = pty.waitForOutput("world");
    std::lock_guard lock(beats->mu);
    ++beats->frames;
    beats->frameOnScreen = shown;
  };
  Running loop(model, options);
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  std::this_thread::sleep_for(600ms);
  const auto stuckFrom = Clock::now();
  pty.type("s");
  ASSERT_TRUE(model.journal->waitForKey("s"));
  std::this_thread::sleep_for(300ms);
  pty.type("q");
  expectOk(loop.finish());

  std::lock_guard lock(beats->mu);
  EXPECT_EQ(beats->frames, 1);
  EXPECT_TRUE(beats->frameOnScreen);
  const pid_t loopThread = model.journal->loopThread;
  EXPECT_TRUE(std::all_of(beats->threads.begin(), beats->threads.end(),
                          [&](pid_t t) { return t == loopThread; }));
  // About twelve while idle; a few are enough to show it wakes for them.
  const auto idle = std::count_if(beats->at.begin(), beats->at.end(),
                                  [&](Clock::time_point t) { return t < stuckFrom; });
  EXPECT_GE(idle, 4);
  // None while the update hangs, and they come back after it.
  Clock::duration longest{};
  for (std::size_t i = 1; i < beats->at.size(); ++i) {
    longest = std::max(longest, beats->at[i] - beats->at[i - 1]);
  }
  EXPECT_GE(longest, 550ms);
  EXPECT_GT(beats->at.back(), stuckFrom + 600ms);
}

// Without a heartbeat the loop keeps sleeping: the watchdog costs nothing
// when no one asked for it (SleepsWhileNothingHappens has no heartbeat set,
// and neither does a program that sets only the function).
TEST(TuiProgramTest, NoHeartbeatWithoutAnInterval) {
  Pty pty(80, 24);
  TestModel model;
  auto beats = std::make_shared<std::atomic<int>>(0);
  ProgramOptions options = pty.options();
  options.heartbeat = [beats] { ++*beats; };
  Running loop(model, options);
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  std::this_thread::sleep_for(300ms);
  pty.type("q");
  expectOk(loop.finish());
  EXPECT_EQ(beats->load(), 0);
}

class TuiSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(TuiSignalTest, SignalEndsTheLoopAndRestoresTheTerminal) {
  Pty pty(80, 24);
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  struct sigaction old {};
  ::sigaction(GetParam(), nullptr, &old);

  TestModel model;
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  termios during{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
  ::kill(::getpid(), GetParam());
  expectOk(loop.finish());

  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(sameMode(before, after));
  struct sigaction now {};
  ::sigaction(GetParam(), nullptr, &now);
  EXPECT_EQ(now.sa_handler, old.sa_handler);
  ASSERT_TRUE(pty.waitForOutput("\x1b[?1049l"));
  const std::string out = pty.output();
  const auto entered = out.find("\x1b[?1049h");
  const auto left = out.rfind("\x1b[?1049l");
  ASSERT_NE(entered, std::string::npos);
  EXPECT_LT(entered, left);
  EXPECT_LT(out.find("\x1b[?25l"), out.rfind("\x1b[?25h"));
}

INSTANTIATE_TEST_SUITE_P(TuiQuit, TuiSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// The outlet sees the first model and then every model an update returns,
// each once, in order, on the loop's thread, before that update's command
// starts: the command finds its own model already handed out.
TEST(TuiProgramTest, TheOutletSeesEveryModelBeforeItsCommandStarts) {
  Pty pty(80, 24);
  auto seen = std::make_shared<std::vector<int>>();
  auto last = std::make_shared<std::atomic<int>>(-1);
  auto threads = std::make_shared<std::vector<pid_t>>();
  TestModel model;
  model.react = [last](const TestMsg& msg) -> Cmd<TestMsg> {
    if (const auto* k = std::get_if<KeyMsg>(&msg); k != nullptr && k->text == "x") {
      return Cmd<TestMsg>::runOn("lane",
                                 [last] { return TestMsg(Note{std::to_string(last->load())}); });
    }
    return {};
  };
  Running loop(model, pty.options(), [seen, last, threads](const TestModel& m) {
    seen->push_back(m.generation);
    threads->push_back(::gettid());
    last->store(m.generation);
    return Cmd<TestMsg>();
  });
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  pty.type("a");
  ASSERT_TRUE(model.journal->waitForKey("a"));
  pty.type("x");
  ASSERT_TRUE(model.journal->waitFor([](const auto& msgs) {
    return std::any_of(msgs.begin(), msgs.end(),
                       [](const TestMsg& m) { return std::holds_alternative<Note>(m); });
  }));
  pty.type("q");
  expectOk(loop.finish());

  // The size, "a", "x", the note and "q": five updates after the first model.
  EXPECT_EQ(*seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(std::all_of(threads->begin(), threads->end(),
                          [&](pid_t t) { return t == model.journal->loopThread.load(); }));
  const auto msgs = model.journal->msgs();
  const auto note = std::find_if(msgs.begin(), msgs.end(),
                                 [](const TestMsg& m) { return std::holds_alternative<Note>(m); });
  EXPECT_EQ(std::get<Note>(*note).text, "3");  // the model that "x" made
}

TEST(TuiProgramTest, AThrowingModelEndsTheLoopWithAnErrorAndATerminalRestored) {
  Pty pty(80, 24);
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  TestModel model;
  model.react = [](const TestMsg& msg) -> Cmd<TestMsg> {
    if (std::holds_alternative<KeyMsg>(msg)) {
      throw std::runtime_error("model broke");
    }
    return {};
  };
  Running loop(model, pty.options());
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  pty.type("x");
  const std::optional<Status> status = loop.finish();
  ASSERT_TRUE(status.has_value());
  ASSERT_FALSE(status->has_value());
  EXPECT_EQ(status->error().message(), "event loop: model broke");
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(sameMode(before, after));
  EXPECT_TRUE(pty.waitForOutput("\x1b[?1049l"));
}

// A terminal that goes away (its window closed, the line dropped) ends the
// loop with an error instead of leaving it spinning on a dead descriptor.
TEST(TuiProgramTest, HangUpEndsTheLoopWithAnError) {
  int master = -1;
  int slave = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  TestModel model;
  Running loop(model, ProgramOptions{slave, slave, true, true});
  ASSERT_TRUE(model.journal->waitFor([](const auto& m) { return !m.empty(); }));
  ::close(master);
  const std::optional<Status> status = loop.finish();
  ASSERT_TRUE(status.has_value());
  ASSERT_FALSE(status->has_value());
  // Linux reports the hang-up as end of input or as EIO, depending on timing.
  EXPECT_EQ(status->error().message().rfind("reading the terminal: ", 0), 0u)
      << status->error().message();
  ::close(slave);
}

TEST(TuiProgramTest, InputThatIsNotATerminalIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct sigaction old {};
  ::sigaction(SIGTERM, nullptr, &old);
  const Status status = run(TestModel{}, ProgramOptions{fds[0], fds[1], true, true});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message().rfind("setting up the terminal: tcgetattr: ", 0), 0u)
      << status.error().message();
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, old.sa_handler);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
// Work whose end a model waits for names its failure: a throw becomes that
// message, so nothing waits for good; work with nothing to say stays silent.
TEST(TuiCmdTest, ALaneJobThatThrowsBecomesItsFailureMessage) {
  const auto thrown = Cmd<std::string>::runOn(
      "lane", []() -> std::string { throw std::runtime_error("boom"); },
      [](std::exception_ptr e) -> std::string {
        try {
          std::rethrow_exception(std::move(e));
        } catch (const std::exception& ex) {
          return std::string("failed: ") + ex.what();
        }
      });
  EXPECT_EQ(thrown.lane(), "lane");
  EXPECT_EQ(thrown.fn()(), "failed: boom");
  const auto quiet = Cmd<std::string>::runOn(
      "lane", []() -> std::optional<std::string> { return std::nullopt; },
      [](std::exception_ptr) { return std::string("failed"); });
  EXPECT_EQ(quiet.fn()(), std::nullopt);
  EXPECT_EQ(Cmd<std::string>::workOn("lane", [] {}).fn()(), std::nullopt);
}

}  // namespace vantry::tui

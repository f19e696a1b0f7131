// A live scan's own work on the loop's thread, without the exchange: its keys
// and Enter through update and the interpreter up to the request, and its
// answer from the body to the bytes of the card's frame. Warm figures: on
// the door each scan runs this with cold caches, several times slower.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "buffer/journal.hpp"
#include "display/display.hpp"
#include "interpreter/interpreter.hpp"
#include "tui/render.hpp"
#include "ui/ui.hpp"

namespace vantry {
namespace {

constexpr const char* kAnswer = R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Bench"})";

Model readyModel(int width = 80, int height = 24) {
  Model m = newModel(0);
  return m.update(Msg(tui::WindowSizeMsg{width, height})).first;
}

// Eight digits and Enter, each through update and the interpreter, as the
// loop hands them over when they arrive together.
void BM_ScanKeysThroughUpdate(benchmark::State& state) {
  NoopDisplay display;
  Interpreter interpreter(nullptr, display, {});
  const Model ready = readyModel();
  const std::string code = "12345678";
  for (auto _ : state) {
    Model m = ready;
    for (const char c : code) {
      auto [next, effects] = m.update(Msg(tui::KeyMsg{std::string(1, c)}));
      m = std::move(next);
      benchmark::DoNotOptimize(interpreter.perform(m, effects));
    }
    auto [next, effects] = m.update(Msg(tui::KeyMsg{"enter"}));
    benchmark::DoNotOptimize(interpreter.perform(next, effects));
  }
}
BENCHMARK(BM_ScanKeysThroughUpdate);

// The answer's body decoded, its result through update and the interpreter,
// the card's view and the renderer's bytes over the ready screen; in a
// classic 80x24 terminal, and on a 1080p monitor's console (240x67), where
// the verdict is drawn in block letters.
void BM_AnswerToCardFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  NoopDisplay display;
  Interpreter interpreter(nullptr, display, {});
  Model loading = readyModel(width, height);
  for (const char* key : {"1", "enter"}) {
    loading = loading.update(Msg(tui::KeyMsg{key})).first;
  }
  const std::string readyView = readyModel(width, height).view();
  for (auto _ : state) {
    tui::Renderer renderer;
    benchmark::DoNotOptimize(renderer.frame(readyView, width, height));
    Result<CheckinResponse> verdict = decodeCheckinAnswer(200, kAnswer);
    CheckinResultMsg result{std::move(verdict.value())};
    result.scan = *loading.sending;
    auto [next, effects] = loading.update(Msg(std::move(result)));
    benchmark::DoNotOptimize(interpreter.perform(next, effects));
    benchmark::DoNotOptimize(renderer.frame(next.view(), width, height));
  }
}
BENCHMARK(BM_AnswerToCardFrame)->ArgNames({"cols", "rows"})->Args({80, 24})->Args({240, 67});

// Live check-ins whose answer is in as soon as the request has gone, as
// from a server close by: what is left of Enter to card is the kiosk's own.
class AtOnce final : public LiveCheckins {
 public:
  void start(const std::string&, const std::string&, const std::string&, Done done) override {
    ended_.push_back(std::move(done));
  }
  std::optional<TimePoint> want(std::vector<pollfd>&) override { return std::nullopt; }
  void ready(const std::vector<pollfd>&) override {
    for (Done& done : std::exchange(ended_, {})) {
      done(CheckinResponse{"checkin", "", "Ada Lovelace", "Bench", false});
    }
  }

 private:
  std::vector<Done> ended_;
};

class AtOnceClient final : public CheckinClient {
 public:
  Result<CheckinResponse> checkin(const std::string&,
                                  const std::string&,
                                  const std::string&) override {
    return Error("no flush here");
  }
  LiveCheckins& live() override { return live_; }

 private:
  AtOnce live_;
};

// The lane "journal", as the loop runs it: one thread, in order.
class JournalLane {
 public:
  JournalLane() : worker_([this] { work(); }) {}
  ~JournalLane() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void post(Cmd::Work fn) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        return;
      }
      Cmd::Work fn = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      (void)fn();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Cmd::Work> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// Hands the journal's work to its lane and returns the messages due at once
// (the answer of a check-in that ended in the update).
void dispatch(const Cmd& cmd, JournalLane& lane, std::vector<Msg>& due) {
  if (cmd.kind() == Cmd::Kind::batch) {
    for (const Cmd& member : cmd.members()) {
      dispatch(member, lane, due);
    }
  } else if (cmd.kind() == Cmd::Kind::runOn && cmd.lane() == "journal") {
    lane.post(cmd.fn());
  } else if (cmd.kind() == Cmd::Kind::timer && cmd.delay() == tui::Clock::duration::zero()) {
    due.push_back(cmd.message());
  }
}

// Enter to card on the loop's thread with a server that answers at once:
// the key's stamp, the Enter's update, the interpreter starting the exchange
// (and handing the journal's write and sync to its lane), the answer, its
// update and the card's frame. Without a journal; with one on the disk
// under the working directory; and with one whose every sync takes 50 ms (a
// slow SD card): the card never waits for the disk, so the three agree.
void BM_EnterToCard(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::string dir = (std::filesystem::current_path() / "vantry-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string bufferPath = dir + "/vantry-checkin-buffer.jsonl";
  std::shared_ptr<ScanJournal> journal;
  if (mode > 0) {
    ScanJournal::Sync slow = [](int fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return ::fdatasync(fd);
    };
    journal = std::make_shared<ScanJournal>(bufferPath, mode == 2 ? slow : nullptr);
    if (!journal->open()) {
      state.SkipWithError("journal not opened");
      return;
    }
  }
  NoopDisplay display;
  Interpreter interpreter(nullptr, display,
                          {std::make_shared<AtOnceClient>(),
                           std::make_shared<ScanBuffer>(bufferPath), nullptr, journal});
  JournalLane lane;
  KioskProgram program = startProgram(readyModel(), interpreter);
  tui::Renderer renderer;
  const std::string readyView = program.model.view();
  int n = 0;
  for (auto _ : state) {
    std::vector<Msg> due;
    program = turn(program, Msg(tui::KeyMsg{std::to_string(n++ % 10)}), interpreter).first;
    auto [sent, cmd] = turn(program, Msg(tui::KeyMsg{"enter"}), interpreter);
    program = std::move(sent);
    dispatch(cmd, lane, due);
    for (const Msg& msg : due) {
      auto [shown, more] = turn(program, msg, interpreter);
      program = std::move(shown);
      std::vector<Msg> none;
      dispatch(more, lane, none);
    }
    benchmark::DoNotOptimize(renderer.frame(program.model.view(), 80, 24));
    // Between attendees: the card goes, and the lane catches up.
    state.PauseTiming();
    for (const Msg& msg : {Msg(CardHeldMsg{}), Msg(ClearResultMsg{})}) {
      auto [cleared, more] = turn(program, msg, interpreter);
      program = std::move(cleared);
      std::vector<Msg> none;
      dispatch(more, lane, none);
    }
    lane.drain();
    renderer.frame(readyView, 80, 24);
    state.ResumeTiming();
  }
  lane.drain();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnterToCard)
    ->ArgNames({"journal"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

}  // namespace
}  // namespace vantry

BENCHMARK_MAIN();

// Messages and commands of the model-update-view loop.
//
// A command is a value that describes work for the loop to do: run a function
// on a named lane, deliver a message after a delay, several commands at once,
// or quit. `update` returns one with the next model; building a command
// starts nothing and reads no clock, so an update that only returns values
// stays free of effects.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantry::tui {

// A key press. text is "enter", "esc", "ctrl+c", "backspace", "alt+x", a
// printable character as itself, or pasted text as "[" + text + "]".
struct KeyMsg {
  std::string text;
  bool paste = false;
  bool operator==(const KeyMsg&) const = default;
};

// The terminal's size in cells, sent at start and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// A quit signal arrived (SIGINT, SIGTERM, SIGHUP). A program whose messages
// include it is handed it once, so that it can put away what it holds; the
// loop then ends whatever the update returned.
struct QuitMsg {
  bool operator==(const QuitMsg&) const = default;
};

using Clock = std::chrono::steady_clock;

template <typename Msg>
class Cmd {
 public:
  enum class Kind { none, runOn, timer, batch, quit };
  // What a lane's function comes to: a message to deliver, or none.
  using Work = std::function<std::optional<Msg>()>;

  Cmd() = default;  // no command

  // Runs fn on the loop's worker thread for `lane`, started the first time
  // the lane is named and kept while the loop runs; the message fn returns
  // is delivered, and none is delivered when it returns none. The functions
  // of one lane run one after another in the order their commands start;
  // different lanes run concurrently, so work on one lane never waits behind
  // another's. Quitting does not wait for a running function, and functions
  // still queued then never run.
  static Cmd runOn(std::string lane, Work fn) {
    Cmd c(Kind::runOn);
    c.lane_ = std::move(lane);
    c.fn_ = std::move(fn);
    return c;
  }
  // The same, for work whose end the model waits for: should fn throw, the
  // message is what `failed` makes of the exception, so that nothing waits
  // for good. Such work calls into libraries that throw (the network
  // client, the JSON reader, allocation); this is where their exceptions
  // end.
  static Cmd runOn(std::string lane, Work fn, std::function<Msg(std::exception_ptr)> failed) {
    return runOn(std::move(lane),
                 [fn = std::move(fn), failed = std::move(failed)]() -> std::optional<Msg> {
                   try {
                     return fn();
                   } catch (...) {
                     return failed(std::current_exception());
                   }
                 });
  }
  // Runs fn on `lane` as runOn does, for work that has nothing to tell the
  // model: no message comes back.
  static Cmd workOn(std::string lane, std::function<void()> fn) {
    return runOn(std::move(lane), [fn = std::move(fn)]() -> std::optional<Msg> {
      fn();
      return std::nullopt;
    });
  }
  // Delivers msg once `delay` has passed, counted from when the loop starts
  // the command, right after the update that returned it. Building the
  // command reads no clock.
  static Cmd after(Clock::duration delay, Msg msg) {
    Cmd c(Kind::timer);
    c.delay_ = delay;
    c.msg_ = std::make_shared<Msg>(std::move(msg));
    return c;
  }
  // All members are started together, in order, right after the update that
  // returned the batch: their timers count from that one instant, and their
  // lane work queues in member order (members on different lanes run side
  // by side). Empty members are dropped, and a batch of one is that command.
  static Cmd batch(std::vector<Cmd> cmds) {
    std::vector<Cmd> kept;
    for (auto& cmd : cmds) {
      if (cmd) {
        kept.push_back(std::move(cmd));
      }
    }
    if (kept.empty()) {
      return Cmd();
    }
    if (kept.size() == 1) {
      return std::move(kept.front());
    }
    Cmd c(Kind::batch);
    c.members_ = std::move(kept);
    return c;
  }
  // Ends the loop; running commands are not waited for.
  static Cmd quit() { return Cmd(Kind::quit); }

  Kind kind() const { return kind_; }
  explicit operator bool() const { return kind_ != Kind::none; }

  // runOn: the function to call and the lane it runs on.
  const Work& fn() const { return fn_; }
  const std::string& lane() const { return lane_; }
  // timer: how long it is set for, and what it delivers.
  Clock::duration delay() const { return delay_; }
  const Msg& message() const { return *msg_; }
  // batch: its members.
  const std::vector<Cmd>& members() const { return members_; }

 private:
  explicit Cmd(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::none;
  Work fn_;
  std::string lane_;
  Clock::duration delay_{};
  std::shared_ptr<const Msg> msg_;
  std::vector<Cmd> members_;
};

}  // namespace vantry::tui

// The model-update-view loop.
//
// The loop owns the current model and hands it one message at a time, on its
// own thread: key presses, window sizes, timer messages and the results of
// commands. `update` returns the next model and at most one command; after
// every update the loop hands the model to the program's own outlet (for
// what the model asks of the world beyond the terminal) and starts the
// command. Once it has handed over everything that arrived together (the
// keys of one read, the messages waiting, the timers due) it draws View once.
// A source beside the terminal (see tui/source.hpp) can have descriptors of
// its own polled in the same wait, its work done on the loop's thread, and a
// frame held back for a while when its work may soon replace it.
// It sleeps in poll() while nothing happens, unless asked for a heartbeat:
// then it wakes at least that often to call it, so a watchdog outside the
// process can tell a turning loop from a stuck one.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "tui/cmd.hpp"
#include "tui/keys.hpp"
#include "tui/lanes.hpp"
#include "tui/queue.hpp"
#include "tui/render.hpp"
#include "tui/source.hpp"

namespace vantry::tui {

struct ProgramOptions {
  int inputFd = 0;   // STDIN_FILENO
  int outputFd = 1;  // STDOUT_FILENO
  bool altScreen = true;
  // SIGINT, SIGTERM and SIGHUP end the loop like quit; SIGWINCH re-reads the size.
  bool handleSignals = true;
  // Called on the loop's thread once the first frame is on the terminal.
  std::function<void()> firstFrame{};
  // Called on the loop's thread when the loop starts and then again each
  // time at least heartbeatEvery has passed, also while nothing else
  // happens. Only the loop itself calls it: a loop stuck in an update, an
  // outlet or a draw stops calling it. Zero or no function: never.
  Clock::duration heartbeatEvery{0};
  std::function<void()> heartbeat{};
};

template <typename M>
concept ProgramModel = std::move_constructible<M> && std::copy_constructible<typename M::Msg> &&
    std::constructible_from<typename M::Msg, KeyMsg> &&
    std::constructible_from<typename M::Msg, WindowSizeMsg> &&
    requires(const M& m, const typename M::Msg& msg) {
  { m.init() } -> std::same_as<Cmd<typename M::Msg>>;
  { m.update(msg) } -> std::same_as<std::pair<M, Cmd<typename M::Msg>>>;
  { m.view() } -> std::convertible_to<std::string>;
};

// Called on the loop's thread with the first model and with every model an
// update returns, before its command starts and before View is drawn.
template <typename Model>
using Outlet = std::function<void(const Model&)>;

// Runs until quit, SIGINT, SIGTERM or SIGHUP; restores the terminal on every
// way out. Returns an error when the terminal can't be set up (e.g. input is
// not a terminal) or I/O fails. The source, when given, must outlive the
// call.
template <ProgramModel Model>
Status run(Model model,
           ProgramOptions options = {},
           std::type_identity_t<Outlet<Model>> outlet = {},
           Source<typename Model::Msg>* source = nullptr);

namespace detail {

class SignalWatch;
class TerminalMode;

struct Events {
  bool input = false;    // the terminal has bytes (or has hung up)
  bool quit = false;     // SIGINT, SIGTERM or SIGHUP
  bool resized = false;  // SIGWINCH
};

// The loop's terminal side, which does not depend on the model: the mode,
// signals, waiting, key decoding and drawing.
class Io {
 public:
  static Result<std::unique_ptr<Io>> open(const ProgramOptions& options);
  ~Io();
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // Sleeps until the terminal has input, a signal or a wake-up on wakeFd
  // arrives, one of `watched` is ready (its revents are filled in), or the
  // deadline passes.
  Result<Events> wait(std::optional<Clock::time_point> deadline,
                      int wakeFd,
                      std::vector<pollfd>& watched);
  // Reads what the terminal has and decodes it.
  Result<std::vector<KeyMsg>> readKeys();
  // An unfinished sequence kept from earlier reads, decoded as it stands
  // once its wait is over.
  std::vector<KeyMsg> expiredKeys(Clock::time_point now);
  std::optional<Clock::time_point> keyDeadline() const;

  std::optional<WindowSizeMsg> size() const { return size_; }
  // Reads the window size again, after a resize.
  std::optional<WindowSizeMsg> readSize();

  Status draw(std::string_view view);

 private:
  explicit Io(const ProgramOptions& options);

  ProgramOptions options_;
  // Declared before the mode so that it is restored after it: a SIGTERM in
  // between must not leave the terminal raw.
  std::unique_ptr<SignalWatch> signals_;
  std::unique_ptr<TerminalMode> mode_;
  KeyDecoder decoder_;
  Clock::time_point lastInput_{};
  Renderer renderer_;
  std::optional<WindowSizeMsg> size_;
  std::vector<pollfd> polled_;  // the last wait's descriptors, kept for the next
};

template <ProgramModel M>
class Loop {
 public:
  using Msg = typename M::Msg;

  Loop(M model,
       Io& io,
       std::shared_ptr<MessageQueue<Msg>> queue,
       Outlet<M> outlet,
       const ProgramOptions& options,
       Source<Msg>* source)
      : model_(std::move(model)),
        io_(io),
        queue_(queue),
        lanes_(std::move(queue)),
        outlet_(std::move(outlet)),
        source_(source),
        firstFrame_(options.firstFrame),
        heartbeat_(options.heartbeatEvery > Clock::duration::zero() ? options.heartbeat
                                                                    : std::function<void()>()),
        heartbeatEvery_(options.heartbeatEvery) {}

  Status run() {
    beat(Clock::now());
    if (outlet_) {
      outlet_(*model_);
    }
    Result<Next> next = start(model_->init());
    if (next && *next == Next::go) {
      next = draw();
    }
    if (next && *next == Next::go && firstFrame_) {
      firstFrame_();
    }
    if (next && *next == Next::go && io_.size()) {
      next = deliver(Msg(*io_.size()));
    }
    if (next && *next == Next::go && undrawn_) {
      next = draw();
    }
    while (next && *next == Next::go) {
      next = step();
    }
    if (!next) {
      return next.error();
    }
    return {};
  }

 private:
  enum class Next { go, stop };

  struct Timer {
    Clock::time_point deadline;
    std::uint64_t seq;  // equal deadlines fire in the order they were set
    Msg msg;
  };
  struct FiresLater {
    bool operator()(const Timer& a, const Timer& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
    }
  };

  // One wake-up of the loop: sleep, hand over whatever arrived, then draw
  // once if anything was handed over.
  Result<Next> step() {
    std::optional<Clock::time_point> deadline = nextDeadline();
    watched_.clear();
    sourceAsked_ = false;
    if (source_) {
      const std::optional<Clock::time_point> wanted = source_->want(watched_);
      sourceAsked_ = wanted || !watched_.empty();
      if (wanted && (!deadline || *wanted < *deadline)) {
        deadline = wanted;
      }
    }
    const Result<Events> events = io_.wait(deadline, queue_->fd(), watched_);
    if (!events) {
      return events.error();
    }
    if (events->quit) {
      return Next::stop;
    }
    if (heartbeat_ && Clock::now() >= nextBeat_) {
      beat(Clock::now());
    }
    const Result<Next> next = handOver(*events);
    if (!next || *next == Next::stop || !undrawn_) {
      return next;
    }
    return drawUnlessHeld();
  }

  // The frame, unless the source asks to keep it back a while longer.
  Result<Next> drawUnlessHeld() {
    heldUntil_.reset();
    if (source_) {
      if (const auto until = source_->holdFrame(); until && Clock::now() < *until) {
        heldUntil_ = until;
        return Next::go;
      }
    }
    return draw();
  }

  // Each message in turn, in the order: a new size, the keys read, keys
  // whose wait is over, the commands' messages, the source's work, the
  // timers due.
  Result<Next> handOver(const Events& events) {
    if (events.resized) {
      if (const auto size = io_.readSize()) {
        if (Result<Next> r = deliver(Msg(*size)); !r || *r == Next::stop) {
          return r;
        }
      }
    }
    if (events.input) {
      Result<std::vector<KeyMsg>> keys = io_.readKeys();
      if (!keys) {
        return keys.error();
      }
      if (Result<Next> r = deliverKeys(*keys); !r || *r == Next::stop) {
        return r;
      }
    }
    if (Result<Next> r = deliverKeys(io_.expiredKeys(Clock::now())); !r || *r == Next::stop) {
      return r;
    }
    for (const Msg& msg : queue_->takeAll()) {
      if (Result<Next> r = deliver(msg); !r || *r == Next::stop) {
        return r;
      }
    }
    if (sourceAsked_) {
      if (Result<Next> r = start(source_->ready(watched_)); !r || *r == Next::stop) {
        return r;
      }
    }
    while (!timers_.empty() && timers_.top().deadline <= Clock::now()) {
      const Msg msg = timers_.top().msg;
      timers_.pop();
      if (Result<Next> r = deliver(msg); !r || *r == Next::stop) {
        return r;
      }
    }
    return Next::go;
  }

  // Each key is a message of its own.
  Result<Next> deliverKeys(const std::vector<KeyMsg>& keys) {
    for (const KeyMsg& key : keys) {
      if (Result<Next> r = deliver(Msg(key)); !r || *r == Next::stop) {
        return r;
      }
    }
    return Next::go;
  }

  // One update, its outlet call and its command; the drawing waits for the
  // rest of what arrived with the message.
  Result<Next> deliver(const Msg& msg) {
    auto [next, cmd] = model_->update(msg);
    model_.emplace(std::move(next));
    undrawn_ = true;
    if (outlet_) {
      outlet_(*model_);
    }
    return start(cmd);
  }

  Result<Next> draw() {
    undrawn_ = false;
    if (Status s = io_.draw(model_->view()); !s) {
      return s.error();
    }
    return Next::go;
  }

  Result<Next> start(const Cmd<Msg>& cmd) {
    switch (cmd.kind()) {
      case Cmd<Msg>::Kind::none:
        return Next::go;
      case Cmd<Msg>::Kind::quit:
        return Next::stop;
      case Cmd<Msg>::Kind::timer:
        timers_.push(Timer{Clock::now() + cmd.delay(), seq_++, cmd.message()});
        return Next::go;
      case Cmd<Msg>::Kind::run:
        return spawn(cmd.fn());
      case Cmd<Msg>::Kind::runOn:
        if (Status posted = lanes_.post(cmd.lane(), cmd.fn()); !posted) {
          return posted.error();
        }
        return Next::go;
      case Cmd<Msg>::Kind::batch:
        for (const Cmd<Msg>& member : cmd.members()) {
          if (Result<Next> r = start(member); !r || *r == Next::stop) {
            return r;
          }
        }
        return Next::go;
    }
    return Next::go;
  }

  // The thread is detached: quitting never waits for a command. It holds
  // its own share of the queue, so a command that finishes after the loop
  // has ended still pushes into live memory.
  Result<Next> spawn(std::function<Msg()> fn) {
    try {
      std::thread([queue = queue_, fn = std::move(fn)] { runInto(*queue, fn); }).detach();
    } catch (const std::system_error& e) {
      return Error(std::string("starting a command: ") + e.what());
    }
    return Next::go;
  }

  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> deadline = io_.keyDeadline();
    if (!timers_.empty() && (!deadline || timers_.top().deadline < *deadline)) {
      deadline = timers_.top().deadline;
    }
    if (heartbeat_ && (!deadline || nextBeat_ < *deadline)) {
      deadline = nextBeat_;
    }
    if (heldUntil_ && (!deadline || *heldUntil_ < *deadline)) {
      deadline = heldUntil_;
    }
    return deadline;
  }

  void beat(Clock::time_point now) {
    if (heartbeat_) {
      heartbeat_();
      nextBeat_ = now + heartbeatEvery_;
    }
  }

  std::optional<M> model_;
  Io& io_;
  std::shared_ptr<MessageQueue<Msg>> queue_;
  Lanes<Msg> lanes_;
  Outlet<M> outlet_;
  Source<Msg>* source_;
  std::vector<pollfd> watched_;  // what the source asked for in this step
  bool sourceAsked_ = false;
  std::priority_queue<Timer, std::vector<Timer>, FiresLater> timers_;
  std::uint64_t seq_ = 0;
  std::function<void()> firstFrame_;
  std::function<void()> heartbeat_;
  Clock::duration heartbeatEvery_;
  Clock::time_point nextBeat_{};
  bool undrawn_ = false;                        // an update since the last frame
  std::optional<Clock::time_point> heldUntil_;  // a frame the source keeps back
};

}  // namespace detail

template <ProgramModel Model>
Status run(Model model,
           ProgramOptions options,
           std::type_identity_t<Outlet<Model>> outlet,
           Source<typename Model::Msg>* source) {
  using Msg = typename Model::Msg;
  // Nothing thrown by the model or the standard library escapes: the
  // terminal is restored while the exception unwinds, and it is reported
  // as an error.
  try {
    Result<std::shared_ptr<MessageQueue<Msg>>> queue = MessageQueue<Msg>::create();
    if (!queue) {
      return Error::wrap("event loop", queue.error());
    }
    Result<std::unique_ptr<detail::Io>> io = detail::Io::open(options);
    if (!io) {
      return io.error();
    }
    detail::Loop<Model> loop(std::move(model), **io, *queue, std::move(outlet), options, source);
    return loop.run();
  } catch (const std::exception& e) {
    return Error(std::string("event loop: ") + e.what());
  }
}

}  // namespace vantry::tui

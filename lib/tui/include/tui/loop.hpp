// The loop of one program: it sleeps until something arrives, hands each
// message to the model, starts the commands and draws once for all that
// arrived together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "tui/cmd.hpp"
#include "tui/io.hpp"
#include "tui/keys.hpp"
#include "tui/lanes.hpp"
#include "tui/program_options.hpp"
#include "tui/queue.hpp"
#include "tui/source.hpp"

namespace vantry::tui::detail {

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
    const Cmd<Msg> handed = outlet_ ? outlet_(*model_) : Cmd<Msg>();
    Result<Next> next = start(model_->init());
    if (next && *next == Next::go) {
      next = start(handed);
    }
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
      // A program that asks for it is told, to put away what it holds; the
      // loop ends all the same.
      if constexpr (std::is_constructible_v<Msg, QuitMsg>) {
        if (Result<Next> r = deliver(Msg(QuitMsg{})); !r) {
          return r;
        }
      }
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
    const Cmd<Msg> handed = outlet_ ? outlet_(*model_) : Cmd<Msg>();
    if (Result<Next> r = start(cmd); !r || *r == Next::stop) {
      return r;
    }
    return start(handed);
  }

  Result<Next> draw() {
    undrawn_ = false;
    if (Status s = io_.draw(model_->view()); !s) {
      return s.error();
    }
    return Next::go;
  }

  // A batch's timers count from one instant, so timers asked for together
  // with the same delay are due together and drawn once.
  Result<Next> start(const Cmd<Msg>& cmd) { return start(cmd, Clock::now()); }

  Result<Next> start(const Cmd<Msg>& cmd, Clock::time_point now) {
    switch (cmd.kind()) {
      case Cmd<Msg>::Kind::none:
        return Next::go;
      case Cmd<Msg>::Kind::quit:
        return Next::stop;
      case Cmd<Msg>::Kind::timer:
        timers_.push(Timer{now + cmd.delay(), seq_++, cmd.message()});
        return Next::go;
      case Cmd<Msg>::Kind::runOn:
        if (Status posted = lanes_.post(cmd.lane(), cmd.fn()); !posted) {
          return posted.error();
        }
        return Next::go;
      case Cmd<Msg>::Kind::batch:
        for (const Cmd<Msg>& member : cmd.members()) {
          if (Result<Next> r = start(member, now); !r || *r == Next::stop) {
            return r;
          }
        }
        return Next::go;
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

}  // namespace vantry::tui::detail

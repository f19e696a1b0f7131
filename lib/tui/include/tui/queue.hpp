// The queue through which commands hand their messages to the loop.
//
// Commands run on threads of their own and may finish after the loop has
// ended, so the queue is shared: a late command still finds it alive.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "error/error.hpp"
#include "posix/unique_fd.hpp"

namespace vantry::tui {

// An eventfd that wakes the loop's poll.
class Wakeup {
 public:
  static Result<Wakeup> create();
  Wakeup(Wakeup&& other) noexcept = default;
  Wakeup& operator=(Wakeup&&) = delete;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int fd() const { return fd_.get(); }
  void signal() const;  // safe from any thread
  void drain() const;

 private:
  explicit Wakeup(posix::UniqueFd fd) : fd_(std::move(fd)) {}
  posix::UniqueFd fd_;
};

template <typename Msg>
class MessageQueue {
 public:
  static Result<std::shared_ptr<MessageQueue>> create() {
    Result<Wakeup> wake = Wakeup::create();
    if (!wake) {
      return wake.error();
    }
    return std::make_shared<MessageQueue>(std::move(wake).value());
  }
  explicit MessageQueue(Wakeup wake) : wake_(std::move(wake)) {}

  // Safe from any thread.
  void push(Msg msg) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(msg));
    }
    wake_.signal();
  }

  // Everything pushed so far, in the order it was pushed.
  std::deque<Msg> takeAll() {
    // Drained before taking, so a push that races with this call leaves a
    // wake-up behind instead of a message nobody is woken for.
    wake_.drain();
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

  // Readable while messages wait.
  int fd() const { return wake_.fd(); }

 private:
  Wakeup wake_;
  std::mutex mutex_;
  std::deque<Msg> items_;
};

}  // namespace vantry::tui

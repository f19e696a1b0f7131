// The loop's worker threads: one per lane name, for the commands of
// Cmd::runOn.
//
// A worker is started the first time its lane is named and detached: quitting
// never waits for it. It holds its own share of the loop's message queue and
// of its lane's jobs, so a function that finishes after the loop has ended
// still pushes into live memory. Once the loop has ended, a worker finishes
// the function it is running, drops what is still queued and exits.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "error/error.hpp"
#include "tui/cmd.hpp"
#include "tui/queue.hpp"

namespace vantry::tui::detail {

// Calls fn and queues its message, if it has one. The worker's thread is the
// last place an exception can end before it ends the process: work whose end
// a model waits for turns a throw into a message of its own (Cmd::runOn with
// `failed`); any other work that throws has nothing to deliver.
template <typename Msg>
void runInto(MessageQueue<Msg>& queue, const typename Cmd<Msg>::Work& fn) {
  try {
    if (std::optional<Msg> msg = fn()) {
      queue.push(std::move(*msg));
    }
  } catch (...) {
  }
}

template <typename Msg>
class Lanes {
 public:
  using Work = typename Cmd<Msg>::Work;

  explicit Lanes(std::shared_ptr<MessageQueue<Msg>> queue) : queue_(std::move(queue)) {}
  ~Lanes() {
    for (auto& lane : lanes_) {
      lane.second->close();
    }
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Queues fn behind the lane's earlier functions, starting the lane's
  // worker if this is the first time it is named.
  Status post(const std::string& lane, Work fn) {
    auto found = lanes_.find(lane);
    if (found == lanes_.end()) {
      found = lanes_.emplace(lane, std::make_shared<Jobs>()).first;
      try {
        std::thread([jobs = found->second, queue = queue_] { work(*jobs, *queue); }).detach();
      } catch (const std::system_error& e) {
        lanes_.erase(found);
        return Error(std::string("starting a command: ") + e.what());
      }
    }
    found->second->add(std::move(fn));
    return {};
  }

 private:
  class Jobs {
   public:
    void add(Work fn) {
      {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(fn));
      }
      ready_.notify_one();
    }
    // The next function to run, or none once the loop has ended.
    std::optional<Work> next() {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !pending_.empty(); });
      if (closed_) {
        return std::nullopt;
      }
      Work fn = std::move(pending_.front());
      pending_.pop_front();
      return fn;
    }
    void close() {
      std::deque<Work> dropped;
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(pending_);
      }
      ready_.notify_one();
    }

   private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Work> pending_;
    bool closed_ = false;
  };

  static void work(Jobs& jobs, MessageQueue<Msg>& queue) {
    while (const std::optional<Work> fn = jobs.next()) {
      runInto(queue, *fn);
    }
  }

  std::shared_ptr<MessageQueue<Msg>> queue_;
  std::map<std::string, std::shared_ptr<Jobs>, std::less<>> lanes_;
};

}  // namespace vantry::tui::detail

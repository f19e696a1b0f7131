// The loop's worker threads: one per lane name, for the commands of
// Cmd::runOn.
//
// A worker is started the first time its lane is named and detached, like a
// command's own thread: quitting never waits for it. It holds its own share
// of the loop's message queue and of its lane's jobs, so a function that
// finishes after the loop has ended still pushes into live memory. Once the
// loop has ended, a worker finishes the function it is running, drops what
// is still queued and exits.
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
#include "tui/queue.hpp"

namespace vantry::tui::detail {

// Calls fn and queues its result; a function that throws (work of
// Cmd::workOn throws NoMessage) has no message to deliver. Work whose end a
// model waits for is given a message for its failure (Cmd::runOn with
// `failed`), and so never throws here.
template <typename Msg>
void runInto(MessageQueue<Msg>& queue, const std::function<Msg()>& fn) {
  try {
    queue.push(fn());
  } catch (...) {
  }
}

template <typename Msg>
class Lanes {
 public:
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
  Status post(const std::string& lane, std::function<Msg()> fn) {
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
    void add(std::function<Msg()> fn) {
      {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(fn));
      }
      ready_.notify_one();
    }
    // The next function to run, or none once the loop has ended.
    std::optional<std::function<Msg()>> next() {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !pending_.empty(); });
      if (closed_) {
        return std::nullopt;
      }
      std::function<Msg()> fn = std::move(pending_.front());
      pending_.pop_front();
      return fn;
    }
    void close() {
      std::deque<std::function<Msg()>> dropped;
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
    std::deque<std::function<Msg()>> pending_;
    bool closed_ = false;
  };

  static void work(Jobs& jobs, MessageQueue<Msg>& queue) {
    while (const std::optional<std::function<Msg()>> fn = jobs.next()) {
      runInto(queue, *fn);
    }
  }

  std::shared_ptr<MessageQueue<Msg>> queue_;
  std::map<std::string, std::shared_ptr<Jobs>, std::less<>> lanes_;
};

}  // namespace vantry::tui::detail

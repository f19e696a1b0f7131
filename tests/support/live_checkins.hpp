// Live check-ins for tests: a fake whose answers the test gives, and the
// loop's part (polling them, settling their end) for tests without a loop.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "interpreter/work.hpp"

namespace vantry::testing {

// Answers each check-in as it starts, with what `answer` gives, and hands
// the answer over on the next ready(), as from a server close by. A test
// that holds the answers gets them on the first ready() after release();
// nothing waits meanwhile.
class ScriptedLive final : public LiveCheckins {
 public:
  using Answer =
      std::function<Result<CheckinResponse>(const std::string& chipCode, const std::string& key)>;

  explicit ScriptedLive(Answer answer) : answer_(std::move(answer)) {}

  void hold() { held_ = true; }
  void release() { held_ = false; }

  void start(const std::string& chipCode,
             const std::string& scannedAt,
             const std::string& key,
             Done done) override {
    sent_.push_back({chipCode, scannedAt, key});
    Result<CheckinResponse> answer = answer_(chipCode, key);
    ended_.emplace_back(std::move(answer), std::move(done));
  }

  // What each check-in started with, in order.
  struct Sent {
    std::string chipCode;
    std::string scannedAt;
    std::string key;
  };
  const std::vector<Sent>& sent() const { return sent_; }
  std::optional<TimePoint> want(std::vector<pollfd>&) override {
    if (held_ || ended_.empty()) {
      return std::nullopt;
    }
    return std::chrono::steady_clock::now();
  }
  void ready(const std::vector<pollfd>&) override {
    if (held_) {
      return;
    }
    for (auto& [answer, done] : std::exchange(ended_, {})) {
      done(std::move(answer));
    }
  }

 private:
  Answer answer_;
  std::vector<Sent> sent_;
  bool held_ = false;
  std::vector<std::pair<Result<CheckinResponse>, Done>> ended_;
};

// Polls what the live check-ins ask for, as the kiosk's loop does, until
// `ended` says so (or half a minute has passed).
inline void drive(LiveCheckins& live, const std::function<bool()>& ended) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended() && std::chrono::steady_clock::now() < giveUp) {
    std::vector<pollfd> fds;
    const std::optional<LiveCheckins::TimePoint> due = live.want(fds);
    // Without a time asked for, only a descriptor may end the wait.
    int timeout = 30'000;
    if (due) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    ::poll(fds.data(), fds.size(), timeout);
    live.ready(fds);
  }
}

// One scan's check-in on the kiosk's road: started on the client's live
// check-ins, driven until it ends, and settled as the interpreter settles
// it, here on the caller's thread.
inline CheckinResultMsg checkInLive(CheckinClient& client,
                                    ScanBuffer& buffer,
                                    const std::string& chipCode,
                                    const ScanMoment& scannedAt,
                                    const ScanClock& clock) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<Result<CheckinResponse>> got;
  client.live().start(chipCode, "", scannedAt.key,
                      [&got](Result<CheckinResponse> r) { got = std::move(r); });
  drive(client.live(), [&got] { return got.has_value(); });
  if (!got) {
    got = Error("the check-in never ended");
  }
  return settleCheckin(std::move(*got), buffer, chipCode, scannedAt,
                       std::chrono::steady_clock::now() - started, clock);
}

}  // namespace vantry::testing

// A busy indicator for the loop: a list of frames that advance on ticks.
//
// Each spinner has an identity and a tick counter; a tick carries both, so a
// spinner ignores ticks meant for another spinner or left over from an
// earlier run of its own tick chain.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/cmd.hpp"

namespace vantry::tui {

struct SpinnerTickMsg {
  Clock::time_point time;  // when it was sent, where a sender knows it
  int id = 0;
  int tag = 0;
  bool operator==(const SpinnerTickMsg&) const = default;
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, Clock::duration interval)
      : frames_(std::make_shared<const std::vector<std::string>>(std::move(frames))),
        interval_(interval),
        id_(nextId()) {}

  // Braille dots, eight frames, ten a second.
  static Spinner dot() {
    return Spinner(
        {"\u28fe ", "\u28fd ", "\u28fb ", "\u28bf ", "\u287f ", "\u28df ", "\u28ef ", "\u28f7 "},
        std::chrono::milliseconds(100));
  }

  // A turning line in plain ASCII, for terminals whose font has no braille
  // (the Linux console); as wide and as fast as the dots.
  static Spinner line() {
    return Spinner({"| ", "/ ", "- ", "\\ "}, std::chrono::milliseconds(100));
  }

  const std::string& frame() const { return (*frames_)[frame_]; }
  std::size_t frameIndex() const { return frame_; }
  Clock::duration interval() const { return interval_; }
  int id() const { return id_; }
  int tag() const { return tag_; }

  // This spinner's current tick, as a value to deliver at once when it
  // starts turning; no clock is read.
  SpinnerTickMsg tickMsg() const { return SpinnerTickMsg{{}, id_, tag_}; }

  // Advances one frame on a tick of its own and gives the next tick, due
  // after one interval; any other tick gives nothing.
  std::optional<std::pair<Spinner, SpinnerTickMsg>> advance(const SpinnerTickMsg& msg) const {
    if (msg.id != id_ || msg.tag != tag_) {
      return std::nullopt;
    }
    Spinner next = *this;
    next.frame_ = (frame_ + 1) % frames_->size();
    next.tag_ = tag_ + 1;
    return std::pair<Spinner, SpinnerTickMsg>{next, next.tickMsg()};
  }

  // The same as a command: the next tick after one interval, or none.
  template <typename Msg>
  std::pair<Spinner, Cmd<Msg>> update(const SpinnerTickMsg& msg) const {
    auto turned = advance(msg);
    if (!turned) {
      return {*this, Cmd<Msg>()};
    }
    return {turned->first, Cmd<Msg>::after(interval_, Msg(turned->second))};
  }

 private:
  static int nextId() {
    static std::atomic<int> last{0};
    return ++last;
  }

  std::shared_ptr<const std::vector<std::string>> frames_;
  Clock::duration interval_;
  std::size_t frame_ = 0;
  int id_;
  int tag_ = 0;
};

}  // namespace vantry::tui

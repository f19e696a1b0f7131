// Something beside the terminal that the loop waits on: descriptors it wants
// polled and a time by which it wants to be called back. Its work runs on
// the loop's own thread, between updates, so it must never block; what it
// leaves for the loop comes back as a command.
#pragma once

#include <poll.h>

#include <optional>
#include <vector>

#include "tui/cmd.hpp"

namespace vantry::tui {

template <typename Msg>
class Source {
 public:
  virtual ~Source() = default;

  // Before each wait: appends the descriptors to poll (events set) and
  // returns the latest time to be called back by even when none of them
  // is ready; none: no such time.
  virtual std::optional<Clock::time_point> want(std::vector<pollfd>& fds) = 0;

  // After each wait that `want` asked anything for: the same descriptors
  // with their revents. Returns the work left for the loop: messages to
  // deliver (as timers of no delay), functions to run on lanes.
  virtual Cmd<Msg> ready(const std::vector<pollfd>& fds) = 0;

  // After a turn that left a frame to draw: the latest time the loop may
  // keep it back, because the source's work may well replace it before
  // then; none: draw it now. A frame held so is drawn at that time, or as
  // soon as a later turn finds no reason to hold it.
  virtual std::optional<Clock::time_point> holdFrame() { return std::nullopt; }
};

}  // namespace vantry::tui

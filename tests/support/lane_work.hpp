// Runs the lane work a command holds, for tests that drive the kiosk without
// a loop.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tui/cmd.hpp"

namespace vantry::testing {

// Runs, in order and on the caller's thread, what the command (or any member
// of a batch) asks of `lane`, as that lane's worker would; the messages that
// work delivers go to `delivered` when given. Returns how many functions ran.
template <typename Msg>
int runLane(const tui::Cmd<Msg>& cmd,
            std::string_view lane,
            std::vector<Msg>* delivered = nullptr) {
  int ran = 0;
  if (cmd.kind() == tui::Cmd<Msg>::Kind::runOn && cmd.lane() == lane) {
    std::optional<Msg> msg = cmd.fn()();
    ++ran;
    if (msg && delivered != nullptr) {
      delivered->push_back(std::move(*msg));
    }
  }
  for (const tui::Cmd<Msg>& member : cmd.members()) {
    ran += runLane(member, lane, delivered);
  }
  return ran;
}

}  // namespace vantry::testing

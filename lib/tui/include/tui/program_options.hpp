// What a program is run with: the options of the run, the shape of the model
// the loop runs, and the outlet that sees each of its models.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <utility>

#include "tui/cmd.hpp"
#include "tui/keys.hpp"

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
// update returns, after the update and before its command starts and View
// is drawn: the program's own outlet for what the model asks of the world
// beyond the terminal. The command it returns starts after the update's.
template <typename Model>
using Outlet = std::function<Cmd<typename Model::Msg>(const Model&)>;

}  // namespace vantry::tui

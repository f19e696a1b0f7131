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

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "tui/io.hpp"
#include "tui/loop.hpp"
#include "tui/program_options.hpp"
#include "tui/queue.hpp"
#include "tui/source.hpp"

namespace vantry::tui {

// Runs until quit, SIGINT, SIGTERM or SIGHUP; restores the terminal on every
// way out. Returns an error when the terminal can't be set up (e.g. input is
// not a terminal) or I/O fails. The source, when given, must outlive the
// call.
template <ProgramModel Model>
Status run(Model model,
           ProgramOptions options = {},
           std::type_identity_t<Outlet<Model>> outlet = {},
           Source<typename Model::Msg>* source = nullptr);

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

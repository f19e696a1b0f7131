// SIGINT, SIGTERM, SIGHUP and SIGWINCH turned into bytes on a pipe, so that the
// loop's poll wakes for them and handles them on its own thread.
#pragma once

#include <signal.h>

#include <memory>

#include "error/error.hpp"
#include "posix/unique_fd.hpp"

namespace vantry::tui::detail {

class SignalWatch {
 public:
  // Installs the handlers; the previous ones come back when the watch ends.
  // Only one watch can exist at a time in a process.
  static Result<std::unique_ptr<SignalWatch>> install();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Readable when a signal has arrived.
  int fd() const { return readFd_.get(); }

  struct Caught {
    bool quit = false;     // SIGINT, SIGTERM or SIGHUP
    bool resized = false;  // SIGWINCH
  };
  // What arrived since the last call.
  Caught take();

 private:
  SignalWatch(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

  posix::UniqueFd readFd_;
  posix::UniqueFd writeFd_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  struct sigaction oldWinch_ {};
};

}  // namespace vantry::tui::detail

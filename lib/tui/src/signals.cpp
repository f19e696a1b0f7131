#include "signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vantry::tui::detail {
namespace {

// A signal handler receives no context of ours, so what it reaches lives
// here. Lock-free atomics are safe to touch from a handler.
std::atomic<bool> watching{false};
std::atomic<int> wakeFd{-1};
std::atomic<bool> quitCaught{false};
std::atomic<bool> resizeCaught{false};

void onSignal(int sig) {
  const int savedErrno = errno;
  if (sig == SIGWINCH) {
    resizeCaught.store(true);
  } else {
    quitCaught.store(true);
  }
  const int fd = wakeFd.load();
  if (fd >= 0) {
    const char byte = 0;
    // A full pipe already holds a wake-up; nothing is lost.
    if (::write(fd, &byte, 1) < 0) {
      errno = savedErrno;
    }
  }
  errno = savedErrno;
}

Error installError(const char* op) {
  return Error::wrap("installing signal handlers", Error::fromErrno(op, "", errno));
}

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::install() {
  if (watching.exchange(true)) {
    return Error("installing signal handlers: another event loop is handling signals");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error err = installError("pipe2");
    watching.store(false);
    return err;
  }
  std::unique_ptr<SignalWatch> watch(new SignalWatch(fds[0], fds[1]));
  // Read the current handlers first, so that the destructor restores the
  // right ones even if installing fails part-way.
  ::sigaction(SIGINT, nullptr, &watch->oldInt_);
  ::sigaction(SIGTERM, nullptr, &watch->oldTerm_);
  ::sigaction(SIGHUP, nullptr, &watch->oldHup_);
  ::sigaction(SIGWINCH, nullptr, &watch->oldWinch_);
  quitCaught.store(false);
  resizeCaught.store(false);
  wakeFd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  // Restarting keeps the commands' system calls on other threads from
  // failing with EINTR when a signal lands there.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sigaddset(&sa.sa_mask, SIGWINCH);
  // A hang-up ends the loop as SIGTERM does: left to its default action it
  // would end the process with the terminal still raw.
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0 ||
      ::sigaction(SIGHUP, &sa, nullptr) != 0 || ::sigaction(SIGWINCH, &sa, nullptr) != 0) {
    return installError("sigaction");
  }
  return watch;
}

SignalWatch::~SignalWatch() {
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  ::sigaction(SIGHUP, &oldHup_, nullptr);
  ::sigaction(SIGWINCH, &oldWinch_, nullptr);
  wakeFd.store(-1);
  readFd_.reset();
  writeFd_.reset();
  watching.store(false);
}

SignalWatch::Caught SignalWatch::take() {
  char buf[64];
  while (::read(readFd_.get(), buf, sizeof buf) > 0) {
  }
  return Caught{quitCaught.exchange(false), resizeCaught.exchange(false)};
}

}  // namespace vantry::tui::detail

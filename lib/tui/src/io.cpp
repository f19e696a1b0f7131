/*
 * Joins terminal set-up, signals, key decoding and drawing into one object for an event loop. A
 * wait polls the input, a wake descriptor, the signal pipe and the caller's own descriptors
 * together and reports input and signals as flags. Bytes read go to the decoder, which may hold
 * back an unfinished sequence; the key deadline tells how long to wait before asking for the
 * expired keys. Drawing uses the size stored last, so a resize must be read before the next draw.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "signals.hpp"
#include "terminal.hpp"
#include "tui/io.hpp"

namespace vantry::tui::detail {

Result<std::unique_ptr<Io>> Io::open(const ProgramOptions& options) {
  std::unique_ptr<Io> io(new Io(options));
  // Signals first: once the terminal is raw, a SIGTERM must end the loop
  // (which restores it) instead of the process.
  if (options.handleSignals) {
    io->signals_ = TRY(SignalWatch::install());
  }
  io->mode_ = TRY(TerminalMode::enter(options.inputFd, options.outputFd, options.altScreen));
  io->size_ = windowSize(options.outputFd, options.inputFd);
  return io;
}

Io::Io(const ProgramOptions& options) : options_(options) {}

Io::~Io() = default;

Result<Events> Io::wait(std::optional<Clock::time_point> deadline,
                        int wakeFd,
                        std::vector<pollfd>& watched) {
  std::vector<pollfd>& fds = polled_;
  fds.assign({
      {options_.inputFd, POLLIN, 0},
      {wakeFd, POLLIN, 0},
      {signals_ ? signals_->fd() : -1, POLLIN, 0},  // a negative fd is skipped
  });
  // The three entries above keep fixed places, so watched[i] sits at fds[i + 3]; copying revents
  // back relies on that.
  fds.insert(fds.end(), watched.begin(), watched.end());
  timespec timeout{};
  timespec* timeoutPtr = nullptr;
  if (deadline) {
    // A deadline already past becomes zero, so ppoll returns at once; with no deadline the null
    // timeout sets no limit. With 2.5 s left, secs is 2 and tv_nsec 500000000.
    const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timeout.tv_sec = static_cast<time_t>(secs.count());
    timeout.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    timeoutPtr = &timeout;
  }
  Events events;
  if (::ppoll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutPtr, nullptr) < 0) {
    if (errno == EINTR) {
      return events;  // a signal; its byte is in the pipe for the next wait
    }
    return Error::wrap("waiting for input", Error::fromErrno("ppoll", "", errno));
  }
  for (std::size_t i = 0; i < watched.size(); ++i) {
    watched[i].revents = fds[i + 3].revents;
  }
  // A hang-up or an error shows as input too; reading then reports it.
  events.input = fds[0].revents != 0;
  // A wake-up through wakeFd ends the wait but sets no flag and is not read here.
  if (fds[2].revents != 0) {
    const SignalWatch::Caught caught = signals_->take();
    events.quit = caught.quit;
    events.resized = caught.resized;
  }
  return events;
}

Result<std::vector<KeyMsg>> Io::readKeys() {
  char buf[4096];
  ssize_t n = 0;
  do {
    n = ::read(options_.inputFd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::vector<KeyMsg>{};
    }
    return Error::wrap("reading the terminal", Error::fromErrno("read", "", errno));
  }
  if (n == 0) {
    return Error("reading the terminal: the terminal hung up");
  }
  // Every read that brings bytes restarts the wait for an unfinished sequence.
  lastInput_ = Clock::now();
  return decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::optional<Clock::time_point> Io::keyDeadline() const {
  if (!decoder_.pending()) {
    return std::nullopt;
  }
  return lastInput_ + decoder_.wait();
}

std::vector<KeyMsg> Io::expiredKeys(Clock::time_point now) {
  const std::optional<Clock::time_point> deadline = keyDeadline();
  if (!deadline || now < *deadline) {
    return {};
  }
  // Past the deadline nothing more is expected, so a lone ESC held back until now comes out as
  // "esc".
  return decoder_.finish();
}

std::optional<WindowSizeMsg> Io::readSize() {
  size_ = windowSize(options_.outputFd, options_.inputFd);
  // The terminal may have reflowed or cleared what it showed.
  renderer_.invalidate();
  return size_;
}

Status Io::draw(std::string_view view) {
  // An unknown size counts as 0 by 0: the renderer then cuts nothing and writes a changed frame
  // whole.
  const int width = size_ ? size_->width : 0;
  const int height = size_ ? size_->height : 0;
  const std::optional<std::string> bytes = renderer_.frame(view, width, height);
  if (!bytes) {
    return {};
  }
  return writeAll(options_.outputFd, *bytes);
}

}  // namespace vantry::tui::detail

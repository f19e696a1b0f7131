#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "posix/io.hpp"

namespace vantry::tui::detail {
namespace {

void clearBits(tcflag_t& flags, tcflag_t bits) {
  flags &= ~bits;
}

// Like cfmakeraw, except that output processing stays as it was: the
// renderer's rows end in "\r\n" either way, and anything else that reaches
// the terminal still gets its usual newline handling.
termios rawMode(termios t) {
  clearBits(t.c_iflag, IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without ISIG, Ctrl+C and Ctrl+Z arrive as keys instead of signals.
  clearBits(t.c_lflag, ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  clearBits(t.c_cflag, CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

Error setupError(const char* op) {
  return Error::wrap("setting up the terminal", Error::fromErrno(op, "", errno));
}

}  // namespace

Status writeAll(int fd, std::string_view bytes) {
  // Someone may have left the descriptor non-blocking; posix::writeAll then
  // waits until it takes more.
  if (const int err = posix::writeAll(fd, bytes); err != 0) {
    return Error::wrap("writing to the terminal", Error::fromErrno("write", "", err));
  }
  return {};
}

std::optional<WindowSizeMsg> windowSize(int outputFd, int inputFd) {
  for (const int fd : {outputFd, inputFd}) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
      return WindowSizeMsg{ws.ws_col, ws.ws_row};
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<TerminalMode>> TerminalMode::enter(int inputFd,
                                                          int outputFd,
                                                          bool altScreen) {
  termios saved{};
  if (::tcgetattr(inputFd, &saved) != 0) {
    return setupError("tcgetattr");
  }
  const termios raw = rawMode(saved);
  if (::tcsetattr(inputFd, TCSANOW, &raw) != 0) {
    return setupError("tcsetattr");
  }
  // From here on the destructor puts everything back, also when the
  // following write fails.
  std::unique_ptr<TerminalMode> mode(new TerminalMode(inputFd, outputFd, altScreen, saved));
  std::string enter = altScreen ? "\x1b[?1049h" : "";
  enter += "\x1b[?25l\x1b[?2004h";  // hide the cursor; bracketed paste
  if (Status s = writeAll(outputFd, enter); !s) {
    return Error::wrap("setting up the terminal", s.error());
  }
  return mode;
}

TerminalMode::~TerminalMode() {
  std::string leave = "\x1b[0m\x1b[?2004l\x1b[?25h";
  // Without the alternate screen, the shell's prompt goes below the last frame.
  leave += alt_ ? "\x1b[?1049l" : "\r\n";
  (void)writeAll(out_, leave);
  // TCSANOW: waiting for the output to drain could hang when nobody reads it.
  ::tcsetattr(in_, TCSANOW, &saved_);
}

}  // namespace vantry::tui::detail

// The terminal's mode and screen, set up for the loop and put back after it.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "tui/cmd.hpp"

namespace vantry::tui::detail {

// Writes all of bytes, going on after interruptions and partial writes.
Status writeAll(int fd, std::string_view bytes);

// The size of the terminal on outputFd, or on inputFd when the output is not
// a terminal; nothing when neither tells.
std::optional<WindowSizeMsg> windowSize(int outputFd, int inputFd);

// Raw input, the alternate screen, a hidden cursor and bracketed paste for
// as long as this lives; the previous mode and the normal screen after.
class TerminalMode {
 public:
  static Result<std::unique_ptr<TerminalMode>> enter(int inputFd, int outputFd, bool altScreen);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  TerminalMode(int inputFd, int outputFd, bool altScreen, const termios& saved)
      : in_(inputFd), out_(outputFd), alt_(altScreen), saved_(saved) {}

  int in_;
  int out_;
  bool alt_;
  termios saved_;
};

}  // namespace vantry::tui::detail

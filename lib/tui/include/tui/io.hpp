// The program loop's terminal side; lib/tui/src/io.cpp holds its work.
#pragma once

#include <poll.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "tui/cmd.hpp"
#include "tui/keys.hpp"
#include "tui/program_options.hpp"
#include "tui/render.hpp"

namespace vantry::tui::detail {

class SignalWatch;
class TerminalMode;

struct Events {
  bool input = false;    // the terminal has bytes (or has hung up)
  bool quit = false;     // SIGINT, SIGTERM or SIGHUP
  bool resized = false;  // SIGWINCH
};

// The loop's terminal side, which does not depend on the model: the mode,
// signals, waiting, key decoding and drawing.
class Io {
 public:
  static Result<std::unique_ptr<Io>> open(const ProgramOptions& options);
  ~Io();
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // Sleeps until the terminal has input, a signal or a wake-up on wakeFd
  // arrives, one of `watched` is ready (its revents are filled in), or the
  // deadline passes.
  Result<Events> wait(std::optional<Clock::time_point> deadline,
                      int wakeFd,
                      std::vector<pollfd>& watched);
  // Reads what the terminal has and decodes it.
  Result<std::vector<KeyMsg>> readKeys();
  // An unfinished sequence kept from earlier reads, decoded as it stands
  // once its wait is over.
  std::vector<KeyMsg> expiredKeys(Clock::time_point now);
  std::optional<Clock::time_point> keyDeadline() const;

  std::optional<WindowSizeMsg> size() const { return size_; }
  // Reads the window size again, after a resize.
  std::optional<WindowSizeMsg> readSize();

  Status draw(std::string_view view);

 private:
  explicit Io(const ProgramOptions& options);

  ProgramOptions options_;
  // Declared before the mode so that it is restored after it: a SIGTERM in
  // between must not leave the terminal raw.
  std::unique_ptr<SignalWatch> signals_;
  std::unique_ptr<TerminalMode> mode_;
  KeyDecoder decoder_;
  Clock::time_point lastInput_{};
  Renderer renderer_;
  std::optional<WindowSizeMsg> size_;
  std::vector<pollfd> polled_;  // the last wait's descriptors, kept for the next
};

}  // namespace vantry::tui::detail

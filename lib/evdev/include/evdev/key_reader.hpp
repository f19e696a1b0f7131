// A keyboard-like device read by its key codes (Linux evdev), such as a tag
// reader at /dev/input/by-id/usb-...-event-kbd: what it types does not go
// through the console's keymap, and a grab keeps its keys from everything
// else. The reader is opened again whenever it comes back after being
// unplugged; a path that is no input device (a FIFO) is read the same,
// without the grab.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.hpp"

namespace vantry::evdev {

using Clock = std::chrono::steady_clock;

// One record of the kernel's input event stream, as read(2) gives it: two
// longs of time (so 16 bytes on a 32-bit board, 24 on a 64-bit one), then
// type, code and value.
std::size_t eventSize();

// The text a key press stands for, in the terms of the terminal's key
// messages: "0" to "9" for the digit row and the keypad, "enter" for Enter
// and keypad Enter, "tab", "ctrl+j" for line feed, the US layout's
// characters for the letters, the space and the punctuation of the main
// block and the keypad (shifted with shift); none for every other key:
// modifiers, Esc, Backspace, arrows, function keys, ... (only the terminal
// quits the kiosk).
std::optional<std::string> keyText(std::uint16_t code, bool shift);

// A line for the event log about the device.
struct Note {
  enum class Level { info, err };
  Level level = Level::info;
  std::string text;
  bool operator==(const Note&) const = default;
};

struct Batch {
  std::vector<std::string> keys;  // texts, as keyText gives them, in order
  std::vector<Note> notes;
};

class KeyReader {
 public:
  // How often a missing device is looked for again.
  static constexpr Clock::duration kRetryEvery = std::chrono::seconds(1);

  explicit KeyReader(std::string path);

  const std::string& path() const { return path_; }
  bool open() const { return fd_.valid(); }

  // Before a wait: appends the device's descriptor while it is open; while
  // it is not, returns when to look for it again.
  std::optional<Clock::time_point> want(std::vector<pollfd>& fds) const;

  // After the wait, with the descriptor's revents (0 when it was not
  // polled): opens the device when it is due, reads what it has typed, and
  // closes it when it has gone. Never blocks.
  Batch ready(short revents, Clock::time_point now);

 private:
  void tryOpen(Batch& out, Clock::time_point now);
  void readAll(Batch& out, Clock::time_point now);
  void lose(Batch& out, const std::string& why, Clock::time_point now);
  void take(const unsigned char* record, Batch& out);

  std::string path_;
  posix::UniqueFd fd_;
  Clock::time_point retryAt_{};  // the first look is at once
  // A missing device is logged once, until it has been open again.
  bool missingLogged_ = false;
  bool shift_ = false;
  std::string partial_;  // the start of a record whose rest has not arrived
};

}  // namespace vantry::evdev

// Client for the local system-log daemon.
//
// Lines go to the daemon's Unix socket in the traditional local form
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE\n", with no host name.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vantry::syslog {

// The socket paths searched in production, in order.
std::vector<std::string> defaultPaths();

// The current local time, broken down; the default clock of a Logger.
std::tm localNow();

// The longest line sent, newline included. Daemons cut or refuse longer
// ones (a datagram that large fails with EMSGSIZE), losing the event.
inline constexpr std::size_t kMaxLine = 2048;

// One line as sent to the daemon: priority, local time stamp, tag, process
// id, message, and a newline. A newline that ends the message is the line's
// own. The message is made safe to stand in one record: each byte of a
// control character (C0 including tab and newline, DEL, C1) is written as
// "\x" and two lowercase hex digits ("\x1b" for ESC, "\xc2\x9b" for CSI), a
// byte that is not UTF-8 becomes U+FFFD, and a line that would pass kMaxLine
// ends, cut between characters, in "[cut]" followed by the newline.
std::string formatLine(int priority,
                       const std::tm& local,
                       std::string_view tag,
                       int pid,
                       std::string_view message);

struct Options {
  int facility = 3;  // daemon
  std::vector<std::string> paths = defaultPaths();
  std::function<std::tm()> clock = localNow;
  // How long one write may wait on a daemon that does not drain its socket.
  // Past this the line counts as failed, so a stalled daemon can slow the
  // caller down but never freeze it.
  std::chrono::milliseconds sendTimeout{1000};
};

class Logger {
 public:
  // Connects with a datagram socket to the first path that accepts, else a
  // stream socket; fails with "Unix syslog delivery error" when none does.
  // facility is the syslog facility code (daemon = 3).
  static Result<std::unique_ptr<Logger>> open(std::string tag,
                                              int facility = 3,
                                              std::vector<std::string> paths = defaultPaths());
  static Result<std::unique_ptr<Logger>> open(std::string tag, Options options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Severity 6 and 3. Thread-safe; failures are swallowed: a failed write
  // reconnects once and tries again, then drops the line.
  void info(std::string_view message);
  void err(std::string_view message);
  // Closes the connection; later writes do nothing.
  void close();

  struct Impl;

 private:
  explicit Logger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantry::syslog

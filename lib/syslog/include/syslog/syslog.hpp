// Client for the local system-log daemon.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vantry::syslog {

// The socket paths searched in production, in order.
std::vector<std::string> defaultPaths();

class Logger {
 public:
  // Connects with a datagram socket to the first path that accepts, else a
  // stream socket; fails with "Unix syslog delivery error" when none does.
  // facility is the syslog facility code (daemon = 3).
  static Result<std::unique_ptr<Logger>> open(std::string tag,
                                              int facility = 3,
                                              std::vector<std::string> paths = defaultPaths());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Severity 6 and 3. Thread-safe; failures are swallowed (one reconnect is tried).
  void info(std::string_view message);
  void err(std::string_view message);
  void close();

  struct Impl;

 private:
  explicit Logger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantry::syslog

// A stand-in for the system-log daemon: a real Unix socket, datagram or
// stream, bound at a path of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "syslog/syslog.hpp"

namespace vantry::testing {

class SyslogDaemon {
 public:
  enum class Kind { datagram, stream };

  SyslogDaemon(std::string path, Kind kind);
  ~SyslogDaemon();  // closes everything and removes the socket file
  SyslogDaemon(const SyslogDaemon&) = delete;
  SyslogDaemon& operator=(const SyslogDaemon&) = delete;

  const std::string& path() const { return path_; }

  // The next message: one datagram, or one newline-ended line of a stream.
  // Nothing when none arrives in time.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The messages that arrive until none comes within `quiet`, each as
  // "<pri>text": "<pri>Mmm dd hh:mm:ss tag[pid]: text\n" without its stamp,
  // tag and line end.
  std::vector<std::string> texts(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

  // Stream only: hangs up on every client, as a restarting daemon would.
  void hangUp();

 private:
  bool pump(std::chrono::milliseconds wait);

  std::string path_;
  Kind kind_;
  int listenFd_ = -1;
  std::vector<int> clients_;
  std::vector<std::string> partial_;  // per client, bytes after the last newline
  std::deque<std::string> ready_;
};

// The kiosk's event log, writing to the daemon; null (and a failure noted)
// when it can't be opened.
inline std::unique_ptr<syslog::Logger> loggerTo(const SyslogDaemon& daemon) {
  syslog::Options options;
  options.paths = {daemon.path()};
  auto opened = syslog::Logger::open("vantry-checkin", options);
  EXPECT_TRUE(opened);
  return opened ? std::move(opened.value()) : nullptr;
}

}  // namespace vantry::testing

// A service manager's notification socket, as systemd offers one in
// NOTIFY_SOCKET: a Unix datagram socket that records every message it gets,
// with the moment it came, on a thread of its own (so the sender never
// blocks on a full queue).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantry::testing {

struct Notification {
  std::string text;  // one message, e.g. "READY=1" or "STATUS=ready"
  std::chrono::steady_clock::time_point at;
};

class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>", for a child's environment.
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }

  std::vector<Notification> received() const;
  // Waits until a message equal to text has come; true if it has.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool waitUntil(const std::function<bool(const std::vector<Notification>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct State;
  std::string path_;
  std::unique_ptr<State> state_;
};

}  // namespace vantry::testing

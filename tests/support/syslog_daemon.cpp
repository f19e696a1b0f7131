/*
 * Receives log messages on a Unix socket and hands them out one at a time. There is no thread:
 * sockets are served only while next() or texts() waits, through pump(), which moves complete
 * messages into ready_. For streams, clients_ and partial_ run in parallel, one entry per
 * connection, and must be added to and removed from together.
 */
#include "support/syslog_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vantry::testing {

SyslogDaemon::SyslogDaemon(std::string path, Kind kind) : path_(std::move(path)), kind_(kind) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the terminating zero.
  if (path_.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("socket path too long: " + path_);
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  const int type = kind_ == Kind::datagram ? SOCK_DGRAM : SOCK_STREAM;
  // A socket file left at the path would make bind fail, so it is unlinked first. Only a stream
  // socket needs listen.
  listenFd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  ::unlink(path_.c_str());
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (kind_ == Kind::stream && ::listen(listenFd_, 16) != 0)) {
    throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
  }
}

SyslogDaemon::~SyslogDaemon() {
  hangUp();
  ::close(listenFd_);
  ::unlink(path_.c_str());
}

// Unfinished lines go with their clients, while complete ones stay in ready_. The listening socket
// stays open, so clients can connect again.
void SyslogDaemon::hangUp() {
  for (int fd : clients_) {
    ::close(fd);
  }
  clients_.clear();
  partial_.clear();
}

std::vector<std::string> SyslogDaemon::texts(std::chrono::milliseconds quiet) {
  std::vector<std::string> lines;
  while (auto line = next(quiet)) {
    // For "<14>Jan  2 03:04:05 tag[7]: hi\n" of 31 characters, the "]: " is at 25, so the text is
    // 31 - 25 - 4 = 2 characters from 28, giving "<14>hi".
    const auto text = line->find("]: ");
    lines.push_back(line->substr(0, line->find('>') + 1) +
                    line->substr(text + 3, line->size() - text - 4));
  }
  return lines;
}

std::optional<std::string> SyslogDaemon::next(std::chrono::milliseconds timeout) {
  // One deadline covers all rounds, since an event such as a new connection or half a line brings
  // no message yet.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ready_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) {
      return std::nullopt;
    }
  }
  std::string msg = std::move(ready_.front());
  ready_.pop_front();
  return msg;
}

// Waits for one event and handles it; false on time-out.
bool SyslogDaemon::pump(std::chrono::milliseconds wait) {
  // Entry 0 is the listener and entry i belongs to clients_[i - 1].
  std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
  for (int fd : clients_) {
    fds.push_back({fd, POLLIN, 0});
  }
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) {
    return false;
  }
  char buf[65536];
  if (fds[0].revents != 0) {
    if (kind_ == Kind::datagram) {
      const ssize_t n = ::recv(listenFd_, buf, sizeof buf, 0);
      if (n >= 0) {
        ready_.emplace_back(buf, static_cast<std::size_t>(n));
      }
    } else if (const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
      // Added at the end and not polled in this round, so the indices used below still match.
      clients_.push_back(c);
      partial_.emplace_back();
    }
  }
  // Walk backwards so a client that hung up can be removed in place.
  for (std::size_t i = fds.size() - 1; i >= 1; --i) {
    if (fds[i].revents == 0) {
      continue;
    }
    const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fds[i].fd);
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      partial_.erase(partial_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      continue;
    }
    std::string& pending = partial_[i - 1];
    pending.append(buf, static_cast<std::size_t>(n));
    // From "a\nb\nc" this queues "a\n" and "b\n" and keeps "c" until its line end arrives.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      ready_.push_back(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  return true;
}

}  // namespace vantry::testing

/*
 * Binds a Unix datagram socket at a path and collects what arrives on a background thread, so a
 * test can wait for messages. The reader appends each datagram with its arrival time under a mutex
 * and wakes the waiters. Waits look at the whole history, so a message that came before the call
 * still counts.
 */
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "posix/unique_fd.hpp"

namespace vantry::testing {

struct NotifySocket::State {
  posix::UniqueFd fd;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Notification> received;
  std::thread reader;

  void readLoop() {
    while (!stop) {
      pollfd p{fd.get(), POLLIN, 0};
      // The 20 ms limit lets the loop see stop soon even when nothing arrives.
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      char buf[4096];
      // One recv takes one datagram; bytes past 4096 are dropped.
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
        continue;
      }
      std::lock_guard lock(mu);
      received.push_back(
          {std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()});
      cv.notify_all();
    }
  }
};

NotifySocket::NotifySocket(std::string path)
    : path_(std::move(path)), state_(std::make_unique<State>()) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps a byte for the terminating NUL, which the zeroed addr supplies: with Linux's 108-byte
  // sun_path, 107 characters still fit.
  if (path_.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("socket path too long: " + path_);
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  state_->fd = posix::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ::unlink(path_.c_str());
  if (!state_->fd.valid() ||
      ::bind(state_->fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
  }
  // Started last, so a throw above leaves no running thread behind.
  state_->reader = std::thread([s = state_.get()] { s->readLoop(); });
}

NotifySocket::~NotifySocket() {
  state_->stop = true;
  // The reader uses State through a raw pointer, so it must end before state_ is destroyed.
  state_->reader.join();
  ::unlink(path_.c_str());
}

std::vector<Notification> NotifySocket::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

bool NotifySocket::waitUntil(const std::function<bool(const std::vector<Notification>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // pred runs with mu held, so calling received() from it would deadlock.
  return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->received); });
}

bool NotifySocket::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitUntil(
      [&](const std::vector<Notification>& got) {
        for (const Notification& n : got) {
          if (n.text == text) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

}  // namespace vantry::testing

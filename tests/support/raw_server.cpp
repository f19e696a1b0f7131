/*
 * Runs a scripted TCP peer on loopback, plus a listener that lets connection attempts hang. The
 * accept thread registers each socket and starts a thread that wraps it in a RawConnection and
 * runs the script on it. Connections borrow the server's mutex, condition variable, stop flag and
 * socket list, so the server must outlive them, which its destructor ensures by joining. The mutex
 * guards the socket list, so a socket is never shut down by the server while its owner is closing
 * it.
 */
#include "support/raw_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "posix/io.hpp"

namespace vantry::testing {

namespace {

// The declared Content-Length of a request head, 0 when there is none.
std::size_t contentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a header line. The pattern is 17
  // characters long, hence the offset below, and strtoul skips blanks before the number.
  const auto pos = lower.find("\r\ncontent-length:");
  if (pos == std::string::npos) {
    return 0;
  }
  return static_cast<std::size_t>(std::strtoul(lower.c_str() + pos + 17, nullptr, 10));
}

}  // namespace

// The needed length stays npos until the blank line has arrived. For "POST / HTTP/1.1",
// "Content-Length: 5" and the body "hello", the head ends at offset 34, so need is 34 + 4 + 5 =
// 43.
std::string RawConnection::readRequest() {
  char buf[4096];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        need = end + 4 + contentLength(pending_.substr(0, end + 2));
      }
    }
    if (need != std::string::npos && pending_.size() >= need) {
      std::string req = pending_.substr(0, need);
      pending_.erase(0, need);
      return req;
    }
    // Tested only after the buffer, so a request that has already arrived whole is still returned
    // during a stop.
    if (fd_ < 0 || stopping_.load()) {
      return std::string();
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::string();
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool RawConnection::write(const std::string& data) {
  return fd_ >= 0 && posix::sendAll(fd_, data) == 0;
}

void RawConnection::close() {
  closeFd(false);
}

void RawConnection::reset() {
  closeFd(true);
}

// Does nothing on a second call, so a script may close or reset and the destructor can still call
// close().
void RawConnection::closeFd(bool withReset) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    return;
  }
  // Forget the number before closing it: the kernel hands it out again at
  // once, possibly to the client under test in this same process.
  open_.erase(std::find(open_.begin(), open_.end(), fd_));
  // Lingering switched on with a zero timeout makes close() discard unsent data and send a reset
  // instead of a FIN.
  if (withReset) {
    const linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(fd_);
  fd_ = -1;
}

void RawConnection::waitForStop() {
  std::unique_lock<std::mutex> lock(mu_);
  // The destructor sets the flag under this same mutex, so its notification cannot slip in between
  // the test and the sleep.
  cv_.wait(lock, [this] { return stopping_.load(); });
}

namespace {

// A listening socket on 127.0.0.1:port (0: any free port); `addr` receives
// the address it is bound to.
int listenOnLoopback(int port, int backlog, sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  return fd;
}

}  // namespace

RawTcpServer::RawTcpServer(Script script) : RawTcpServer(std::move(script), 0) {}

RawTcpServer::RawTcpServer(Script script, int port) : script_(std::move(script)) {
  sockaddr_in addr{};
  listenFd_ = listenOnLoopback(port, 16, addr);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The lock is released before joining, because the scripts need it to close their sockets. The
// acceptor is joined first, as it may still be adding to threads_, and the listening socket is
// closed only when nobody uses it any more.
RawTcpServer::~RawTcpServer() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Wakes accept() and every blocked recv(); the sockets are closed by
    // their owners below.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (const int fd : fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  acceptor_.join();
  for (std::thread& t : threads_) {
    t.join();
  }
  ::close(listenFd_);
}

std::string RawTcpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawTcpServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after accept, so a connection racing with the stop is either listed in time to be shut
    // down or closed right here.
    const std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load()) {
      if (fd >= 0) {
        ::close(fd);
      }
      return;
    }
    if (fd < 0) {
      continue;
    }
    ++accepted_;
    // Listed before its thread starts, because closeFd() expects to find the number there.
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      RawConnection conn(fd, stopping_, mu_, cv_, fds_);
      script_(conn);
    });
  }
}

SynDropListener::SynDropListener(int port) {
  sockaddr_in addr{};
  listenFd_ = listenOnLoopback(port, 0, addr);
  port_ = ntohs(addr.sin_port);
  const socklen_t len = sizeof addr;
  // On Linux a backlog of 0 still admits one connection, so three attempts are more than enough to
  // fill the queue. They are non-blocking because those that find it full would otherwise stall
  // the constructor.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    fillers_.push_back(fd);
  }
  // The fillers' handshakes complete (or stall) within a moment on loopback.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

SynDropListener::~SynDropListener() {
  for (const int fd : fillers_) {
    ::close(fd);
  }
  ::close(listenFd_);
}

std::string SynDropListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace vantry::testing

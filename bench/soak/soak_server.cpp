#include "soak_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "clock/clocks.hpp"
#include "posix/io.hpp"

namespace vantry::soak {
namespace {

const char* const kHtml =
    "<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head>"
    "<body><h1>Internal Server Error</h1><p>The server had a problem.</p></body></html>";

bool writeAll(int fd, const std::string& data) {
  return posix::sendAll(fd, data) == 0;
}

std::size_t contentLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

// The value of the request's Idempotency-Key header, as sent; empty when it
// has none.
std::string idempotencyKey(const std::string& request) {
  const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\nidempotency-key:");
  if (at == std::string::npos) {
    return {};
  }
  std::size_t from = at + 18;
  while (from < head.size() && head[from] == ' ') {
    ++from;
  }
  return head.substr(from, head.find("\r\n", from) - from);
}

// Reads one request (head and body) from fd into `request`, keeping bytes of
// a next request in `pending`. False when the peer closed or the server stops.
bool readRequest(int fd,
                 std::string& pending,
                 std::string& request,
                 const std::atomic<bool>& stop) {
  for (;;) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t total = end + 4 + contentLength(pending.substr(0, end + 2));
      if (pending.size() >= total) {
        request = pending.substr(0, total);
        pending.erase(0, total);
        return true;
      }
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 200) == 0) {
      if (stop.load()) {
        return false;
      }
      continue;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// A TCP socket with SO_REUSEADDR, bound to `port` on the loopback address
// (0: a free one; `addr` gets the address bound) and listening with
// `backlog`. -1, with errno set, when a step fails.
int listenOnLoopback(int port, int backlog, sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Makes the connection end with a reset when its serving thread closes it,
// and wakes that thread if it waits for a request. Only the reading side is
// shut: shutting the writing side would send an orderly end first, and the
// client would see a body cut short instead of a reset.
void resetConnection(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::shutdown(fd, SHUT_RD);
}

}  // namespace

const char* modeName(Mode m) {
  static constexpr std::pair<Mode, const char*> kNames[] = {
      {Mode::up, "up"},
      {Mode::refuse, "refused connections"},
      {Mode::stall, "time-outs (accepts, never answers)"},
      {Mode::blackHole, "black hole (accepts, reads, never answers, takes nothing in)"},
      {Mode::dropSyn, "black hole (drops connection attempts; open connections go silent)"},
      {Mode::reset, "resets mid-body"},
      {Mode::error500, "500 with HTML"},
  };
  for (const auto& [mode, name] : kNames) {
    if (mode == m) {
      return name;
    }
  }
  return "?";
}

SoakServer::SoakServer() {
  if (::pipe(wake_) != 0) {
    throw std::runtime_error("pipe failed");
  }
  listenOn();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SoakServer::~SoakServer() {
  stopping_ = true;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  acceptor_.join();
  closeAllConnections();
  for (auto& w : workers_) {
    w.thread.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
  clearJam();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string SoakServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/checkin";
}

void SoakServer::listenOn() {
  sockaddr_in addr{};
  const int fd = listenOnLoopback(port_, 64, addr);
  if (fd < 0) {
    throw std::runtime_error(std::string("soak server cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
}

// A listener with a backlog of 0 holds one connection in its accept queue;
// with that and a couple more never accepted, the kernel drops every further
// SYN without an answer, as a dead uplink does. No privileges needed.
void SoakServer::jamListener() {
  sockaddr_in addr{};
  jamFd_ = listenOnLoopback(port_, 0, addr);
  if (jamFd_ < 0) {
    throw std::runtime_error(std::string("soak server cannot jam its port: ") +
                             std::strerror(errno));
  }
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    jamFillers_.push_back(fd);
  }
  // Let the fillers' handshakes fill the queue before anyone else tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void SoakServer::clearJam() {
  for (int fd : jamFillers_) {
    ::close(fd);
  }
  jamFillers_.clear();
  if (jamFd_ >= 0) {
    ::close(jamFd_);
    jamFd_ = -1;
  }
}

void SoakServer::setMode(Mode m) {
  const Mode was = mode_.exchange(m);
  if (was == m) {
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (was == Mode::dropSyn) {
    clearJam();
  }
  if (m == Mode::refuse || m == Mode::dropSyn) {
    if (listenFd_ >= 0) {
      // The acceptor's poll may still hold the socket open after our close;
      // shutting it down takes it off the port at once.
      ::shutdown(listenFd_, SHUT_RDWR);
      ::close(listenFd_);
      listenFd_ = -1;
    }
  }
  if (m == Mode::refuse) {
    for (int fd : open_) {
      resetConnection(fd);
    }
  } else if (m == Mode::dropSyn) {
    jamListener();
  } else if (listenFd_ < 0) {
    listenOn();
  }
  char b = 1;
  (void)!::write(wake_[1], &b, 1);  // the acceptor picks up the new socket
}

void SoakServer::acceptLoop() {
  while (!stopping_.load()) {
    int lfd = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      lfd = listenFd_;
    }
    pollfd pfds[2] = {{wake_[0], POLLIN, 0}, {lfd, POLLIN, 0}};
    if (::poll(pfds, lfd >= 0 ? 2 : 1, 500) <= 0) {
      reapFinished();
      continue;
    }
    if ((pfds[0].revents & POLLIN) != 0) {
      char buf[64];
      (void)!::read(wake_[0], buf, sizeof buf);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (listenFd_ != lfd) {
      continue;  // switched off meanwhile
    }
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_++;
    open_.push_back(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          *done = true;
                        }),
                        done});
  }
}

void SoakServer::reapFinished() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void SoakServer::closeAllConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : open_) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

void SoakServer::serve(int fd) {
  std::string pending;
  std::string request;
  while (readRequest(fd, pending, request, stopping_) && answer(fd, request)) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

// Answers one request by the current mode; false when the connection ends.
bool SoakServer::answer(int fd, const std::string& request) {
  const Mode m = mode_.load();
  if (m == Mode::error500 || m == Mode::refuse) {
    return writeAll(fd,
                    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                    "Content-Length: " +
                        std::to_string(std::strlen(kHtml)) + "\r\n\r\n" + kHtml);
  }
  if (m == Mode::blackHole || m == Mode::dropSyn) {
    holdUntilClosed(fd);
    return false;
  }
  if (request.starts_with("HEAD ")) {
    // A kiosk asking for the server's clock before it replays: no delivery.
    return writeAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nDate: " +
                            vantry::clock::httpDate(std::chrono::system_clock::now()) +
                            "\r\nContent-Length: 0\r\n\r\n");
  }
  const std::size_t bodyAt = request.find("\r\n\r\n") + 4;
  const auto body = nlohmann::json::parse(request.substr(bodyAt), nullptr, false);
  Delivery d;
  if (body.is_object()) {
    d.chipCode = body.value("chip_code", std::string());
    d.scannedAt = body.value("scanned_at", std::string());
  }
  d.mode = m;
  d.at = std::chrono::steady_clock::now();
  d.key = idempotencyKey(request);
  std::string verdict =
      R"({"type":"checkin","name":"Soak )" + d.chipCode + R"(","eventTitle":"Soak"})";
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (honourKeys_.load() && !d.key.empty()) {
      const auto [kept, first] = verdictOfKey_.emplace(d.key, verdict);
      d.replay = !first;
      verdict = kept->second;
    }
    ledger_.push_back(d);
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(verdict.size()) + "\r\n\r\n";
  if (m == Mode::reset) {
    writeAll(fd, head + verdict.substr(0, verdict.size() / 2));
    resetConnection(fd);
    return false;
  }
  if (m == Mode::stall) {
    holdUntilClosed(fd);
    return false;
  }
  if (const long long delay = answerDelayMs_.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  return writeAll(fd, head + verdict);
}

// Holds the connection until the client gives up or the server stops.
void SoakServer::holdUntilClosed(int fd) const {
  pollfd pfd{fd, POLLIN, 0};
  while (!stopping_.load() && ::poll(&pfd, 1, 200) == 0) {
  }
}

std::vector<Delivery> SoakServer::ledger() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ledger_;
}

}  // namespace vantry::soak

// A bare TCP server on 127.0.0.1 for fault tests: each accepted connection is
// handed to a script that reads and writes raw bytes, so a test can stall,
// send a malformed head, cut a body short or reset the connection.
//
//   RawTcpServer srv([](RawConnection& c) {
//     c.readRequest();
//     c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
//     c.close();                       // or c.waitForStop() to stall
//   });
//   ... client posts to srv.url("/api") ...
//
// Each connection runs on its own thread. The destructor stops the server,
// wakes every script blocked in readRequest() or waitForStop(), and joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::testing {

class RawConnection {
 public:
  RawConnection(int fd,
                const std::atomic<bool>& stopping,
                std::mutex& mu,
                std::condition_variable& cv,
                std::vector<int>& open)
      : fd_(fd), stopping_(stopping), mu_(mu), cv_(cv), open_(open) {}
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Reads one request: the head up to the blank line and a body of the
  // declared Content-Length. Returns "" when the peer closed first or the
  // server is stopping.
  std::string readRequest();
  // Writes all of data; false when the peer is gone.
  bool write(const std::string& data);
  // Closes with an orderly FIN.
  void close();
  // Closes with a TCP reset (SO_LINGER 0), as a crashed peer would.
  void reset();
  // Blocks until the server stops: a server that never answers.
  void waitForStop();

  int fd() const { return fd_; }

 private:
  void closeFd(bool withReset);

  int fd_;
  std::string pending_;  // bytes read past the previous request
  const std::atomic<bool>& stopping_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::vector<int>& open_;  // the server's list of sockets to wake on stop
};

class RawTcpServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  explicit RawTcpServer(Script script);
  // Listens on the given port of 127.0.0.1 (0: an ephemeral one), for a
  // server that comes back where another one was.
  RawTcpServer(Script script, int port);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Connections accepted so far.
  std::size_t connectionCount() const { return accepted_.load(); }

 private:
  void acceptLoop();

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;  // open connection sockets, shut down on stop
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port of 127.0.0.1 where connection attempts go unanswered, as across a
// dead uplink: a listener with a backlog of 0 whose accept queue is filled by
// connections it never accepts, so the kernel drops every further SYN. The
// attempt neither succeeds nor is refused until the client gives up. No
// privileges needed. Closing it (the destructor) frees the port.
class SynDropListener {
 public:
  explicit SynDropListener(int port = 0);
  ~SynDropListener();
  SynDropListener(const SynDropListener&) = delete;
  SynDropListener& operator=(const SynDropListener&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace vantry::testing

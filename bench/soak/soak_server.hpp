// The event server of the soak: a bare HTTP/1.1 server on a fixed loopback
// port that can be switched between answering and failing in the ways a
// real server or network fails, and that keeps a ledger of every check-in it
// took in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::soak {

enum class Mode {
  up,         // answers every check-in with a verdict
  refuse,     // nothing listens: connections are refused
  stall,      // takes the request in, then never answers (the client times out)
  blackHole,  // accepts and reads the request, never answers, takes nothing in:
              // the venue's network is up and its uplink is dead
  dropSyn,    // a black hole that drops connection attempts: no new connection
              // is ever established (nor refused), and open ones go silent
  reset,      // takes the request in, sends half an answer, then resets
  error500,   // answers 500 with an HTML page, takes nothing in
};

const char* modeName(Mode m);

// One check-in the server took in. A request taken in under `stall` or
// `reset` never got its answer to the kiosk, which may rightly send it again.
// Under `blackHole` nothing is taken in.
struct Delivery {
  std::string chipCode;
  std::string scannedAt;  // empty for a live scan
  Mode mode = Mode::up;
  std::chrono::steady_clock::time_point at;
  std::string key;      // the request's Idempotency-Key, quotes and all; empty: none
  bool replay = false;  // a key already taken in, answered again and not counted
};

class SoakServer {
 public:
  SoakServer();  // listening on an ephemeral port, in Mode::up
  ~SoakServer();
  SoakServer(const SoakServer&) = delete;
  SoakServer& operator=(const SoakServer&) = delete;

  std::string url() const;
  // Entering refuse closes the listening socket and every open connection;
  // leaving it listens again on the same port.
  void setMode(Mode m);
  Mode mode() const { return mode_.load(); }
  // Honours the Idempotency-Key header, as an event server that knows it
  // does: a request whose key was taken in before is answered with the
  // first verdict and counts nothing (its ledger entry is a replay).
  void honourKeys(bool on) { honourKeys_.store(on); }
  // Every answer of an up server comes this long after its request: the
  // round trip of a venue's slow uplink.
  void answerDelay(std::chrono::milliseconds d) { answerDelayMs_.store(d.count()); }

  std::vector<Delivery> ledger() const;
  std::size_t connections() const { return accepted_.load(); }

 private:
  void listenOn();
  void acceptLoop();
  void serve(int fd);
  bool answer(int fd, const std::string& request);
  void holdUntilClosed(int fd) const;
  void closeAllConnections();
  void jamListener();
  void clearJam();
  void reapFinished();

  int port_ = 0;
  int listenFd_ = -1;
  // Under dropSyn: a listener on the server's port whose accept queue is kept
  // full by connections never accepted, so further SYNs go unanswered.
  int jamFd_ = -1;
  std::vector<int> jamFillers_;
  int wake_[2] = {-1, -1};
  std::atomic<Mode> mode_{Mode::up};
  std::atomic<bool> honourKeys_{false};
  std::atomic<long long> answerDelayMs_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mu_;  // guards everything below, and listenFd_ changes
  std::vector<Delivery> ledger_;
  std::map<std::string, std::string> verdictOfKey_;
  std::vector<int> open_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
  std::thread acceptor_;
};

}  // namespace vantry::soak

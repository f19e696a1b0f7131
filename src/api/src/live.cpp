/*
 * Runs check-ins on libcurl's multi interface inside the caller's poll loop. start() sets up a
 * transfer and gives libcurl a first turn, want() hands out the descriptors and the next time
 * limit, and ready() feeds the poll results back through act(). A finished transfer moves from
 * running_ to ended_ with its result set, and ready() then tells its callback. Nothing here takes
 * a lock, so the calls on one object must not overlap.
 */
#include "live.hpp"

#include <algorithm>
#include <utility>

namespace vantry {

namespace {

// With 0, poll() still reports errors and hang-ups on the descriptor.
short pollEvents(int what) {
  switch (what) {
    case CURL_POLL_IN:
      return POLLIN;
    case CURL_POLL_OUT:
      return POLLOUT;
    case CURL_POLL_INOUT:
      return POLLIN | POLLOUT;
    default:
      return 0;
  }
}

}  // namespace

// Handles must leave the multi handle before either is cleaned up. Transfers still held here are
// dropped without their `done` being called.
ApiClient::Live::~Live() {
  for (const auto& t : running_) {
    curl_multi_remove_handle(multi_.get(), t->handle.get());
  }
}

// True from the arrival of the final head until act() takes the transfer out of running_. An empty
// key matches nothing, so scans without a key can't be mistaken for one another.
bool ApiClient::Live::answering(const std::string& key) const {
  return std::any_of(running_.begin(), running_.end(), [&key](const auto& t) {
    return !key.empty() && t->key == key && t->ex.finalHead;
  });
}

void ApiClient::Live::start(const std::string& chipCode,
                            const std::string& scannedAt,
                            const std::string& key,
                            Done done) {
  // On the heap, because libcurl keeps pointers to the exchange inside it; those must hold while
  // the transfer moves between the vectors.
  auto t = std::make_unique<Transfer>();
  t->done = std::move(done);
  t->key = key;
  if (!endpoint_.endpointValid) {
    t->result = Error::wrap("creating request", endpoint_.endpointValid.error());
    ended_.push_back(std::move(t));
    return;
  }
  t->body = wire::checkinBody(chipCode, scannedAt);
  // Made at the first live scan: a kiosk that only replays its buffer
  // never pays for it.
  if (!multi_) {
    multi_.reset(curl_multi_init());
    if (multi_) {
      curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, onSocket);
      curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    }
  }
  t->handle = idle_ ? std::move(idle_) : endpoint_.newHandle();
  if (!multi_ || !t->handle) {
    t->result = endpoint_.failure(t->ex, CURLE_OUT_OF_MEMORY);
    ended_.push_back(std::move(t));
    return;
  }
  CURL* c = t->handle.get();
  endpoint_.prepare(c, t->ex, t->body, key);
  curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
  if (curl_multi_add_handle(multi_.get(), c) != CURLM_OK) {
    end(*t, CURLE_OUT_OF_MEMORY);
    ended_.push_back(std::move(t));
    return;
  }
  // Must come before act(): the transfer may end in that very call, and act() finds finished ones
  // by searching running_.
  running_.push_back(std::move(t));
  // The request goes out now, as far as the connection lets it, rather
  // than after the next wait.
  act(CURL_SOCKET_TIMEOUT, 0);
}

std::optional<LiveCheckins::TimePoint> ApiClient::Live::want(std::vector<pollfd>& fds) {
  for (const auto& [fd, what] : sockets_) {
    fds.push_back({fd, pollEvents(what), 0});
  }
  const TimePoint now = std::chrono::steady_clock::now();
  due_.reset();
  long ms = -1;
  // libcurl gives -1 when it has no time limit, which leaves due_ empty; 0 means act at once, and
  // 250 sets due_ a quarter of a second from now.
  if (!running_.empty() && curl_multi_timeout(multi_.get(), &ms) == CURLM_OK && ms >= 0) {
    due_ = now + std::chrono::milliseconds(ms);
  }
  // A result is waiting to be told, perhaps from a start() that failed at once, so the caller
  // should not sleep first.
  if (!ended_.empty()) {
    return now;
  }
  return due_;
}

void ApiClient::Live::ready(const std::vector<pollfd>& fds) {
  for (const pollfd& p : fds) {
    // The caller may poll descriptors of its own in the same list, and an earlier act() in this
    // loop may have made libcurl drop one.
    if (p.revents == 0 || !sockets_.contains(p.fd)) {
      continue;
    }
    int mask = 0;
    // A hang-up counts as readable, so that libcurl reads and finds the end of the stream itself.
    if ((p.revents & (POLLIN | POLLPRI | POLLHUP)) != 0) {
      mask |= CURL_CSELECT_IN;
    }
    if ((p.revents & POLLOUT) != 0) {
      mask |= CURL_CSELECT_OUT;
    }
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
      mask |= CURL_CSELECT_ERR;
    }
    act(p.fd, mask);
  }
  if (due_ && *due_ <= std::chrono::steady_clock::now()) {
    due_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  // Told only once libcurl's work for this turn is over: a `done` may
  // start the next check-in.
  for (const auto& t : std::exchange(ended_, {})) {
    if (t->done) {
      // Each path into ended_ sets the result first, so it can be dereferenced here. The list was
      // emptied before the loop, so a `done` that calls start() appends to a fresh one.
      t->done(std::move(*t->result));
    }
  }
}

// Keeps what libcurl waits for on each descriptor; must not throw into C.
int ApiClient::Live::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
  auto* self = static_cast<Live*>(userp);
  try {
    if (what == CURL_POLL_REMOVE) {
      self->sockets_.erase(fd);
    } else {
      self->sockets_[fd] = what;
    }
    return 0;
  } catch (...) {
    return -1;  // libcurl then fails the transfer
  }
}

void ApiClient::Live::act(curl_socket_t fd, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), fd, mask, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
    if (m->msg != CURLMSG_DONE) {
      continue;
    }
    // The message does not outlive the handle's removal, so both values are copied out first.
    CURL* c = m->easy_handle;
    const CURLcode rc = m->data.result;
    curl_multi_remove_handle(multi_.get(), c);
    const auto found = std::find_if(running_.begin(), running_.end(),
                                    [c](const auto& t) { return t->handle.get() == c; });
    if (found == running_.end()) {
      continue;
    }
    std::unique_ptr<Transfer> t = std::move(*found);
    running_.erase(found);
    end(*t, rc);
    ended_.push_back(std::move(t));
  }
}

// The transfer's result; its handle is kept for the next one.
void ApiClient::Live::end(Transfer& t, CURLcode rc) {
  // The result is read from the handle before the handle is given away. One spare is kept: of two
  // overlapping transfers, the first to end fills idle_ and the other's handle is freed with its
  // transfer.
  t.result = wire::decoded(endpoint_.finish(t.handle.get(), t.ex, rc));
  if (!idle_) {
    idle_ = std::move(t.handle);
  }
}

}  // namespace vantry

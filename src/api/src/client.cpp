// The pooled client: blocking exchanges for the buffer's flush (any thread),
// carried by one multi handle that a thread of the client drives, and the
// live check-ins it makes.
//
// The multi handle keeps the connections: where the server speaks HTTP/2
// (ALPN over TLS) the exchanges that run at once go as streams on one
// connection; otherwise each gets an HTTP/1.1 connection of its own, kept
// afterwards for the next.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "exchange.hpp"
#include "live.hpp"

namespace vantry {

using wire::EasyHandle;
using wire::Exchange;
using wire::MultiHandle;
using wire::RawAnswer;

namespace {

// Easy handles kept set up between exchanges, and idle connections kept by
// the multi handle. Eight cover the buffer's flush with all the scans it
// sends side by side (and a serverDate or a caller of its own beside it);
// a handle beyond them is dropped afterwards.
constexpr std::size_t kMaxIdleHandles = 8;
constexpr long kMaxIdleConnections = 8;

// How long the driving thread sleeps in one wait when libcurl names no
// earlier time; a new exchange wakes it at once.
constexpr int kLongestWaitMs = 1000;

// Runs the blocking exchanges of any number of threads on one multi handle,
// driven by a thread of its own that lives from the first exchange to the
// end of the client. Each caller hands over a handle set up for its
// exchange and waits until it has ended; only then does it touch the handle
// again.
class Carrier {
 public:
  Carrier() = default;
  ~Carrier() {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    if (multi_) {
      curl_multi_wakeup(multi_.get());
    }
    if (driver_.joinable()) {
      driver_.join();
    }
  }
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  // Runs the exchange set up on `c` to its end and returns how it ended.
  CURLcode perform(CURL* c) {
    Job job{c};
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!startLocked()) {
        return CURLE_OUT_OF_MEMORY;
      }
      waiting_.push_back(&job);
    }
    curl_multi_wakeup(multi_.get());
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait(lock, [&job] { return job.ended; });
    return job.rc;
  }

 private:
  struct Job {
    CURL* handle;
    CURLcode rc = CURLE_OK;
    bool ended = false;
  };

  bool startLocked() {
    if (driver_.joinable()) {
      return true;
    }
    multi_.reset(curl_multi_init());
    if (!multi_) {
      return false;
    }
    // Streams on one connection where the server speaks HTTP/2.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    try {
      driver_ = std::thread([this] { drive(); });
    } catch (...) {
      multi_.reset();
      return false;
    }
    return true;
  }

  void endLocked(Job* job, CURLcode rc) {
    job->rc = rc;
    job->ended = true;
  }

  // Takes in the exchanges handed over; true when the carrier is to stop.
  bool takeIn(std::vector<Job*>& running) {
    const std::lock_guard<std::mutex> lock(mu_);
    bool any = false;
    for (Job* job : waiting_) {
      curl_easy_setopt(job->handle, CURLOPT_PRIVATE, job);
      if (curl_multi_add_handle(multi_.get(), job->handle) == CURLM_OK) {
        running.push_back(job);
      } else {
        endLocked(job, CURLE_OUT_OF_MEMORY);
        any = true;
      }
    }
    waiting_.clear();
    if (any) {
      ended_.notify_all();
    }
    return stopping_ && running.empty();
  }

  void drive() {
    std::vector<Job*> running;
    for (;;) {
      if (takeIn(running)) {
        return;
      }
      int active = 0;
      curl_multi_perform(multi_.get(), &active);
      int left = 0;
      bool any = false;
      while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
        if (m->msg != CURLMSG_DONE) {
          continue;
        }
        CURL* c = m->easy_handle;
        const CURLcode rc = m->data.result;
        void* priv = nullptr;
        curl_easy_getinfo(c, CURLINFO_PRIVATE, &priv);
        curl_multi_remove_handle(multi_.get(), c);
        auto* job = static_cast<Job*>(priv);
        std::erase(running, job);
        const std::lock_guard<std::mutex> lock(mu_);
        endLocked(job, rc);
        any = true;
      }
      if (any) {
        const std::lock_guard<std::mutex> lock(mu_);
        ended_.notify_all();
      }
      curl_multi_poll(multi_.get(), nullptr, 0, kLongestWaitMs, nullptr);
    }
  }

  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<Job*> waiting_;  // handed over, not yet on the multi handle
  bool stopping_ = false;
  // Made with the driving thread; touched by that thread alone, but for
  // curl_multi_wakeup.
  MultiHandle multi_;
  std::thread driver_;
};

}  // namespace

struct ApiClient::Impl {
  Impl(const Config& cfg, ClientOptions options) : endpoint(cfg, std::move(options)) {}

  EasyHandle acquire();
  void release(EasyHandle h);
  Result<RawAnswer> exchange(const std::string& body, const std::string& key);
  std::optional<std::chrono::system_clock::time_point> headDate();

  wire::Endpoint endpoint;
  std::mutex idleMu;
  std::vector<EasyHandle> idle;
  Carrier carrier;
};

EasyHandle ApiClient::Impl::acquire() {
  {
    const std::lock_guard<std::mutex> lock(idleMu);
    if (!idle.empty()) {
      EasyHandle h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
  }
  EasyHandle h = endpoint.newHandle();
  if (h) {
    // Exchanges that start together wait for the first connection to tell
    // whether it carries streams, rather than each opening one of its own.
    curl_easy_setopt(h.get(), CURLOPT_PIPEWAIT, 1L);
  }
  return h;
}

void ApiClient::Impl::release(EasyHandle h) {
  const std::lock_guard<std::mutex> lock(idleMu);
  if (idle.size() < kMaxIdleHandles) {
    idle.push_back(std::move(h));
  }
}

Result<RawAnswer> ApiClient::Impl::exchange(const std::string& body, const std::string& key) {
  Exchange ex;
  EasyHandle h = acquire();
  if (!h) {
    return endpoint.failure(ex, CURLE_OUT_OF_MEMORY);
  }
  endpoint.prepare(h.get(), ex, body, key);
  const CURLcode rc = carrier.perform(h.get());
  Result<RawAnswer> answer = endpoint.finish(h.get(), ex, rc);
  release(std::move(h));
  return answer;
}

// A HEAD request on a handle of its own, which goes afterwards: the pooled
// handles stay set up for posting.
std::optional<std::chrono::system_clock::time_point> ApiClient::Impl::headDate() {
  if (!endpoint.endpointValid) {
    return std::nullopt;
  }
  Exchange ex;
  EasyHandle h = endpoint.newHandle();
  if (!h) {
    return std::nullopt;
  }
  CURL* c = h.get();
  ex.handle = c;
  ex.onDate = &endpoint.options.onServerDate;
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // Nothing is sent or kept of a body; the callbacks still get an exchange.
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_perform(c);
  return ex.finalDate;
}

ApiClient::ApiClient(const Config& cfg, ClientOptions options)
    : impl_(std::make_unique<Impl>(cfg, options)) {}

ApiClient::~ApiClient() = default;

LiveCheckins& ApiClient::live() {
  if (!live_) {
    live_ = std::make_unique<Live>(impl_->endpoint);
  }
  return *live_;
}

std::shared_ptr<ApiClient> newApiClient(const Config& cfg, ClientOptions options) {
  return std::make_shared<ApiClient>(cfg, options);
}

Result<CheckinResponse> ApiClient::checkin(const std::string& chipCode,
                                           const std::string& scannedAt,
                                           const std::string& key) {
  const std::string body = wire::checkinBody(chipCode, scannedAt);
  if (!impl_->endpoint.endpointValid) {
    return Error::wrap("creating request", impl_->endpoint.endpointValid.error());
  }
  return wire::decoded(impl_->exchange(body, key));
}

Delivery deliverScan(CheckinClient& client,
                     const std::string& chipCode,
                     const std::string& scannedAt,
                     const std::string& key) {
  const Result<CheckinResponse> r = client.checkin(chipCode, scannedAt, key);
  if (r) {
    return {Reach::answered, true};
  }
  const Error& err = r.error();
  return {reachOf(&err), isAnswerUnreadable(&err), err,
          err.code<ExchangeFailure>() == ExchangeFailure::keyReused};
}

std::optional<std::chrono::system_clock::time_point> ApiClient::serverDate() {
  return impl_->headDate();
}

std::string idempotencyHeader(const std::string& key) {
  return "Idempotency-Key: \"" + key + "\"";
}

}  // namespace vantry

// The check-in client: one exchange with the event server.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/checkin.hpp"
#include "config/config.hpp"
#include "error/error.hpp"

namespace vantry {

// Where an exchange with the event server failed, carried as the code of the
// failure (Error::code, Error::has) for the classifiers below.
enum class ExchangeFailure {
  // No answer came: the request could not be made (a malformed endpoint) or
  // the exchange failed before the answer's head arrived, so the server is
  // not known to have anything. Such a failure may be retried later.
  noAnswer,
  network,  // a socket-level failure: connect, read, write, TLS alert
  dns,      // a host name did not resolve
  timeout,  // a time limit ran out
  http,     // the HTTP layer: truncated body, bad framing, bad coding
  tls,      // certificate or handshake rejected
  // The server knows the scan's key: a request with it is still being
  // processed (409); the scan is to be sent again later.
  keyInUse,
  // The server had the scan's key with another request (422).
  keyReused,
};

// Check-ins driven by the caller's own event loop rather than a thread of
// their own: the request goes out as `start` is called, and the answer is
// read as the descriptors that `want` names become ready and are handed to
// `ready`. Every call on one thread, none of them blocks. Each check-in ends
// with its `done` called from `ready`, exactly once, with what
// CheckinClient::checkin would have returned.
class LiveCheckins {
 public:
  using Done = std::function<void(Result<CheckinResponse>)>;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~LiveCheckins() = default;
  // `key` names the scan (see CheckinClient::checkinWithKey).
  virtual void start(const std::string& chipCode, const std::string& key, Done done) = 0;
  // Appends the descriptors to poll and returns when `ready` must be called
  // at the latest, also when none of them is ready; none: no such time.
  virtual std::optional<TimePoint> want(std::vector<pollfd>& fds) = 0;
  // Does the work the descriptors' revents call for and whatever time has
  // come due; calls `done` of each check-in that ended.
  virtual void ready(const std::vector<pollfd>& fds) = 0;
};

// One check-in exchange, as the kiosk model and the buffer flush use it;
// tests substitute fakes.
class CheckinClient {
 public:
  virtual ~CheckinClient() = default;
  virtual Result<CheckinResponse> checkinWithTimestamp(const std::string& chipCode,
                                                       const std::string& scannedAt) = 0;
  // The same, with the scan's key sent as its "Idempotency-Key" header, so
  // that a server that knows the header counts every send of one scan once;
  // an empty key sends no header. A client that has no use for keys (the
  // tests' fakes) need not override it.
  virtual Result<CheckinResponse> checkinWithKey(const std::string& chipCode,
                                                 const std::string& scannedAt,
                                                 const std::string& key) {
    (void)key;
    return checkinWithTimestamp(chipCode, scannedAt);
  }
  // A live scan: no scan time.
  Result<CheckinResponse> checkin(const std::string& chipCode) {
    return checkinWithTimestamp(chipCode, std::string());
  }
  // The server's clock, from the Date of an answer to a request that changes
  // nothing at the server; nothing when no answer brought one.
  virtual std::optional<std::chrono::system_clock::time_point> serverDate() { return std::nullopt; }
  // The same check-ins driven by the caller's loop, when the client can;
  // none: only through checkin.
  virtual LiveCheckins* live() { return nullptr; }
};

struct ClientOptions {
  // Overall limit per exchange: connect, TLS, redirects and the whole body.
  std::chrono::milliseconds timeout{10'000};
  // Limit for establishing a connection (name look-up, TCP and TLS). A server
  // that has not taken the connection by then has nothing of the request, so
  // giving up early costs no scan and tells a dead uplink in seconds.
  std::chrono::milliseconds connectTimeout{3'000};
  // Told the Date of every final answer as its head arrives, on the thread
  // of the exchange; must not throw.
  std::function<void(std::chrono::system_clock::time_point)> onServerDate = nullptr;
};

// Thread-safe: a check-in and flushes may use one client at the same time;
// its live check-ins belong to the one thread that drives them.
class ApiClient : public CheckinClient {
 public:
  ApiClient(const Config& cfg, ClientOptions options);
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  Result<CheckinResponse> checkinWithTimestamp(const std::string& chipCode,
                                               const std::string& scannedAt) override;
  Result<CheckinResponse> checkinWithKey(const std::string& chipCode,
                                         const std::string& scannedAt,
                                         const std::string& key) override;
  // A HEAD request to the endpoint; any status will do.
  std::optional<std::chrono::system_clock::time_point> serverDate() override;
  // Their connection is kept apart from those of checkin and serverDate.
  LiveCheckins* live() override;

  struct Impl;
  class Live;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Live> live_;
};

std::shared_ptr<ApiClient> newApiClient(const Config& cfg, ClientOptions options = {});

// What an exchange's answer means once its body has been read: the verdict,
// or why there is none (a 401, a body that is not a verdict, a 409 or 422
// about the scan's key whose body is not a verdict).
Result<CheckinResponse> decodeCheckinAnswer(long status, std::string_view body);

// True when the failure (or anything it wraps) means the server was
// unreachable: any ExchangeFailure but http, or a failed system call.
bool isConnectivityError(const Error* err);

// How far an exchange got: answered unless unreachable; a time limit running
// out anywhere in the chain makes the failure a slow one.
Reach reachOf(const Error* err);

// True when the server answered (its head arrived) and then the body could
// not be read: the server has the request, only its verdict is lost. Looks
// at the failure as checkinWithTimestamp returns it.
bool isAnswerUnreadable(const Error* err);

// Sends one stored scan with its scan time and key and tells what became of
// it.
Delivery deliverScan(CheckinClient& client,
                     const std::string& chipCode,
                     const std::string& scannedAt,
                     const std::string& key);

// True when a scan's failed send is to be kept for a later one: the server
// was unreachable, or it is still processing the scan's key.
bool keepsScan(const Error* err);

// The header that names a scan on the wire: `Idempotency-Key: "<key>"`.
std::string idempotencyHeader(const std::string& key);

// The endpoint as the log and failure texts may show it: a password in the
// URL's user information becomes "xxxxx", the rest stays as written.
std::string maskEndpoint(const std::string& endpoint);

}  // namespace vantry

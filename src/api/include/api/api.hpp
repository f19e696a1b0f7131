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

#include "api/failure.hpp"
#include "checkin/checkin.hpp"
#include "config/config.hpp"
#include "error/error.hpp"

namespace vantry {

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
  // Starts the check-in of one scan: its chip code, the scan time it goes
  // out with (empty: none, the server takes the moment it arrives; a scan
  // that waited its turn has one) and its key (see CheckinClient::checkin).
  virtual void start(const std::string& chipCode,
                     const std::string& scannedAt,
                     const std::string& key,
                     Done done) = 0;
  // True while the check-in of the scan named `key` runs and the head of
  // its answer has arrived: the server has the scan.
  virtual bool answering(const std::string& key) const {
    (void)key;
    return false;
  }
  // Appends the descriptors to poll and returns when `ready` must be called
  // at the latest, also when none of them is ready; none: no such time.
  virtual std::optional<TimePoint> want(std::vector<pollfd>& fds) = 0;
  // Does the work the descriptors' revents call for and whatever time has
  // come due; calls `done` of each check-in that ended.
  virtual void ready(const std::vector<pollfd>& fds) = 0;
};

// The event server's client. A scan at the door goes only through its live
// check-ins, driven by the kiosk's loop; the blocking exchanges send stored
// scans for the buffer's flush. Tests substitute fakes of both.
class CheckinClient {
 public:
  virtual ~CheckinClient() = default;
  // Sends one stored scan, blocking: its chip code, the scan time it goes
  // out with (empty: none) and its key, sent as its "Idempotency-Key"
  // header so that a server that knows the header counts every send of one
  // scan once (an empty key, of a line that could not keep one, sends no
  // header).
  virtual Result<CheckinResponse> checkin(const std::string& chipCode,
                                          const std::string& scannedAt,
                                          const std::string& key) = 0;
  // The server's clock, from the Date of an answer to a request that changes
  // nothing at the server; nothing when no answer brought one.
  virtual std::optional<std::chrono::system_clock::time_point> serverDate() { return std::nullopt; }
  // The check-ins of scans at the door, driven by the caller's loop.
  virtual LiveCheckins& live() = 0;
};

struct ClientOptions {
  // Overall limit per exchange: connect, TLS, redirects and the whole body.
  std::chrono::milliseconds timeout{10'000};
  // Limit for establishing a connection (name look-up, TCP and TLS). A server
  // that has not taken the connection by then has nothing of the request, so
  // giving up early costs no scan and tells a dead uplink in seconds.
  std::chrono::milliseconds connectTimeout{3'000};
  // Told the Date of every final answer as its head arrives, on the thread
  // that reads it (the loop's for a live check-in; for the flush's exchanges
  // a thread of the client's own), so possibly on two threads at once; must
  // not throw.
  std::function<void(std::chrono::system_clock::time_point)> onServerDate = nullptr;
  // Told why an exchange did not trust the server (a certificate outside
  // the trusted CAs, a key matching no pin), on the thread of the exchange,
  // each time it happens; must not throw. The scan is kept as for any
  // unreachable server.
  std::function<void(const std::string& reason)> onUntrusted = nullptr;
};

// Its blocking exchanges may run on several threads at once; its live
// check-ins belong to the one thread that drives them.
class ApiClient : public CheckinClient {
 public:
  ApiClient(const Config& cfg, ClientOptions options);
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  Result<CheckinResponse> checkin(const std::string& chipCode,
                                  const std::string& scannedAt,
                                  const std::string& key) override;
  // A HEAD request to the endpoint; any status will do.
  std::optional<std::chrono::system_clock::time_point> serverDate() override;
  // Their connection is kept apart from those of checkin and serverDate.
  LiveCheckins& live() override;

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

// Sends one stored scan with its scan time and key and tells what became of
// it.
Delivery deliverScan(CheckinClient& client,
                     const std::string& chipCode,
                     const std::string& scannedAt,
                     const std::string& key);

// The header that names a scan on the wire: `Idempotency-Key: "<key>"`.
std::string idempotencyHeader(const std::string& key);

// The endpoint as the log and failure texts may show it: a password in the
// URL's user information becomes "xxxxx", the rest stays as written.
std::string maskEndpoint(const std::string& endpoint);

}  // namespace vantry

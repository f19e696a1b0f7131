// The pooled client: blocking exchanges on easy handles kept under a lock,
// for the buffer's flush (any thread), and the live check-ins it makes.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "exchange.hpp"
#include "live.hpp"

namespace vantry {

using wire::EasyHandle;
using wire::Exchange;
using wire::RawAnswer;

namespace {

// Idle connections are kept by the easy handles that made them. Eight cover
// the buffer's flush with all the scans it sends side by side (and a serverDate
// or a caller of its own beside it); one more gets a handle of its own that is
// dropped (with its connection) afterwards.
constexpr std::size_t kMaxIdleHandles = 8;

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
  return endpoint.newHandle();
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
  const CURLcode rc = curl_easy_perform(h.get());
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

Result<CheckinResponse> ApiClient::checkinWithTimestamp(const std::string& chipCode,
                                                        const std::string& scannedAt) {
  return checkinWithKey(chipCode, scannedAt, std::string());
}

Result<CheckinResponse> ApiClient::checkinWithKey(const std::string& chipCode,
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
  const Result<CheckinResponse> r = client.checkinWithKey(chipCode, scannedAt, key);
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

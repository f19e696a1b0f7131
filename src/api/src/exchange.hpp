// One exchange on libcurl: the handles, what the callbacks keep, and the
// settings every request of the client shares.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/api.hpp"

namespace vantry::wire {

// Each handle goes with libcurl's own function for it.
template <auto Cleanup>
struct CurlDeleter {
  template <typename T>
  void operator()(T* p) const {
    Cleanup(p);
  }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter<curl_easy_cleanup>>;
using ShareHandle = std::unique_ptr<CURLSH, CurlDeleter<curl_share_cleanup>>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter<curl_url_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter<curl_slist_free_all>>;
using CurlString = std::unique_ptr<char, CurlDeleter<curl_free>>;
using MultiHandle = std::unique_ptr<CURLM, CurlDeleter<curl_multi_cleanup>>;

// An answer's status and body.
using RawAnswer = std::pair<long, std::string>;

// What one exchange needs in curl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  // The requests libcurl began in this exchange (the first one and each
  // redirect it followed), and where the last began: how many redirects had
  // been followed and how many request bytes had gone out by then.
  int requestsBegun = 0;
  long redirectsAtRequest = 0;
  long sentAtRequest = 0;
  bool resendRefused = false;

  std::string answer;
  long headStatus = 0;
  bool headHasLocation = false;
  bool locationIsPlainHttp = false;
  // True once the head of the final answer (not an interim 1xx, not a
  // redirect that is being followed) has arrived.
  bool finalHead = false;
  // The Date of the head being read, and of the final answer once its head
  // is complete; told to onDate (when set) at that moment.
  std::optional<std::chrono::system_clock::time_point> headDate;
  std::optional<std::chrono::system_clock::time_point> finalDate;
  const std::function<void(std::chrono::system_clock::time_point)>* onDate = nullptr;
  // Why a callback stopped the transfer, when it did; libcurl itself only
  // reports that a callback refused. A fixed text: recording it must not
  // allocate, as it may follow a failed allocation.
  const char* callbackFailure = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The client's headers plus the scan's key, when it has one.
  HeaderList keyedHeaders;
};

// What every request of one client shares: the endpoint, the settings of
// its handles, DNS answers and TLS sessions.
struct Endpoint {
  Endpoint(const Config& cfg, ClientOptions options);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // A handle set up for posting to the endpoint; none when out of memory.
  EasyHandle newHandle();
  // Points the handle's callbacks at the exchange and gives it the body and,
  // with a key, the header that names the scan.
  void prepare(CURL* c, Exchange& ex, const std::string& body, const std::string& key);
  // What the exchange the handle ran with `rc` brought: the answer's status
  // and body, or why there is none.
  Result<RawAnswer> finish(CURL* c, Exchange& ex, CURLcode rc) const;
  Error failure(const Exchange& ex, CURLcode rc) const;

  Config cfg;
  ClientOptions options;
  std::string url;       // the endpoint as libcurl will use it
  std::string shownUrl;  // the endpoint as failures name it
  // An https endpoint is never left for plain http by a redirect.
  bool httpsOnly = false;
  // Whether the endpoint could be read as a URL; a request needs one.
  Status endpointValid;

  // DNS answers and TLS sessions are shared between handles; connections are
  // not, because libcurl's shared connection cache is not safe across threads.
  ShareHandle share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  HeaderList headers;
};

// Why an exchange failed, named by how far it got (see failure.hpp).
Error exchangeFailure(const Exchange& ex, CURLcode rc, const std::string& shownUrl, bool httpsOnly);

// The trust settings of the configuration on a handle: ca_file in place of
// the system's store, and the pins of the server's key.
void setTrust(CURL* c, const Config& cfg);

// Why a failed exchange did not trust the server (its certificate outside
// the trusted CAs, a key matching no pin, a CA file that can't be used), for
// the log; nothing for any other failure.
std::optional<std::string> untrustedReason(CURLcode rc, const char* errbuf, const Config& cfg);

std::string checkinBody(const std::string& chipCode, const std::string& scannedAt);
Result<CheckinResponse> decoded(const Result<RawAnswer>& answer);

}  // namespace vantry::wire

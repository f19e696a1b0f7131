#include "api/api.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/clocks.hpp"
#include "json/writer.hpp"
#include "utf8/ascii.hpp"

namespace vantry {

namespace {

// libcurl's global state must be set up once, before any thread uses it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Idle connections are kept by the easy handles that made them. Two idle
// handles are enough for a check-in and a flush running side by side; a
// third concurrent exchange gets a handle of its own that is dropped (with
// its connection) afterwards.
constexpr std::size_t kMaxIdleHandles = 2;

// TCP keepalive on every connection the kiosk keeps.
constexpr long kKeepaliveIdleSec = 30;
constexpr long kKeepaliveIntervalSec = 10;
constexpr int kKeepaliveProbes = 3;

// libcurl has options for the idle time and the interval, not for the number
// of probes; the system's default (9) would take 2 minutes to give up.
int setKeepaliveProbes(void*, curl_socket_t fd, curlsocktype purpose) noexcept {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int probes = kKeepaliveProbes;
    // A socket that refuses the option keeps the system's count: still probed.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

// A verdict is a few hundred bytes; the bound keeps a hostile or broken server
// (a gzip bomb, an endless body) from exhausting a small board's memory.
constexpr std::size_t kMaxAnswerBytes = 65536;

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

// Every callback below is called from libcurl's C frames: none may let an
// exception through, so each either cannot throw or catches everything and
// aborts the transfer with a reason recorded in the exchange.

// libcurl begins a request again for two reasons: to follow a redirect (a
// 307 or 308 repeats the POST, which is wanted), and to send the request
// once more on a fresh connection when a reused connection closed without
// answering. The second may post a scan the server has already processed (a
// checkin turning into a checkout), so a request begun again after bytes of
// the last one went out, without a redirect in between, is refused; the
// exchange then fails and the scan goes to the buffer. A request that never
// left (its connection was found dead at the first write) may go again.
int beginRequest(void* userp, char*, char*, int, int) noexcept {
  auto* ex = static_cast<Exchange*>(userp);
  long redirects = 0;
  long sent = 0;  // all request bytes of the exchange so far, redirects included
  curl_easy_getinfo(ex->handle, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(ex->handle, CURLINFO_REQUEST_SIZE, &sent);
  if (ex->requestsBegun > 0 && redirects == ex->redirectsAtRequest && sent > ex->sentAtRequest) {
    ex->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++ex->requestsBegun;
  ex->redirectsAtRequest = redirects;
  ex->sentAtRequest = sent;
  return CURL_PREREQFUNC_OK;
}

// Returning anything but the size given makes libcurl abort the transfer.
size_t writeAnswer(char* data, size_t size, size_t count, void* userp) noexcept {
  auto* ex = static_cast<Exchange*>(userp);
  const std::size_t n = size * count;
  if (n > kMaxAnswerBytes - ex->answer.size()) {
    ex->callbackFailure = "answer larger than 65536 bytes";
    return 0;
  }
  try {
    ex->answer.append(data, n);
  } catch (...) {
    ex->callbackFailure = "no memory left to store the answer";
    return 0;
  }
  return n;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

size_t readHeader(char* data, size_t size, size_t count, void* userp) noexcept {
  auto* ex = static_cast<Exchange*>(userp);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    ex->headStatus = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    ex->headHasLocation = false;
    ex->locationIsPlainHttp = false;
    ex->finalHead = false;
    ex->headDate.reset();
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = ex->headStatus >= 100 && ex->headStatus < 200;
    const bool followed = ex->headStatus >= 300 && ex->headStatus < 400 && ex->headHasLocation;
    ex->finalHead = !interim && !followed;
    if (ex->finalHead && ex->headDate) {
      ex->finalDate = ex->headDate;
      if (ex->onDate != nullptr && *ex->onDate) {
        try {
          (*ex->onDate)(*ex->headDate);
        } catch (...) {
          // What the clock learns is a bonus; the exchange goes on without.
        }
      }
    }
  } else if (utf8::startsWithNoCase(line, "date:")) {
    try {
      ex->headDate = clock::parseHttpDate(trimmed(line.substr(5)));
    } catch (...) {
      ex->headDate.reset();
    }
  } else if (utf8::startsWithNoCase(line, "location:")) {
    ex->headHasLocation = true;
    ex->locationIsPlainHttp = utf8::startsWithNoCase(trimmed(line.substr(9)), "http:");
  }
  return size * count;
}

// Sorts a libcurl failure by where the exchange failed, which decides whether
// the server was unreachable; nothing for a failure of no such place.
std::optional<ExchangeFailure> failureOf(CURLcode rc, std::string_view reason) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ExchangeFailure::dns;
    case CURLE_OPERATION_TIMEDOUT:
      return ExchangeFailure::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_INTERFACE_FAILED:
      return ExchangeFailure::network;
    case CURLE_RECV_ERROR:
      // libcurl reports broken chunked framing with the same code as a
      // failed recv(); only its text tells them apart.
      return reason.find("chunked-encoding") != std::string_view::npos ? ExchangeFailure::http
                                                                       : ExchangeFailure::network;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return ExchangeFailure::tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ExchangeFailure::http;
    case CURLE_URL_MALFORMAT:
      return ExchangeFailure::noAnswer;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string maskEndpoint(const std::string& endpoint) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(),
                           CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Text libcurl cannot read may still hold a password before an "@";
    // where it ends can't be told, so all of the user information goes.
    const std::size_t at = endpoint.rfind('@');
    if (at == std::string::npos) {
      return endpoint;
    }
    const std::size_t scheme = endpoint.find("://");
    const std::size_t start = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    return endpoint.substr(0, start) + "xxxxx" + endpoint.substr(at);
  }
  char* user = nullptr;
  char* password = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) {
    return endpoint;  // a user name alone is no secret
  }
  const CurlString ownedPassword(password);
  const CurlString ownedUser(
      curl_url_get(url.get(), CURLUPART_USER, &user, 0) == CURLUE_OK ? user : nullptr);
  // The password as written sits between "user:" and "@"; replacing it there
  // keeps the rest of the text exactly as the operator wrote it.
  const std::string written =
      std::string(ownedUser ? ownedUser.get() : "") + ":" + ownedPassword.get() + "@";
  if (const std::size_t pos = endpoint.find(written); pos != std::string::npos) {
    const std::size_t from = pos + written.size() - 1 - std::strlen(ownedPassword.get());
    return endpoint.substr(0, from) + "xxxxx" + endpoint.substr(pos + written.size() - 1);
  }
  char* text = nullptr;
  if (curl_url_set(url.get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return "(endpoint)";
  }
  const CurlString owned(text);
  return owned.get();
}

struct ApiClient::Impl {
  Impl(const Config& cfg, ClientOptions opts);

  EasyHandle acquire();
  void release(EasyHandle h);
  EasyHandle newHandle();
  Result<std::pair<long, std::string>> exchange(const std::string& body, const std::string& key);
  void prepare(CURL* c, Exchange& ex, const std::string& body, const std::string& key);
  Result<std::pair<long, std::string>> finish(CURL* c, Exchange& ex, CURLcode rc) const;
  std::optional<std::chrono::system_clock::time_point> headDate();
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

  std::mutex idleMu;
  std::vector<EasyHandle> idle;
};

namespace {

// libcurl asks only for the lock kinds it knows; an unknown one would be a
// libcurl fault, and the process ends rather than throw into C frames.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) noexcept {
  static_cast<ApiClient::Impl*>(userp)->shareLocks.at(static_cast<std::size_t>(data)).lock();
}

void unlockShare(CURL*, curl_lock_data data, void* userp) noexcept {
  static_cast<ApiClient::Impl*>(userp)->shareLocks.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

ApiClient::Impl::Impl(const Config& c, ClientOptions opts) : cfg(c), options(opts) {
  initCurlOnce();
  UrlHandle parsed(curl_url());
  // No scheme guessing: an endpoint without "https://" must not quietly go
  // out as plain HTTP with the password in it.
  const CURLUcode uc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, cfg.endpoint.c_str(),
                                             CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS)
                              : CURLUE_OUT_OF_MEMORY;
  char* text = nullptr;
  if (uc != CURLUE_OK || curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    endpointValid = Error(std::string("invalid endpoint URL: ") + curl_url_strerror(uc),
                          ExchangeFailure::noAnswer);
  } else {
    const CurlString owned(text);
    url = owned.get();
    shownUrl = maskEndpoint(cfg.endpoint);
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      const CurlString ownedScheme(scheme);
      httpsOnly = std::string_view(ownedScheme.get()) == "https";
    }
  }

  share.reset(curl_share_init());
  if (share) {
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  curl_slist* list = nullptr;
  for (const char* h : {"Content-Type: application/json", "Accept: application/json",
                        // The body is tiny; never wait for a 100 Continue.
                        "Expect:"}) {
    if (curl_slist* next = curl_slist_append(list, h)) {
      list = next;
    }
  }
  headers.reset(list);
}

EasyHandle ApiClient::Impl::newHandle() {
  EasyHandle h(curl_easy_init());
  if (!h) {
    return h;
  }
  CURL* c = h.get();
  const auto limit = std::min<std::chrono::milliseconds::rep>(options.timeout.count(),
                                                              std::numeric_limits<long>::max());
  curl_easy_setopt(c, CURLOPT_SHARE, share.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
  const auto connectLimit = std::min<std::chrono::milliseconds::rep>(
      std::min(options.connectTimeout, options.timeout).count(), std::numeric_limits<long>::max());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit));
  // Connect directly whatever the proxy variables of the environment say.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The password and the chip code stay encrypted once they were.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, httpsOnly ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  // A kept connection is probed while it idles: the probes keep a NAT's or
  // firewall's mapping of it alive, and a path that died without a word is
  // noticed within a minute or so (first probe after 30 s, then every 10 s,
  // kKeepaliveProbes of them), so the next scan opens a fresh connection
  // instead of writing into a dead one and waiting out its limit.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepaliveIdleSec);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepaliveIntervalSec);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, setKeepaliveProbes);
  // With the probes, an idle connection is either alive or known dead, and
  // one the server has closed is noticed before reuse; so it stays usable
  // however long the kiosk waits for a scan, sparing a fresh TLS handshake.
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, std::numeric_limits<long>::max());
  if (cfg.tlsSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  // Basic credentials go with every request, also when the password is
  // empty; libcurl keeps them from any other host a redirect leads to.
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, cfg.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.password.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, beginRequest);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeAnswer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
  return h;
}

EasyHandle ApiClient::Impl::acquire() {
  {
    const std::lock_guard<std::mutex> lock(idleMu);
    if (!idle.empty()) {
      EasyHandle h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
  }
  return newHandle();
}

void ApiClient::Impl::release(EasyHandle h) {
  const std::lock_guard<std::mutex> lock(idleMu);
  if (idle.size() < kMaxIdleHandles) {
    idle.push_back(std::move(h));
  }
}

Error ApiClient::Impl::failure(const Exchange& ex, CURLcode rc) const {
  if (ex.callbackFailure != nullptr) {
    // Only the body reaches a callback that refuses, so the server has
    // answered: whatever stopped the reading, the scan has arrived.
    return Error::wrap("reading response", Error(ex.callbackFailure, ExchangeFailure::http),
                       ExchangeFailure::http);
  }
  std::string reason = ex.errbuf[0] != '\0' ? ex.errbuf : curl_easy_strerror(rc);
  std::optional<ExchangeFailure> where = failureOf(rc, reason);
  if (ex.resendRefused) {
    reason = "connection closed before the answer; not resent, the server may have the request";
    where = ExchangeFailure::network;
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && httpsOnly && ex.locationIsPlainHttp) {
    reason = "redirect from https to plain http refused";
  }
  if (!ex.finalHead) {
    // Before the answer's head nothing is known to have happened: the failure
    // names the request, like every failed exchange.
    Error cause = where ? Error(std::move(reason), *where) : Error(std::move(reason));
    Error request = Error::wrap(strprintf("POST \"%s\"", shownUrl.c_str()), std::move(cause),
                                ExchangeFailure::noAnswer);
    return Error::wrap("sending request", std::move(request));
  }
  // Once the final answer's head has arrived the server has the scan: a
  // failure in its body (a stall, a reset, a cut, a bad coding) must not look
  // like an unreachable server, or the scan would be buffered and sent twice.
  // The wrapper's kind marks it as such for isAnswerUnreadable.
  return Error::wrap("reading response", Error(std::move(reason), ExchangeFailure::http),
                     ExchangeFailure::http);
}

// Points the handle's callbacks at the exchange and gives it the body and,
// with a key, the header that names the scan.
void ApiClient::Impl::prepare(CURL* c,
                              Exchange& ex,
                              const std::string& body,
                              const std::string& key) {
  ex.handle = c;
  ex.onDate = &options.onServerDate;
  if (!key.empty()) {
    curl_slist* list = nullptr;
    for (const curl_slist* h = headers.get(); h != nullptr; h = h->next) {
      if (curl_slist* next = curl_slist_append(list, h->data)) {
        list = next;
      }
    }
    if (curl_slist* next = curl_slist_append(list, idempotencyHeader(key).c_str())) {
      list = next;
    }
    ex.keyedHeaders.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, ex.keyedHeaders.get());
  }
  // A body given whole goes out in one write with the request's head; one
  // fed through a read callback would follow it in a second.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex.errbuf);
}

// What the exchange the handle ran with `rc` brought: the answer's status
// and body, or why there is none.
Result<std::pair<long, std::string>> ApiClient::Impl::finish(CURL* c,
                                                             Exchange& ex,
                                                             CURLcode rc) const {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this exchange; it must not keep pointers into it.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (rc != CURLE_OK) {
    return failure(ex, rc);
  }
  return std::make_pair(status, std::move(ex.answer));
}

Result<std::pair<long, std::string>> ApiClient::Impl::exchange(const std::string& body,
                                                               const std::string& key) {
  Exchange ex;
  EasyHandle h = acquire();
  if (!h) {
    return failure(ex, CURLE_OUT_OF_MEMORY);
  }
  prepare(h.get(), ex, body, key);
  const CURLcode rc = curl_easy_perform(h.get());
  Result<std::pair<long, std::string>> answer = finish(h.get(), ex, rc);
  release(std::move(h));
  return answer;
}

// A HEAD request on a handle of its own, which goes afterwards: the pooled
// handles stay set up for posting.
std::optional<std::chrono::system_clock::time_point> ApiClient::Impl::headDate() {
  if (!endpointValid) {
    return std::nullopt;
  }
  Exchange ex;
  EasyHandle h = newHandle();
  if (!h) {
    return std::nullopt;
  }
  CURL* c = h.get();
  ex.handle = c;
  ex.onDate = &options.onServerDate;
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // Nothing is sent or kept of a body; the callbacks still get an exchange.
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_perform(c);
  return ex.finalDate;
}

namespace {

std::string checkinBody(const std::string& chipCode, const std::string& scannedAt) {
  // Our writer cannot fail on text, so there is no marshaling failure to
  // report.
  return scannedAt.empty()
             ? json::stringObject({{"chip_code", chipCode}})
             : json::stringObject({{"chip_code", chipCode}, {"scanned_at", scannedAt}});
}

Result<CheckinResponse> decoded(const Result<std::pair<long, std::string>>& answer) {
  if (!answer) {
    return answer.error();
  }
  return decodeCheckinAnswer(answer->first, answer->second);
}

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

// libcurl's multi interface, driven through its socket callback: the
// descriptors it waits on and its next time limit are handed to the caller's
// loop. The same handle settings, callbacks and failure rules as a blocking
// exchange; the connection lives in the multi handle's cache, kept between
// scans like a pooled handle's.
class ApiClient::Live final : public LiveCheckins {
 public:
  explicit Live(Impl& impl) : impl_(impl) {}
  ~Live() override {
    for (const auto& t : running_) {
      curl_multi_remove_handle(multi_.get(), t->handle.get());
    }
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  void start(const std::string& chipCode, const std::string& key, Done done) override {
    auto t = std::make_unique<Transfer>();
    t->done = std::move(done);
    if (!impl_.endpointValid) {
      t->result = Error::wrap("creating request", impl_.endpointValid.error());
      ended_.push_back(std::move(t));
      return;
    }
    t->body = checkinBody(chipCode, std::string());
    // Made at the first live scan: a kiosk that only replays its buffer
    // never pays for it.
    if (!multi_) {
      multi_.reset(curl_multi_init());
      if (multi_) {
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, onSocket);
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
      }
    }
    t->handle = idle_ ? std::move(idle_) : impl_.newHandle();
    if (!multi_ || !t->handle) {
      t->result = impl_.failure(t->ex, CURLE_OUT_OF_MEMORY);
      ended_.push_back(std::move(t));
      return;
    }
    CURL* c = t->handle.get();
    impl_.prepare(c, t->ex, t->body, key);
    curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
    if (curl_multi_add_handle(multi_.get(), c) != CURLM_OK) {
      end(*t, CURLE_OUT_OF_MEMORY);
      ended_.push_back(std::move(t));
      return;
    }
    running_.push_back(std::move(t));
    // The request goes out now, as far as the connection lets it, rather
    // than after the next wait.
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  std::optional<TimePoint> want(std::vector<pollfd>& fds) override {
    for (const auto& [fd, what] : sockets_) {
      fds.push_back({fd, pollEvents(what), 0});
    }
    const TimePoint now = std::chrono::steady_clock::now();
    due_.reset();
    long ms = -1;
    if (!running_.empty() && curl_multi_timeout(multi_.get(), &ms) == CURLM_OK && ms >= 0) {
      due_ = now + std::chrono::milliseconds(ms);
    }
    if (!ended_.empty()) {
      return now;
    }
    return due_;
  }

  void ready(const std::vector<pollfd>& fds) override {
    for (const pollfd& p : fds) {
      if (p.revents == 0 || !sockets_.contains(p.fd)) {
        continue;
      }
      int mask = 0;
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
        t->done(std::move(*t->result));
      }
    }
  }

 private:
  struct Transfer {
    std::string body;
    EasyHandle handle;
    Exchange ex;
    Done done;
    std::optional<Result<CheckinResponse>> result;  // once it has ended
  };

  // Keeps what libcurl waits for on each descriptor; must not throw into C.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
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

  void act(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), fd, mask, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
      if (m->msg != CURLMSG_DONE) {
        continue;
      }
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
  void end(Transfer& t, CURLcode rc) {
    t.result = decoded(impl_.finish(t.handle.get(), t.ex, rc));
    if (!idle_) {
      idle_ = std::move(t.handle);
    }
  }

  Impl& impl_;
  MultiHandle multi_;
  std::map<curl_socket_t, int> sockets_;  // what libcurl waits for on each
  std::optional<TimePoint> due_;          // libcurl's next time limit
  std::vector<std::unique_ptr<Transfer>> running_;
  std::vector<std::unique_ptr<Transfer>> ended_;
  EasyHandle idle_;
};

ApiClient::ApiClient(const Config& cfg, ClientOptions options)
    : impl_(std::make_unique<Impl>(cfg, options)) {}

ApiClient::~ApiClient() = default;

LiveCheckins* ApiClient::live() {
  if (!live_) {
    live_ = std::make_unique<Live>(*impl_);
  }
  return live_.get();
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
  const std::string body = checkinBody(chipCode, scannedAt);
  if (!impl_->endpointValid) {
    return Error::wrap("creating request", impl_->endpointValid.error());
  }
  return decoded(impl_->exchange(body, key));
}

std::string idempotencyHeader(const std::string& key) {
  return "Idempotency-Key: \"" + key + "\"";
}

Reach reachOf(const Error* err) {
  if (err == nullptr || !isConnectivityError(err)) {
    return Reach::answered;
  }
  return err->has(ExchangeFailure::timeout) ? Reach::failedSlow : Reach::failedFast;
}

bool isAnswerUnreadable(const Error* err) {
  return err != nullptr && err->code<ExchangeFailure>() == ExchangeFailure::http;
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

bool keepsScan(const Error* err) {
  return err != nullptr &&
         (isConnectivityError(err) || err->code<ExchangeFailure>() == ExchangeFailure::keyInUse);
}

std::optional<std::chrono::system_clock::time_point> ApiClient::serverDate() {
  return impl_->headDate();
}

bool isConnectivityError(const Error* err) {
  for (const Error* e = err; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::syscall) {
      return true;
    }
    if (const std::optional<ExchangeFailure> where = e->code<ExchangeFailure>()) {
      switch (*where) {
        case ExchangeFailure::noAnswer:
        case ExchangeFailure::network:
        case ExchangeFailure::dns:
        case ExchangeFailure::timeout:
        case ExchangeFailure::tls:
          return true;
        case ExchangeFailure::http:
        case ExchangeFailure::keyInUse:
        case ExchangeFailure::keyReused:
          break;
      }
    }
  }
  return false;
}

}  // namespace vantry

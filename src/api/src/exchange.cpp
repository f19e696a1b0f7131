#include "exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "clock/clocks.hpp"
#include "json/writer.hpp"
#include "utf8/ascii.hpp"

namespace vantry::wire {

namespace {

// libcurl's global state must be set up once, before any thread uses it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// libcurl asks only for the lock kinds it knows; an unknown one would be a
// libcurl fault, and the process ends rather than throw into C frames.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) noexcept {
  static_cast<Endpoint*>(userp)->shareLocks.at(static_cast<std::size_t>(data)).lock();
}

void unlockShare(CURL*, curl_lock_data data, void* userp) noexcept {
  static_cast<Endpoint*>(userp)->shareLocks.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

void setTrust(CURL* c, const Config& cfg) {
  if (!cfg.caFile.empty()) {
    // The configured CAs alone: the system's store, bundle and directory
    // alike, is left out.
    curl_easy_setopt(c, CURLOPT_CAINFO, cfg.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (!cfg.pinnedPublicKey.empty()) {
    // Checked on every new connection, also with verification off.
    curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, cfg.pinnedPublicKey.c_str());
  }
}

std::optional<std::string> untrustedReason(CURLcode rc, const char* errbuf, const Config& cfg) {
  const std::string detail =
      errbuf != nullptr && errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      return cfg.caFile.empty()
                 ? "the server's certificate is not trusted by the system's CA store (" + detail +
                       ")"
                 : "the server's certificate does not chain to a CA of ca_file " + cfg.caFile +
                       " (" + detail + ")";
    case CURLE_SSL_CACERT_BADFILE:
      return "ca_file " + cfg.caFile + " could not be used (" + detail + ")";
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "the server's public key matches no pin of pinned_public_key (" + detail + ")";
    default:
      return std::nullopt;
  }
}

Endpoint::Endpoint(const Config& c, ClientOptions opts) : cfg(c), options(opts) {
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

EasyHandle Endpoint::newHandle() {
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
  setTrust(c, cfg);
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

void Endpoint::prepare(CURL* c, Exchange& ex, const std::string& body, const std::string& key) {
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

Result<RawAnswer> Endpoint::finish(CURL* c, Exchange& ex, CURLcode rc) const {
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
    if (options.onUntrusted) {
      if (const auto reason = untrustedReason(rc, ex.errbuf, cfg)) {
        try {
          options.onUntrusted(*reason);
        } catch (...) {
          // Telling is a courtesy; the scan is kept whatever it comes to.
        }
      }
    }
    return failure(ex, rc);
  }
  return std::make_pair(status, std::move(ex.answer));
}

Error Endpoint::failure(const Exchange& ex, CURLcode rc) const {
  return exchangeFailure(ex, rc, shownUrl, httpsOnly);
}

std::string checkinBody(const std::string& chipCode, const std::string& scannedAt) {
  // Our writer cannot fail on text, so there is no marshaling failure to
  // report.
  return scannedAt.empty()
             ? json::stringObject({{"chip_code", chipCode}})
             : json::stringObject({{"chip_code", chipCode}, {"scanned_at", scannedAt}});
}

Result<CheckinResponse> decoded(const Result<RawAnswer>& answer) {
  if (!answer) {
    return answer.error();
  }
  return decodeCheckinAnswer(answer->first, answer->second);
}

}  // namespace vantry::wire

/*
 * Tests an endpoint with a HEAD request and tells how far it got. probeEndpoint() takes a handle
 * with the client's own settings, runs it to its end while the caller waits, and reads the
 * address, the certificate and the answer's status and date from it. When no final answer came,
 * stageOf() turns libcurl's code and timings into the stage that failed. For a server that was not
 * trusted, a second connection may fetch the certificate to show.
 */
#include "api/probe.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "exchange.hpp"

namespace vantry {

using wire::EasyHandle;
using wire::Exchange;

namespace {

// libcurl takes its limits as long. Where that has 32 bits, anything above 2147483647 ms (about 24
// days) is cut to that value instead of wrapping.
long millis(std::chrono::milliseconds ms) {
  return static_cast<long>(
      std::min<std::chrono::milliseconds::rep>(ms.count(), std::numeric_limits<long>::max()));
}

// Reads one "name:value" entry of libcurl's certificate list: with key "Subject", the line
// "Subject:CN=kiosk" gives "CN=kiosk". The colon must follow the key directly, so a longer name
// that starts the same way does not match. A missing field and an empty one both give an empty
// string.
std::string fieldValue(const curl_slist* fields, std::string_view key) {
  for (const curl_slist* f = fields; f != nullptr; f = f->next) {
    const std::string_view line(f->data);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::string();
}

// The leaf certificate of the handle's last handshake, when libcurl kept it.
std::optional<ServerCertificate> certificateOf(CURL* c) {
  // The list belongs to the handle and must not be freed here; the fields are copied out of it, so
  // the result outlives the handle.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return std::nullopt;
  }
  // libcurl lists the server's own certificate first and its issuers after it; the count checked
  // above makes entry 0 valid.
  const curl_slist* leaf = info->certinfo[0];
  ServerCertificate cert;
  cert.subject = fieldValue(leaf, "Subject");
  cert.issuer = fieldValue(leaf, "Issuer");
  // A missing date arrives as empty text, which the parser turns into no value.
  cert.expires = parseCertificateTime(fieldValue(leaf, "Expire date"));
  return cert;
}

std::string addressOf(CURL* c) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr ||
      ip[0] == '\0') {
    return std::string();
  }
  curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port);
  std::string address;
  // An IPv6 address has colons of its own, so brackets set the port apart: "::1" with port 443
  // becomes "[::1]:443".
  if (std::strchr(ip, ':') != nullptr) {
    address.append("[").append(ip).append("]");
  } else {
    address.append(ip);
  }
  address.append(":").append(std::to_string(port));
  return address;
}

// libcurl leaves the time of a phase at 0 until that phase is done, so a positive time shows it
// was completed.
bool reached(CURL* c, CURLINFO what) {
  curl_off_t t = 0;
  return curl_easy_getinfo(c, what, &t) == CURLE_OK && t > 0;
}

// Where a failed HEAD stopped.
EndpointProbe::Stopped stageOf(CURL* c, CURLcode rc, bool https) {
  // These codes name the stage themselves; the others, a time limit above all, have to be placed
  // by what the handle had achieved.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return EndpointProbe::Stopped::resolve;
    case CURLE_COULDNT_CONNECT:
      return EndpointProbe::Stopped::connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      return EndpointProbe::Stopped::untrusted;
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return EndpointProbe::Stopped::pin;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return EndpointProbe::Stopped::handshake;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Either code can come from the configured URL or from a redirect. If a connection had been
      // made, a server had already replied, so the fault lies in its answer.
      return reached(c, CURLINFO_CONNECT_TIME_T) ? EndpointProbe::Stopped::answer
                                                 : EndpointProbe::Stopped::endpoint;
    default:
      break;
  }
  // libcurl learns the local port once the TCP connection is up; a time
  // limit in the TLS handshake leaves the connect time unset.
  long localPort = 0;
  curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &localPort);
  if (localPort == 0 && !reached(c, CURLINFO_CONNECT_TIME_T)) {
    // With neither an address nor a lookup time the name was never resolved; with either one, it
    // was the connection that failed.
    return addressOf(c).empty() && !reached(c, CURLINFO_NAMELOOKUP_TIME_T)
               ? EndpointProbe::Stopped::resolve
               : EndpointProbe::Stopped::connect;
  }
  // A time limit during TLS lands here: the local port is known but the handshake time is still 0.
  // Plain http has no such stage and falls through to the answer.
  if (https && !reached(c, CURLINFO_APPCONNECT_TIME_T)) {
    return EndpointProbe::Stopped::handshake;
  }
  return EndpointProbe::Stopped::answer;
}

// A handshake that trusts anything and sends nothing, to see the certificate
// of a server the HEAD would not talk to. Neither credentials nor a request
// go to it.
std::optional<ServerCertificate> untrustedCertificate(const std::string& url,
                                                      const ProbeOptions& options) {
  EasyHandle h(curl_easy_init());
  if (!h) {
    return std::nullopt;
  }
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The empty proxy and the "*" make this a direct connection, whatever proxy the environment
  // names.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Stops once the connection and its TLS handshake are done, before any request is written.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // With both checks off, the certificate proves nothing about the server; it is fit for showing,
  // not for a decision to trust.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(options.connectTimeout));
  // There is nothing to wait for after the handshake, so the connect limit bounds the whole call.
  // It comes on top of the time the HEAD has already used.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(options.connectTimeout));
  if (curl_easy_perform(c) != CURLE_OK) {
    return std::nullopt;
  }
  return certificateOf(c);
}

}  // namespace

// Reads the form OpenSSL prints, such as "Mar  5 08:30:00 2031 GMT", as UTC. Text that doesn't fit
// gives no value.
std::optional<std::chrono::system_clock::time_point> parseCertificateTime(std::string_view text) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {};
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int year = 0;
  char zone[4] = {};
  const std::string s(text);
  // The width 3 keeps each word within its four-byte buffer, and %d skips the extra space before a
  // one-digit day. All seven fields must be read.
  if (std::sscanf(s.c_str(), "%3s %d %d:%d:%d %d %3s", month, &day, &hour, &minute, &second, &year,
                  zone) != 7 ||
      std::strcmp(zone, "GMT") != 0) {
    return std::nullopt;
  }
  const auto m = std::find_if(kMonths.begin(), kMonths.end(),
                              [&](const char* name) { return std::strcmp(name, month) == 0; });
  // Second 60 is let through for a leap second; the sum below carries it into the next minute.
  if (m == kMonths.end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The table counts from 0 and the calendar from 1: "Mar" is at index 2 and becomes month 3.
  const std::chrono::year_month_day date{
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(m - kMonths.begin() + 1)),
      std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month doesn't have: February 30 passes the range test above but fails here.
  if (!date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

EndpointProbe probeEndpoint(const Config& cfg, const ProbeOptions& options) {
  EndpointProbe probe;
  ClientOptions clientOptions;
  clientOptions.timeout = options.timeout;
  clientOptions.connectTimeout = options.connectTimeout;
  wire::Endpoint endpoint(cfg, clientOptions);
  if (!endpoint.endpointValid) {
    probe.stopped = EndpointProbe::Stopped::endpoint;
    probe.why = endpoint.endpointValid.error().message();
    return probe;
  }
  probe.https = endpoint.httpsOnly;
  EasyHandle h = endpoint.newHandle();
  if (!h) {
    probe.stopped = EndpointProbe::Stopped::endpoint;
    probe.why = "out of memory";
    return probe;
  }
  CURL* c = h.get();
  // A connection of its own: no TLS session of another handle resumed, so
  // the handshake shows the certificate.
  curl_easy_setopt(c, CURLOPT_SHARE, nullptr);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  // Makes the request a HEAD, so no check-in body goes out.
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  Exchange ex;
  // Done by hand in place of prepare(), which would also attach a body. The exchange has to be in
  // place before the transfer runs, as finalHead, finalDate and the error text are read from it
  // afterwards.
  ex.handle = c;
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex.errbuf);
  const CURLcode rc = curl_easy_perform(c);
  probe.address = addressOf(c);
  // After these two failures the certificate is not taken from this handle; both count as
  // untrusted, so the separate handshake below fetches it.
  if (probe.https && rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_ISSUER_ERROR) {
    probe.certificate = certificateOf(c);
  }
  // Once the final head is in, the endpoint has answered, even if the transfer failed afterwards;
  // such a probe reports a status and no stage.
  if (rc == CURLE_OK || ex.finalHead) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &probe.status);
    probe.date = ex.finalDate;
    return probe;
  }
  probe.stopped = stageOf(c, rc, probe.https);
  // Kept apart from the stage, since a time limit can strike in any of them: a connection that
  // hangs gives `connect` with timedOut set.
  probe.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  probe.why = ex.errbuf[0] != '\0' ? ex.errbuf : curl_easy_strerror(rc);
  if (probe.stopped == EndpointProbe::Stopped::untrusted && !probe.certificate) {
    probe.certificate = untrustedCertificate(endpoint.url, options);
  }
  return probe;
}

}  // namespace vantry

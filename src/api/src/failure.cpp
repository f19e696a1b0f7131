#include "api/failure.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/strprintf.hpp"
#include "exchange.hpp"

namespace vantry {

namespace wire {

namespace {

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

Error exchangeFailure(const Exchange& ex,
                      CURLcode rc,
                      const std::string& shownUrl,
                      bool httpsOnly) {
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

}  // namespace wire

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

Reach reachOf(const Error* err) {
  if (err == nullptr || !isConnectivityError(err)) {
    return Reach::answered;
  }
  return err->has(ExchangeFailure::timeout) ? Reach::failedSlow : Reach::failedFast;
}

bool isAnswerUnreadable(const Error* err) {
  return err != nullptr && err->code<ExchangeFailure>() == ExchangeFailure::http;
}

bool keepsScan(const Error* err) {
  return err != nullptr &&
         (isConnectivityError(err) || err->code<ExchangeFailure>() == ExchangeFailure::keyInUse);
}

}  // namespace vantry

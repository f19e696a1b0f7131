// What a failed exchange with the event server means: how far it got, and
// whether the scan is to be kept for a later send. Every rule of the kind is
// here; the client only marks its failures with an ExchangeFailure.
#pragma once

#include "checkin/checkin.hpp"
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

// True when the failure (or anything it wraps) means the server was
// unreachable: any ExchangeFailure but http, or a failed system call.
bool isConnectivityError(const Error* err);

// How far an exchange got: answered unless unreachable; a time limit running
// out anywhere in the chain makes the failure a slow one.
Reach reachOf(const Error* err);

// True when the server answered (its head arrived) and then the body could
// not be read: the server has the request, only its verdict is lost.
bool isAnswerUnreadable(const Error* err);

// True when a scan's failed send is to be kept for a later one: the server
// was unreachable, or it is still processing the scan's key. A live
// check-in's scan is stored then; a flush keeps it in the buffer.
bool keepsScan(const Error* err);

}  // namespace vantry

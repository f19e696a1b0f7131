// A look at the endpoint that checks in nothing: how far a connection to it
// gets, the server's certificate, and the head of its answer to a HEAD.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace vantry {

// The server's certificate as the handshake showed it.
struct ServerCertificate {
  std::string subject;
  std::string issuer;
  std::optional<std::chrono::system_clock::time_point> expires;
};

// How far the look got. A stage that was not reached stays false.
struct EndpointProbe {
  enum class Stopped {
    none,       // the answer's head came back
    endpoint,   // the endpoint is not a URL the client can use
    resolve,    // the host name did not resolve
    connect,    // no connection (refused, unreachable, timed out)
    handshake,  // the TLS handshake failed for another reason than trust
    untrusted,  // the certificate is outside the trusted CAs, or the CA file can't be used
    pin,        // the server's key matches no pin
    answer,     // connected (and trusted), but no answer's head came back
  };
  Stopped stopped = Stopped::none;
  std::string why;  // libcurl's words for the failure; empty when none
  bool timedOut = false;

  bool https = false;
  std::string address;  // "IP:port" the connection went to; empty if none
  // The server's certificate: from the checked connection, or, when it was
  // not trusted, from a handshake of its own that sends nothing.
  std::optional<ServerCertificate> certificate;

  long status = 0;  // of the HEAD's final answer; 0 when none
  std::optional<std::chrono::system_clock::time_point> date;  // its Date
};

struct ProbeOptions {
  std::chrono::milliseconds timeout{6'000};
  std::chrono::milliseconds connectTimeout{3'000};
};

// A HEAD to the endpoint with the client's settings (credentials, trust,
// no proxy), on a connection of its own. When the certificate is not
// trusted, a second handshake without verification (and without any
// request) reads the certificate, so that the operator learns which one the
// server shows. Never sends a POST.
EndpointProbe probeEndpoint(const Config& cfg, const ProbeOptions& options = {});

// The time in libcurl's "Expire date" form ("Jan  5 12:00:00 2027 GMT");
// nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseCertificateTime(std::string_view text);

}  // namespace vantry

// A throw-away certificate made in memory, for the demo server's HTTPS mode and
// the test suite's local HTTPS server, so that no key material is ever written
// to disk or kept in the repository. No trust store knows it: kiosks talking
// to such a server need "tls_skip_verify: true", and a verifying client must
// refuse it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "error/error.hpp"

namespace vantry::tls {

struct SelfSignedCert {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  // "SHA256 AB:CD:...", so an operator can tell which certificate a client saw.
  std::string fingerprint() const;
};

// An EC P-256 key and a certificate for localhost and 127.0.0.1 (plus `host`
// when it is another address or name), valid from an hour ago for 30 days.
Result<SelfSignedCert> makeSelfSignedCert(const std::string& host);

}  // namespace vantry::tls

// A throw-away certificate made in memory, for the demo server's HTTPS mode and
// the test suite's local HTTPS server, so that no key material is ever written
// to disk or kept in the repository. No trust store knows it: kiosks talking
// to such a server need "tls_skip_verify: true", and a verifying client must
// refuse it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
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

// A private certificate authority, as a venue's own server may use: a CA
// certificate named `name`, valid from an hour ago for a year.
Result<SelfSignedCert> makeCertificateAuthority(const std::string& name);

// A server certificate for localhost and 127.0.0.1 issued by `ca`, valid
// from an hour ago until `validFor` from now.
Result<SelfSignedCert> issueServerCert(const SelfSignedCert& ca, std::chrono::seconds validFor);

// The certificate in PEM, as a ca_file holds it.
std::string certificatePem(const SelfSignedCert& cert);

// The pin of the certificate's public key: "sha256//" and the base64 of the
// SHA-256 of its DER SubjectPublicKeyInfo.
std::string publicKeyPin(const SelfSignedCert& cert);

}  // namespace vantry::tls

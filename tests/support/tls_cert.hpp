// A self-signed certificate made at test time, so no key material lives in the
// repository. The certificate names 127.0.0.1 and localhost; no system trust
// store knows it, so a verifying client must reject it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vantry::testing {

struct SelfSignedCert {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  std::string certPem() const;
  std::string keyPem() const;
};

// An EC P-256 key and a certificate valid from an hour ago for a day.
// Aborts the test program if OpenSSL fails, which only happens when broken.
SelfSignedCert makeSelfSignedCert();

}  // namespace vantry::testing

/*
 * Creates a P-256 key and a certificate signed with that same key, using OpenSSL. The certificate
 * is filled in field by field and signed last, because the signature covers everything set before
 * it. Key and certificate belong to the result's smart pointers from creation, so an early error
 * return frees both.
 */
#include "self_signed.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace vantry::tls {
namespace {

// Takes the oldest entry off OpenSSL's error queue for this thread, so it reports one failure and
// removes it.
Error opensslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error(strprintf("%s: %s", what, buf));
}

bool isIpAddress(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

std::string subjectAltNames(const std::string& host) {
  std::string names = "DNS:localhost,IP:127.0.0.1";
  if (!host.empty() && host != "localhost" && host != "127.0.0.1" && host != "0.0.0.0") {
    names += (isIpAddress(host) ? ",IP:" : ",DNS:") + host;
  }
  return names;
}

bool addSubjectAltNames(X509* cert, const std::string& names) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
  if (ext == nullptr) {
    return false;
  }
  // X509_add_ext stores its own copy, so ext must be freed here whether or not adding it worked;
  // -1 appends at the end.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// SHA-256 yields 32 bytes, printed as hex pairs with a colon before each but the first.
std::string SelfSignedCert::fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &len);
  std::string out = "SHA256 ";
  for (unsigned int i = 0; i < len; ++i) {
    out += strprintf(i == 0 ? "%02X" : ":%02X", md[i]);
  }
  return out;
}

Result<SelfSignedCert> makeSelfSignedCert(const std::string& host) {
  SelfSignedCert c;
  c.key.reset(EVP_EC_gen("P-256"));
  if (!c.key) {
    return opensslError("generating key");
  }
  c.cert.reset(X509_new());
  if (!c.cert) {
    return opensslError("creating certificate");
  }
  X509* x = c.cert.get();
  X509_set_version(x, 2);  // v3, for the subjectAltName extension
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour back tolerates clients whose clocks run slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantry demo server"), -1, -1,
                             0);
  // Issuer and subject must match for a self-signed certificate, so the name is filled in before
  // it is copied.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, c.key.get());
  if (!addSubjectAltNames(x, subjectAltNames(host))) {
    return opensslError("adding subject alternative names");
  }
  if (X509_sign(x, c.key.get(), EVP_sha256()) == 0) {
    return opensslError("signing certificate");
  }
  return c;
}

}  // namespace vantry::tls

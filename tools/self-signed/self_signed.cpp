/*
 * Builds X.509 certificates with OpenSSL, each with a fresh P-256 key: a self-signed one for a
 * server, a certificate authority, and server certificates which that authority signs. Each
 * builder fills in the validity, names, public key and extensions first and signs last, because
 * the signature covers all of them. A failed step that is checked returns an error carrying
 * OpenSSL's own reason. The remaining functions turn a finished certificate into text: its
 * fingerprint, its PEM form, or a pin of its public key.
 */
#include "self_signed.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include "error/strprintf.hpp"

namespace vantry::tls {
namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so it has to run right after the
// call that failed.
Error opensslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error(strprintf("%s: %s", what, buf));
}

// The buffer holds 16 bytes, enough for either family; inet_pton returns 0 for a host name.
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

// The issuer is passed in because the authority key identifier is copied from the issuer's
// certificate. X509_add_ext stores a copy, so the extension is freed here whether or not adding it
// worked.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    return false;
  }
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

void setName(X509_NAME* name, const std::string& cn) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
}

// The certificate stands as its own issuer here, as it is self-signed.
bool addSubjectAltNames(X509* cert, const std::string& names) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
  if (ext == nullptr) {
    return false;
  }
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// Hashes the whole DER-encoded certificate, so a newly made one has another fingerprint even for
// the same host. Bytes AB 01 would read "SHA256 AB:01"; the full digest is 32 such pairs.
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
  // Valid from an hour ago, so that a client whose clock runs somewhat behind does not reject it
  // as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  // This points into the certificate, so the entry added next changes its subject directly; the
  // issuer is then set to the same name.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantry demo server"), -1, -1,
                             0);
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

Result<SelfSignedCert> makeCertificateAuthority(const std::string& name) {
  SelfSignedCert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert) {
    return opensslError("creating the CA");
  }
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  setName(X509_get_subject_name(x), name);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, c.key.get());
  // The "hash" key identifier is computed from the certificate's public key, so the key must be
  // set before this.
  if (!addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(x, x, NID_subject_key_identifier, "hash")) {
    return opensslError("adding the CA's extensions");
  }
  if (X509_sign(x, c.key.get(), EVP_sha256()) == 0) {
    return opensslError("signing the CA");
  }
  return c;
}

// The serial counter lasts for the life of the process: the first certificate gets 101, the next
// 102, so one authority does not repeat a serial within a run.
Result<SelfSignedCert> issueServerCert(const SelfSignedCert& ca, std::chrono::seconds validFor) {
  static int serial = 100;
  SelfSignedCert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert) {
    return opensslError("creating the server certificate");
  }
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  // A negative duration yields a certificate that has already expired: -60 seconds ends it a
  // minute ago, still after its start an hour ago.
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(validFor.count()));
  setName(X509_get_subject_name(x), "localhost");
  X509_set_issuer_name(x, X509_get_subject_name(ca.cert.get()));
  X509_set_pubkey(x, c.key.get());
  if (!addExtension(x, ca.cert.get(), NID_subject_alt_name, subjectAltNames("")) ||
      !addExtension(x, ca.cert.get(), NID_basic_constraints, "CA:FALSE") ||
      !addExtension(x, ca.cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(x, ca.cert.get(), NID_authority_key_identifier, "keyid:always")) {
    return opensslError("adding the server certificate's extensions");
  }
  // Signed with the authority's key, not the new one, so it verifies against the authority's
  // certificate.
  if (X509_sign(x, ca.key.get(), EVP_sha256()) == 0) {
    return opensslError("signing the server certificate");
  }
  return c;
}

std::string certificatePem(const SelfSignedCert& cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert.cert.get()) != 1) {
    return std::string();
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied into the string before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(len));
}

// Hashes only the public key structure, so a certificate renewed with the same key keeps its pin.
// The result has the form curl takes for a pinned public key, or is empty when the key cannot be
// encoded.
std::string publicKeyPin(const SelfSignedCert& cert) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert.cert.get()), &der);
  if (len <= 0) {
    return std::string();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // A 32-byte digest becomes 44 base64 characters plus the ending NUL, which fits in 64.
  unsigned char b64[64] = {};
  const int b64Len = EVP_EncodeBlock(b64, md, static_cast<int>(mdLen));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(b64Len));
}

}  // namespace vantry::tls

// An HTTPS front on 127.0.0.1 that speaks HTTP/2 to clients (chosen by
// ALPN) and passes each request on over HTTP/1.1 to a local plain-HTTP
// server, such as a LocalHttpServer: Debian's nghttpx, run as a child in a
// process group of its own. Its certificate is issued by a private CA made
// for the front; a client trusts it through caFile().
//
// A test that needs the front calls NEEDS_H2_FRONT() first: without nghttpx
// the test is skipped on a developer's machine and fails under CI=true,
// where scripts/install-deps has put it in place.
//
//   LocalHttpServer backend; ... backend.start();
//   H2Front front(backend.port());
//   cfg.endpoint = front.url("/api"); cfg.caFile = front.caFile();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantry::testing {

class H2Front {
 public:
  // nghttpx's path, or "" when it is not installed.
  static std::string program();

  explicit H2Front(int backendPort);
  ~H2Front();
  H2Front(const H2Front&) = delete;
  H2Front& operator=(const H2Front&) = delete;

  // "https://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  // The PEM file of the CA that issued the front's certificate.
  std::string caFile() const { return caFile_; }

  // The front goes away at once, mid-answer: every process of it is killed,
  // its connections reset.
  void kill();

  // One request as the front logged it once its answer went out.
  struct Logged {
    int remotePort = 0;    // the client's source port: one per connection
    std::string protocol;  // "HTTP/2", "HTTP/1.1"
    int status = 0;
    std::string key;  // the key of its Idempotency-Key header, "-" without
  };
  // The requests logged so far, waiting up to `patience` for at least
  // `atLeast` of them (the front logs a request after its answer is out).
  std::vector<Logged> logged(std::size_t atLeast = 0,
                             std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

 private:
  bool launch(int backendPort);
  void stop();

  TempDir dir_;
  std::string caFile_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Skips the test without nghttpx, or fails it under CI=true.
#define NEEDS_H2_FRONT()                                                                   \
  do {                                                                                     \
    if (::vantry::testing::H2Front::program().empty()) {                                   \
      const char* ci = std::getenv("CI");                                                  \
      if (ci != nullptr && std::string(ci) == "true") {                                    \
        FAIL() << "nghttpx (Debian's nghttp2-proxy) is missing: run scripts/install-deps"; \
      }                                                                                    \
      GTEST_SKIP() << "nghttpx (Debian's nghttp2-proxy) is not installed";                 \
    }                                                                                      \
  } while (false)

}  // namespace vantry::testing

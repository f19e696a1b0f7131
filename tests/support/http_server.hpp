// A real HTTP(S) server on 127.0.0.1 for tests, built on cpp-httplib.
//
// Register handlers on server() first, then call start(); the server listens
// on an ephemeral port and stops in the destructor. Every request is recorded
// (after its handler ran, before its answer is written), so a test can look at
// what the client sent as soon as the client has its answer. The post-routing
// handler is taken for this; don't replace it. Connections are counted by the client's source
// port: each TCP connection a client opens has its own.
//
//   LocalHttpServer srv;                     // or LocalHttpServer srv(TlsMode::selfSigned);
//   srv.server().Post("/api", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content(R"({"type":"checkin"})", "application/json");
//   });
//   srv.start();
//   ... client posts to srv.url("/api") ...
//   EXPECT_EQ(srv.requests().at(0).body, ...);
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string body;
  httplib::Headers headers;
  int remotePort = 0;  // the client's source port: one per connection

  // The value of a header (case-insensitive name), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

enum class TlsMode {
  none,        // plain HTTP
  selfSigned,  // HTTPS with a certificate for 127.0.0.1 and localhost made now
};

class LocalHttpServer {
 public:
  explicit LocalHttpServer(TlsMode tls = TlsMode::none);
  // HTTPS with the given certificate and key (one a test's own CA issued).
  explicit LocalHttpServer(X509* cert, EVP_PKEY* key);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Register handlers here before start(); cpp-httplib's handler tables are
  // not safe to change while it serves.
  httplib::Server& server() { return *server_; }
  // The TLS context of an HTTPS server (nullptr for plain HTTP), to look at
  // or adjust the handshake before start().
  SSL_CTX* sslContext() const;

  // Binds 127.0.0.1 on an ephemeral port, starts serving on a thread and
  // returns once the server accepts connections.
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS). host may be "localhost"
  // to reach the same server under another host name.
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // How many distinct client connections have sent a request.
  std::size_t connectionCount() const;

 private:
  void setUp();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

// A TCP port on 127.0.0.1 where nothing listens for as long as the process
// runs, so connecting to it is refused.
int refusedPort();

// A TCP port on 127.0.0.1 that was free a moment ago, for a server started
// by another program to listen on.
int freePort();

}  // namespace vantry::testing

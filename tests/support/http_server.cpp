#include "support/http_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "self_signed.hpp"

namespace vantry::testing {

namespace {

// OpenSSL fails here only when it is broken; no test could go on.
tls::SelfSignedCert mustMakeCert() {
  auto cert = tls::makeSelfSignedCert("127.0.0.1");
  if (!cert) {
    std::fprintf(stderr, "making the test certificate: %s\n", cert.error().message().c_str());
    std::abort();
  }
  return std::move(cert).value();
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);  // httplib::Headers compares case-insensitively
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return headers.find(name) != headers.end();
}

LocalHttpServer::LocalHttpServer(X509* cert, EVP_PKEY* key) : tls_(true) {
  // SSL_CTX takes its own references, so the certificate may go after this.
  server_ = std::make_unique<httplib::SSLServer>(cert, key);
  setUp();
}

LocalHttpServer::LocalHttpServer(TlsMode tls) : tls_(tls == TlsMode::selfSigned) {
  if (tls_) {
    const tls::SelfSignedCert cert = mustMakeCert();
    server_ = std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  setUp();
}

void LocalHttpServer::setUp() {
  // Many exchanges may share one kept-alive connection in a test; the default
  // limit of 5 per connection would hide whether a client reuses it. A short
  // idle time-out bounds how long stop() waits for a client that keeps an idle
  // connection open.
  server_->set_keep_alive_max_count(100000);
  // Small answers are written in pieces; without this each exchange waits
  // for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(2);
  // cpp-httplib gives each kept-alive connection a thread of its own while it
  // is open. A kiosk keeps up to 8 connections for a flush and one for live
  // scans, plus whatever a test opens beside them; with the default 8
  // threads a live scan would wait for a flush's idle connection to time out.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Runs after the handler, with the body read, and before the answer is
  // written, so the record is complete when the client gets its answer.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest rec{req.method, req.path, req.body, req.headers, req.remote_port};
    const std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(rec));
  });
}

LocalHttpServer::~LocalHttpServer() {
  stop();
}

SSL_CTX* LocalHttpServer::sslContext() const {
  return tls_ ? static_cast<httplib::SSLServer&>(*server_).ssl_context() : nullptr;
}

void LocalHttpServer::start() {
  // cpp-httplib writes without MSG_NOSIGNAL: a client that hangs up in the
  // middle of an answer (as the kiosk does past its bound on an answer's
  // size) would end the whole test process with SIGPIPE.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // is_running turns true inside listen_after_bind; connections are accepted
  // by the kernel from bind on, so this wait is only for a clean stop().
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LocalHttpServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LocalHttpServer::url(const std::string& path, const std::string& host) const {
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t LocalHttpServer::requestCount() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::size_t LocalHttpServer::connectionCount() const {
  const std::lock_guard<std::mutex> lock(mu_);
  std::set<int> ports;
  for (const RecordedRequest& r : requests_) {
    ports.insert(r.remotePort);
  }
  return ports.size();
}

namespace {

// A socket bound to a port of 127.0.0.1 chosen by the kernel; aborts the test
// run when none can be had.
int boundSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int refusedPort() {
  // Bound and never listening: a connection is refused, and no server of
  // this or another test process can take the port while this one runs
  // (the socket has no SO_REUSEADDR, so no bind beside it succeeds). Kept
  // open until the process ends.
  int port = 0;
  (void)boundSocket(port);
  return port;
}

int freePort() {
  int port = 0;
  ::close(boundSocket(port));
  return port;
}

}  // namespace vantry::testing

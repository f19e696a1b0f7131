#include "demo_server.hpp"
#include "error/strprintf.hpp"

#include <httplib.h>

#include <chrono>

#include "clock/clocks.hpp"

namespace vantry::demo {

DemoServer::DemoServer(DemoServerOptions options, LineSink sink)
    : options_(std::move(options)),
      sink_(std::move(sink)),
      event_(demoAttendees()),
      auth_(options_.user, options_.password),
      port_(options_.port) {}

DemoServer::~DemoServer() {
  goOffline();
}

std::unique_ptr<httplib::Server> DemoServer::makeServer() {
  std::unique_ptr<httplib::Server> server;
  if (cert_) {
    server = std::make_unique<httplib::SSLServer>(cert_->cert.get(), cert_->key.get());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->Post(kCheckinPath, [this](const httplib::Request& req, httplib::Response& res) {
    bool replayed = false;
    Reply reply = auth_.accepts(req.get_header_value("Authorization"))
                      ? replies_.answer(
                            req.get_header_value("Idempotency-Key"), req.body,
                            [this, &req] { return event_.checkin(req.body); }, replayed)
                      : unauthorized();
    if (reply.status == 401) {
      res.set_header("WWW-Authenticate", "Basic realm=\"vantry demo\"");
    }
    if (replayed) {
      res.set_header("Idempotent-Replayed", "true");
    }
    res.status = reply.status;
    // With a charset the answer is never gzip-coded by the server library,
    // so the log line below can read the verdict from the answer.
    res.set_content(reply.body, "application/json; charset=utf-8");
  });
  server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const std::optional<std::string> key =
        idempotencyKeyOf(req.get_header_value("Idempotency-Key"));
    sink_(logLine({std::chrono::system_clock::now(), req.remote_addr, req.method, req.path,
                   res.status, req.body, res.body, key ? std::string_view(*key) : "",
                   res.get_header_value("Idempotent-Replayed") == "true"}));
  });
  // Every answer carries the time, as any real server's does: a kiosk whose
  // own clock was never set takes the scan times of its buffer from it.
  server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", clock::httpDate(std::chrono::system_clock::now()));
  });
  // Idle keep-alive connections end within a second of going offline, so
  // that goOffline does not wait long for them.
  server->set_keep_alive_timeout(1);
  return server;
}

Status DemoServer::goOnline() {
  if (server_) {
    return {};
  }
  // The certificate is made once and reused, so its fingerprint stays the same after going offline
  // and back. It must exist before makeServer, which picks HTTPS by looking at cert_.
  if (options_.tls && !cert_) {
    auto cert = tls::makeSelfSignedCert(options_.host);
    if (!cert) {
      return Error::wrap("making a self-signed certificate", cert.error());
    }
    cert_ = std::move(cert.value());
  }
  // The server stays local until it is bound; an error return destroys it and leaves server_
  // empty, so goOnline can be tried again.
  auto server = makeServer();
  if (!server->is_valid()) {
    return Error("setting up the TLS context failed");
  }
  if (port_ == 0) {
    const int port = server->bind_to_any_port(options_.host);
    if (port < 0) {
      return Error(strprintf("cannot listen on %s: no free port", options_.host.c_str()));
    }
    port_ = port;
  } else if (!server->bind_to_port(options_.host, port_)) {
    return Error(
        strprintf("cannot listen on %s port %d (in use, or not an address of this "
                  "machine?)",
                  options_.host.c_str(), port_));
  }
  server_ = std::move(server);
  // The thread holds a plain pointer to the server, which is why goOffline joins it before the
  // reset.
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  return {};
}

void DemoServer::goOffline() {
  if (!server_) {
    return;
  }
  server_->stop();
  // listen_after_bind returns once every worker has finished its connection.
  thread_.join();
  server_.reset();
}

std::string DemoServer::url() const {
  // A colon in the host means an IPv6 address, which needs brackets to set it apart from the port:
  // "::1" with port 8080 gives "[::1]:8080".
  const bool v6 = options_.host.find(':') != std::string::npos;
  return strprintf("%s://%s%s%s:%d%s", cert_ || options_.tls ? "https" : "http", v6 ? "[" : "",
                   options_.host.c_str(), v6 ? "]" : "", port_, kCheckinPath);
}

std::string DemoServer::certFingerprint() const {
  return cert_ ? cert_->fingerprint() : std::string();
}

}  // namespace vantry::demo

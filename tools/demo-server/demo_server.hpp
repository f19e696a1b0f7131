// The demo event server: the check-in protocol over HTTP or HTTPS on one
// address, which can be taken offline and brought back while it runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "demo_event.hpp"
#include "error/error.hpp"
#include "self_signed.hpp"

namespace httplib {
class Server;
}

namespace vantry::demo {

struct DemoServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 picks a free port; going online again reuses the port picked first
  std::string user = "vantry";
  std::string password;
  bool tls = false;
};

// Receives one finished line per request and the server's own notices. Called
// from the server's worker threads.
using LineSink = std::function<void(const std::string&)>;

inline constexpr const char* kCheckinPath = "/api/checkin";

class DemoServer {
 public:
  DemoServer(DemoServerOptions options, LineSink sink);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Binds and starts serving. When it returns without error, connections are accepted.
  Status goOnline();
  // Closes the listening socket, so new connections are refused, and waits
  // until the connections still open have ended.
  void goOffline();

  bool online() const { return server_ != nullptr; }
  int port() const { return port_; }
  // The check-in endpoint to put in a kiosk's configuration.
  std::string url() const;
  // Empty unless serving HTTPS.
  std::string certFingerprint() const;

 private:
  std::unique_ptr<httplib::Server> makeServer();

  DemoServerOptions options_;
  LineSink sink_;
  DemoEvent event_;
  BasicAuth auth_;
  KeyedReplies replies_;
  std::optional<tls::SelfSignedCert> cert_;
  int port_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace vantry::demo

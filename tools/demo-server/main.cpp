// vantry-demo-server: a stand-in event server for trying the kiosk. See
// usage() for the options; SIGUSR1 takes it offline and back.
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "demo_server.hpp"
#include "error/strprintf.hpp"

namespace {

using vantry::demo::DemoServer;
using vantry::demo::DemoServerOptions;

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage: %s [--host ADDR] [--port N] [--user NAME] [--password TEXT] [--tls]\n"
               "  --host ADDR       address to listen on (default 127.0.0.1)\n"
               "  --port N          port, 0 for any free one (default 8080)\n"
               "  --user NAME       Basic authentication user (default vantry)\n"
               "  --password TEXT   Basic authentication password; the environment variable\n"
               "                    VANTRY_DEMO_PASSWORD keeps it out of the process list.\n"
               "                    Without either, a random one is made and printed.\n"
               "  --tls             HTTPS with a self-signed certificate made at start\n"
               "Signals: SIGUSR1 takes the server offline (connections are refused) and\n"
               "back online; SIGINT or SIGTERM stop it.\n",
               prog);
}

// Codes 9 random bytes as two hex digits each, so the result is always 18 characters long; a byte
// of 10 becomes "0a". When OpenSSL cannot supply the bytes the process ends with status 1, so the
// caller has no failure to handle.
std::string randomPassword() {
  unsigned char bytes[9];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "Error: no random bytes for a password\n");
    std::exit(1);
  }
  std::string out;
  for (unsigned char b : bytes) {
    out += vantry::strprintf("%02x", b);
  }
  return out;
}

// Returns false (after printing why) when the arguments are not usable.
bool parseArgs(int argc, char** argv, DemoServerOptions& opt, bool& passwordGiven) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` on to the option's value, so that the loop does not read the value as the next
    // option. When nothing follows the option, `out` keeps what it held and parsing ends.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "option %s needs a value\n", a.c_str());
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--tls") {
      opt.tls = true;
    } else if (a == "--host") {
      if (!value(opt.host)) {
        return false;
      }
    } else if (a == "--user") {
      if (!value(opt.user)) {
        return false;
      }
    } else if (a == "--password") {
      if (!value(opt.password)) {
        return false;
      }
      passwordGiven = true;
    } else if (a == "--port") {
      char* end = nullptr;
      if (!value(v)) {
        return false;
      }
      const long port = std::strtol(v.c_str(), &end, 10);
      // An empty text must be refused by itself: strtol reads it as 0 and stops at its end, which
      // would pass for "any free port". "80x" is refused because parsing stops at the x, and a
      // number too large for a long comes back as the largest or smallest long, which the range
      // check catches.
      if (v.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", v.c_str());
        return false;
      }
      opt.port = static_cast<int>(port);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is recognised only as the first argument and exits with 0; anywhere later it is an
  // unknown argument and exits with 2.
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    usage(argv[0]);
    return 0;
  }
  DemoServerOptions opt;
  bool passwordGiven = false;
  if (!parseArgs(argc, argv, opt, passwordGiven)) {
    usage(argv[0]);
    return 2;
  }
  // The option wins over the environment, and an empty variable counts as unset. From here on
  // `passwordGiven` covers both sources, so that only a made-up password is printed below.
  if (!passwordGiven) {
    const char* env = std::getenv("VANTRY_DEMO_PASSWORD");
    passwordGiven = env != nullptr && *env != '\0';
    opt.password = passwordGiven ? env : randomPassword();
  }

  // The signals are taken by sigwait below, never by a handler, so every
  // thread the server starts must have them blocked: block before starting.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&signals, s);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The server's worker threads and this one both print, so the lock keeps lines whole. The mutex
  // must be declared before the server: locals are destroyed in reverse order, and requests
  // finishing during the server's destructor still log through it.
  std::mutex outMu;
  auto print = [&outMu](const std::string& line) {
    std::lock_guard lock(outMu);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };

  DemoServer server(opt, print);
  if (auto st = server.goOnline(); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  // Only after goOnline does the URL hold the real port when port 0 was asked for.
  print(vantry::strprintf("online: %s (pid %d)", server.url().c_str(), static_cast<int>(getpid())));
  if (opt.tls) {
    print("self-signed certificate " + server.certFingerprint() +
          "; kiosks need tls_skip_verify: true");
  }
  print(
      "user: " + opt.user +
      (passwordGiven ? std::string() : "  password: " + opt.password + " (made up for this run)"));
  print(vantry::strprintf("kill -USR1 %d takes the server offline and back", getpid()));

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) {
      continue;
    }
    // SIGHUP is in the waited set too, so it stops the server just as SIGINT and SIGTERM do.
    if (sig != SIGUSR1) {
      print("stopping");
      return 0;  // the server's destructor closes everything
    }
    // Going offline waits for open connections, and a signal sent meanwhile stays pending until
    // the next sigwait. If going online fails, for example because another process took the port,
    // the server stays offline and the next SIGUSR1 tries again.
    if (server.online()) {
      server.goOffline();
      print("offline: connections are refused (SIGUSR1 brings it back)");
    } else if (auto st = server.goOnline(); st) {
      print("online: " + server.url());
    } else {
      print("still offline: " + st.error().message());
    }
  }
}

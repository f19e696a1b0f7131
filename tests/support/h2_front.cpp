#include "support/h2_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http_server.hpp"
#include "self_signed.hpp"

extern char** environ;

namespace vantry::testing {

namespace {

tls::SelfSignedCert made(Result<tls::SelfSignedCert> r) {
  if (!r) {
    throw std::runtime_error("making the front's certificate: " + r.error().message());
  }
  return std::move(r).value();
}

std::string keyPem(const tls::SelfSignedCert& cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), cert.key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    throw std::runtime_error("writing the front's key");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string H2Front::program() {
  for (const char* path : {"/usr/sbin/nghttpx", "/usr/bin/nghttpx", "/usr/local/bin/nghttpx"}) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

H2Front::H2Front(int backendPort) {
  const tls::SelfSignedCert ca = made(tls::makeCertificateAuthority("Front Test CA"));
  const tls::SelfSignedCert cert = made(tls::issueServerCert(ca, std::chrono::days(30)));
  caFile_ = dir_.file("ca.pem");
  std::ofstream(caFile_) << tls::certificatePem(ca);
  std::ofstream(dir_.file("cert.pem")) << tls::certificatePem(cert);
  std::ofstream(dir_.file("key.pem")) << keyPem(cert);
  // Nothing of the machine's own configuration.
  std::ofstream(dir_.file("nghttpx.conf")) << "";
  // The port is free when picked; another process may take it before the
  // front binds it, so a front that does not come up is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (launch(backendPort)) {
      return;
    }
  }
  throw std::runtime_error("nghttpx did not come up; see " + dir_.file("start.log") + " and " +
                           dir_.file("error.log"));
}

H2Front::~H2Front() {
  stop();
}

bool H2Front::launch(int backendPort) {
  port_ = freePort();
  const std::vector<std::string> args = {
      program(),
      "--conf=" + dir_.file("nghttpx.conf"),
      "--frontend=127.0.0.1," + std::to_string(port_),
      "--backend=127.0.0.1," + std::to_string(backendPort),
      "--workers=1",
      "--no-ocsp",
      "--no-server-push",
      "--errorlog-file=" + dir_.file("error.log"),
      "--accesslog-file=" + dir_.file("access.log"),
      "--accesslog-format=$remote_port $protocol_version $status $http_idempotency_key",
      dir_.file("key.pem"),
      dir_.file("cert.pem"),
  };
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: the front's worker goes with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // What it says before its error log is open goes there too.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string startLog = dir_.file("start.log");
  posix_spawn_file_actions_addopen(&files, 1, startLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  const int rc = posix_spawn(&pid_, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("starting nghttpx failed");
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void H2Front::kill() {
  stop();
}

void H2Front::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string H2Front::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<H2Front::Logged> H2Front::logged(std::size_t atLeast,
                                             std::chrono::milliseconds patience) const {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<Logged> lines;
    std::ifstream in(dir_.file("access.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Logged l;
      if (fields >> l.remotePort >> l.protocol >> l.status >> l.key) {
        // The log writes the key's quotes as \x22.
        for (std::size_t at; (at = l.key.find("\\x22")) != std::string::npos;) {
          l.key.erase(at, 4);
        }
        lines.push_back(std::move(l));
      }
    }
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() >= until) {
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vantry::testing

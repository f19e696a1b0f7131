// `-check` against real local servers: an HTTPS server on a private CA made
// here, a closed port, a server that never answers; and the local checks
// (buffer directory, event log, panel) on temporary stand-ins.
#include "check/check.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "self_signed.hpp"
#include "support/fake_clocks.hpp"
#include "support/file_content.hpp"
#include "support/http_server.hpp"
#include "support/raw_server.hpp"
#include "support/syslog_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/wav.hpp"

namespace vantry::check {
namespace {

using testing::FakeClocks;
using ::testing::HasSubstr;
using testing::LocalHttpServer;
using ::testing::Not;
using testing::TempDir;

constexpr const char* kAuth = "Basic ZG9vcjpzZWNyZXQ=";  // door:secret

tls::SelfSignedCert must(Result<tls::SelfSignedCert> made) {
  if (!made) {
    ADD_FAILURE() << made.error().message();
    std::abort();
  }
  return std::move(made).value();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// An event server behind a certificate of a private CA: it answers a HEAD
// (routed to the GET handler) with its verdict on the credentials, and
// records whatever comes in, POSTs included.
class DoorCheck : public ::testing::Test {
 protected:
  DoorCheck() { clocks.setSynchronised(true); }

  // Starts a server whose certificate `ca` issued, ending `validFor` from now.
  void startServer(std::chrono::seconds validFor = std::chrono::days(30)) {
    serverCert = must(tls::issueServerCert(ca, validFor));
    server = std::make_unique<LocalHttpServer>(serverCert.cert.get(), serverCert.key.get());
    server->server().Get("/api/checkin", [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.get_header_value("Authorization") == kAuth ? 405 : 401;
    });
    server->server().Post("/api/checkin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"type":"checkin"})", "application/json");
    });
    server->start();
  }

  // Runs the checks with the configuration `extra` adds to the endpoint;
  // returns the exit status and keeps the lines.
  int run(const std::string& endpoint, const std::string& extra = "") {
    writeFile(dir.file("config.yaml"), "endpoint: \"" + endpoint + "\"\n" + credentials + extra,
              configMode);
    Context context{host(), dir.file("config.yaml")};
    std::ostringstream out;
    const auto started = std::chrono::steady_clock::now();
    const int status = runDoorChecks(doorChecks(), context, out);
    took = std::chrono::steady_clock::now() - started;
    lines.clear();
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    report = out.str();
    return status;
  }

  Host host() {
    Host h;
    h.lookup.getenv = [this](const char* name) {
      const auto it = env.find(name);
      return it != env.end() ? it->second : std::string();
    };
    h.clocks = clocks.clocks();
    h.logSockets = {dir.file("no-log")};
    h.i2cDir = dir.file("dev");
    return h;
  }

  // The line that starts with `prefix` ("ok    tls:"), or "" when none.
  std::string line(const std::string& prefix) const {
    for (const std::string& l : lines) {
      if (l.starts_with(prefix)) {
        return l;
      }
    }
    return std::string();
  }

  std::string caFile() {
    writeFile(dir.file("venue-ca.pem"), tls::certificatePem(ca), 0644);
    return "ca_file: venue-ca.pem\n";
  }

  TempDir dir;
  std::string credentials = "username: door\npassword: secret\n";
  mode_t configMode = 0600;
  std::map<std::string, std::string> env{{"TMPDIR", dir.path().string()}};
  FakeClocks clocks{std::chrono::system_clock::now()};
  tls::SelfSignedCert ca = must(tls::makeCertificateAuthority("Venue Test CA"));
  tls::SelfSignedCert serverCert;
  std::unique_ptr<LocalHttpServer> server;
  std::vector<std::string> lines;
  std::string report;
  std::chrono::steady_clock::duration took{};
};

TEST_F(DoorCheck, APrivateCaFailsNamingTheCertificateUntilCaFileNamesIt) {
  startServer();
  EXPECT_EQ(run(server->url("/api/checkin")), 1) << report;
  const std::string failed = line("FAIL  tls: the server's certificate");
  EXPECT_THAT(failed, HasSubstr("CN = localhost, issued by CN = Venue Test CA")) << report;
  EXPECT_THAT(failed, HasSubstr("is not trusted")) << report;
  EXPECT_THAT(failed, HasSubstr("-> set ca_file to a PEM file of the CA that issued it")) << report;
  // The look at an untrusted server sent it nothing, the password least.
  EXPECT_EQ(server->requestCount(), 0u);

  EXPECT_EQ(run(server->url("/api/checkin"), caFile()), 0) << report;
  EXPECT_EQ(line("FAIL"), "") << report;
  EXPECT_THAT(line("ok    tls: certificate verified by ca_file " + dir.file("venue-ca.pem")),
              HasSubstr("CN = localhost, issued by CN = Venue Test CA"))
      << report;
  EXPECT_THAT(line("ok    certificate: expires in 30 days"), Not("")) << report;
  EXPECT_EQ(line("ok    server:"), "ok    server: answers a HEAD with 405") << report;
  EXPECT_EQ(line("ok    credentials:"), "ok    credentials: not refused") << report;
  EXPECT_THAT(line("ok    clock:"), HasSubstr("ok    clock: synchronised")) << report;
  // Nothing of it is a scan: no POST, and the password never in the report.
  ASSERT_GE(server->requestCount(), 1u);
  for (const auto& r : server->requests()) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.header("Authorization"), kAuth);
  }
  EXPECT_THAT(report, Not(HasSubstr("secret")));
}

// A certificate for other names is not mended by a CA: the line says so.
TEST_F(DoorCheck, ACertificateForAnotherNameFailsNamingTheName) {
  startServer();
  EXPECT_EQ(run("https://[::ffff:127.0.0.1]:" + std::to_string(server->port()) + "/api/checkin",
                caFile()),
            1)
      << report;
  EXPECT_THAT(line("FAIL  tls: the server's certificate"),
              HasSubstr("-> write the endpoint with a host name the certificate names"))
      << report;
}

TEST_F(DoorCheck, ACertificateCloseToItsEndPassesWithAWarning) {
  startServer(std::chrono::days(3));
  EXPECT_EQ(run(server->url("/api/checkin"), caFile()), 0) << report;
  EXPECT_THAT(line("warn  certificate: expires in 3 days"),
              HasSubstr("-> renew the server's certificate before the event"))
      << report;
}

TEST_F(DoorCheck, PinsOfTheServersKeyPassAndAnyOtherFails) {
  startServer();
  const tls::SelfSignedCert other = must(tls::issueServerCert(ca, std::chrono::days(30)));
  const std::string right = tls::publicKeyPin(serverCert);
  const std::string wrong = tls::publicKeyPin(other);
  ASSERT_NE(right, wrong);

  EXPECT_EQ(run(server->url("/api/checkin"), caFile() + "pinned_public_key: \"" + wrong + "\"\n"),
            1)
      << report;
  EXPECT_THAT(line("FAIL  pin: the server's public key matches no pin of pinned_public_key"),
              Not(""))
      << report;
  EXPECT_EQ(server->requestCount(), 0u);

  // A backup pin beside the one of the key in use: the key changes without
  // a new configuration.
  EXPECT_EQ(run(server->url("/api/checkin"),
                caFile() + "pinned_public_key: \"" + wrong + " ; " + right + "\"\n"),
            0)
      << report;
  EXPECT_EQ(line("ok    pin:"), "ok    pin: the server's public key matches pinned_public_key");
}

TEST_F(DoorCheck, RefusedCredentialsFail) {
  startServer();
  credentials = "username: door\npassword: wrong\n";
  EXPECT_EQ(run(server->url("/api/checkin"), caFile()), 1) << report;
  EXPECT_EQ(line("FAIL  credentials:"),
            "FAIL  credentials: refused (401) for user door -> check username and the password "
            "(password, password_file or the credential)");
  EXPECT_THAT(report, Not(HasSubstr("wrong")));
}

// A closed port and a server that takes the connection and then says
// nothing both fail, well within the run's bound of 15 seconds.
TEST_F(DoorCheck, AClosedPortAndASilentServerFailWithinTheBound) {
  // Credentials in the endpoint are masked in every line, as in the log.
  EXPECT_EQ(
      run("https://door:hunter2@127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api"), 1);
  EXPECT_THAT(line("FAIL  connection: none opens to"), HasSubstr("-> check that the server runs"))
      << report;
  EXPECT_THAT(report, Not(HasSubstr("hunter2")));
  EXPECT_THAT(report, HasSubstr("door:xxxxx@127.0.0.1:")) << report;
  EXPECT_LT(took, std::chrono::seconds(15));

  testing::RawTcpServer silent([](testing::RawConnection& c) { c.waitForStop(); });
  EXPECT_EQ(run(silent.url("/api").replace(0, 4, "https")), 1) << report;
  EXPECT_THAT(line("FAIL  tls: no handshake with 127.0.0.1:"), Not("")) << report;
  EXPECT_LT(took, std::chrono::seconds(15));

  EXPECT_EQ(run(silent.url("/api")), 1) << report;
  EXPECT_THAT(line("FAIL  server: no answer to a HEAD within the time limit"), Not("")) << report;
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(DoorCheck, ConfigurationProblemsAreNamedAndNothingIsWritten) {
  // No file: a failure, and no template written behind the operator's back.
  Context context{host(), dir.file("missing/config.yaml")};
  std::ostringstream out;
  EXPECT_EQ(runDoorChecks(doorChecks(), context, out), 1);
  EXPECT_THAT(out.str(),
              HasSubstr("FAIL  config: reading config: open " + dir.file("missing/config.yaml")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));

  // A password any user may read, and verification off: warnings.
  configMode = 0644;
  run("http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api",
      "tls_skip_verify: true\n");
  EXPECT_EQ(line("warn  password:"),
            "warn  password: " + dir.file("config.yaml") +
                " holds the password and any user may read it (mode 0644) -> chmod o-r " +
                dir.file("config.yaml") + " (0640, group vantry-checkin)");
  EXPECT_THAT(line("warn  tls: tls_skip_verify is on"), Not("")) << report;
}

// The machine's side: an unsynchronised clock is a warning (boards without a
// time service say so of a right clock); pending scans with the oldest one's
// age; the event log's socket; the panel.
TEST_F(DoorCheck, TheBoardsSideIsReported) {
  clocks.setSynchronised(false);
  std::filesystem::create_directory(dir.file("dev"));
  {
    std::ofstream buffer(dir.file("vantry-checkin-buffer.jsonl"));
    buffer << R"({"chip_code":"1001","scanned_at":"2020-01-01T00:00:00Z"})"
           << "\n"
           << R"({"chip_code":"1002","scanned_at":"2020-01-01T00:00:01Z"})"
           << "\n";
  }
  testing::SyslogDaemon daemon(dir.file("no-log"), testing::SyslogDaemon::Kind::datagram);
  run("https://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api");
  EXPECT_THAT(line("warn  clock: the kernel does not report the system clock synchronised"),
              Not(""))
      << report;
  EXPECT_EQ(line("ok    buffer: " + dir.path().string()),
            "ok    buffer: " + dir.path().string() + " is writable and syncs")
      << report;
  EXPECT_THAT(line("warn  buffer: 2 scans pending, the oldest for "), Not("")) << report;
  EXPECT_EQ(line("ok    log:"), "ok    log: " + dir.file("no-log") + " takes the kiosk's lines");
  EXPECT_THAT(line("warn  panel: no I2C bus in " + dir.file("dev")), Not("")) << report;
  // The buffer's files are left as they were: no lock file, no temporary.
  EXPECT_FALSE(std::filesystem::exists(dir.file("vantry-checkin-buffer.jsonl.lock")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("vantry-checkin-buffer.jsonl.tmp")));
}

// A bus that answers (or not) at the panel's address and records what it
// was sent: the check sends the panel one no-operation command, nothing else.
class AnsweringBus final : public i2c::Bus {
 public:
  AnsweringBus(bool answers, std::vector<std::vector<std::uint8_t>>& sent)
      : answers_(answers), sent_(sent) {}
  Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) override {
    sent_.emplace_back(bytes.begin(), bytes.end());
    if (!answers_ || addr != 0x3C) {
      return Error("i2c write to 0x3c: no acknowledge");
    }
    return {};
  }
  Status close() override { return {}; }

 private:
  bool answers_;
  std::vector<std::vector<std::uint8_t>>& sent_;
};

TEST_F(DoorCheck, ThePanelIsLookedForOnTheLowestBusWithANoOperation) {
  std::filesystem::create_directory(dir.file("dev"));
  std::ofstream(dir.file("dev/i2c-3")).put('\n');
  std::ofstream(dir.file("dev/i2c-1")).put('\n');
  for (const bool answers : {true, false}) {
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::string> opened;
    Host h = host();
    h.openBus = [&](const std::string& path) -> Result<std::unique_ptr<i2c::Bus>> {
      opened.push_back(path);
      return std::unique_ptr<i2c::Bus>(std::make_unique<AnsweringBus>(answers, sent));
    };
    writeFile(dir.file("config.yaml"), "endpoint: http://127.0.0.1:1/\n");
    Context context{h, dir.file("config.yaml")};
    std::ostringstream out;
    runDoorChecks(doorChecks(), context, out);
    EXPECT_EQ(opened, std::vector<std::string>{dir.file("dev/i2c-1")});
    EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{{0x00, 0xE3}}));
    EXPECT_THAT(
        out.str(),
        HasSubstr(answers ? "ok    panel: found at 0x3C on " + dir.file("dev/i2c-1") +
                                " (bus 1), driven as SSD1306"
                          : "warn  panel: nothing answers at 0x3C on " + dir.file("dev/i2c-1")));
  }
  // The controller named is the one the configuration drives.
  std::vector<std::vector<std::uint8_t>> sent;
  Host h = host();
  h.openBus = [&](const std::string&) -> Result<std::unique_ptr<i2c::Bus>> {
    return std::unique_ptr<i2c::Bus>(std::make_unique<AnsweringBus>(true, sent));
  };
  writeFile(dir.file("config.yaml"), "endpoint: http://127.0.0.1:1/\npanel: sh1106\n");
  Context context{h, dir.file("config.yaml")};
  std::ostringstream out;
  runDoorChecks(doorChecks(), context, out);
  EXPECT_THAT(out.str(), HasSubstr("(bus 1), driven as SH1106"));
}

// The server's Date against the system clock: a clock days off is named.
TEST_F(DoorCheck, AClockFarFromTheServersIsWarnedOf) {
  serverCert = must(tls::issueServerCert(ca, std::chrono::days(30)));
  server = std::make_unique<LocalHttpServer>(serverCert.cert.get(), serverCert.key.get());
  const std::string date = clock::httpDate(clocks.trueNow());
  server->server().Get("/api", [date](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", date);
  });
  server->start();
  EXPECT_EQ(run(server->url("/api"), caFile()), 0) << report;
  EXPECT_EQ(line("ok    server clock:"), "ok    server clock: agrees with the system clock");
  clocks.setWallOffset(-std::chrono::minutes((3 * 24 + 2) * 60 + 30));
  run(server->url("/api"), caFile());
  EXPECT_THAT(line("warn  server clock: the system clock is 3 d 2 h behind the server's"),
              HasSubstr("-> set the system clock"))
      << report;
}

// The sound device is opened and closed, never played on; the LEDs' files
// are looked at, never written. Each configured one is a line; a missing one
// fails the check.
TEST_F(DoorCheck, TheSoundDeviceAndTheLedsAreLookedAtWhenConfigured) {
  const std::string device = testing::AlsaHome::get().nextDevice();
  std::filesystem::create_directories(dir.file("leds/door-green"));
  writeFile(dir.file("leds/door-green/max_brightness"), "255\n", 0644);
  writeFile(dir.file("leds/door-green/brightness"), "0\n", 0644);
  const auto checkWith = [&](const std::string& yaml, Host h) {
    writeFile(dir.file("config.yaml"), "endpoint: http://127.0.0.1:1/\n" + yaml);
    h.ledClassDir = dir.file("leds");
    Context context{h, dir.file("config.yaml")};
    std::ostringstream out;
    const int status = runDoorChecks(doorChecks(), context, out);
    return std::pair{status, out.str()};
  };

  auto [none, quiet] = checkWith("", host());
  EXPECT_THAT(quiet, Not(HasSubstr("sound:")));
  EXPECT_THAT(quiet, Not(HasSubstr("leds:")));

  auto [status, lookedAt] = checkWith("sound: " + device +
                                          "\nleds:\n  ok: door-green\n  error: door-red\n"
                                          "  offline: " +
                                          dir.file("elsewhere") + "\n",
                                      host());
  EXPECT_THAT(lookedAt, HasSubstr("ok    sound: " + device + " opens for playback"));
  EXPECT_THAT(lookedAt, HasSubstr("ok    leds: ok (door-green) at " + dir.file("leds/door-green") +
                                  ", max_brightness 255"));
  EXPECT_THAT(lookedAt, HasSubstr("FAIL  leds: error (door-red): no LED at " +
                                  dir.file("leds/door-red") + " -> "));
  EXPECT_THAT(lookedAt, HasSubstr("FAIL  leds: offline (" + dir.file("elsewhere") + "): no LED"));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(testing::readFile(dir.file("leds/door-green/brightness")), "0\n");  // never lit to try
  EXPECT_FALSE(std::filesystem::exists(testing::AlsaHome::get().wavOf(device)));  // nor played

  auto [missing, noDevice] = checkWith("sound: no-such-device\n", host());
  EXPECT_THAT(noDevice, HasSubstr("FAIL  sound: cannot open no-such-device: "));
  Host busy = host();
  busy.probeSound = [](const std::string&) {
    return sound::DeviceProbe{sound::DeviceState::busy, "Device or resource busy"};
  };
  auto [held, heldReport] = checkWith("sound: plughw:CARD=Headphones,DEV=0\n", busy);
  EXPECT_THAT(heldReport, HasSubstr("warn  sound: plughw:CARD=Headphones,DEV=0 is busy"));
}

TEST(DoorCheckLines, AFindingIsOneLineWithWhatToDoForAWarningOrAFailure) {
  EXPECT_EQ(formatFinding({Verdict::ok, "log: /dev/log takes the kiosk's lines", "ignored"}),
            "ok    log: /dev/log takes the kiosk's lines");
  EXPECT_EQ(formatFinding({Verdict::warn, "clock: unsynchronised", "set it"}),
            "warn  clock: unsynchronised -> set it");
  EXPECT_EQ(formatFinding({Verdict::fail, "pin: no match", "pin the key"}),
            "FAIL  pin: no match -> pin the key");
  EXPECT_EQ(spanText(std::chrono::seconds(40)), "40 s");
  EXPECT_EQ(spanText(std::chrono::seconds(-12 * 60)), "12 min");
  EXPECT_EQ(spanText(std::chrono::seconds(2 * 3600 + 5 * 60)), "2 h 5 min");
  EXPECT_EQ(spanText(std::chrono::seconds(3 * 86400 + 4 * 3600)), "3 d 4 h");
}

}  // namespace
}  // namespace vantry::check

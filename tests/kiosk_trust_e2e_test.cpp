// The real kiosk against an event server on a venue's own CA: -check before
// the doors open, scans checked in with verification on, a pin that does not
// match, and the password from a file or from systemd's credential.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "self_signed.hpp"
#include "support/file_content.hpp"
#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using ::testing::HasSubstr;
using testing::LocalHttpServer;
using ::testing::Not;
using testing::PtyProcess;
using testing::TempDir;

// The handler compares the whole header with this value, so a kiosk that sent a different user or
// password, or kept the newline at the end of the password file, would get 401 and no card.
constexpr const char* kAuth = "Basic ZG9vcjpmcm9tIGEgZmlsZQ==";  // door:from a file

// Unwraps a made certificate for use in member initializers and expressions, where gtest's ASSERT
// macros cannot stand because they return from a void function. With no certificate there is
// nothing to return, so it records the failure and aborts the test program.
tls::SelfSignedCert must(Result<tls::SelfSignedCert> made) {
  if (!made) {
    ADD_FAILURE() << made.error().message();
    std::abort();
  }
  return std::move(made).value();
}

// Each test gets a new directory, CA and running TLS server. The members are built before the
// constructor body runs, so the body can already write the CA's PEM and start the server. A test
// then writes a config and starts one or more kiosks in the same directory.
class EndToEndTrust : public ::testing::Test {
 protected:
  EndToEndTrust() {
    server.server().Post("/api/checkin", [](const httplib::Request& req, httplib::Response& res) {
      // Refusing every other header makes a CHECKED IN card proof that the right password was
      // sent.
      if (req.get_header_value("Authorization") != kAuth) {
        res.status = 401;
        return;
      }
      res.set_content(R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Engines"})",
                      "application/json");
    });
    // httplib routes HEAD requests to the GET handlers, so this is what answers the HEAD that
    // -check sends: 405, whatever the credentials.
    server.server().Get("/api/checkin",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    server.start();
    std::ofstream(dir.file("venue-ca.pem")) << tls::certificatePem(ca);
    std::ofstream(dir.file("door.pass")) << "from a file\n";
    ::chmod(dir.file("door.pass").c_str(), 0600);
  }

  // Replaces the whole file on each call, so a test can change the config between two kiosks.
  // `extra` must be complete lines, each with its own newline.
  void writeConfig(const std::string& extra) {
    std::ofstream(dir.file("config.yaml"))
        << "endpoint: \"" << server.url("/api/checkin") << "\"\nusername: door\n"
        << "ca_file: venue-ca.pem\n"
        << extra;
  }

  PtyProcess::Options options(std::vector<std::string> extraArgs = {},
                              std::vector<std::string> extraEnv = {}) {
    PtyProcess::Options o = testing::kioskOptions(dir);
    o.args.insert(o.args.end(), extraArgs.begin(), extraArgs.end());
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    return o;
  }

  // Types a scan and waits for the card that shows `card`, then quits.
  void scan(PtyProcess& kiosk, const std::string& card) {
    ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
    kiosk.type("1001\r");
    ASSERT_TRUE(kiosk.waitForText(card)) << kiosk.screen();
    kiosk.type("\x1b");
    EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();
  }

  // The order of these four matters, since members are built top to bottom: `cert` is signed by
  // `ca`, and `server` takes pointers out of `cert`.
  TempDir dir;
  tls::SelfSignedCert ca = must(tls::makeCertificateAuthority("Venue Test CA"));
  tls::SelfSignedCert cert = must(tls::issueServerCert(ca, std::chrono::days(30)));
  LocalHttpServer server{cert.cert.get(), cert.key.get()};
};

// -check on the working door: nothing failed, status 0, the terminal not
// taken, no scan sent; then a scan checks in with verification on and the
// password from password_file.
TEST_F(EndToEndTrust, CheckPassesAndAScanChecksInWithThePasswordFromItsFile) {
  writeConfig("password_file: door.pass\n");
  {
    PtyProcess check(options({"-check"}));
    EXPECT_EQ(check.waitExit(), 0) << check.output();
    EXPECT_FALSE(check.altScreen());
    EXPECT_THAT(check.output(), HasSubstr("ok    tls: certificate verified by ca_file"));
    EXPECT_THAT(check.output(), HasSubstr("ok    credentials: not refused"));
    EXPECT_THAT(check.output(), Not(HasSubstr("FAIL")));
    EXPECT_THAT(check.output(), Not(HasSubstr("from a file")));
  }
  // A scan would have arrived as a POST.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "HEAD");
  }
  // The server keeps counting across processes, so the kiosk's single scan below must bring the
  // total to exactly this plus one.
  const std::size_t heads = server.requestCount();
  ASSERT_GE(heads, 1u);

  PtyProcess kiosk(options());
  scan(kiosk, "CHECKED IN");
  ASSERT_EQ(server.requestCount(), heads + 1);
  EXPECT_EQ(server.requests().back().method, "POST");
  EXPECT_EQ(server.requests().back().header("Authorization"), kAuth);
}

TEST_F(EndToEndTrust, TheCredentialOfTheServiceIsThePasswordWhenTheFileGivesNone) {
  // Neither password key is set. door.pass exists but nothing names it, so the password can only
  // come from the credentials directory.
  writeConfig("");
  std::filesystem::create_directory(dir.file("creds"));
  std::ofstream(dir.file("creds/password")) << "from a file";
  PtyProcess kiosk(options({}, {"CREDENTIALS_DIRECTORY=" + dir.file("creds")}));
  scan(kiosk, "CHECKED IN");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests().front().header("Authorization"), kAuth);
}

TEST_F(EndToEndTrust, BothPasswordKeysStopTheStart) {
  writeConfig("password: inline\npassword_file: door.pass\n");
  PtyProcess kiosk(options());
  EXPECT_EQ(kiosk.waitExit(), 1);
  EXPECT_THAT(kiosk.output(),
              HasSubstr("Error: password and password_file are both set in config: keep one of "
                        "them"));
  EXPECT_EQ(server.requestCount(), 0u);
}

// A key off the pins: -check fails naming it, and the kiosk keeps the scan
// in its buffer, sending nothing to that server.
TEST_F(EndToEndTrust, AWrongPinFailsTheCheckAndTheScanIsKept) {
  // The pin of another certificate from the same CA: the server still verifies by ca_file, and
  // only the pin can fail.
  const std::string wrong = tls::publicKeyPin(must(tls::issueServerCert(ca, std::chrono::days(1))));
  writeConfig("password_file: door.pass\npinned_public_key: \"" + wrong + "\"\n");
  {
    PtyProcess check(options({"--check"}));
    EXPECT_EQ(check.waitExit(), 1) << check.output();
    EXPECT_THAT(
        check.output(),
        HasSubstr("FAIL  pin: the server's public key matches no pin of pinned_public_key"));
  }
  PtyProcess kiosk(options());
  scan(kiosk, "SCAN BUFFERED");
  // Counts the check and the kiosk together: the mismatch ended both before any HTTP request was
  // sent.
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_THAT(testing::readFile(dir.file("vantry-checkin-buffer.jsonl")),
              HasSubstr(R"("chip_code":"1001")"));

  // Two pins joined by a semicolon, the wrong one first: one match anywhere in the list is enough
  // for the scan to check in.
  writeConfig("password_file: door.pass\npinned_public_key: \"" + wrong + ";" +
              tls::publicKeyPin(cert) + "\"\n");
  PtyProcess right(options());
  ASSERT_TRUE(right.waitForText("Scan your tag...")) << right.screen();
  right.type("1002\r");
  ASSERT_TRUE(right.waitForText("CHECKED IN")) << right.screen();
  right.type("\x1b");
  EXPECT_EQ(right.waitExit(), 0);
}

}  // namespace
}  // namespace vantry

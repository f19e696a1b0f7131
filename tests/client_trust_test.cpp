// The client's trust in a server of a venue's own CA: ca_file in place of the
// system's store, and pins of the server's key, on every connection of live
// check-ins and the flush alike. A server it does not trust gets nothing,
// and the scan is kept as for an unreachable one.
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.hpp"
#include "self_signed.hpp"
#include "support/http_server.hpp"
#include "support/live_checkins.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using ::testing::HasSubstr;
using testing::LocalHttpServer;
using testing::TempDir;

tls::SelfSignedCert must(Result<tls::SelfSignedCert> made) {
  if (!made) {
    ADD_FAILURE() << made.error().message();
    std::abort();
  }
  return std::move(made).value();
}

class ClientTrust : public ::testing::Test {
 protected:
  ClientTrust() {
    server.server().Post("/api", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"type":"checkin","name":"Ada"})", "application/json");
    });
    server.start();
    std::ofstream(dir.file("venue-ca.pem")) << tls::certificatePem(ca);
    std::ofstream(dir.file("other-ca.pem")) << tls::certificatePem(otherCa);
  }

  // A client of the server with the given trust settings, whose untrusted
  // reasons are kept.
  std::shared_ptr<ApiClient> client(const std::string& caFile, const std::string& pins = "") {
    Config cfg{server.url("/api"), "kiosk", "s3cret"};
    cfg.caFile = caFile.empty() ? "" : dir.file(caFile);
    cfg.pinnedPublicKey = pins;
    ClientOptions options;
    options.onUntrusted = [this](const std::string& reason) {
      const std::lock_guard<std::mutex> lock(mu);
      reasons.push_back(reason);
    };
    return newApiClient(cfg, options);
  }

  // A check-in as a live scan at the door, then one as the flush sends it.
  std::vector<Result<CheckinResponse>> bothWays(ApiClient& c) {
    std::vector<Result<CheckinResponse>> results;
    std::optional<Result<CheckinResponse>> live;
    c.live().start("1001", "", "", [&live](Result<CheckinResponse> r) { live = std::move(r); });
    testing::drive(c.live(), [&live] { return live.has_value(); });
    results.push_back(live ? std::move(*live) : Error("the live check-in never ended"));
    results.push_back(c.checkin("1002", "2026-12-18T10:00:00Z", ""));
    return results;
  }

  TempDir dir;
  tls::SelfSignedCert ca = must(tls::makeCertificateAuthority("Venue Test CA"));
  tls::SelfSignedCert otherCa = must(tls::makeCertificateAuthority("Other CA"));
  tls::SelfSignedCert cert = must(tls::issueServerCert(ca, std::chrono::days(30)));
  LocalHttpServer server{cert.cert.get(), cert.key.get()};
  std::mutex mu;
  std::vector<std::string> reasons;
};

TEST_F(ClientTrust, ACertificateOfTheCaInCaFileChecksScansIn) {
  for (Result<CheckinResponse>& r : bothWays(*client("venue-ca.pem"))) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->name, "Ada");
  }
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_TRUE(reasons.empty());
}

// Outside ca_file, or with no pin matching, nothing reaches the server: the
// scan is kept (a connectivity failure, as for an untrusted certificate),
// and the reason is told for the log.
TEST_F(ClientTrust, ACertificateOutsideCaFileOrAKeyOffThePinsGetsNothing) {
  const std::string rightPin = tls::publicKeyPin(cert);
  const std::string wrongPin =
      tls::publicKeyPin(must(tls::issueServerCert(ca, std::chrono::days(30))));
  const struct {
    std::string caFile;
    std::string pins;
    std::string reason;
  } cases[] = {
      {"", "", "the server's certificate is not trusted by the system's CA store"},
      {"other-ca.pem", "",
       "the server's certificate does not chain to a CA of ca_file " + dir.file("other-ca.pem")},
      {"venue-ca.pem", wrongPin, "the server's public key matches no pin of pinned_public_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caFile + " " + c.pins);
    reasons.clear();
    for (Result<CheckinResponse>& r : bothWays(*client(c.caFile, c.pins))) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(keepsScan(&r.error())) << r.error().message();
      EXPECT_EQ(reachOf(&r.error()), Reach::failedFast);
    }
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_THAT(reasons[0], HasSubstr(c.reason));
    EXPECT_EQ(reasons[0], reasons[1]);
  }
  EXPECT_EQ(server.requestCount(), 0u);

  // The right pin, beside a backup one, checks in.
  for (Result<CheckinResponse>& r : bothWays(*client("venue-ca.pem", wrongPin + ";" + rightPin))) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  EXPECT_EQ(server.requestCount(), 2u);
}

}  // namespace
}  // namespace vantry

#include "api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "support/raw_server.hpp"

namespace vantry {
namespace {

using testing::LocalHttpServer;
using testing::RawConnection;
using testing::RawTcpServer;
using testing::TlsMode;

// Exchanges that should succeed get a generous limit (sanitizers, a loaded
// machine); only the time-out cases use a short one.
constexpr std::chrono::milliseconds kRoomyLimit{10'000};
constexpr std::chrono::milliseconds kShortLimit{400};

std::shared_ptr<APIClient> clientFor(const std::string& endpoint,
                                     std::chrono::milliseconds limit = kRoomyLimit,
                                     bool skipVerify = false,
                                     const std::string& password = "s3cret") {
  return newAPIClient(Config{endpoint, "kiosk", password, skipVerify}, ClientOptions{limit});
}

CheckinResponse verdict(std::string type,
                        std::string message = "",
                        std::string name = "",
                        std::string title = "",
                        bool extended = false) {
  return CheckinResponse{std::move(type), std::move(message), std::move(name), std::move(title),
                         extended};
}

void answerJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// A server that answers every POST to /api with one verdict.
void serveVerdict(LocalHttpServer& srv) {
  srv.server().Post("/api", [](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 200, R"({"type":"checkin","name":"Ada"})");
  });
}

TEST(APIClient, WireBodyIsCompactJsonWithExactEscaping) {
  LocalHttpServer srv;
  serveVerdict(srv);
  srv.start();
  auto client = clientFor(srv.url("/api"));

  struct Case {
    std::string chip, scannedAt, wire;
  };
  const Case cases[] = {
      {"0042", "", R"({"chip_code":"0042"})"},
      {"0042", "2026-03-01T09:15:00Z",
       R"({"chip_code":"0042","scanned_at":"2026-03-01T09:15:00Z"})"},
      {"", "", R"({"chip_code":""})"},
      {std::string("q\"b\\\b\f\n\r\t\x01<>&\xe2\x80\xa8\xe2\x80\xa9x\xff", 21), "",
       R"({"chip_code":"q\"b\\\b\f\n\r\t\u0001\u003c\u003e\u0026\u2028\u2029x\ufffd"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client->checkinWithTimestamp(c.chip, c.scannedAt).has_value());
    EXPECT_EQ(srv.requests().back().body, c.wire);
  }
  ASSERT_TRUE(client->checkin("7").has_value());
  EXPECT_EQ(srv.requests().back().body, R"({"chip_code":"7"})");
}

TEST(APIClient, RequestCarriesMethodPathAuthAndJsonHeaders) {
  LocalHttpServer srv;
  srv.server().Post("/events/api", [](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 200, R"({"type":"checkin"})");
  });
  srv.start();
  ASSERT_TRUE(clientFor(srv.url("/events/api?door=2"))->checkin("1").has_value());
  // An empty password is still sent: "user:" encoded.
  ASSERT_TRUE(clientFor(srv.url("/events/api?door=2"), kRoomyLimit, false, "")->checkin("1"));

  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/events/api");
  EXPECT_EQ(r.header("Authorization"), "Basic a2lvc2s6czNjcmV0");  // kiosk:s3cret
  EXPECT_EQ(reqs[1].header("Authorization"), "Basic a2lvc2s6");    // kiosk:
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(r.hasHeader("Expect"));
  EXPECT_FALSE(r.hasHeader("Cookie"));
}

// How each answer is judged: by its body, except a 401.
TEST(APIClient, AnswersBecomeVerdictsOrFailures) {
  struct Case {
    int status;
    std::string body;
    std::optional<CheckinResponse> verdict;  // or else the failure text
    std::string failure = {};
  };
  const std::vector<Case> cases = {
      {200,
       R"({"type":"checkin","message":"Welcome","name":"Ada","eventTitle":"Expo","extended":true})",
       verdict("checkin", "Welcome", "Ada", "Expo", true)},
      {500, R"({"type":"error","message":"Unknown chip"})",
       verdict("error", "Unknown chip", "", "", false)},
      {200, R"({"message":"Not registered"})", verdict("error", "Not registered")},
      {200, R"({"type":"visitor"})", verdict("visitor")},
      {300, R"({"type":"checkout"})", verdict("checkout")},
      {200, " \n{\"type\":\"checkin\"}\t\n", verdict("checkin")},
      // Letter case, exact keys first, the last repeated member, nulls.
      {200, R"({"Type":"checkout","MESSAGE":"m","EventTitle":"E","Extended":true,"other":1})",
       verdict("checkout", "m", "", "E", true)},
      {200, R"({"TYPE":"checkout","type":"checkin"})", verdict("checkin")},
      {200, R"({"type":"checkin","type":"checkout"})", verdict("checkout")},
      {200, R"({"type":"checkin","name":null,"extended":null})", verdict("checkin")},
      // Escapes decoded; a byte that is not UTF-8 becomes U+FFFD.
      {200, "{\"type\":\"checkin\",\"name\":\"Ren\\u00e9e \xff!\"}",
       verdict("checkin", "",
               "Ren\xc3\xa9"
               "e \xef\xbf\xbd!")},
      {401, R"({"type":"checkin"})", std::nullopt, "authentication failed (401)"},
      {200, "{}", std::nullopt, "unexpected response (200): {}"},
      {200, "null", std::nullopt, "unexpected response (200): null"},
      {200, R"({"type":"","message":null})", std::nullopt,
       R"(unexpected response (200): {"type":"","message":null})"},
      {204, "", std::nullopt, "parsing response: "},
      {502, "<html><body>Bad Gateway</body></html>", std::nullopt, "parsing response: "},
      {200, R"({"type":"checkout","extended":"true"})", std::nullopt, "parsing response: "},
      {200, R"({"type":5})", std::nullopt, "parsing response: "},
      {200, R"(["checkin"])", std::nullopt, "parsing response: "},
      {200, R"({"type":"checkin"} {"type":"checkout"})", std::nullopt, "parsing response: "},
  };

  LocalHttpServer srv;
  srv.server().Post(R"(/case/(\d+))",
                    [&cases](const httplib::Request& req, httplib::Response& res) {
                      const Case& c = cases.at(std::stoul(req.matches[1]));
                      answerJson(res, c.status, c.body);
                    });
  srv.start();
  auto client = clientFor(srv.url("/"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto got = clientFor(srv.url("/case/" + std::to_string(i)))->checkin("1");
    if (c.verdict) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got.value(), *c.verdict);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.failure)) << got.error().message();
      EXPECT_FALSE(isConnectivityError(&got.error()));
    }
  }
}

TEST(APIClient, GzipAnswerIsDecoded) {
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xab\x56\x2a\xa9\x2c\x48\x55\xb2\x52\x4a\xce\x48"
      "\x4d\xce\xce\xcc\x53\xd2\x51\xca\x4b\xcc\x05\x09\x38\xa6\x24\x2a\xd5\x02\x00\x8b\xe9\xf9"
      "\xb6\x1f\x00\x00\x00",
      49);
  RawTcpServer srv([&gz](RawConnection& c) {
    c.readRequest();
    c.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 49\r\n\r\n" + gz);
  });
  auto got = clientFor(srv.url("/api"))->checkin("1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got.value(), verdict("checkin", "", "Ada"));
}

}  // namespace
}  // namespace vantry

#include "api/api.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/live_checkins.hpp"
#include "support/raw_server.hpp"

namespace vantry {
namespace {

using testing::drive;
using testing::LocalHttpServer;
using testing::RawConnection;
using testing::RawTcpServer;
using testing::TlsMode;

// Exchanges that should succeed get a generous limit (sanitizers, a loaded
// machine); only the time-out cases use a short one.
constexpr std::chrono::milliseconds kRoomyLimit{10'000};
constexpr std::chrono::milliseconds kShortLimit{400};
// Where a silent server or a connection never made is what ends the
// exchange, and how far it got is the point.
constexpr std::chrono::milliseconds kStallLimit{1000};
// For a body that stalls after its head: long enough for the head to arrive
// first on a loaded machine.
constexpr std::chrono::milliseconds kBodyStallLimit{3000};

std::shared_ptr<ApiClient> clientFor(const std::string& endpoint,
                                     std::chrono::milliseconds limit = kRoomyLimit,
                                     bool skipVerify = false,
                                     const std::string& password = "s3cret") {
  return newApiClient(Config{endpoint, "kiosk", password, skipVerify}, ClientOptions{limit});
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

// A check-in as the kiosk's loop drives it: started, then polled until it
// ends.
Result<CheckinResponse> checkinOnLoop(ApiClient& client,
                                      const std::string& chipCode,
                                      const std::string& key = "") {
  LiveCheckins& live = client.live();
  std::optional<Result<CheckinResponse>> got;
  int ends = 0;
  live.start(chipCode, "", key, [&](Result<CheckinResponse> r) {
    got = std::move(r);
    ++ends;
  });
  drive(live, [&got] { return got.has_value(); });
  EXPECT_EQ(ends, 1);
  if (!got) {
    return Error("the check-in never ended");
  }
  return std::move(*got);
}

// Both ways a check-in runs: blocking on a thread of its own (a flush, a
// check-in without a loop) or driven by the kiosk's loop.
enum class Way { blocking, onLoop };
constexpr Way kWays[] = {Way::blocking, Way::onLoop};

Result<CheckinResponse> checkinBy(Way way, ApiClient& client, const std::string& chipCode) {
  SCOPED_TRACE(way == Way::blocking ? "blocking" : "on the loop");
  return way == Way::blocking ? client.checkin(chipCode, "", "") : checkinOnLoop(client, chipCode);
}

// A server that answers every POST to /api with one verdict.
void serveVerdict(LocalHttpServer& srv) {
  srv.server().Post("/api", [](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 200, R"({"type":"checkin","name":"Ada"})");
  });
}

TEST(ApiClient, WireBodyIsCompactJsonWithExactEscaping) {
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
    ASSERT_TRUE(client->checkin(c.chip, c.scannedAt, "").has_value());
    EXPECT_EQ(srv.requests().back().body, c.wire);
  }
  ASSERT_TRUE(client->checkin("7", "", "").has_value());
  EXPECT_EQ(srv.requests().back().body, R"({"chip_code":"7"})");
}

TEST(ApiClient, RequestCarriesMethodPathAuthAndJsonHeaders) {
  LocalHttpServer srv;
  srv.server().Post("/events/api", [](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 200, R"({"type":"checkin"})");
  });
  srv.start();
  ASSERT_TRUE(clientFor(srv.url("/events/api?door=2"))->checkin("1", "", "").has_value());
  // An empty password is still sent: "user:" encoded.
  ASSERT_TRUE(
      clientFor(srv.url("/events/api?door=2"), kRoomyLimit, false, "")->checkin("1", "", ""));
  // Driven by the loop, the same request, byte for byte.
  ASSERT_TRUE(checkinOnLoop(*clientFor(srv.url("/events/api?door=2")), "1").has_value());

  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto sent = [](const testing::RecordedRequest& r) {
    httplib::Headers h = r.headers;
    h.erase("REMOTE_PORT");  // the test server's notes of where it came from
    h.erase("LOCAL_PORT");
    return std::make_tuple(r.method, r.path, r.body, h);
  };
  EXPECT_EQ(sent(reqs[2]), sent(reqs[0]));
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
TEST(ApiClient, AnswersBecomeVerdictsOrFailures) {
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
      {200, R"({"type":"checkin","name":"\ud83d\ude00 \ud800 \udc00x\\ud800"})",
       verdict("checkin", "", "\xf0\x9f\x98\x80 \xef\xbf\xbd \xef\xbf\xbdx\\ud800")},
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
  for (const Way way : kWays) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
      auto got = checkinBy(way, *clientFor(srv.url("/case/" + std::to_string(i))), "1");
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
}

TEST(ApiClient, GzipAnswerIsDecoded) {
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xab\x56\x2a\xa9\x2c\x48\x55\xb2\x52\x4a\xce\x48"
      "\x4d\xce\xce\xcc\x53\xd2\x51\xca\x4b\xcc\x05\x09\x38\xa6\x24\x2a\xd5\x02\x00\x8b\xe9\xf9"
      "\xb6\x1f\x00\x00\x00",
      49);
  RawTcpServer srv([&gz](RawConnection& c) {
    c.readRequest();
    c.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 49\r\n\r\n" + gz);
  });
  auto got = clientFor(srv.url("/api"))->checkin("1", "", "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got.value(), verdict("checkin", "", "Ada"));
}

// A raw server that answers one request with the given bytes and then either
// closes, resets or holds the connection open until the test ends.
enum class Then { close, reset, hold };
RawTcpServer::Script answerWith(std::string bytes, Then then) {
  return [bytes = std::move(bytes), then](RawConnection& c) {
    if (c.readRequest().empty()) {
      return;
    }
    c.write(bytes);
    if (then == Then::close) {
      c.close();
    } else if (then == Then::reset) {
      c.reset();
    } else {
      c.waitForStop();
    }
  };
}

struct FaultCase {
  std::string name;
  std::string answer;
  Then then;
  std::chrono::milliseconds limit;
  std::string prefix;  // of the failure text
  bool connectivity;
};

// Every way an exchange can fail on the network or HTTP level, and whether it
// means the server was unreachable.
TEST(ApiClient, FaultsFailWithTheirPrefixAndClass) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const FaultCase cases[] = {
      {"no head within the limit", "", Then::hold, kShortLimit, "sending request: ", true},
      {"closed without an answer", "", Then::close, kRoomyLimit, "sending request: ", true},
      {"malformed head", "garbage\r\n\r\n", Then::close, kRoomyLimit, "sending request: ", true},
      // Once the head has arrived the server has the scan, whatever then
      // happens to the body: none of these is an unreachable server.
      // The head comes at once; only the body runs into the limit, which is
      // roomy enough for a loaded machine to deliver the head first.
      {"body stalls", head + "Content-Length: 40\r\n\r\n{\"type\":", Then::hold, kBodyStallLimit,
       "reading response: ", false},
      {"reset in the body", head + "Content-Length: 40\r\n\r\n{\"type\":", Then::reset, kRoomyLimit,
       "reading response: ", false},
      {"closed inside the declared length", head + "Content-Length: 40\r\n\r\n{\"type\":",
       Then::close, kRoomyLimit, "reading response: ", false},
      {"broken chunk framing", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       Then::hold, kRoomyLimit, "reading response: ", false},
      {"chunked body cut short", head + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"type\"",
       Then::close, kRoomyLimit, "reading response: ", false},
      {"corrupt gzip", head + "Content-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzipped!",
       Then::hold, kRoomyLimit, "reading response: ", false},
  };
  for (const Way way : kWays) {
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(c.name);
      RawTcpServer srv(answerWith(c.answer, c.then));
      auto got = checkinBy(way, *clientFor(srv.url("/api"), c.limit), "1");
      ASSERT_FALSE(got.has_value());
      const Error& err = got.error();
      EXPECT_TRUE(err.message().starts_with(c.prefix)) << err.message();
      EXPECT_EQ(isConnectivityError(&err), c.connectivity) << err.message();
      if (c.prefix == "sending request: ") {
        EXPECT_TRUE(
            err.message().starts_with("sending request: POST \"" + srv.url("/api") + "\": "))
            << err.message();
      } else {
        // A failure inside the body must not look like a failed request.
        EXPECT_FALSE(err.has(ExchangeFailure::noAnswer)) << err.message();
      }
    }
  }
}

// An answer of exactly `size` bytes: a verdict whose name fills it out.
std::string verdictOfSize(std::size_t size) {
  const std::string shell = R"({"type":"checkin","name":""})";
  return R"({"type":"checkin","name":")" + std::string(size - shell.size(), 'A') + R"("})";
}

std::string headWithLength(const std::string& extra, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// What a hostile or broken server can do to one exchange: the answer is
// bounded after decoding, and an https endpoint is never left for plain http.
TEST(ApiClient, HostileServersMeetTheClientsLimits) {
  // The servers of one row; the row's endpoint is on the first of them.
  struct Served {
    std::unique_ptr<RawTcpServer> raw;
    std::unique_ptr<LocalHttpServer> tls;
    std::unique_ptr<LocalHttpServer> plain;
    std::string endpoint;
  };
  const auto rawAnswer = [](std::string bytes) {
    Served s;
    s.raw = std::make_unique<RawTcpServer>(answerWith(std::move(bytes), Then::hold));
    s.endpoint = s.raw->url("/api");
    return s;
  };
  const auto redirectToPlain = [](int status) {
    Served s;
    s.plain = std::make_unique<LocalHttpServer>();
    serveVerdict(*s.plain);
    s.plain->start();
    s.tls = std::make_unique<LocalHttpServer>(TlsMode::selfSigned);
    const std::string target = s.plain->url("/api");
    s.tls->server().Post("/api", [status, target](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", target);
    });
    s.tls->start();
    s.endpoint = s.tls->url("/api");
    return s;
  };
  const std::string atBound = verdictOfSize(65536);
  const std::string overBound = verdictOfSize(65537);
  const std::string huge(600'000, 'A');
  const std::string bomb = testing::gzipBomb(std::uint64_t{3} << 30);
  const std::string tooLarge = "reading response: answer larger than 65536 bytes";
  struct Case {
    std::string name;
    std::function<Served()> serve;
    std::string failure;  // empty: a verdict; else the failure's text or its start
    bool connectivity = false;
  };
  const std::vector<Case> cases = {
      {"answer of exactly the bound",
       [&] { return rawAnswer(headWithLength("", atBound.size()) + atBound); }, ""},
      {"answer one byte over the bound",
       [&] { return rawAnswer(headWithLength("", overBound.size()) + overBound); }, tooLarge},
      {"600 KB answer with a length",
       [&] { return rawAnswer(headWithLength("", huge.size()) + huge); }, tooLarge},
      {"endless chunked answer",
       [&] {
         std::string chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 40; ++i) {
           chunks += "4000\r\n" + std::string(0x4000, 'A') + "\r\n";
         }
         return rawAnswer(chunks);
       },
       tooLarge},
      {"gzip that inflates to 3 GiB",
       [&] { return rawAnswer(headWithLength("Content-Encoding: gzip\r\n", bomb.size()) + bomb); },
       tooLarge},
      {"gzip of an answer within the bound",
       [&] {
         const std::string gz = testing::gzip(atBound);
         return rawAnswer(headWithLength("Content-Encoding: gzip\r\n", gz.size()) + gz);
       },
       ""},
      {"307 from https to http", [&] { return redirectToPlain(307); },
       "sending request: POST \"https://127.0.0.1:", true},
      {"308 from https to http", [&] { return redirectToPlain(308); },
       "sending request: POST \"https://127.0.0.1:", true},
      {"302 from https to http", [&] { return redirectToPlain(302); },
       "sending request: POST \"https://127.0.0.1:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = c.serve();
    auto got = clientFor(served.endpoint, kRoomyLimit, /*skipVerify=*/true)->checkin("1", "", "");
    if (c.failure.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->name.size(), 65536u - 28u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const Error& err = got.error();
    EXPECT_TRUE(err.message().starts_with(c.failure)) << err.message();
    EXPECT_EQ(isConnectivityError(&err), c.connectivity) << err.message();
    if (served.plain) {
      // The scan is kept for a later try, and nothing went out in clear.
      EXPECT_TRUE(err.message().ends_with(": redirect from https to plain http refused"))
          << err.message();
      EXPECT_EQ(served.plain->requestCount(), 0u);
    }
  }
}

// An http endpoint may still be sent on to https.
TEST(ApiClient, PlainEndpointMayRedirectToHttps) {
  LocalHttpServer secure(TlsMode::selfSigned);
  serveVerdict(secure);
  secure.start();
  LocalHttpServer plain;
  const std::string target = secure.url("/api");
  plain.server().Post("/api", [&target](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", target);
  });
  plain.start();
  auto got = clientFor(plain.url("/api"), kRoomyLimit, /*skipVerify=*/true)->checkin("1", "", "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(secure.requestCount(), 1u);
}

TEST(ApiClient, UnreachableOrUnusableEndpointsAreConnectivityFailures) {
  RawTcpServer loop([](RawConnection& c) {
    while (!c.readRequest().empty()) {
      c.write("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    std::string endpoint;
    std::string prefix;
    ExchangeFailure kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api",
       "sending request: ", ExchangeFailure::network},
      {"http://kiosk-server.invalid/api", "sending request: ", ExchangeFailure::dns},
      {loop.url("/api"), "sending request: ", ExchangeFailure::http},
      {"ftp://127.0.0.1/api", "sending request: ", ExchangeFailure::http},
      {"not a url", "creating request: ", ExchangeFailure::noAnswer},
      {"http://", "creating request: ", ExchangeFailure::noAnswer},
  };
  for (const Way way : kWays) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.endpoint);
      auto got = checkinBy(way, *clientFor(c.endpoint), "1");
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
      EXPECT_TRUE(got.error().has(c.kind)) << got.error().message();
      EXPECT_TRUE(isConnectivityError(&got.error()));
    }
  }
}

TEST(ApiClient, SendFailureMasksThePasswordInTheEndpoint) {
  const std::string port = std::to_string(testing::refusedPort());
  auto got = clientFor("http://door:hunter2@127.0.0.1:" + port + "/api")->checkin("1", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with(
      "sending request: POST \"http://door:xxxxx@127.0.0.1:" + port + "/api\": "))
      << got.error().message();
  EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
}

TEST(ApiClient, ConnectivityFollowsTheCauseChain) {
  EXPECT_FALSE(isConnectivityError(nullptr));
  const Error network("connection reset", ExchangeFailure::network);
  EXPECT_TRUE(isConnectivityError(&network));
  const Error twice = Error::wrap("flushing", Error::wrap("reading response", network));
  EXPECT_TRUE(isConnectivityError(&twice));
  const Error http = Error::wrap("reading response", Error("cut short", ExchangeFailure::http));
  EXPECT_FALSE(isConnectivityError(&http));
  const Error parse = Error::wrap("parsing response", Error("bad", ErrorKind::parse));
  EXPECT_FALSE(isConnectivityError(&parse));
  const Error syscall = Error::wrap("sending request", Error::fromErrno("socket", "", EMFILE));
  EXPECT_TRUE(isConnectivityError(&syscall));
}

// How far an exchange got decides whether the kiosk counts itself offline:
// only a time limit running out before any answer is a slow failure; any
// answer head, whatever follows it, is an answer.
TEST(ApiClient, EachOutcomeTellsHowFarTheExchangeGot) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  LocalHttpServer srv;
  srv.server().Post("/verdict", [](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 200, R"({"type":"checkin"})");
  });
  srv.server().Post("/401", [](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 401, R"({"type":"checkin"})");
  });
  srv.server().Post("/html", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("<html>Bad Gateway</html>", "text/html");
  });
  srv.start();
  LocalHttpServer tls(TlsMode::selfSigned);
  serveVerdict(tls);
  tls.start();
  RawTcpServer cut(answerWith(head + "Content-Length: 40\r\n\r\n{\"type\":", Then::close));
  RawTcpServer silent(answerWith("", Then::hold));
  RawTcpServer hangUp(answerWith("", Then::close));
  testing::SynDropListener dropping;

  struct Case {
    std::string name;
    std::string endpoint;
    Reach reach;
    bool unreadable;
    // Short only where the limit is what ends the exchange; an answer that
    // comes must never run into it, however loaded the machine.
    std::chrono::milliseconds limit = kRoomyLimit;
  };
  const Case cases[] = {
      {"a verdict", srv.url("/verdict"), Reach::answered, false},
      {"a 401", srv.url("/401"), Reach::answered, false},
      {"a page that is not a verdict", srv.url("/html"), Reach::answered, false},
      {"a body cut after the head", cut.url("/api"), Reach::answered, true},
      {"refused", "http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api",
       Reach::failedFast, false},
      {"closed without an answer", hangUp.url("/api"), Reach::failedFast, false},
      {"certificate rejected", tls.url("/api"), Reach::failedFast, false},
      {"no head within the limit", silent.url("/api"), Reach::failedSlow, false, kStallLimit},
      {"no connection within its bound", dropping.url("/api"), Reach::failedSlow, false,
       kStallLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client =
        newApiClient(Config{c.endpoint, "kiosk", "s3cret", false}, ClientOptions{c.limit, c.limit});
    const auto got = client->checkin("1", "", "");
    const Error* err = got.has_value() ? nullptr : &got.error();
    EXPECT_EQ(reachOf(err), c.reach) << (err != nullptr ? err->message() : "");
    EXPECT_EQ(isAnswerUnreadable(err), c.unreadable) << (err != nullptr ? err->message() : "");
  }
}

// A server whose SYNs go unanswered costs an exchange the connect bound
// (3 s), not the whole limit of 10 s: nothing was sent, so nothing is lost by
// giving up early.
TEST(ApiClient, AConnectionNotEstablishedWithinItsBoundFailsEarly) {
  testing::SynDropListener dropping;
  auto client = clientFor(dropping.url("/api"));
  const auto start = std::chrono::steady_clock::now();
  const auto got = client->checkin("1", "", "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("sending request: ")) << got.error().message();
  EXPECT_TRUE(isConnectivityError(&got.error()));
  EXPECT_EQ(reachOf(&got.error()), Reach::failedSlow);
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(7));
}

// This process's descriptors of TCP connections to 127.0.0.1:port (the
// client's ends: the server's have the port on their own side).
std::vector<int> ownConnectionsTo(int port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      out.push_back(fd);
    }
  }
  return out;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// The connection the client keeps between exchanges is probed while it
// idles, the first probe within 30 s, then every 10 s, 3 at most: one the
// server has closed or the network lost is known dead before it is used.
TEST(ApiClient, AnIdleKeptConnectionIsProbed) {
  LocalHttpServer srv;
  serveVerdict(srv);
  srv.start();
  auto client = clientFor(srv.url("/api"));
  ASSERT_TRUE(client->checkin("1", "", "").has_value());
  const std::vector<int> kept = ownConnectionsTo(srv.port());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(intOption(kept[0], SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(kept[0], IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOption(kept[0], IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(intOption(kept[0], IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST(ApiClient, SelfSignedServerIsRejectedUnlessVerificationIsSkipped) {
  LocalHttpServer srv(TlsMode::selfSigned);
  serveVerdict(srv);
  srv.start();

  auto rejected = clientFor(srv.url("/api"))->checkin("1", "", "");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().message().starts_with("sending request: "))
      << rejected.error().message();
  EXPECT_TRUE(rejected.error().has(ExchangeFailure::tls)) << rejected.error().message();
  EXPECT_TRUE(isConnectivityError(&rejected.error()));
  EXPECT_EQ(srv.requestCount(), 0u);

  auto accepted =
      clientFor(srv.url("/api"), kRoomyLimit, /*skipVerify=*/true)->checkin("1", "", "");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted.value(), verdict("checkin", "", "Ada"));
}

// 301, 302 and 303 turn the POST into a GET without body; 307 and 308 repeat
// the POST with its body. Credentials stay with the endpoint's host.
TEST(ApiClient, RedirectsFollowTheUsualRules) {
  LocalHttpServer srv;
  srv.server().Post(R"(/from/(\d+))", [&srv](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", srv.url("/to"));
  });
  srv.server().Post("/away", [&srv](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", srv.url("/to", "localhost"));
  });
  const auto target = [](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 200, R"({"type":"checkin"})");
  };
  srv.server().Post("/to", target);
  srv.server().Get("/to", target);
  srv.start();

  const std::string body = R"({"chip_code":"9"})";
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    auto got = clientFor(srv.url("/from/" + std::to_string(status)))->checkin("9", "", "");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto reqs = srv.requests();
    ASSERT_GE(reqs.size(), 2u);
    const auto& followed = reqs.back();
    EXPECT_EQ(followed.path, "/to");
    const bool repeated = status >= 307;
    EXPECT_EQ(followed.method, repeated ? "POST" : "GET");
    EXPECT_EQ(followed.body, repeated ? body : "");
    EXPECT_EQ(followed.header("Authorization"), "Basic a2lvc2s6czNjcmV0");
  }

  ASSERT_TRUE(clientFor(srv.url("/away"))->checkin("9", "", "").has_value());
  const auto reqs = srv.requests();
  EXPECT_EQ(reqs.back().header("Host"), "localhost:" + std::to_string(srv.port()));
  EXPECT_EQ(reqs.back().body, body);
  EXPECT_FALSE(reqs.back().hasHeader("Authorization"));
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ApiClient, ProxyEnvironmentIsIgnored) {
  LocalHttpServer srv;
  serveVerdict(srv);
  srv.start();
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(testing::refusedPort());
  ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, deadProxy);
  }
  env.set("no_proxy", "");
  env.set("NO_PROXY", "");
  auto got = clientFor(srv.url("/api"))->checkin("1", "", "");
  EXPECT_TRUE(got.has_value()) << got.error().message();
}

// Sequential exchanges share one kept-alive connection, and a check-in
// running beside a flush needs at most one more.
TEST(ApiClient, ConnectionsAreReusedAcrossExchangesAndThreads) {
  LocalHttpServer srv;
  serveVerdict(srv);
  srv.start();
  auto client = clientFor(srv.url("/api"));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(client->checkin(std::to_string(i), "", "").has_value());
  }
  EXPECT_EQ(srv.connectionCount(), 1u);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&client, &ok] {
      for (int i = 0; i < 10; ++i) {
        if (client->checkin("5", "2026-03-01T09:15:00Z", "").has_value()) {
          ++ok;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(srv.requestCount(), 28u);
  EXPECT_LE(srv.connectionCount(), 2u);
}

// Driven by the loop, a check-in's request leaves as it is started, on the
// connection the one before kept, and each answer's Date is told as ever.
TEST(ApiClient, OnTheLoopARequestLeavesAsItStartsOnTheKeptConnection) {
  LocalHttpServer srv;
  srv.server().Post("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", "Thu, 17 Dec 2026 19:30:00 GMT");
    answerJson(res, 200, R"({"type":"checkin","name":"Ada"})");
  });
  srv.start();
  std::vector<std::chrono::system_clock::time_point> told;  // on this thread
  ClientOptions options{kRoomyLimit};
  options.onServerDate = [&told](std::chrono::system_clock::time_point d) { told.push_back(d); };
  const auto client = newApiClient(Config{srv.url("/api"), "kiosk", "s3cret", false}, options);
  ASSERT_TRUE(checkinOnLoop(*client, "1").has_value());

  LiveCheckins& live = client->live();
  std::optional<Result<CheckinResponse>> got;
  live.start("2", "", "", [&got](Result<CheckinResponse> r) { got = std::move(r); });
  for (int i = 0; i < 5000 && srv.requestCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(srv.requestCount(), 2u) << "the request waited for the loop";
  EXPECT_FALSE(got.has_value());
  drive(live, [&got] { return got.has_value(); });
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().message();
  EXPECT_EQ(got->value().name, "Ada");

  for (int i = 3; i <= 5; ++i) {
    ASSERT_TRUE(checkinOnLoop(*client, std::to_string(i)).has_value());
  }
  EXPECT_EQ(srv.connectionCount(), 1u);
  const std::chrono::system_clock::time_point at1930(std::chrono::seconds(1797535800));
  EXPECT_EQ(told, std::vector<std::chrono::system_clock::time_point>(5, at1930));
  EXPECT_EQ(srv.requests().back().body, R"({"chip_code":"5"})");
}

// A request written on a kept-alive connection that then closes without an
// answer may have been processed; it is not sent a second time.
TEST(ApiClient, RequestThatMayHaveArrivedIsNotResent) {
  for (const Way way : kWays) {
    std::atomic<int> requests{0};
    RawTcpServer srv([&requests](RawConnection& c) {
      while (!c.readRequest().empty()) {
        if (++requests == 2) {
          return;  // processed, then the server dies before answering
        }
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"type\":\"checkin\"}");
      }
    });
    auto client = clientFor(srv.url("/api"));
    ASSERT_TRUE(checkinBy(way, *client, "1").has_value());
    auto got = checkinBy(way, *client, "2");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("sending request: ")) << got.error().message();
    EXPECT_TRUE(isConnectivityError(&got.error()));
    EXPECT_EQ(requests.load(), 2);
  }
}

// A kept-alive connection the server closed while idle is replaced without a
// failure.
TEST(ApiClient, IdleConnectionClosedByServerIsReplaced) {
  for (const Way way : kWays) {
    std::atomic<int> closed{0};
    RawTcpServer srv([&closed](RawConnection& c) {
      if (!c.readRequest().empty()) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"type\":\"checkin\"}");
      }
      c.close();
      ++closed;
    });
    auto client = clientFor(srv.url("/api"));
    ASSERT_TRUE(checkinBy(way, *client, "1").has_value());
    for (int i = 0; i < 5000 && closed.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto got = checkinBy(way, *client, "2");
    EXPECT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(srv.connectionCount(), 2u);
  }
}

// Records the protocols a client offers in its TLS handshake (ALPN) and picks
// HTTP/1.1, the only one the test server speaks.
int recordAlpn(SSL*,
               const unsigned char** out,
               unsigned char* outlen,
               const unsigned char* in,
               unsigned int inlen,
               void* arg) {
  auto* offered = static_cast<std::pair<std::mutex, std::string>*>(arg);
  {
    const std::lock_guard<std::mutex> lock(offered->first);
    offered->second.assign(reinterpret_cast<const char*>(in), inlen);
  }
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

TEST(ApiClient, OffersHttp2OnlyWithVerificationOn) {
  LocalHttpServer srv(TlsMode::selfSigned);
  serveVerdict(srv);
  std::pair<std::mutex, std::string> offered;
  SSL_CTX_set_alpn_select_cb(srv.sslContext(), recordAlpn, &offered);
  srv.start();
  const auto lastOffer = [&offered] {
    const std::lock_guard<std::mutex> lock(offered.first);
    return offered.second;
  };

  // The certificate is rejected after the offer was made.
  EXPECT_FALSE(clientFor(srv.url("/api"))->checkin("1", "", "").has_value());
  EXPECT_EQ(lastOffer(), std::string("\x02h2\x08http/1.1"));

  EXPECT_TRUE(clientFor(srv.url("/api"), kRoomyLimit, /*skipVerify=*/true)->checkin("1", "", ""));
  EXPECT_EQ(lastOffer(), std::string("\x08http/1.1"));
}

}  // namespace
}  // namespace vantry

namespace vantry {
namespace {

// Every final answer's Date goes to the client's onServerDate, whatever its
// status; serverDate() asks for it with a HEAD, which changes nothing at the
// server, and takes any status.
TEST(ApiClient, TellsEachAnswersDateAndAsksForItWithHead) {
  LocalHttpServer srv;
  srv.server().Post("/api", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Date", "Thu, 17 Dec 2026 19:30:00 GMT");
    if (req.body.find("\"401\"") != std::string::npos) {
      res.status = 401;
      return;
    }
    answerJson(res, 200, R"({"type":"checkin","name":"Ada"})");
  });
  srv.server().Get("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", "Thu, 17 Dec 2026 19:30:05 GMT");
    res.status = 404;
  });
  srv.server().Post("/nodate", [](const httplib::Request&, httplib::Response& res) {
    answerJson(res, 200, R"({"type":"checkin"})");
  });
  srv.start();

  using std::chrono::system_clock;
  const system_clock::time_point at1930(std::chrono::seconds(1797535800));
  std::mutex mu;
  std::vector<system_clock::time_point> told;
  const auto clientAt = [&](const std::string& endpoint) {
    ClientOptions options{kRoomyLimit};
    options.onServerDate = [&](system_clock::time_point d) {
      const std::lock_guard lock(mu);
      told.push_back(d);
    };
    return newApiClient(Config{endpoint, "kiosk", "s3cret", false}, options);
  };

  const auto client = clientAt(srv.url("/api"));
  ASSERT_TRUE(client->checkin("1", "2026-12-17T19:00:00Z", "").has_value());
  EXPECT_FALSE(client->checkin("401", "", "").has_value());
  EXPECT_EQ(client->serverDate(), at1930 + std::chrono::seconds(5));
  EXPECT_EQ(told, (std::vector<system_clock::time_point>{at1930, at1930,
                                                         at1930 + std::chrono::seconds(5)}));
  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"chip_code":"1","scanned_at":"2026-12-17T19:00:00Z"})");
  EXPECT_EQ(requests[2].method, "HEAD");
  EXPECT_EQ(requests[2].path, "/api");
  EXPECT_EQ(requests[2].body, "");
  // The pooled handles still post after the HEAD.
  ASSERT_TRUE(client->checkin("2", "", "").has_value());
  EXPECT_EQ(srv.requests().back().method, "POST");

  told.clear();
  const auto noDate = clientAt(srv.url("/nodate"));
  ASSERT_TRUE(noDate->checkin("3", "", "").has_value());
  EXPECT_EQ(noDate->serverDate(), std::nullopt);
  const auto down = clientAt("http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/api");
  EXPECT_EQ(down->serverDate(), std::nullopt);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace vantry

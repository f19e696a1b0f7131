// The demo event server, run in-process on a free loopback port and spoken to
// with a real HTTP(S) client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "demo_server.hpp"

namespace vantry::demo {
namespace {

using nlohmann::json;

class DemoServerTest : public ::testing::Test {
 protected:
  void start(bool tls) {
    DemoServerOptions opt;
    opt.port = 0;
    opt.password = "secret";
    opt.tls = tls;
    server_ = std::make_unique<DemoServer>(opt, [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      printed_.notify_all();
    });
    auto st = server_->goOnline();
    ASSERT_TRUE(st) << st.error().message();
  }

  std::unique_ptr<httplib::Client> client(const char* password = "secret") {
    auto cli = std::make_unique<httplib::Client>(
        server_->url().substr(0, server_->url().find(kCheckinPath)));
    cli->enable_server_certificate_verification(false);
    if (password != nullptr) {
      cli->set_basic_auth("vantry", password);
    }
    return cli;
  }

  static httplib::Result post(httplib::Client& cli, const std::string& body) {
    return cli.Post(kCheckinPath, body, "application/json");
  }

  // The server prints a line after it has answered, so the client may get
  // there first: wait for the lines.
  std::vector<std::string> waitForLines(size_t n) {
    std::unique_lock lock(mu_);
    printed_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
    return lines_;
  }

  std::mutex mu_;
  std::condition_variable printed_;
  std::vector<std::string> lines_;
  std::unique_ptr<DemoServer> server_;
};

TEST_F(DemoServerTest, AnswersEachScanWithTheNextVerdict) {
  start(false);
  auto cli = client();
  struct Case {
    std::string body;
    int status;
    json answer;
  };
  const json ada = {{"name", "Ada Lovelace"}, {"eventTitle", "Demo Night: Engines of Thought"}};
  const json alan = {{"name", "Alan Turing"}, {"eventTitle", "Late Workshop: Breaking Codes"}};
  auto with = [](json v, const char* type, bool extended) {
    v["type"] = type;
    v["extended"] = extended;
    return v;
  };
  const std::vector<Case> cases = {
      {R"({"chip_code":"1001"})", 200, with(ada, "checkin", false)},
      {R"({"chip_code":"1001","scanned_at":"2040-01-01T00:00:00Z"})", 200,
       with(ada, "checkout", false)},
      {R"({"chip_code":"1001"})", 200, with(ada, "checkin", false)},
      {R"({"chip_code":"0042"})", 200, with(alan, "checkout", true)},
      {R"({"chip_code":"42"})", 200, {{"type", "error"}, {"message", "Unknown tag"}}},
      {R"({"chip_code":1001})",
       400,
       {{"type", "error"}, {"message", "Bad request: chip_code must be a string"}}},
      {"not json", 400, {{"type", "error"}, {"message", "Bad request: body is not a JSON object"}}},
  };
  for (const auto& c : cases) {
    auto res = post(*cli, c.body);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(json::parse(res->body), c.answer) << c.body;
    // A kiosk whose clock was never set learns the time from this.
    EXPECT_TRUE(res->has_header("Date")) << c.body;
  }
  // So does the request that asks only for the time.
  const auto head = cli->Head(kCheckinPath);
  ASSERT_TRUE(head) << httplib::to_string(head.error());
  EXPECT_TRUE(head->has_header("Date"));
}

TEST_F(DemoServerTest, PrintsOneLinePerRequestWithTheScanTime) {
  start(false);
  auto cli = client();
  // As the kiosk does: it offers gzip.
  cli->set_default_headers({{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(post(*cli, R"({"chip_code":"1002","scanned_at":"2040-01-01T00:00:00Z"})"));
  ASSERT_TRUE(post(*cli, "{\"chip_code\":\"\\u001b[2J\"}"));
  auto got = waitForLines(2);
  ASSERT_EQ(got.size(), 2u);
  // Each line is printed once its answer has gone out, so two requests in
  // quick succession may print in either order.
  const auto printed = [&got](const std::string& part) {
    return std::any_of(got.begin(), got.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(printed(R"(POST "/api/checkin" 200 chip_code="1002" )"
                      R"(scanned_at="2040-01-01T00:00:00Z" -> checkin "Grace Hopper")"))
      << got[0] << "\n"
      << got[1];
  // A control character sent by a client is printed escaped, never raw.
  EXPECT_TRUE(printed(R"(chip_code="\u001b[2J")")) << got[0] << "\n" << got[1];
}

TEST_F(DemoServerTest, RejectsMissingOrWrongCredentials) {
  start(false);
  for (const char* password : {static_cast<const char*>(nullptr), "wrong", "secre"}) {
    auto cli = client(password);
    auto res = post(*cli, R"({"chip_code":"1001"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"vantry demo\"");
  }
  // None of them toggled the attendee: the first accepted scan checks in.
  auto res = post(*client(), R"({"chip_code":"1001"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["type"], "checkin");
}

TEST_F(DemoServerTest, OfflineRefusesConnectionsAndOnlineServesTheSamePortAgain) {
  start(false);
  const int port = server_->port();
  ASSERT_TRUE(post(*client(), R"({"chip_code":"1001"})"));

  server_->goOffline();
  auto refused = post(*client(), R"({"chip_code":"1001"})");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::Connection);

  auto st = server_->goOnline();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(server_->port(), port);
  auto res = post(*client(), R"({"chip_code":"1001"})");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(json::parse(res->body)["type"], "checkout");  // the event kept its state
}

TEST_F(DemoServerTest, ServesHttpsWithASelfSignedCertificate) {
  start(true);
  EXPECT_EQ(server_->url().rfind("https://127.0.0.1:", 0), 0u) << server_->url();
  EXPECT_EQ(server_->certFingerprint().rfind("SHA256 ", 0), 0u);
  auto res = post(*client(), R"({"chip_code":"0042"})");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(json::parse(res->body)["extended"], true);

  // A verifying client must refuse the certificate: no trust store knows it.
  auto verifying = client();
  verifying->enable_server_certificate_verification(true);
  EXPECT_FALSE(post(*verifying, R"({"chip_code":"0042"})"));
}

TEST(DemoLogLine, NamesTheRequestAndTheVerdict) {
  using namespace std::chrono;
  // Past the end of a 32-bit time_t, with a fraction that is dropped.
  const auto when =
      sys_days{year{2040} / 2 / 29} + hours{23} + minutes{59} + seconds{59} + milliseconds{900};
  EXPECT_EQ(logLine({when, "127.0.0.1", "POST", "/api/checkin", 200,
                     R"({"chip_code":"0042","scanned_at":"2040-02-29T23:00:00Z"})",
                     R"({"type":"checkout","name":"Alan Turing","extended":true})"}),
            "2040-02-29T23:59:59Z 127.0.0.1 POST \"/api/checkin\" 200 chip_code=\"0042\" "
            "scanned_at=\"2040-02-29T23:00:00Z\" -> checkout \"Alan Turing\" (extended)");
  EXPECT_EQ(logLine({when, "::1", "GET", "/", 404, "", ""}),
            "2040-02-29T23:59:59Z ::1 GET \"/\" 404 -> -");
}

}  // namespace
}  // namespace vantry::demo

namespace vantry::demo {
namespace {

// A scan sent again with its key, after a lost answer or from the buffer,
// gets the first answer again and does not toggle the attendee; the log
// tells the two apart.
TEST_F(DemoServerTest, AnswersARepeatedKeyWithItsFirstAnswer) {
  start(false);
  auto cli = client();
  const httplib::Headers keyed = {{"Idempotency-Key", "\"0b7c4a52-8f7e-4c1d-9a3b-5e6f7a8b9c0d\""}};
  auto first = cli->Post(kCheckinPath, keyed, R"({"chip_code":"1001"})", "application/json");
  auto again =
      cli->Post(kCheckinPath, keyed, R"({"chip_code":"1001","scanned_at":"2040-01-01T00:00:00Z"})",
                "application/json");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(json::parse(first->body)["type"], "checkin");
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(again->get_header_value("Idempotent-Replayed"), "true");
  // A new key is a new scan: now the attendee checks out.
  auto next = cli->Post(kCheckinPath, {{"Idempotency-Key", "\"1c8d5b63\""}},
                        R"({"chip_code":"1001"})", "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse(next->body)["type"], "checkout");
  // The same key with another chip code is the client's fault.
  auto other = cli->Post(kCheckinPath, keyed, R"({"chip_code":"1002"})", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 422);

  const auto got = waitForLines(4);
  ASSERT_GE(got.size(), 4u);
  const auto count = [&got](const std::string& part) {
    return std::count_if(got.begin(), got.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  EXPECT_EQ(count(R"(key="0b7c4a52-8f7e-4c1d-9a3b-5e6f7a8b9c0d" -> checkin "Ada Lovelace" replay)"),
            1);
  EXPECT_EQ(count(" replay"), 1);
  EXPECT_EQ(count(R"(key="1c8d5b63" -> checkout "Ada Lovelace")"), 1);
}

TEST(KeyedRepliesTest, KeepsAnAnswerFor24HoursAndRefusesAKeyInUse) {
  KeyedReplies::Clock::time_point now{};
  KeyedReplies replies([&now] { return now; });
  int answered = 0;
  const auto answerFirst = [&answered] { return Reply{200, std::to_string(++answered)}; };
  bool replayed = false;
  EXPECT_EQ(replies.answer("\"k\"", R"({"chip_code":"7"})", answerFirst, replayed).body, "1");
  EXPECT_FALSE(replayed);
  now += std::chrono::hours(23);
  EXPECT_EQ(replies.answer("\"k\"", R"({"chip_code":"7"})", answerFirst, replayed).body, "1");
  EXPECT_TRUE(replayed);
  now += std::chrono::hours(1);
  EXPECT_EQ(replies.answer("\"k\"", R"({"chip_code":"7"})", answerFirst, replayed).body, "2");
  EXPECT_FALSE(replayed);
  // No header: every request is answered afresh.
  EXPECT_EQ(replies.answer("", R"({"chip_code":"7"})", answerFirst, replayed).body, "3");
  EXPECT_EQ(replies.answer("", R"({"chip_code":"7"})", answerFirst, replayed).body, "4");
  // While the first request with a key is still being answered, another
  // with that key is told so (409) and changes nothing.
  int inner = 0;
  replies.answer(
      "\"busy\"", R"({"chip_code":"7"})",
      [&] {
        bool nested = false;
        inner = replies.answer("\"busy\"", R"({"chip_code":"7"})", answerFirst, nested).status;
        return Reply{200, "first"};
      },
      replayed);
  EXPECT_EQ(inner, 409);
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(replies.answer("\"busy\"", R"({"chip_code":"7"})", answerFirst, replayed).body,
            "first");
}

}  // namespace
}  // namespace vantry::demo

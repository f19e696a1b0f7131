// What the check-in client costs per exchange on top of libcurl itself: the
// client against a bare libcurl loop with the same options, the same local
// server and one kept-alive connection each. Compare the two times (the
// client's divided by the raw loop's) for the overhead ratio.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "api/api.hpp"
#include "raw_curl.hpp"

namespace {

const char* const kAnswer = R"({"type":"checkin","name":"Ada","eventTitle":"Expo"})";

class Server {
 public:
  Server() {
    srv_.set_tcp_nodelay(true);
    srv_.set_keep_alive_max_count(1'000'000);
    srv_.Post("/api", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAnswer, "text/plain");  // not compressed, for both sides alike
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

void BM_ClientExchange(benchmark::State& state) {
  Server srv;
  auto client = vantry::newApiClient(vantry::Config{srv.url(), "kiosk", "s3cret", false});
  for (auto _ : state) {
    auto got = client->checkin("0012345678", "2026-03-01T09:15:00Z", "");
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got.value());
  }
}
BENCHMARK(BM_ClientExchange)->UseRealTime();

// The floor: one handle, the body from memory, no parsing of the answer.
void BM_RawCurlExchange(benchmark::State& state) {
  Server srv;
  vantry::bench::RawCurl raw(srv.url());
  const std::string body = R"({"chip_code":"0012345678","scanned_at":"2026-03-01T09:15:00Z"})";
  for (auto _ : state) {
    if (!raw.post(body)) {
      state.SkipWithError("the raw exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_RawCurlExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The kiosk's counters as the front desk's Prometheus gets them: the real
// kiosk against a local event server writes its metrics file into the
// textfile directory of a real prometheus-node-exporter, whose /metrics is
// read over loopback.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vantry {
namespace {

using testing::LocalHttpServer;
using testing::PtyProcess;
using testing::TempDir;

constexpr const char* kExporter = "/usr/bin/prometheus-node-exporter";

// A node_exporter with only its textfile collector, on a loopback port;
// stopped and reaped when the object goes away.
class NodeExporter {
 public:
  NodeExporter(const std::string& textfileDir, int port) : port_(port) {
    const std::vector<std::string> args = {kExporter,
                                           "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                           "--collector.disable-defaults",
                                           "--collector.textfile",
                                           "--collector.textfile.directory=" + textfileDir,
                                           "--log.level=warn"};
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kExporter, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~NodeExporter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // Still running (it exits at once when its port is taken).
  bool running() {
    if (pid_ <= 0) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // The exporter's page, once it has lines that satisfy `want`; the last
  // page read (maybe empty) when the deadline passes first.
  template <typename Want>
  std::string scrapeUntil(Want want, std::chrono::seconds limit = std::chrono::seconds(60)) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(10);
    std::string page;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && running()) {
      if (auto res = client.Get("/metrics"); res && res->status == 200) {
        page = res->body;
        if (want(page)) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return page;
  }

 private:
  pid_t pid_ = -1;
  int port_;
};

bool has(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos;
}

TEST(EndToEndMetrics, TheKiosksSeriesReachTheExporterWithTheirValues) {
  if (::access(kExporter, X_OK) != 0) {
    GTEST_SKIP()
        << kExporter
        << " is not installed; `scripts/install-deps --metrics` installs it (scripts/test does)";
  }
  TempDir dir;
  const std::string textfiles = dir.file("textfile");
  std::filesystem::create_directory(textfiles);
  const std::string metricsFile = textfiles + "/vantry-checkin.prom";

  LocalHttpServer srv;
  srv.server().Post("/api/checkin", [](const httplib::Request& req, httplib::Response& res) {
    const std::string code = nlohmann::json::parse(req.body).at("chip_code");
    res.set_content(code == "1001"
                        ? R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Expo"})"
                        : R"({"type":"checkout","name":"Ada Lovelace","eventTitle":"Expo"})",
                    "application/json");
  });
  srv.start();
  {
    std::ofstream cfg(dir.file("config.yaml"));
    cfg << "endpoint: \"" << srv.url("/api/checkin") << "\"\nusername: door\npassword: secret\n"
        << "metrics_file: " << metricsFile << "\n";
  }
  PtyProcess kiosk(testing::kioskOptions(dir));
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
  kiosk.type("1001\r");
  ASSERT_TRUE(kiosk.waitForText("CHECKED IN")) << kiosk.screen();
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
  kiosk.type("1002\r");
  ASSERT_TRUE(kiosk.waitForText("CHECKED OUT")) << kiosk.screen();

  // A port that was free a moment ago may be taken by a parallel test: a
  // few tries.
  std::unique_ptr<NodeExporter> exporter;
  for (int attempt = 0; attempt < 5; ++attempt) {
    exporter = std::make_unique<NodeExporter>(textfiles, testing::freePort());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (exporter->running()) {
      break;
    }
  }
  ASSERT_TRUE(exporter->running()) << "prometheus-node-exporter did not start";

  std::string page = exporter->scrapeUntil([](const std::string& p) {
    return has(p, R"(vantry_checkin_scans_total{outcome="checkout"} 1)");
  });
  EXPECT_TRUE(has(page, R"(vantry_checkin_scans_total{outcome="checkin"} 1)")) << page;
  EXPECT_TRUE(has(page, R"(vantry_checkin_scans_total{outcome="checkout"} 1)")) << page;
  EXPECT_TRUE(has(page, R"(vantry_checkin_scans_total{outcome="buffered"} 0)")) << page;
  EXPECT_TRUE(has(page, "vantry_checkin_scans_pending 0")) << page;
  EXPECT_TRUE(has(page, "vantry_checkin_offline 0")) << page;
  EXPECT_TRUE(has(page, R"(vantry_checkin_build_info{version="0.1.0"} 1)")) << page;
  EXPECT_TRUE(has(page, "node_textfile_scrape_error 0")) << page;
  EXPECT_NE(page.find("node_textfile_mtime_seconds{file=\"" + metricsFile + "\"}"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("vantry_checkin_last_answer_timestamp_seconds 0\n"), std::string::npos)
      << page;

  // Idle, the kiosk still rewrites the file (at least every 15 s), so its
  // age tells a live kiosk from a hung one.
  const std::string mtimeKey = "node_textfile_mtime_seconds{file=\"" + metricsFile + "\"} ";
  const auto mtimeOf = [&mtimeKey](const std::string& p) {
    const auto at = p.find(mtimeKey);
    return at == std::string::npos
               ? std::string()
               : p.substr(at + mtimeKey.size(), p.find('\n', at) - at - mtimeKey.size());
  };
  const std::string firstMtime = mtimeOf(page);
  ASSERT_FALSE(firstMtime.empty()) << page;
  page = exporter->scrapeUntil(
      [&](const std::string& p) { return !mtimeOf(p).empty() && mtimeOf(p) != firstMtime; });
  EXPECT_NE(mtimeOf(page), firstMtime) << page;

  // The server goes away: the next scan is buffered and the door is offline,
  // with one scan pending.
  srv.stop();
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
  kiosk.type("1003\r");
  ASSERT_TRUE(kiosk.waitForText("SCAN BUFFERED")) << kiosk.screen();
  page = exporter->scrapeUntil([](const std::string& p) {
    return has(p, R"(vantry_checkin_scans_total{outcome="buffered"} 1)");
  });
  EXPECT_TRUE(has(page, R"(vantry_checkin_scans_total{outcome="buffered"} 1)")) << page;
  EXPECT_TRUE(has(page, "vantry_checkin_scans_pending 1")) << page;
  EXPECT_TRUE(has(page, "vantry_checkin_offline 1")) << page;
  EXPECT_EQ(page.find("vantry_checkin_offline_since_timestamp_seconds 0\n"), std::string::npos)
      << page;
  EXPECT_TRUE(has(page, "node_textfile_scrape_error 0")) << page;

  // The file as the kiosk wrote it passes promtool's lint too.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("promtool check metrics < '" + metricsFile + "' >/dev/null").c_str()),
              0);
  }

  kiosk.type("\x1b");
  EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();
}

}  // namespace
}  // namespace vantry

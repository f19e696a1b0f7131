// The kiosk with its panel on a bus that holds every transfer until the test
// lets it go (tests/helpers/panel_kiosk.cpp), in a real pseudo-terminal
// against a real local server: the terminal never waits for the panel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::LocalHttpServer;
using testing::PtyProcess;
using testing::TempDir;

// The lines of the helper's record on which the panel showed the check-in.
int verdictLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long at = 0;
    long bytes = 0;
    int verdict = 0;
    if (fields >> at >> bytes >> verdict && verdict == 1) {
      ++n;
    }
  }
  return n;
}

// The controller the configuration names, SSD1306 or SH1106, is the one the
// kiosk drives: behind the helper's bus is a model of that controller, on
// which another controller's addressing would show no verdict.
class PanelEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(PanelEndToEnd, TheCardIsOnTheTerminalWhileThePanelsBusIsStillHeld) {
  TempDir dir;
  LocalHttpServer srv;
  srv.server().Post("/api/checkin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Engines 2026"})",
                    "application/json");
  });
  srv.start();
  {
    std::ofstream cfg(dir.file("config.yaml"));
    cfg << "endpoint: \"" << srv.url("/api/checkin")
        << "\"\nusername: door\npassword: secret\npanel: " << GetParam() << "\n";
  }
  // The bus holds while this end of the FIFO is open.
  const std::string fifo = dir.file("hold");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int holder = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const std::string record = dir.file("panel.record");

  PtyProcess::Options o = testing::kioskOptions(dir);
  o.program = std::string(VANTRY_BINARY_DIR) + "/vantry_panel_kiosk";
  o.args = {"--hold",
            fifo,
            "--record",
            record,
            "--name",
            "Ada Lovelace",
            "--event",
            "Engines 2026",
            "--",
            "-config",
            dir.file("config.yaml")};
  if (std::string(GetParam()) == "sh1106") {
    o.args.insert(o.args.begin(), "--sh1106");  // the panel on the bus
  }
  PtyProcess kiosk(o);
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();

  // The loading picture's first transfer is held on the bus, the verdict's
  // waits behind it: the card is drawn all the same.
  kiosk.type("1001\r");
  ASSERT_TRUE(kiosk.waitForText("Ada Lovelace")) << kiosk.screen();
  EXPECT_TRUE(kiosk.screenHas("CHECKED IN"));
  EXPECT_EQ(verdictLines(record), 0);

  // Let the bus go: the panel catches up with the verdict.
  ::close(holder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (verdictLines(record) == 0 && std::chrono::steady_clock::now() < deadline) {
    kiosk.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(verdictLines(record), 0);

  kiosk.type("\x1b");
  EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();
}

INSTANTIATE_TEST_SUITE_P(Controllers,
                         PanelEndToEnd,
                         ::testing::Values("ssd1306", "sh1106"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

}  // namespace
}  // namespace vantry

// The real kiosk in a large terminal (a board's console on a monitor): the
// verdict in block letters, read back through a terminal emulator.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::LocalHttpServer;
using testing::PtyProcess;
using testing::TempDir;

// One row of the screen in cells: each code point of it takes one here
// (ASCII and the block glyphs).
std::vector<std::string> cellsOf(const std::string& row) {
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < row.size();) {
    std::size_t n = 1;
    while (i + n < row.size() && (static_cast<unsigned char>(row[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    cells.push_back(row.substr(i, n));
    i += n;
  }
  return cells;
}

bool isBlock(const std::string& cell) {
  return cell == "\u2580" || cell == "\u2584" || cell == "\u2588";
}

// The rows of block letters on the screen: where they are and how wide.
struct Headline {
  int firstRow = -1;
  int rows = 0;
  int left = 1 << 20;
  int right = -1;  // the last inked column
};

Headline headlineOf(const std::string& screen) {
  Headline h;
  int row = 0;
  for (std::size_t start = 0; start < screen.size(); ++row) {
    const std::size_t nl = screen.find('\n', start);
    const std::vector<std::string> cells = cellsOf(screen.substr(start, nl - start));
    start = nl == std::string::npos ? screen.size() : nl + 1;
    bool inked = false;
    for (int col = 0; col < static_cast<int>(cells.size()); ++col) {
      if (isBlock(cells[static_cast<std::size_t>(col)])) {
        inked = true;
        h.left = std::min(h.left, col);
        h.right = std::max(h.right, col);
      }
    }
    if (inked) {
      if (h.firstRow < 0) {
        h.firstRow = row;
      }
      h.rows = row - h.firstRow + 1;
    }
  }
  return h;
}

int rowOf(const std::string& screen, const std::string& text) {
  const std::size_t at = screen.find(text);
  if (at == std::string::npos) {
    return -1;
  }
  return static_cast<int>(
      std::count(screen.begin(), screen.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

TEST(EndToEndLargeScreen, VerdictInBlockLettersAndRedrawnOnResize) {
  LocalHttpServer srv;
  srv.server().Post("/api/checkin", [](const httplib::Request& req, httplib::Response& res) {
    const std::string code = nlohmann::json::parse(req.body).at("chip_code");
    res.set_content(code == "1002" ? R"({"type":"checkout","name":"Ada Lovelace",)"
                                     R"("eventTitle":"Engines 2026","extended":true})"
                                   : R"({"type":"checkin","name":"Ada Lovelace",)"
                                     R"("eventTitle":"Engines 2026"})",
                    "application/json");
  });
  srv.start();
  TempDir dir;
  {
    std::ofstream cfg(dir.file("config.yaml"));
    cfg << "endpoint: \"" << srv.url("/api/checkin") << "\"\nusername: door\npassword: secret\n";
  }
  PtyProcess::Options options = testing::kioskOptions(dir);
  options.cols = 160;
  options.rows = 48;
  PtyProcess kiosk(options);
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();

  kiosk.type("1001\r");
  ASSERT_TRUE(kiosk.waitFor([](const PtyProcess& p) {
    return p.screenHas("Engines 2026") && headlineOf(p.screen()).rows >= 5;
  })) << kiosk.screen();
  std::string screen = kiosk.screen();
  Headline h = headlineOf(screen);
  EXPECT_GE(h.rows, 5) << screen;
  // Centred within two cells: the margins differ by at most twice that.
  EXPECT_LE(std::abs(h.left - (159 - h.right)), 4) << h.left << " " << h.right << "\n" << screen;
  EXPECT_GE(h.right - h.left + 1, 60) << screen;  // ten letters, not a line of text
  EXPECT_EQ(screen.find("CHECKED IN"), std::string::npos);
  const int name = rowOf(screen, "Ada Lovelace");
  EXPECT_EQ(name, h.firstRow + h.rows + 1) << screen;
  EXPECT_EQ(rowOf(screen, "Engines 2026"), name + 1) << screen;
  EXPECT_TRUE(kiosk.screenHas("Press Esc to quit"));

  // A classic terminal gets the classic card: the window's new size is
  // drawn from the next frame on.
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
  kiosk.resize(24, 80);
  kiosk.type("1001\r");
  ASSERT_TRUE(kiosk.waitForText("CHECKED IN")) << kiosk.screen();
  EXPECT_EQ(headlineOf(kiosk.screen()).rows, 0) << kiosk.screen();
  EXPECT_TRUE(kiosk.screenHas("Ada Lovelace"));

  // And back: a wide verdict in block letters again.
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
  kiosk.resize(48, 160);
  kiosk.type("1002\r");
  ASSERT_TRUE(kiosk.waitFor([](const PtyProcess& p) {
    return p.screenHas("Engines 2026") && headlineOf(p.screen()).rows >= 5;
  })) << kiosk.screen();
  h = headlineOf(kiosk.screen());
  EXPECT_LE(std::abs(h.left - (159 - h.right)), 4) << kiosk.screen();

  kiosk.type("\x1b");
  EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();
}

}  // namespace
}  // namespace vantry

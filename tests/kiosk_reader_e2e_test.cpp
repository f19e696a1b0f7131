// The tag reader as event teams buy them, against the real kiosk in a
// pseudo-terminal and a real local server: one key per write a few
// milliseconds apart, codes ended by Enter, line feed or Tab, codes in hex,
// a code left half-typed; and the reader read as an input device (a FIFO fed
// the kernel's records), unplugged and back.
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "posix/io.hpp"
#include "support/http_server.hpp"
#include "support/input_events.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LocalHttpServer;
using testing::PtyProcess;
using testing::TempDir;

// A USB reader types a key every few milliseconds.
constexpr auto kKeyInterval = milliseconds(4);

class EndToEndReader : public ::testing::Test {
 protected:
  TempDir dir;
  LocalHttpServer srv;

  void SetUp() override {
    srv.server().Post("/api/checkin", [](const httplib::Request& req, httplib::Response& res) {
      const std::string code = nlohmann::json::parse(req.body).at("chip_code");
      res.set_content(
          nlohmann::json{{"type", "checkin"}, {"name", "Tag " + code}, {"eventTitle", "Door"}}
              .dump(),
          "application/json");
    });
    srv.start();
  }

  std::unique_ptr<PtyProcess> start(const std::string& extraConfig = "") {
    {
      std::ofstream cfg(dir.file("config.yaml"));
      cfg << "endpoint: \"" << srv.url("/api/checkin") << "\"\nusername: door\npassword: s\n"
          << extraConfig;
    }
    auto kiosk = std::make_unique<PtyProcess>(testing::kioskOptions(dir));
    EXPECT_TRUE(kiosk->waitForText("Scan your tag...")) << kiosk->screen();
    return kiosk;
  }

  // One key per write, as a reader types.
  static void typeSlowly(PtyProcess& kiosk, const std::string& keys) {
    for (char c : keys) {
      kiosk.type(std::string(1, c));
      kiosk.drain();
      std::this_thread::sleep_for(kKeyInterval);
    }
  }

  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& r : srv.requests()) {
      out.push_back(nlohmann::json::parse(r.body).at("chip_code"));
    }
    return out;
  }

  bool waitForCodes(PtyProcess& kiosk, std::size_t n) const {
    return kiosk.waitFor([&](const PtyProcess&) { return srv.requestCount() >= n; });
  }

  static void quit(PtyProcess& kiosk) {
    kiosk.type("\x1b");
    EXPECT_EQ(kiosk.waitExit(), 0) << kiosk.screen();
  }
};

TEST_F(EndToEndReader, AHexCodeIsRefusedAndLineFeedAndTabEndCodes) {
  auto kiosk = start();
  // Hex: refused whole, with its card; nothing goes to the server, and
  // nothing is left over for the next code.
  typeSlowly(*kiosk, "0A1B2C3D\r");
  ASSERT_TRUE(kiosk->waitForText("Tag could not be read")) << kiosk->screen();
  EXPECT_TRUE(kiosk->screenHas("decimal digits")) << kiosk->screen();
  typeSlowly(*kiosk, "0123\r");
  ASSERT_TRUE(kiosk->waitForText("Tag 0123")) << kiosk->screen();

  // A reader that ends its codes with a line feed, then one with a Tab.
  typeSlowly(*kiosk, "1234\n");
  ASSERT_TRUE(kiosk->waitForText("Tag 1234")) << kiosk->screen();
  typeSlowly(*kiosk, "5678\t");
  ASSERT_TRUE(kiosk->waitForText("Tag 5678")) << kiosk->screen();
  // The same tag again, hex, with a line feed: refused again.
  typeSlowly(*kiosk, "0A1B2C3D\n");
  ASSERT_TRUE(kiosk->waitForText("Tag could not be read")) << kiosk->screen();

  quit(*kiosk);
  EXPECT_EQ(codes(), (std::vector<std::string>{"0123", "1234", "5678"}));
}

TEST_F(EndToEndReader, AHalfTypedCodeIsDroppedAfterFiveSecondsAndNeverJoinsTheNext) {
  auto kiosk = start();
  // Measured from before the first key, so that however late the screen
  // shows the digits, the kiosk cannot have had its last key any earlier.
  const auto typedAt = std::chrono::steady_clock::now();
  typeSlowly(*kiosk, "99");
  ASSERT_TRUE(kiosk->waitForText("Reading: 99")) << kiosk->screen();
  // The screen lets it go with the input.
  ASSERT_TRUE(kiosk->waitForText("Scan your tag...")) << kiosk->screen();
  EXPECT_GE(std::chrono::steady_clock::now() - typedAt, seconds(5));
  typeSlowly(*kiosk, "4321\r");
  ASSERT_TRUE(kiosk->waitForText("Tag 4321")) << kiosk->screen();
  quit(*kiosk);
  EXPECT_EQ(codes(), std::vector<std::string>{"4321"});
}

TEST_F(EndToEndReader, AReaderDeviceIsReadByItsKeyCodesAndOpenedAgainWhenBack) {
  const std::string fifo = dir.file("usb-Reader-event-kbd");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto kiosk = start("reader: " + fifo + "\n");
  // A FIFO is no input device: the grab is skipped and it is read all the
  // same; the writer's open waits for the kiosk's.
  int w = testing::openFifoWriter(fifo);
  ASSERT_GE(w, 0);
  const auto typeOnDevice = [&](const std::vector<std::uint16_t>& keys) {
    for (std::uint16_t key : keys) {
      ASSERT_EQ(posix::writeAll(w, testing::keyStroke(key)), 0);
      kiosk->drain();
      std::this_thread::sleep_for(kKeyInterval);
    }
  };

  // The digit row and Enter.
  typeOnDevice({KEY_1, KEY_0, KEY_0, KEY_1, KEY_ENTER});
  ASSERT_TRUE(kiosk->waitForText("Tag 1001")) << kiosk->screen();
  // The keypad and its Enter.
  typeOnDevice({KEY_KP2, KEY_KP0, KEY_KP0, KEY_KP2, KEY_KPENTER});
  ASSERT_TRUE(kiosk->waitForText("Tag 2002")) << kiosk->screen();
  // Letters from the device: refused.
  typeOnDevice({KEY_3, KEY_A, KEY_0, KEY_B, KEY_ENTER});
  ASSERT_TRUE(kiosk->waitForText("Tag could not be read")) << kiosk->screen();

  // Unplugged: its input ends and its name goes; the kiosk runs on, and the
  // terminal still takes a code.
  ::close(w);
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  std::this_thread::sleep_for(milliseconds(1500));
  kiosk->type("3003\r");
  ASSERT_TRUE(kiosk->waitForText("Tag 3003")) << kiosk->screen();
  // Back: the new FIFO can only be opened for writing once the kiosk has
  // opened it again.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  w = testing::openFifoWriter(fifo);
  ASSERT_GE(w, 0);
  typeOnDevice({KEY_KP4, KEY_KP0, KEY_KP0, KEY_KP4, KEY_KPENTER});
  ASSERT_TRUE(kiosk->waitForText("Tag 4004")) << kiosk->screen();
  ::close(w);

  // Esc still comes from the terminal.
  quit(*kiosk);
  EXPECT_EQ(codes(), (std::vector<std::string>{"1001", "2002", "3003", "4004"}));
}

}  // namespace
}  // namespace vantry

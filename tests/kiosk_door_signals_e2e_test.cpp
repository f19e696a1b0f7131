// The real kiosk with the door's sound and LEDs named in its configuration:
// a sound device that writes a WAV file (ALSA's `file` plugin, defined in the
// .asoundrc of the kiosk's HOME) and LEDs laid out as the LED class in its
// temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/file_content.hpp"
#include "support/kiosk_process.hpp"
#include "support/raw_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wav.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;
using testing::PtyProcess;
using testing::readFile;
using testing::TempDir;

// Checks 5001 in; refuses every other code with the server's error.
void answer(testing::RawConnection& c) {
  for (std::string request = c.readRequest(); !request.empty(); request = c.readRequest()) {
    const bool known = request.find(R"("chip_code":"5001")") != std::string::npos;
    const std::string body = known ? R"({"type":"checkin","name":"Ada","eventTitle":"Expo"})"
                                   : R"({"type":"error","message":"Unknown tag"})";
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

TEST(EndToEndDoorSignals, TheKioskSoundsAndLightsEachVerdictAndPutsTheLedsOutAtTheEnd) {
  testing::RawTcpServer server(answer);
  TempDir dir;
  std::ofstream(dir.file(".asoundrc")) << "pcm.door { type file slave.pcm \"null\" file \""
                                       << dir.file("door.wav") << "\" format \"wav\" }\n";
  for (const char* led : {"green", "red", "amber"}) {
    fs::create_directories(dir.path() / led);
    std::ofstream(dir.path() / led / "max_brightness") << "1\n";
    std::ofstream(dir.path() / led / "brightness") << "0\n";
  }
  std::ofstream(dir.file("config.yaml"))
      << "endpoint: \"" << server.url("/api/checkin") << "\"\nusername: door\npassword: s\n"
      << "sound: door\nleds:\n  ok: " << dir.file("green") << "\n  error: " << dir.file("red")
      << "\n  offline: " << dir.file("amber") << "\npanel: sh1106\n";
  const auto lit = [&dir](const char* led) {
    return readFile(dir.path() / led / "brightness") == "1\n";
  };

  PtyProcess kiosk(testing::kioskOptions(dir));
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
  kiosk.type("5001\r");
  ASSERT_TRUE(kiosk.waitForText("CHECKED IN")) << kiosk.screen();
  EXPECT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return lit("green"); }));
  EXPECT_FALSE(lit("red"));
  // The card's second, then the next attendee's refusal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(fs::exists(dir.file("door.wav")));
  kiosk.type("5002\r");
  ASSERT_TRUE(kiosk.waitForText("Unknown tag")) << kiosk.screen();
  EXPECT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return lit("red") && !lit("green"); }));
  // The refusal's sound (500 ms) plays out before the end. ALSA's file
  // plugin writes its file in large pieces, so its size tells nothing yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  kiosk.type("\x1b");
  ASSERT_EQ(kiosk.waitExit(), std::optional<int>(0));
  for (const char* led : {"green", "red", "amber"}) {
    EXPECT_FALSE(lit(led)) << led;
  }
  EXPECT_EQ(kiosk.output().find("ALSA"), std::string::npos);  // nothing on the screen

  // The check-in's rising chime, then the refusal's low two parts.
  const std::vector<testing::Heard> tones =
      testing::tonesOf(testing::readWav(dir.file("door.wav")));
  ASSERT_EQ(tones.size(), 5u);
  EXPECT_LT(tones[0].hz, tones[1].hz);
  EXPECT_NEAR(tones[2].hz, 330, 10);
  EXPECT_EQ(tones[3].hz, 0);
  EXPECT_NEAR(tones[4].hz, 262, 10);
}

}  // namespace
}  // namespace vantry

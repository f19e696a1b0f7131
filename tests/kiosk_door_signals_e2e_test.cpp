// The real kiosk with the door's sound and LEDs named in its configuration:
// a sound device that writes a WAV file (ALSA's `file` plugin, defined in the
// .asoundrc of the kiosk's HOME) and LEDs laid out as the LED class in its
// temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  // The tones in the device's file so far. ALSA's file plugin writes all it
  // was given but the last tenth of a second, which follows with the next
  // sound or the close: a sound's last tone shows once most of it is played.
  const auto heard = [&dir] { return testing::tonesOf(testing::readWav(dir.file("door.wav"))); };

  PtyProcess kiosk(testing::kioskOptions(dir));
  ASSERT_TRUE(kiosk.waitForText("Scan your tag...")) << kiosk.screen();
  kiosk.type("5001\r");
  ASSERT_TRUE(kiosk.waitForText("CHECKED IN")) << kiosk.screen();
  EXPECT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return lit("green"); }));
  EXPECT_FALSE(lit("red"));
  // The chime's second part is on the device before the next attendee's
  // refusal comes to cut it (the card keeps its first second anyway).
  ASSERT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return heard().size() == 2; }))
      << heard().size();
  kiosk.type("5002\r");
  ASSERT_TRUE(kiosk.waitForText("Unknown tag")) << kiosk.screen();
  EXPECT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return lit("red") && !lit("green"); }));
  // The refusal's last part (250 ms) is on the device before the end stops
  // the sound.
  ASSERT_TRUE(kiosk.waitFor([&](const PtyProcess&) { return heard().size() == 5; }))
      << heard().size();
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

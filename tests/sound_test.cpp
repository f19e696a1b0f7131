// The door's sounds through the real libasound with no sound card: ALSA's
// `file` plugin (defined in the test's HOME) writes what the player plays to
// a WAV file, which is read back and measured.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "sound/player.hpp"
#include "sound/tone.hpp"
#include "support/log_lines.hpp"
#include "support/wav.hpp"

namespace vantry {
namespace {

using testing::AlsaHome;
using testing::Heard;
using testing::LogLines;
using testing::readWav;
using testing::tonesOf;

std::shared_ptr<const sound::Samples> soundOf(std::vector<sound::Note> notes) {
  return std::make_shared<const sound::Samples>(sound::synthesise(notes));
}

// Plays the sounds one after the other (each once the one before ended)
// on a fresh device and returns what the device wrote.
testing::Wav played(const std::vector<std::vector<sound::Note>>& sounds) {
  const std::string device = AlsaHome::get().nextDevice();
  {
    sound::Player player({device, {}, std::chrono::milliseconds(50), {}});
    for (const auto& notes : sounds) {
      player.play(soundOf(notes));
      EXPECT_TRUE(player.settle());
    }
  }  // closing the device completes the file
  return readWav(AlsaHome::get().wavOf(device));
}

TEST(SoundTone, NotesAreSynthesisedAtTheirPitchAndLengthAndCutAtTheLimit) {
  const sound::Samples two = sound::synthesise(std::vector<sound::Note>{{500, 100}, {0, 50}});
  EXPECT_EQ(two.size(), std::size_t(sound::kRate) * 150 / 1000);
  // Each note fades in and out: no click at either end.
  EXPECT_EQ(two.front(), 0);
  EXPECT_LT(std::abs(two[std::size_t(sound::kRate) / 10 - 1]), 300);
  const sound::Samples tooLong =
      sound::synthesise(std::vector<sound::Note>{{440, 500}, {660, 500}});
  EXPECT_EQ(tooLong.size(), std::size_t(sound::kRate) * sound::kMaxMilliseconds / 1000);
}

TEST(SoundPlayer, ATonePlaysAtItsPitchForItsLength) {
  const testing::Wav wav = played({{{1000, 300}}, {{440, 150}, {0, 100}, {440, 150}}});
  ASSERT_EQ(wav.rate, sound::kRate);
  ASSERT_EQ(wav.channels, 1);
  const std::vector<Heard> tones = tonesOf(wav);
  ASSERT_EQ(tones.size(), 4u) << wav.seconds();
  EXPECT_NEAR(tones[0].hz, 1000, 10);
  EXPECT_NEAR(tones[0].ms, 300, 25);
  EXPECT_NEAR(tones[1].hz, 440, 5);
  EXPECT_NEAR(tones[2].hz, 0, 0);
  EXPECT_NEAR(tones[2].ms, 100, 25);
  EXPECT_NEAR(tones[3].hz, 440, 5);
  EXPECT_NEAR(tones[3].ms, 150, 25);
}

TEST(SoundPlayer, ANewerSoundCutsTheOlderOneShort) {
  const std::string device = AlsaHome::get().nextDevice();
  std::promise<void> begun;
  std::future<void> began = begun.get_future();
  std::chrono::milliseconds cutAfter{0};
  {
    std::once_flag first;
    sound::Player player({device, {}, std::chrono::milliseconds(50), [&] {
                            std::call_once(first, [&] { begun.set_value(); });
                          }});
    ASSERT_TRUE(player.settle());  // the device is open
    const auto asked = std::chrono::steady_clock::now();
    player.play(soundOf({{300, 600}}));
    // The older sound is on the device before the newer one comes, however
    // late the player's thread gets to it.
    ASSERT_EQ(began.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    player.play(soundOf({{1200, 200}}));
    cutAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(player.settle());
  }
  const testing::Wav wav = readWav(AlsaHome::get().wavOf(device));
  const std::vector<Heard> tones = tonesOf(wav);
  ASSERT_EQ(tones.size(), 2u);
  EXPECT_NEAR(tones[0].hz, 300, 5);
  // Cut when the newer sound came, far from its 600 ms: no more of it than
  // had played by then, plus what was handed over ahead of time (the 50 ms
  // lead and one 10 ms write) and a window of the measure. A loaded machine
  // only makes the newer sound come later.
  EXPECT_GT(tones[0].ms, 30);
  EXPECT_LE(tones[0].ms, double(cutAfter.count()) + 50 + 10 + 10) << cutAfter.count() << " ms";
  EXPECT_NEAR(tones[1].hz, 1200, 10);
  EXPECT_NEAR(tones[1].ms, 200, 25);  // the newer sound plays whole
}

TEST(SoundPlayer, AMissingDeviceIsLoggedOnceAndTheCallerNeverWaits) {
  LogLines log;
  // The log holds the player's thread in the device's first failure until
  // the caller has asked for its sounds: were a call to wait for that
  // thread, the hold would run out first.
  std::promise<void> failing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> heldUntilReleased{false};
  std::once_flag first;
  const auto sink = log.sink();
  sound::Player player({"vantry-no-such-device",
                        [&, released](const std::string& line) {
                          std::call_once(first, [&] {
                            failing.set_value();
                            heldUntilReleased = released.wait_for(std::chrono::seconds(10)) ==
                                                std::future_status::ready;
                          });
                          sink(line);
                        },
                        std::chrono::milliseconds(50),
                        {}});
  ASSERT_EQ(failing.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 5; ++i) {
    player.play(soundOf({{880, 500}}));
  }
  release.set_value();
  EXPECT_TRUE(player.settle());
  EXPECT_TRUE(heldUntilReleased);
  for (int i = 0; i < 5; ++i) {
    player.play(soundOf({{880, 500}}));
    EXPECT_TRUE(player.settle());
  }
  const std::vector<std::string> lines = log.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sound: cannot open vantry-no-such-device: ", 0), 0u) << lines[0];
}

TEST(SoundPlayer, ADeviceThatFailsIsTriedAgainAtTheNextSoundAndUsedOnceItWorks) {
  LogLines log;
  const std::string device = "late" + AlsaHome::get().nextDevice().substr(4);
  const std::filesystem::path folder = AlsaHome::get().dir().path() / device;
  {
    // The device takes the first 100 ms into its buffer before its write
    // fails, so the sounds here are longer than that.
    sound::Player player({device, log.sink(), std::chrono::milliseconds(50), {}});
    player.play(soundOf({{600, 300}}));
    ASSERT_TRUE(player.settle());
    player.play(soundOf({{600, 300}}));
    ASSERT_TRUE(player.settle());
    ASSERT_EQ(log.taken().size(), 1u);  // the same failure again is not logged again
    EXPECT_EQ(log.taken()[0].rfind("sound: playing on " + device + " failed: ", 0), 0u)
        << log.taken()[0];
    std::filesystem::create_directory(folder);  // the speaker is plugged in
    player.play(soundOf({{750, 200}}));
    ASSERT_TRUE(player.settle());
  }
  const std::vector<Heard> tones = tonesOf(readWav((folder / "sound.wav").string()));
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_NEAR(tones[0].hz, 750, 8);
  EXPECT_NEAR(tones[0].ms, 200, 25);
  EXPECT_EQ(log.taken().size(), 1u);
}

}  // namespace
}  // namespace vantry

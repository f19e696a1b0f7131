// The door's sound and LEDs as the kiosk drives them: the model's updates
// through the interpreter to the door, with LEDs laid out as the kernel's
// LED class in a temporary directory and sounds played through the real
// libasound into a WAV file (ALSA's `file` plugin, no sound card).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "door/door.hpp"
#include "interpreter/interpreter.hpp"
#include "leds/led.hpp"
#include "support/file_content.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/wav.hpp"

namespace vantry {
namespace {

using testing::AlsaHome;
using testing::Heard;
using testing::LogLines;
using testing::readFile;
using testing::TempDir;

namespace fs = std::filesystem;

// An LED class directory: brightness and max_brightness.
fs::path makeLed(const fs::path& dir, const std::string& max) {
  fs::create_directories(dir);
  std::ofstream(dir / "max_brightness") << max << "\n";
  std::ofstream(dir / "brightness") << "0\n";
  return dir;
}

TEST(Led, LightsAtItsMaximumAndWritesOnlyChanges) {
  TempDir dir;
  const fs::path led = makeLed(dir.path() / "door-green", "255");
  LogLines log;
  leds::Led green(led.string(), log.sink());
  green.set(true);
  EXPECT_EQ(readFile(led / "brightness"), "255\n");
  // Unchanged: nothing is written (a write would fail on the missing file).
  fs::remove(led / "brightness");
  green.set(true);
  EXPECT_FALSE(fs::exists(led / "brightness"));
  EXPECT_TRUE(log.taken().empty());
  // A failing write is logged once, and tried again at the next call.
  green.set(false);
  green.set(true);
  green.set(false);
  ASSERT_EQ(log.taken().size(), 1u);
  EXPECT_EQ(log.taken()[0].rfind("leds: cannot write " + (led / "brightness").string(), 0), 0u)
      << log.taken()[0];
  std::ofstream(led / "brightness") << "0\n";
  green.set(true);
  EXPECT_EQ(readFile(led / "brightness"), "255\n");
  // Once it works again, the next failure is news again.
  fs::remove(led / "max_brightness");
  green.set(false);
  green.set(true);
  EXPECT_EQ(log.taken().size(), 2u);
}

TEST(Led, ANameIsLookedUpInTheClassAndAPathIsTakenAsItIs) {
  EXPECT_EQ(leds::ledDirectory("door-green").value(), "/sys/class/leds/door-green");
  EXPECT_EQ(leds::ledDirectory("led0", "/tmp/x").value(), "/tmp/x/led0");
  EXPECT_EQ(leds::ledDirectory("/srv/leds/red").value(), "/srv/leds/red");
  for (const char* bad : {"", ".", "..", "../../etc", "a/b"}) {
    EXPECT_FALSE(leds::ledDirectory(bad)) << bad;
  }
}

// The kiosk's model and interpreter with a door: its LEDs in `classDir`
// (ok and error by name, offline by path) and, when given, a sound device.
class DoorAtTheKiosk : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path classDir = dir.path() / "class";
  fs::path green = makeLed(classDir / "door-green", "1");
  fs::path red = makeLed(classDir / "door-red", "255");
  fs::path amber = makeLed(dir.path() / "board" / "amber", "1");
  LogLines log;
  NoopDisplay display;
  std::unique_ptr<Door> door;
  Interpreter interpreter{nullptr, display, {nullptr, nullptr, nullptr}};
  Model model = newModel(0);

  void open(const std::string& sound = "", int pending = 0) {
    DoorHost host;
    host.ledClassDir = classDir.string();
    host.log = log.sink();
    door = openDoor(sound, LedNames{"door-green", "door-red", amber.string()}, host);
    ASSERT_TRUE(door);
    interpreter.signalDoor(door.get());
    model = newModel(pending);
    interpreter.perform(model, model.init());
  }

  void deliver(const Msg& msg) {
    auto [next, effects] = model.update(msg);
    model = std::move(next);
    interpreter.perform(model, effects);
  }
  void scan(const std::string& code) {
    for (char c : code) {
      deliver(Msg(tui::KeyMsg{std::string(1, c)}));
    }
    deliver(Msg(tui::KeyMsg{"enter"}));
  }
  // A scan and its outcome.
  void scanWith(const std::string& code,
                Outcome outcome,
                std::optional<int> pending = {},
                std::optional<Reach> reach = Reach::answered) {
    scan(code);
    // The answer names the scan on the wire, as a check-in's end does.
    CheckinResultMsg result{std::move(outcome), pending, reach};
    result.scan = model.sending.value_or(Scan{});
    deliver(Msg(std::move(result)));
  }

  // The LEDs lit, in the order ok, error, offline, once the door has
  // written what it was told.
  std::string lit() {
    if (door) {
      door->settle();
    }
    std::string on;
    for (const auto& [name, led] : {std::pair{"ok", green}, {"error", red}, {"offline", amber}}) {
      const std::string b = readFile(led / "brightness");
      if (!b.empty() && b != "0\n") {
        if (!on.empty()) {
          on.append(" ");
        }
        on.append(name).append("=").append(b, 0, b.size() - 1);
      }
    }
    return on;
  }
};

const CheckinResponse kCheckin{"checkin", "", "Ada", "Expo", false};
const CheckinResponse kCheckout{"checkout", "", "Ada", "Expo", false};
const CheckinResponse kExtended{"checkout", "", "Ada", "Expo", true};
const CheckinResponse kServerError{"error", "Unknown tag", "", "", false};

TEST_F(DoorAtTheKiosk, EachOutcomeLightsItsLedWhileItsCardShows) {
  open();
  struct Case {
    const char* what;
    Outcome outcome;
    const char* lit;
  };
  const Case cases[] = {
      {"check-in", kCheckin, "ok=1"},
      {"check-out", kCheckout, "ok=1"},
      {"extended check-out", kExtended, "ok=1"},
      {"the server's error", kServerError, "error=255"},
      {"an unexpected verdict", CheckinResponse{"party", "", "", "", false}, "error=255"},
      {"a failure", Error("reading response: connection reset"), "error=255"},
  };
  int code = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lit(), "");
    scanWith(std::to_string(++code), c.outcome);
    EXPECT_EQ(lit(), c.lit);
    deliver(Msg(CardHeldMsg{}));
    EXPECT_EQ(lit(), c.lit);
    deliver(Msg(ClearResultMsg{}));
  }
  EXPECT_EQ(lit(), "");
  EXPECT_TRUE(log.taken().empty());
}

TEST_F(DoorAtTheKiosk, TheNextCardMovesTheLightAndAFullQueueLightsTheErrorLed) {
  open();
  scanWith("1001", kCheckin);
  EXPECT_EQ(lit(), "ok=1");
  deliver(Msg(CardHeldMsg{}));
  scanWith("1002", kServerError);
  EXPECT_EQ(lit(), "error=255");
  // A check-in under way with a full queue behind it: the next is refused.
  deliver(Msg(CardHeldMsg{}));
  deliver(Msg(ClearResultMsg{}));
  deliver(Msg(ClearResultMsg{}));
  scan("2000");
  for (int i = 0; i < kMaxWaiting; ++i) {
    scan(std::to_string(3000 + i));
  }
  EXPECT_EQ(lit(), "");
  scan("4000");
  EXPECT_EQ(lit(), "error=255");
}

TEST_F(DoorAtTheKiosk, OfflineStaysLitWhileScansArePendingOrTheKioskKnowsItIsOffline) {
  open("", 2);
  EXPECT_EQ(lit(), "offline=1");  // scans from an earlier run wait
  deliver(Msg(FlushResultMsg{2, 0, std::nullopt}));
  EXPECT_EQ(lit(), "");
  scanWith("1001", Buffered{}, 1, Reach::failedFast);
  EXPECT_EQ(lit(), "offline=1");
  deliver(Msg(CardHeldMsg{}));
  deliver(Msg(ClearResultMsg{}));
  EXPECT_EQ(lit(), "offline=1");  // the card is gone, the scan still waits
  deliver(Msg(FlushResultMsg{1, 0, std::nullopt, Reach::answered}));
  EXPECT_EQ(lit(), "");
  // Known offline with nothing pending yet: a flush that timed out.
  deliver(Msg(FlushResultMsg{0, 0, std::nullopt, Reach::failedSlow}));
  EXPECT_EQ(lit(), "offline=1");
  scanWith("1002", kCheckin);  // any answer: back online
  EXPECT_EQ(lit(), "ok=1");
}

TEST_F(DoorAtTheKiosk, QuittingPutsEveryLedOut) {
  open("", 1);
  scanWith("1001", kServerError);
  EXPECT_EQ(lit(), "error=255 offline=1");
  door->close();
  EXPECT_EQ(lit(), "");
  deliver(Msg(CardHeldMsg{}));  // after the end nothing is lit again
  scanWith("1002", kCheckin);
  EXPECT_EQ(lit(), "");
}

TEST_F(DoorAtTheKiosk, AnLedLeftLitByAnEarlierRunGoesOutAtStart) {
  std::ofstream(green / "brightness") << "1\n";
  open();
  EXPECT_EQ(lit(), "");
}

TEST_F(DoorAtTheKiosk, AMissingLedIsLoggedOnceAndTheOthersWorkOn) {
  fs::remove_all(red);
  open();
  for (int i = 0; i < 3; ++i) {
    scanWith(std::to_string(1000 + i), kServerError);
    deliver(Msg(CardHeldMsg{}));
    deliver(Msg(ClearResultMsg{}));
  }
  scanWith("2000", kCheckin);
  EXPECT_EQ(lit(), "ok=1");
  const auto lines = log.taken();
  ASSERT_EQ(lines.size(), 1u);
  // Putting it out at the start fails on its brightness file, or, when the
  // LEDs' thread took that wish together with the first lighting, lighting it
  // fails on its max_brightness: one line either way, naming the LED.
  EXPECT_TRUE(lines[0].starts_with("leds: cannot write " + (red / "brightness").string()) ||
              lines[0].starts_with("leds: cannot read " + (red / "max_brightness").string()))
      << lines[0];
}

// The tones a door's device played, read back from its WAV file.
std::vector<Heard> heard(const std::string& device) {
  return testing::tonesOf(testing::readWav(AlsaHome::get().wavOf(device)));
}

// The tones heard match the notes: pitch within 2 %, length within 25 ms.
void expectNotes(const std::vector<Heard>& tones, const std::vector<sound::Note>& notes) {
  ASSERT_EQ(tones.size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_NEAR(tones[i].hz, notes[i].hz, 0.02 * notes[i].hz) << "tone " << i;
    EXPECT_NEAR(tones[i].ms, notes[i].ms, 25) << "tone " << i;
  }
}

TEST_F(DoorAtTheKiosk, EachOutcomeHasItsOwnSound) {
  struct Case {
    const char* what;
    std::vector<Msg> msgs;
    DoorSound sound;
  };
  const auto answered = [](Outcome outcome) {
    return std::vector<Msg>{Msg(tui::KeyMsg{"7"}), Msg(tui::KeyMsg{"enter"}),
                            Msg(CheckinResultMsg{std::move(outcome), 1, Reach::answered})};
  };
  // A check-in under way and a full queue behind it: the next scan is
  // refused at once.
  std::vector<Msg> queueFull{Msg(tui::KeyMsg{"7"}), Msg(tui::KeyMsg{"enter"})};
  for (int i = 0; i <= kMaxWaiting; ++i) {
    for (const char c : std::to_string(3000 + i)) {
      queueFull.emplace_back(tui::KeyMsg{std::string(1, c)});
    }
    queueFull.emplace_back(tui::KeyMsg{"enter"});
  }
  const Case cases[] = {
      {"check-in", answered(kCheckin), DoorSound::checkin},
      {"check-out", answered(kCheckout), DoorSound::checkout},
      {"extended check-out", answered(kExtended), DoorSound::checkout},
      {"buffered", answered(Buffered{}), DoorSound::buffered},
      {"the server's error", answered(kServerError), DoorSound::refusal},
      {"a failure", answered(Error("401 Unauthorized")), DoorSound::refusal},
      {"a full queue", queueFull, DoorSound::refusal},
  };
  std::map<DoorSound, std::vector<Heard>> sounds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string device = AlsaHome::get().nextDevice();
    {
      Interpreter fresh{nullptr, display, {nullptr, nullptr, nullptr}};
      DoorHost host;
      host.log = log.sink();
      std::unique_ptr<Door> d = openDoor(device, LedNames{}, host);
      fresh.signalDoor(d.get());
      Model m = newModel(0);
      fresh.perform(m, m.init());
      for (const Msg& msg : c.msgs) {
        auto [next, effects] = m.update(msg);
        m = std::move(next);
        fresh.perform(m, effects);
      }
      d->settle();
    }
    const std::vector<Heard> tones = heard(device);
    expectNotes(tones, doorNotes(c.sound));
    sounds[c.sound] = tones;
  }
  EXPECT_TRUE(log.taken().empty());
  // Told apart: a check-in rises, a check-out falls, a refusal is low and in
  // two parts, below every other sound.
  const auto& in = sounds[DoorSound::checkin];
  const auto& out = sounds[DoorSound::checkout];
  const auto& no = sounds[DoorSound::refusal];
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(no.size(), 3u);
  EXPECT_LT(in[0].hz, in[1].hz);
  EXPECT_GT(out[0].hz, out[1].hz);
  EXPECT_EQ(no[1].hz, 0);
  for (const auto& [sound, tones] : sounds) {
    double total = 0;
    for (const Heard& t : tones) {
      total += t.ms;
      if (sound != DoorSound::refusal && t.hz > 0) {
        EXPECT_GT(t.hz, 1.5 * std::max(no[0].hz, no[2].hz));
      }
    }
    EXPECT_LE(total, 600 + 10);
  }
}

TEST_F(DoorAtTheKiosk, EveryCardSoundsEvenTheSameCardAgain) {
  const std::string device = AlsaHome::get().nextDevice();
  open(device);
  // Two scans buffered one after the other: the same picture twice, two
  // attendees, two sounds. The second card waits for the first's second.
  scanWith("1001", Buffered{}, 1, Reach::failedFast);
  door->settle();
  scanWith("1002", Buffered{}, 2, Reach::failedFast);
  deliver(Msg(CardHeldMsg{}));
  door->settle();
  deliver(Msg(ClearResultMsg{}));  // a card going away makes no sound
  deliver(Msg(ClearResultMsg{}));
  door->settle();
  door.reset();
  const std::vector<Heard> tones = heard(device);
  ASSERT_EQ(tones.size(), 1u);  // the file holds no silence between sounds
  EXPECT_NEAR(tones[0].hz, 988, 20);
  EXPECT_NEAR(tones[0].ms, 2 * 180, 30);
}

TEST_F(DoorAtTheKiosk, AMissingSoundDeviceIsLoggedOnceAndTheDoorWorksAsEver) {
  open("vantry-no-such-device");
  for (int i = 0; i < 3; ++i) {
    scanWith(std::to_string(1000 + i), kCheckin);
    EXPECT_EQ(lit(), "ok=1");
    EXPECT_TRUE(std::holds_alternative<CheckinResponse>(*model.result));
    door->settle();
    deliver(Msg(CardHeldMsg{}));
    deliver(Msg(ClearResultMsg{}));
  }
  const auto lines = log.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sound: cannot open vantry-no-such-device: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace vantry

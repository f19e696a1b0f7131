// The door's signals beside the screen and the panel: a sound for each
// outcome on an ALSA device, and LEDs (or an active buzzer wired as one) of
// the kernel's LED class.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "leds/led.hpp"
#include "sound/tone.hpp"
#include "ui/door_signal.hpp"

namespace vantry {

namespace syslog {
class Logger;
}

class Door {
 public:
  virtual ~Door() = default;
  // Takes the signal the model names, on the loop's thread: a new card's
  // sound starts and the LEDs follow, each on a thread of its own, so the
  // loop never waits for a device.
  virtual void signal(const DoorSignal& signal) = 0;
  // Puts every LED out and stops the sound; signals after it go nowhere.
  virtual void close() = 0;
  // Returns once the LEDs asked for are written and the sound asked for has
  // played (for tests).
  virtual void settle() {}
};

// What the door takes from the host; tests lay the LED class out in a
// temporary directory and collect the log lines.
struct DoorHost {
  std::string ledClassDir = leds::kClassDir;
  // One line for the event log; it may be called from the sound's thread.
  std::function<void(const std::string& line)> log;
  // Called on the sound's thread when a sound's first samples reach the
  // device (for benchmarks).
  std::function<void()> firstSamples;
};

// The door as the configuration's `sound` and `leds` name it, every LED put
// out to begin with; none when neither is set.
std::unique_ptr<Door> openDoor(const std::string& soundDevice,
                               const LedNames& leds,
                               const DoorHost& host);
std::unique_ptr<Door> openDoor(const std::string& soundDevice,
                               const LedNames& leds,
                               syslog::Logger* logger);

// The notes of each outcome's sound: a check-in rises, a check-out falls, a
// buffered scan is one short tone, and a refusal or error is low and in two
// parts.
std::vector<sound::Note> doorNotes(DoorSound sound);

}  // namespace vantry

// Plays short sounds on an ALSA device from a thread of its own, so that
// whoever asks for a sound never waits for the device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sound/tone.hpp"

namespace vantry::sound {

class Player {
 public:
  struct Options {
    // The ALSA PCM: "default", "plughw:CARD=Headphones,DEV=0", or a name an
    // asound.conf or .asoundrc defines.
    std::string device;
    // Where a failure goes, as a line beginning "sound: "; called on the
    // player's thread, once until a sound plays again.
    std::function<void(const std::string&)> log;
    // How far ahead of its own time a sound is handed to the device: enough
    // to ride out a busy moment, little enough that a newer sound cuts the
    // older one short at once (what the device already holds is dropped).
    std::chrono::milliseconds lead{50};
    // Called on the player's thread when a sound's first samples have been
    // handed to the device (for benchmarks).
    std::function<void()> firstSamples;
  };

  // Starts the thread, which opens the device at once (a failure is logged
  // and the device is tried again at the next sound).
  explicit Player(Options options);
  // Stops the sound that plays, closes the device and joins the thread.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Plays the sound from its start, cutting short the one that plays; returns
  // at once. A sound asked for while another waits replaces it.
  void play(std::shared_ptr<const Samples> sound);

  // Returns once no sound waits or plays (its last samples handed over and
  // its time run out), or after `limit`; true when it was so.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Device;
  void run();
  void playOne(const Samples& sound);
  bool open();
  void fail(const std::string& what);
  // Waits until `until` or until a newer sound or the end is asked for;
  // true when the sound may go on.
  bool waitFor(std::chrono::steady_clock::time_point until);

  Options options_;
  std::unique_ptr<Device> device_;  // the player's thread's alone
  bool failed_ = false;             // a failure was logged and no sound played since

  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const Samples> next_;  // the sound asked for, not yet begun
  bool busy_ = false;                    // a sound is being played
  bool stop_ = false;
  std::condition_variable idle_;
  std::thread thread_;
};

}  // namespace vantry::sound

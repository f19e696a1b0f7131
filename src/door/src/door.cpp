/*
 * Turns door signals into short tones and the state of three LEDs. Opening a door synthesises its
 * tones up front and looks up the LED directories, so a signal only picks a finished tone and
 * hands the three LED flags on together. The last card number decides whether a signal may sound;
 * the LEDs are set regardless of it, until the door is closed. Sound and LEDs work independently,
 * and with neither configured no door is made.
 */
#include "door/door.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "sound/player.hpp"
#include "syslog/syslog.hpp"

namespace vantry {

std::vector<sound::Note> doorNotes(DoorSound sound) {
  switch (sound) {
    case DoorSound::checkin:
      return {{880, 120}, {1320, 200}};
    case DoorSound::checkout:
      return {{1047, 120}, {784, 200}};
    case DoorSound::buffered:
      return {{988, 180}};
    case DoorSound::refusal:
      return {{330, 180}, {0, 70}, {262, 250}};
    case DoorSound::none:
      break;
  }
  return {};
}

namespace {

constexpr std::array kSounds = {DoorSound::checkin, DoorSound::checkout, DoorSound::buffered,
                                DoorSound::refusal};

class KioskDoor final : public Door {
 public:
  KioskDoor(const std::string& soundDevice, const LedNames& names, const DoorHost& host) {
    if (!soundDevice.empty()) {
      for (DoorSound s : kSounds) {
        const std::vector<sound::Note> notes = doorNotes(s);
        // The enumerator's value is the index, unchecked, so each sound must stay below the
        // array's size, kSounds.size() + 1.
        sounds_[static_cast<std::size_t>(s)] =
            std::make_shared<const sound::Samples>(sound::synthesise(notes));
      }
      player_ = std::make_unique<sound::Player>(sound::Player::Options{
          soundDevice, host.log, std::chrono::milliseconds(50), host.firstSamples});
    }
    // Every LED goes out at start: one a crashed run left lit must not tell
    // the door something untrue, and a missing LED or a refused write shows
    // in the log at once.
    const std::vector<std::string> dirs = {dirOf(names.ok, host), dirOf(names.error, host),
                                           dirOf(names.offline, host)};
    // One directory found is enough. Missing ones stay in the list as empty strings, which keeps
    // the order ok, error, offline that signal() uses.
    if (std::any_of(dirs.begin(), dirs.end(), [](const std::string& d) { return !d.empty(); })) {
      leds_.emplace(dirs, host.log);
    }
  }

  ~KioskDoor() override { close(); }

  void signal(const DoorSignal& s) override {
    if (closed_) {
      return;
    }
    // A repeated card number stays silent: signals with cards 0, 1, 1 can sound only at the first
    // 1, since card_ starts at 0.
    if (player_ && s.card != card_ && s.sound != DoorSound::none) {
      player_->play(sounds_[static_cast<std::size_t>(s.sound)]);
    }
    // Noted even when nothing played, so a card that came without a sound cannot gain one later
    // under the same number.
    card_ = s.card;
    if (leds_) {
      leds_->set({s.ok, s.error, s.offline});
    }
  }

  void settle() override {
    if (leds_) {
      leds_->settle();
    }
    if (player_) {
      player_->settle();
    }
  }

  void close() override {
    if (closed_) {
      return;
    }
    // Makes later signals no-ops and lets the destructor call close() again after an explicit
    // close.
    closed_ = true;
    player_.reset();
    leds_.reset();  // every LED out
  }

 private:
  static std::string dirOf(const std::string& name, const DoorHost& host) {
    if (name.empty()) {
      return {};
    }
    Result<std::string> dir = leds::ledDirectory(name, host.ledClassDir);
    if (!dir) {
      if (host.log) {
        host.log("leds: " + dir.error().message());
      }
      // An LED that cannot be found costs only itself: the empty name marks its place and the door
      // still opens.
      return {};
    }
    return std::move(dir.value());
  }

  std::array<std::shared_ptr<const sound::Samples>, kSounds.size() + 1> sounds_;
  std::unique_ptr<sound::Player> player_;
  // ok, error, offline; written on their own thread.
  std::optional<leds::LedSet> leds_;
  std::uint64_t card_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Door> openDoor(const std::string& soundDevice,
                               const LedNames& leds,
                               const DoorHost& host) {
  if (soundDevice.empty() && leds.ok.empty() && leds.error.empty() && leds.offline.empty()) {
    return nullptr;
  }
  return std::make_unique<KioskDoor>(soundDevice, leds, host);
}

std::unique_ptr<Door> openDoor(const std::string& soundDevice,
                               const LedNames& leds,
                               syslog::Logger* logger) {
  DoorHost host;
  if (logger != nullptr) {
    // The door keeps the bare pointer, so the logger must outlive it.
    host.log = [logger](const std::string& line) { logger->err(line); };
  }
  return openDoor(soundDevice, leds, host);
}

}  // namespace vantry

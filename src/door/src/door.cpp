#include "door/door.hpp"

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
        sounds_[static_cast<std::size_t>(s)] =
            std::make_shared<const sound::Samples>(sound::synthesise(notes));
      }
      player_ = std::make_unique<sound::Player>(sound::Player::Options{
          soundDevice, host.log, std::chrono::milliseconds(50), host.firstSamples});
    }
    add(ok_, names.ok, host);
    add(error_, names.error, host);
    add(offline_, names.offline, host);
  }

  ~KioskDoor() override { close(); }

  void signal(const DoorSignal& s) override {
    if (closed_) {
      return;
    }
    if (player_ && s.card != card_ && s.sound != DoorSound::none) {
      player_->play(sounds_[static_cast<std::size_t>(s.sound)]);
    }
    card_ = s.card;
    set(ok_, s.ok);
    set(error_, s.error);
    set(offline_, s.offline);
  }

  void settle() override {
    if (player_) {
      player_->settle();
    }
  }

  void close() override {
    if (closed_) {
      return;
    }
    closed_ = true;
    player_.reset();
    set(ok_, false);
    set(error_, false);
    set(offline_, false);
  }

 private:
  // Each LED goes out at start: one a crashed run left lit must not tell the
  // door something untrue, and a missing LED or a refused write shows in the
  // log at once.
  static void add(std::optional<leds::Led>& led, const std::string& name, const DoorHost& host) {
    if (name.empty()) {
      return;
    }
    Result<std::string> dir = leds::ledDirectory(name, host.ledClassDir);
    if (!dir) {
      if (host.log) {
        host.log("leds: " + dir.error().message());
      }
      return;
    }
    led.emplace(std::move(dir.value()), host.log);
    led->set(false);
  }
  static void set(std::optional<leds::Led>& led, bool on) {
    if (led) {
      led->set(on);
    }
  }

  std::array<std::shared_ptr<const sound::Samples>, kSounds.size() + 1> sounds_;
  std::unique_ptr<sound::Player> player_;
  std::optional<leds::Led> ok_;
  std::optional<leds::Led> error_;
  std::optional<leds::Led> offline_;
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
    host.log = [logger](const std::string& line) { logger->err(line); };
  }
  return openDoor(soundDevice, leds, host);
}

}  // namespace vantry

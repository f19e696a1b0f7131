// What the door's sound and LEDs should tell, as a value: the model names
// it, as it names the panel's picture, and the door's outputs play and
// light it.
#pragma once

#include <cstdint>

#include "ui/ui.hpp"

namespace vantry {

// The sound of the card that shows: each outcome its own, a refusal or
// error unmistakably apart.
enum class DoorSound { none, checkin, checkout, buffered, refusal };

struct DoorSignal {
  DoorSound sound = DoorSound::none;
  // Which card it is (Model::cardsShown): a new number is a new card, whose
  // sound plays once, even when it is the same sound as the card before.
  std::uint64_t card = 0;
  // The LEDs: ok while a check-in or check-out card shows, error while an
  // error or refusal card shows, offline while the kiosk knows it is
  // offline or scans wait in the buffer.
  bool ok = false;
  bool error = false;
  bool offline = false;
  bool operator==(const DoorSignal&) const = default;
};

// The signal for a model: a function of its card and its offline state.
DoorSignal doorSignal(const Model& m);

}  // namespace vantry

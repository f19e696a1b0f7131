/*
 * Derives the door's signal from the model alone, mapping the outcome on the screen to one sound
 * and its flags.
 */
#include "ui/door_signal.hpp"

namespace vantry {

namespace {

DoorSound soundOf(const Outcome& outcome) {
  if (std::holds_alternative<Buffered>(outcome)) {
    return DoorSound::buffered;
  }
  if (const auto* verdict = std::get_if<CheckinResponse>(&outcome)) {
    switch (verdictKind(*verdict)) {
      case VerdictKind::checkin:
        return DoorSound::checkin;
      case VerdictKind::checkout:
        return DoorSound::checkout;
      // Both leave the switch for the refusal below, where an Error outcome also ends up.
      case VerdictKind::error:
      case VerdictKind::unexpected:
        break;
    }
  }
  return DoorSound::refusal;  // the server's error, a failure, a full queue
}

}  // namespace

DoorSignal doorSignal(const Model& m) {
  DoorSignal signal;
  signal.card = m.cardsShown;
  // Stays true after the server answers again while, say, 3 scans are still buffered.
  signal.offline = m.offlineSince.has_value() || m.bufferCount > 0;
  if (m.result) {
    signal.sound = soundOf(*m.result);
    // A buffered card sets neither ok nor error.
    signal.ok = signal.sound == DoorSound::checkin || signal.sound == DoorSound::checkout;
    signal.error = signal.sound == DoorSound::refusal;
  }
  return signal;
}

}  // namespace vantry

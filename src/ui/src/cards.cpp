// The result cards: which one shows, for how long, and which wait their turn.
#include <cstddef>
#include <optional>
#include <utility>

#include "step.hpp"

namespace vantry {

namespace {

// The card goes up, for five seconds, and for at least one before the next
// attendee's replaces it.
void showCard(Step& s, Outcome outcome, std::optional<Scan> scan) {
  Model& m = s.m;
  m.result = std::move(outcome);
  m.shown = std::move(scan);
  m.cardHeld = true;
  ++m.cardsShown;
  ++m.clearsPending;
  ++m.holdsPending;
  s.after(kResultDuration, ClearResultMsg{});
  s.after(kCardMinimum, CardHeldMsg{});
}

// Puts up the oldest card that waited its turn; false when none waits.
bool showDueCard(Step& s) {
  Model& m = s.m;
  if (m.dueCards.empty()) {
    return false;
  }
  DueCard next = std::move(m.dueCards.front());
  m.dueCards.erase(m.dueCards.begin());
  showCard(s, std::move(next.outcome), std::move(next.scan));
  return true;
}

}  // namespace

void clearCard(Model& m) {
  m.result.reset();
  m.shown.reset();
}

void placeCard(Step& s, Outcome outcome, std::optional<Scan> scan) {
  Model& m = s.m;
  if (m.result && m.cardHeld && (!scan || scan != m.shown)) {
    // Faster than a card a second for long, the oldest due card gives way:
    // its attendee has long passed, and the screen must not fall ever
    // further behind the door.
    if (m.dueCards.size() >= static_cast<std::size_t>(kMaxWaiting)) {
      m.dueCards.erase(m.dueCards.begin());
    }
    m.dueCards.push_back({std::move(outcome), std::move(scan)});
    return;
  }
  showCard(s, std::move(outcome), std::move(scan));
}

void onCardHeld(Step& s) {
  Model& m = s.m;
  if (m.holdsPending > 1) {
    --m.holdsPending;  // a later card's second is still running
    return;
  }
  m.holdsPending = 0;
  m.cardHeld = false;
  if (!showDueCard(s) && m.loading) {
    clearCard(m);  // the card has had its second; the latest scan is under way
  }
}

void onClearResult(Step& s) {
  Model& m = s.m;
  if (m.clearsPending > 1) {
    --m.clearsPending;  // a later card's five seconds are still running
    return;
  }
  m.clearsPending = 0;
  clearCard(m);
  m.cardHeld = false;
  showDueCard(s);
}

}  // namespace vantry

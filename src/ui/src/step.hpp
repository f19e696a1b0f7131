// What the handlers of one update share: the update under way, and the
// result cards, which the scans, the answers and the card timers all move.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "tui/cmd.hpp"
#include "ui/ui.hpp"

namespace vantry {

// One update's next model and the effects it asks for, gathered as the
// update goes.
struct Step {
  Model m;
  Effects effects;

  // Each effect is built in its place in the list.
  template <typename E, typename... Args>
  void add(Args&&... args) {
    effects.emplace_back(std::in_place_type<E>, E{std::forward<Args>(args)...});
  }
  void info(std::string text) { add<Log>(Severity::info, std::move(text)); }
  void error(std::string text) { add<Log>(Severity::err, std::move(text)); }
  void after(tui::Clock::duration delay, TimerMsg msg) { add<After>(delay, std::move(msg)); }
  std::pair<Model, Effects> done() { return {std::move(m), std::move(effects)}; }
};

// Takes the card off the screen.
void clearCard(Model& m);

// A card in its first second keeps the screen unless the next one is for the
// same scan; the next waits its turn (the oldest gives way when too many
// wait). Otherwise it goes up at once.
void placeCard(Step& s, Outcome outcome, std::optional<Scan> scan);

// A card's first second is over: the next card due goes up, or, while a
// scan is under way, the card comes down.
void onCardHeld(Step& s);

// A card's five seconds are over: it comes down, and the next due goes up.
void onClearResult(Step& s);

}  // namespace vantry

#include "ui/texts.hpp"

#include <string>

namespace vantry {

namespace {

// The texts' ids, as the catalogues' template (po/vantry-checkin.pot) lists
// them: xgettext finds them by these names (see po/CMakeLists.txt). The
// panel's words have the context "panel", since they must fit 18
// characters where the screen's need not.
gettext::Message msg(const char* id) {
  return {"", id};
}
gettext::Message panelMsg(const char* context, const char* id) {
  return {context, id};
}
gettext::Message pluralMsg(const char* id, const char* idPlural) {
  return {"", id, idPlural};
}

// One slot of PanelTexts or AttendeeTexts per message, in one list, so the
// messages and the reading of their answers cannot drift apart.
struct Slot {
  gettext::Message message;
  std::string AttendeeTexts::*screen = nullptr;
  std::string PanelTexts::*panel = nullptr;
};

std::vector<Slot> slots() {
  using A = AttendeeTexts;
  using P = PanelTexts;
  return {
      {msg("Check-in Kiosk"), &A::title},
      {msg("Scan your tag..."), &A::prompt},
      {msg("Reading:"), &A::reading},
      {msg("Processing scan..."), &A::loading},
      {msg("CHECKED IN"), &A::checkedIn},
      {msg("CHECKED OUT"), &A::checkedOut},
      {msg("(Extended)"), &A::extended},
      {msg("Unexpected response"), &A::unexpected},
      {msg("SCAN BUFFERED (Offline)"), &A::buffered},
      {msg("Will sync automatically when connection returns"), &A::willSync},
      {msg("Connection Error"), &A::connectionError},
      {msg("Too many scans waiting - please scan again"), &A::queueFull},
      {msg("Tag could not be read: the reader must send decimal digits - please scan again"),
       &A::unreadableCode},
      {msg("Press Esc to quit"), &A::quit},
      {panelMsg("panel", "Scan your tag..."), nullptr, &P::ready},
      {panelMsg("panel", "Processing..."), nullptr, &P::loading},
      {panelMsg("panel", "CHECKED IN"), nullptr, &P::checkedIn},
      {panelMsg("panel", "CHECKED OUT"), nullptr, &P::checkedOut},
      {panelMsg("panel", "CHECKOUT (Ext)"), nullptr, &P::checkoutExtended},
      {panelMsg("panel", "ERROR"), nullptr, &P::error},
      {panelMsg("panel", "SCAN BUFFERED"), nullptr, &P::buffered},
      {panelMsg("panel", "(Offline)"), nullptr, &P::offline},
      // The footer's count: English shows "scan(s)" for every count.
      {pluralMsg("%d scan pending sync", "%d scans pending sync")},
  };
}

}  // namespace

std::string AttendeeTexts::pendingSync(int count) const {
  const unsigned long n = count < 0 ? 0UL : static_cast<unsigned long>(count);
  const std::size_t form = plural.index(n);
  std::string text = form < pending.size() ? pending[form] : pending.front();
  // The count replaces "%d"; nothing else of the text is a format.
  if (const std::size_t at = text.find("%d"); at != std::string::npos) {
    text.replace(at, 2, std::to_string(count));
  }
  return text;
}

const std::shared_ptr<const AttendeeTexts>& AttendeeTexts::english() {
  static const std::shared_ptr<const AttendeeTexts> texts = std::make_shared<const AttendeeTexts>();
  return texts;
}

std::vector<gettext::Message> textMessages() {
  std::vector<gettext::Message> messages;
  for (Slot& s : slots()) {
    messages.push_back(std::move(s.message));
  }
  return messages;
}

AttendeeTexts textsFrom(const gettext::Catalogue& catalogue) {
  AttendeeTexts texts;
  PanelTexts panel;
  const std::vector<Slot> all = slots();
  for (std::size_t i = 0; i < all.size() && i < catalogue.texts.size(); ++i) {
    const std::vector<std::string>& found = catalogue.texts[i];
    if (found.empty()) {
      continue;
    }
    if (all[i].screen != nullptr) {
      texts.*all[i].screen = found.front();
    } else if (all[i].panel != nullptr) {
      panel.*all[i].panel = found.front();
    } else {
      texts.pending = found;
    }
  }
  texts.plural = catalogue.plural;
  texts.panel = std::make_shared<const PanelTexts>(std::move(panel));
  return texts;
}

}  // namespace vantry

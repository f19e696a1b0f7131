// What the attendee reads on the screen and the panel, in one language.
//
// The words are looked up once at startup (English is built in; the others
// come from the GNU gettext catalogues of the "vantry-checkin" domain) into
// this value, which the model carries and the view and the panel picture
// read. The server's own texts (name, event, message) are never translated,
// and neither is anything an operator reads: log lines, standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gettext/catalogue.hpp"
#include "gettext/plural.hpp"
#include "panel/picture.hpp"

namespace vantry {

// The catalogues' domain: the file name of every language's .mo file.
inline constexpr const char* kTextDomain = "vantry-checkin";

struct AttendeeTexts {
  std::string title = "Check-in Kiosk";
  std::string prompt = "Scan your tag...";
  std::string reading = "Reading:";  // before the digits typed so far
  std::string loading = "Processing scan...";
  std::string checkedIn = "CHECKED IN";
  std::string checkedOut = "CHECKED OUT";
  std::string extended = "(Extended)";  // after checkedOut for an extended checkout
  std::string unexpected = "Unexpected response";
  std::string buffered = "SCAN BUFFERED (Offline)";
  std::string willSync = "Will sync automatically when connection returns";
  std::string connectionError = "Connection Error";
  std::string queueFull = "Too many scans waiting - please scan again";
  std::string unreadableCode =
      "Tag could not be read: the reader must send decimal digits - please scan again";
  std::string quit = "Press Esc to quit";
  // The footer's count of scans waiting to be sent, each form with "%d"
  // where the count goes; the plural rule picks the form.
  std::vector<std::string> pending = {"%d scan(s) pending sync", "%d scan(s) pending sync"};
  gettext::PluralRule plural;
  std::shared_ptr<const PanelTexts> panel = PanelTexts::english();

  // "3 scan(s) pending sync", in the language's plural form for count.
  std::string pendingSync(int count) const;

  // The English words, which need no catalogue.
  static const std::shared_ptr<const AttendeeTexts>& english();
};

// The messages to look up in a catalogue, in the order textsFrom reads them.
std::vector<gettext::Message> textMessages();
// The texts from a catalogue's answers to textMessages().
AttendeeTexts textsFrom(const gettext::Catalogue& catalogue);

}  // namespace vantry

// Looking up texts in a GNU gettext catalogue (a .mo file made by msgfmt).
//
// glibc's gettext chooses a catalogue by the process's locale and the
// LANGUAGE variable, and under the locale "C" (a service's, with LANG unset)
// it ignores both and every catalogue. A lookup here names its language
// itself: for the time of the call the messages locale is "C.UTF-8" and
// LANGUAGE the language asked for; both are put back before it returns, so
// nothing else of the process (strerror's texts among them) changes
// language. Call it before other threads start: it changes the environment.
#pragma once

#include <string>
#include <vector>

#include "error/error.hpp"
#include "gettext/plural.hpp"

namespace vantry::gettext {

// One message of the catalogue: its context (may be empty), its id and, for
// a text that counts, the id of its plural.
struct Message {
  std::string context;
  std::string id;
  std::string idPlural{};
};

struct Catalogue {
  // The catalogue's header (the translation of the empty id).
  std::string header;
  PluralRule plural;
  // For each message asked for, in order: its one text, or for a message
  // with a plural every form, form i the one plural.index gives for a count.
  // A message the catalogue lacks keeps its id (and, as forms, the id for
  // form 0 and the plural id for the others).
  std::vector<std::vector<std::string>> texts;
  // The ids of the messages the catalogue has no translation for.
  std::vector<std::string> untranslated{};
};

// The path of the domain's catalogue for language under dir:
// dir/language/LC_MESSAGES/domain.mo.
std::string cataloguePath(const std::string& dir,
                          const std::string& domain,
                          const std::string& language);

// Reads the messages of the domain's catalogue for language from dir. Fails
// when there is no catalogue there, or its header names no usable plural
// rule, or the locale "C.UTF-8" is missing.
Result<Catalogue> lookUp(const std::string& dir,
                         const std::string& domain,
                         const std::string& language,
                         const std::vector<Message>& messages);

}  // namespace vantry::gettext

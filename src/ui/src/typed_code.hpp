// How the reader's keys make a code: the code rules of the kiosk's key
// handling, apart from what a code then does.
//
// A code is what was typed from its first key to its end: Enter, line feed
// or Tab. Only digits make a chip code; a code in which anything else was
// typed (a reader sending hex, a keymap that turns the digit row into
// "&é\"'(") is refused whole, never sent with the digits picked out; so is
// one with pasted text in it. A
// single stray character between scans is no code at all. Named keys
// (arrows, Backspace, function keys) are not typed text and change nothing.
#pragma once

#include <optional>
#include <string>

#include "tui/cmd.hpp"
#include "ui/ui.hpp"

namespace vantry {

// What one key did to the code being typed.
struct CodeKey {
  enum class Kind {
    none,     // no part of a code
    typed,    // characters joined the code
    code,     // the code ended; text is the chip code
    refused,  // the code ended with more than digits in it; text is what
              // was typed, as the log shows it
  };
  Kind kind = Kind::none;
  std::string text;
};

// Feeds one key, other than a quit key, into the model's code.
CodeKey typeKey(Model& m, const tui::KeyMsg& key);

// A gap timer has come; when it is the latest key's, the code still being
// typed is dropped. Returns what was dropped, as the log shows it; none when
// nothing was, or only a lone stray character.
std::optional<std::string> dropStaleCode(Model& m);

// Typed text as a log line may show it: printable characters only, and at
// most kShownTyped of them, then "...".
inline constexpr std::size_t kShownTyped = 32;
std::string shownTyped(const std::string& typed);

}  // namespace vantry

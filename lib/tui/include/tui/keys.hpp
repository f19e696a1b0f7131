// Key decoding: the bytes a terminal sends in raw mode, turned into key
// messages.
//
// Every printable character becomes a message of its own, also when several
// arrive in one read: a tag reader types a whole chip code in a few
// milliseconds, and a model that collects one character per message must
// see each of them. Only a bracketed paste stays one message.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tui/cmd.hpp"

namespace vantry::tui {

// Whether more bytes may still follow the ones being decoded: at the end, an
// unfinished sequence is no longer waited for.
enum class InputEnd { more, atEnd };

class KeyDecoder {
 public:
  // How long an unfinished escape sequence or UTF-8 character may wait for
  // its remaining bytes before it is taken as what has arrived.
  static constexpr Clock::duration kSequenceWait = std::chrono::milliseconds(50);
  // The same for an unfinished bracketed paste, which may be long.
  static constexpr Clock::duration kPasteWait = std::chrono::seconds(1);

  // Decodes the bytes of one read. A sequence that the bytes leave unfinished
  // is kept and completed by the next call.
  std::vector<KeyMsg> feed(std::string_view bytes);

  // Decodes what is still kept, as if nothing more will come: a lone ESC is
  // the Escape key, an unfinished paste is delivered as it stands, and an
  // unfinished escape sequence is dropped.
  std::vector<KeyMsg> finish();

  bool pending() const { return !kept_.empty(); }
  // How long to wait for the rest of what is kept.
  Clock::duration wait() const;

 private:
  std::vector<KeyMsg> decode(InputEnd end);

  std::string kept_;
};

// Decodes bytes that arrived in one read with nothing after them.
std::vector<KeyMsg> decodeKeys(std::string_view bytes);

}  // namespace vantry::tui

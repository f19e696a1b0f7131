#include "typed_code.hpp"

#include <string_view>
#include <utility>

#include "utf8/properties.hpp"
#include "utf8/utf8.hpp"

namespace vantry {

namespace {

// A refused code keeps no more than this many characters: enough for its
// log line to show that it was cut.
constexpr std::size_t kKeptTyped = kShownTyped + 1;

bool isEndKey(const tui::KeyMsg& key) {
  return !key.paste && (key.text == "enter" || key.text == "ctrl+j" || key.text == "tab");
}

// The characters a key typed: a pasted text, or one character; none for a
// named key ("backspace", "alt+1", "up").
std::optional<std::string_view> typedText(const tui::KeyMsg& key) {
  std::string_view text = key.text;
  if (key.paste) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
      text = text.substr(1, text.size() - 2);
    }
    return text;
  }
  if (text.empty() || utf8::decode(text, 0).size != text.size()) {
    return std::nullopt;
  }
  return text;
}

bool printable(char32_t cp) {
  return cp != utf8::kInvalid && !utf8::isControl(cp) && !utf8::isFormat(cp);
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); at += utf8::decode(s, at).size) {
    ++n;
  }
  return n;
}

// Ends the code being typed and hands back what it was.
struct Ended {
  std::string text;
  bool refused = false;
  int keys = 0;
};
Ended endCode(Model& m) {
  Ended e{std::exchange(m.input, {}), m.inputRefused, m.inputKeys};
  m.inputRefused = false;
  m.inputKeys = 0;
  return e;
}

// A single character other than a digit, with nothing before or after it
// in the code: a key bumped between scans, not a read.
bool loneStrayKey(const Ended& e) {
  return e.refused && e.keys == 1;
}

}  // namespace

std::string shownTyped(const std::string& typed) {
  std::string out;
  std::size_t shown = 0;
  for (std::size_t at = 0; at < typed.size();) {
    const utf8::Decoded d = utf8::decode(typed, at);
    if (printable(d.cp)) {
      if (shown == kShownTyped) {
        return out + "...";
      }
      out.append(typed, at, d.size);
      ++shown;
    }
    at += d.size;
  }
  return out;
}

CodeKey typeKey(Model& m, const tui::KeyMsg& key) {
  if (isEndKey(key)) {
    if (m.inputKeys == 0) {
      return {};
    }
    Ended e = endCode(m);
    if (loneStrayKey(e)) {
      return {};
    }
    if (e.refused) {
      return {CodeKey::Kind::refused, shownTyped(e.text)};
    }
    return {CodeKey::Kind::code, std::move(e.text)};
  }
  const std::optional<std::string_view> text = typedText(key);
  if (!text || text->empty()) {
    return {};
  }
  if (key.paste) {
    m.inputRefused = true;  // pasted, not typed key by key: no reader's code
  }
  for (std::size_t at = 0; at < text->size();) {
    const utf8::Decoded d = utf8::decode(*text, at);
    const std::string_view ch = text->substr(at, d.size);
    at += d.size;
    if (!printable(d.cp)) {
      m.inputRefused = true;  // a control character in a paste is no digit either
      continue;
    }
    if (ch.size() != 1 || ch[0] < '0' || ch[0] > '9') {
      m.inputRefused = true;
    }
    // The code of digits is kept whole, however long; a refused one only
    // for its log line.
    if (!m.inputRefused || characters(m.input) < kKeptTyped) {
      m.input.append(ch);
    }
  }
  ++m.inputKeys;
  return {CodeKey::Kind::typed, {}};
}

std::optional<std::string> dropStaleCode(Model& m) {
  if (m.inputGapsPending > 1) {
    --m.inputGapsPending;  // a later key's gap is still running
    return std::nullopt;
  }
  m.inputGapsPending = 0;
  if (m.inputKeys == 0) {
    return std::nullopt;
  }
  const Ended e = endCode(m);
  if (loneStrayKey(e)) {
    return std::nullopt;
  }
  return shownTyped(e.text);
}

}  // namespace vantry

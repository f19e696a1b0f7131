// Where a terminal escape sequence ends, by the one rule every writer and
// measurer of terminal text shares.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantry::utf8 {

struct EscapeSequence {
  std::size_t size = 0;   // bytes it takes, ESC included
  bool complete = false;  // false when broken off or cut short by the end
};

namespace detail {

// From s[from] on, bytes 0x20 up to firstFinal continue the sequence and a
// byte from firstFinal to 0x7E ends it; anything else breaks it off.
inline EscapeSequence runToFinal(std::string_view s, std::size_t from, unsigned char firstFinal) {
  for (std::size_t i = from; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= firstFinal && b <= 0x7e) {
      return {i + 1, true};
    }
    if (b < 0x20 || b >= firstFinal) {
      return {i, false};
    }
  }
  return {s.size(), false};
}

}  // namespace detail

// The escape sequence at the start of s (s[0] is ESC):
// - CSI, ESC [ then parameter bytes (0x30-0x3F) and intermediates
//   (0x20-0x2F) up to a final byte 0x40-0x7E;
// - the string sequences OSC, DCS, SOS, PM and APC (ESC ] P X ^ _) up to BEL
//   or ESC \;
// - any other, ESC, intermediates (0x20-0x2F), then a final byte 0x30-0x7E.
// One broken off by a byte that can't belong to it ends before that byte and
// is incomplete, as is one the text ends inside.
inline EscapeSequence escapeSequence(std::string_view s) {
  if (s.size() < 2) {
    return {s.size(), false};
  }
  const char kind = s[1];
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') {
        return {i + 1, true};
      }
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
        return {i + 2, true};
      }
    }
    return {s.size(), false};
  }
  // CSI's parameter bytes continue it as intermediates do; a final byte
  // there starts at '@' instead of '0'.
  return kind == '[' ? detail::runToFinal(s, 2, 0x40) : detail::runToFinal(s, 1, 0x30);
}

}  // namespace vantry::utf8

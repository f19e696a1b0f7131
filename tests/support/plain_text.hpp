// What a terminal frame says, without its styles.
#pragma once

#include <string>
#include <string_view>

#include "utf8/escape.hpp"
#include "utf8/utf8.hpp"

namespace vantry {

// The text with its escape sequences dropped; a byte that is no UTF-8
// becomes U+FFFD, as the terminal shows it.
inline std::string stripAnsi(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += utf8::escapeSequence(std::string_view(s).substr(i)).size;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s, i);
    if (d.cp == utf8::kInvalid) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s, i, d.size);
    }
    i += d.size;
  }
  return out;
}

}  // namespace vantry

/*
 * Builds compact JSON text by appending to a string. stringObject writes the punctuation and
 * passes each key and value through appendString, which takes ASCII one byte at a time, trying
 * shortEscape first, and hands anything from 0x80 up to the UTF-8 decoder one sequence at a time.
 */
#include "json/writer.hpp"

#include "utf8/utf8.hpp"

namespace vantry::json {

namespace {

void appendUnicodeEscape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  // Takes the four hex digits from the highest down: 0x1f becomes 001f and 0x2028 becomes 2028. A
  // value above 0xFFFF would lose its upper bits.
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

// JSON's two-character escape for c, or nullptr where it has none.
const char* shortEscape(unsigned char c) {
  static constexpr struct {
    char c;
    const char* escape;
  } kShort[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
                {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
  for (const auto& e : kShort) {
    if (e.c == static_cast<char>(c)) {
      return e.escape;
    }
  }
  return nullptr;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* escape = shortEscape(c)) {
        out.append(escape);
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        appendUnicodeEscape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s, i);
    // Each failed decode yields one replacement, and d.size then says how far to skip, so it must
    // be at least 1 for the loop to end.
    if (d.cp == utf8::kInvalid) {
      out.append("\\ufffd");
    } else if (d.cp == 0x2028 || d.cp == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(d.cp));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

// Duplicate keys are written as given, and an empty list yields {}.
std::string stringObject(std::initializer_list<Member> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    appendString(out, key);
    out.push_back(':');
    appendString(out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace vantry::json

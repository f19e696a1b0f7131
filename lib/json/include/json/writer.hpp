// Compact JSON writing with one fixed escaping: the wire body of a check-in
// and a line of the scan buffer must come out byte for byte the same way.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vantry::json {

// Appends s as a JSON string (with its quotes). Quote and backslash are
// escaped; \b \f \n \r \t; other controls below 0x20 as \u00xx (lower-case
// hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029 escaped; every byte
// that is not part of valid UTF-8 as \ufffd; everything else as is.
void appendString(std::string& out, std::string_view s);

// A compact object of string members, in the order given:
// {"k1":"v1","k2":"v2"} with no white space.
using Member = std::pair<std::string_view, std::string_view>;
std::string stringObject(std::initializer_list<Member> members);

}  // namespace vantry::json

// The buffer's line format: one stored scan as one line of JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "buffer/buffer.hpp"

namespace vantry::buffer {

// The longest line the reader accepts, a carriage return before the line
// feed included. The first longer line ends the reading of the file.
inline constexpr std::size_t kMaxLine = 65535;

// A line in the buffer's format, line feed included.
std::string encodeLine(const BufferedScan& scan);

// A key as a line may hold it: what the kiosk makes (a UUID) or anything
// alike that is safe in a quoted header value. A hand-edited line with
// anything else counts as one without a key, and gets a new one.
bool validKey(const std::string& key);

// The scan a line holds; none when it is not a JSON object or its chip code
// or scan time is not a string. A missing field stays empty.
std::optional<BufferedScan> decodeLine(std::string_view line);

// An unsent entry as it goes back into the file: encoded again from its
// fields, unless that would no longer fit the line reader (each invalid byte
// of a hand-edited line grows to a three-byte U+FFFD), in which case the line
// goes back as it was read, so later reads still reach it and what follows.
std::string rewrittenLine(const BufferedScan& scan, const std::string& asRead);

}  // namespace vantry::buffer

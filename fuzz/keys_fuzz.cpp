// Key decoding on arbitrary terminal input, in one read and split into many.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "tui/keys.hpp"

namespace {

using vantry::tui::KeyDecoder;
using vantry::tui::KeyMsg;

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The invariants the kiosk relies on: it collects a chip code one digit key
// at a time and submits on "enter".
void checkKeys(std::string_view bytes, const std::vector<KeyMsg>& keys) {
  std::size_t digitPos = 0;
  std::size_t enters = 0;
  for (const KeyMsg& k : keys) {
    FUZZ_CHECK(!k.text.empty());
    FUZZ_CHECK(vantry::fuzz::validUtf8(k.text));
    if (k.paste) {
      FUZZ_CHECK(k.text.size() >= 2 && k.text.front() == '[' && k.text.back() == ']');
      continue;
    }
    if (allDigits(k.text)) {
      // One digit per message, and each one typed, in this order.
      FUZZ_CHECK(k.text.size() == 1);
      digitPos = bytes.find(k.text[0], digitPos);
      FUZZ_CHECK(digitPos != std::string_view::npos);
      ++digitPos;
    }
    if (k.text == "enter") {
      ++enters;
    }
  }
  FUZZ_CHECK(enters <= static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\r')));
}

// Feeds the bytes in pieces whose sizes come from the bytes themselves, or
// one byte at a time, and finishes as a pause in the input would.
std::vector<KeyMsg> decodeInPieces(std::string_view bytes, bool bytewise) {
  KeyDecoder decoder;
  std::vector<KeyMsg> keys;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t len = bytewise ? 1 : 1 + static_cast<unsigned char>(bytes[pos]) % 7;
    for (KeyMsg& k : decoder.feed(bytes.substr(pos, len))) {
      keys.push_back(std::move(k));
    }
    pos += len;
  }
  for (KeyMsg& k : decoder.finish()) {
    keys.push_back(std::move(k));
  }
  FUZZ_CHECK(!decoder.pending());
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vantry::fuzz::asText(data, size);
  const std::vector<KeyMsg> whole =
      vantry::fuzz::noThrow("decodeKeys", [&] { return vantry::tui::decodeKeys(bytes); });
  checkKeys(bytes, whole);
  // A sequence split across reads is kept and completed, so where the reads
  // split the input does not change the keys.
  FUZZ_CHECK(decodeInPieces(bytes, false) == whole);
  FUZZ_CHECK(decodeInPieces(bytes, true) == whole);
  return 0;
}

// The configuration loader on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "config/config.hpp"

namespace {

// "line:column text", both numbers written out, the text not empty.
bool startsWithPosition(std::string_view msg) {
  const std::size_t colon = msg.find(':');
  const std::size_t blank = msg.find(' ');
  return colon != std::string_view::npos && colon > 0 && blank != std::string_view::npos &&
         blank > colon + 1 && blank + 1 < msg.size() &&
         msg.find_first_not_of("0123456789") == colon &&
         msg.find_first_not_of("0123456789", colon + 1) == blank;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantry;
  const std::string text(fuzz::asText(data, size));
  const Result<Config> cfg = fuzz::noThrow("decodeConfig", [&] { return decodeConfig(text); });
  if (!cfg) {
    // A startup failure prints this text after "parsing config: "; the
    // operator is always told where the problem is.
    FUZZ_CHECK(startsWithPosition(cfg.error().message()));
    return 0;
  }
  // The reader refuses text that is not UTF-8 wherever it reads, so every
  // value is printable as it stands.
  FUZZ_CHECK(fuzz::validUtf8(cfg->endpoint));
  FUZZ_CHECK(fuzz::validUtf8(cfg->username));
  FUZZ_CHECK(fuzz::validUtf8(cfg->password));
  return 0;
}

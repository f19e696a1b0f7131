// The configuration loader on arbitrary file contents.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantry;
  const std::string text(fuzz::asText(data, size));
  const Result<Config> cfg = fuzz::noThrow("decodeConfig", [&] { return decodeConfig(text); });
  if (!cfg) {
    // A startup failure prints this text; an empty one would tell the
    // operator nothing.
    FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  // Text that is not UTF-8 is refused, so whatever was accepted is printable
  // as it stands.
  FUZZ_CHECK(fuzz::validUtf8(text));
  FUZZ_CHECK(fuzz::validUtf8(cfg->Endpoint));
  FUZZ_CHECK(fuzz::validUtf8(cfg->Username));
  FUZZ_CHECK(fuzz::validUtf8(cfg->Password));
  return 0;
}

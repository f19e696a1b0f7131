// The check-in client's reading of an answer body, under every kind of
// status the server may send with it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "api.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantry;
  const std::string_view body = fuzz::asText(data, size);
  constexpr std::array<long, 6> kStatuses = {200, 201, 400, 404, 500, 302};
  std::optional<CheckinResponse> first;
  for (const long status : kStatuses) {
    const auto answer =
        fuzz::noThrow("decodeCheckinAnswer", [&] { return decodeCheckinAnswer(status, body); });
    if (!answer) {
      // The server did receive the scan: a bad answer must never pass for
      // an unreachable server, or the scan would be buffered and sent again.
      FUZZ_CHECK(!isConnectivityError(&answer.error()));
      FUZZ_CHECK(!answer.error().message().empty());
      FUZZ_CHECK(!first);
      continue;
    }
    // A verdict always says what kind it is, and its texts reach the screen
    // as UTF-8.
    FUZZ_CHECK(!answer->Type.empty());
    for (const std::string* text :
         {&answer->Type, &answer->Message, &answer->Name, &answer->EventTitle}) {
      FUZZ_CHECK(fuzz::validUtf8(*text));
    }
    // Only a 401 is judged by its status; any other answer by its body.
    if (status == kStatuses.front()) {
      first = answer.value();
    }
    FUZZ_CHECK(first && *first == answer.value());
  }
  const auto denied = decodeCheckinAnswer(401, body);
  FUZZ_CHECK(!denied && denied.error().message() == "authentication failed (401)");
  FUZZ_CHECK(!isConnectivityError(&denied.error()));
  return 0;
}

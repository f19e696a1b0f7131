// What a check-in is, as values: the server's verdict and how far an
// exchange got. The client produces them, the buffer's flush and the kiosk
// model read them; none of them needs the others for it.
#pragma once

#include <string>

namespace vantry {

struct CheckinResponse {
  std::string type;
  std::string message;
  std::string name;
  std::string eventTitle;
  bool extended = false;

  bool operator==(const CheckinResponse&) const = default;
};

// What a verdict from the server means. The answer's "type" text is read in
// verdictKind alone; everything else switches on the kind.
enum class VerdictKind { checkin, checkout, error, unexpected };

inline VerdictKind verdictKind(const CheckinResponse& response) {
  if (response.type == "checkin") {
    return VerdictKind::checkin;
  }
  if (response.type == "checkout") {
    return VerdictKind::checkout;
  }
  if (response.type == "error") {
    return VerdictKind::error;
  }
  return VerdictKind::unexpected;
}

// How far an exchange got, told by its failure (none: a verdict came back).
enum class Reach {
  // An answer's head came back: the server is there, whatever the answer
  // was (a verdict, a 401, a body that broke off or is not a verdict).
  answered,
  // No answer, and the way to the server said so at once: refused,
  // unreachable, a rejected certificate. Trying again costs nothing.
  failedFast,
  // No answer until a time limit ran out: no connection within its bound, no
  // answer head within the exchange's limit, a name look-up that timed out.
  // The uplink is likely dead; trying again costs the same wait.
  failedSlow,
};

}  // namespace vantry

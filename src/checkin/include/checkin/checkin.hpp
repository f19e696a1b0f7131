// What a check-in is, as values: the server's verdict, how far an exchange
// got and what one send of a stored scan came to. The client produces them,
// the buffer's flush and the kiosk model read them; none of them needs the
// others for it.
#pragma once

#include <optional>
#include <string>

#include "error/error.hpp"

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

// What sending one stored scan came to.
struct Delivery {
  // How far the exchange got.
  Reach reach = Reach::answered;
  // The server has the scan: a verdict came back (any verdict, an "error"
  // one too), or an answer whose body could not be read after its head (err
  // says why); sending it again would check the attendee in or out twice.
  // Not taken: err says why, and the scan must be kept for a later send.
  bool taken = false;
  std::optional<Error> err = std::nullopt;
  // Not taken, and the server refused this scan alone: its key came with
  // another request before (a 422). The scan is kept, and the scans after
  // it may still go.
  bool refusedAlone = false;
};

// A scan the server took whose answer broke off after its head: delivered,
// verdict unknown.
struct UnreadableAnswer {
  std::string chipCode;
  Error err;
};

// A stored scan the server refused for its key: moved, with the server's
// reason, to the refused file beside the buffer for a person to look at
// (kept in the buffer when it could not be written there), named in the log
// by its key.
struct RefusedScan {
  std::string chipCode;
  std::string key;
  Error err;
  bool moved = false;
};

}  // namespace vantry

// The soak's verdict: what the kiosks showed, held against what the server
// took in.
#pragma once

#include <vector>

#include "soak_lane.hpp"
#include "soak_server.hpp"

namespace vantry::soak {

struct Tally {
  int submitted = 0;  // Enter keys the kiosk took (a card showed, or it was killed meanwhile)
  int answered = 0;
  int buffered = 0;
  int errors = 0;         // error cards: shown as failed, not retried by design
  int errorsTakenIn = 0;  // ... that the server had taken in nonetheless
  int interrupted = 0;    // killed before a card: may or may not have reached the server
  int notTaken = 0;
  int delivered = 0;       // distinct scans the server took in
  int duplicated = 0;      // extra deliveries of a scan
  int dupAnswerLost = 0;   // ... the earlier one taken in, its answer lost (time-out, reset)
  int dupKilledFlush = 0;  // ... the earlier one sent by a flush that a kill cut short
  int dupUnexplained = 0;
  int lost = 0;         // shown as answered or buffered, never taken in
  int badScanTime = 0;  // buffered, but no delivery carries a scan time from its moment
  int strangers = 0;    // deliveries of chip codes never typed
};

Tally check(const std::vector<const LaneReport*>& lanes, const std::vector<Delivery>& ledger);

}  // namespace vantry::soak

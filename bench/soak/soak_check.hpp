// The soak's verdict: what the kiosks showed, held against what the server
// took in.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "soak_lane.hpp"
#include "soak_server.hpp"

namespace vantry::soak {

// Seconds over a set of scans, by nearest rank.
struct Spread {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

// A stretch of the run, as the kiosks' clock tells it.
struct Window {
  std::chrono::system_clock::time_point from;
  std::chrono::system_clock::time_point to;
  Mode mode = Mode::blackHole;
  std::chrono::steady_clock::time_point
      back;  // the server's return, as the ledger's clock tells it
};

// The scans buffered during one black hole, and how long after the server's
// return the last of them reached it.
struct Backlog {
  Mode mode = Mode::blackHole;
  int scans = 0;
  int delivered = 0;
  double lastDeliveredAfter = 0;  // seconds after the server's return
};

struct Tally {
  int submitted = 0;  // Enter keys the kiosk took (a card showed, or it was killed meanwhile)
  int answered = 0;
  int buffered = 0;
  int errors = 0;                   // error cards: shown as failed, not retried by design
  int errorsCut = 0;                // ... the server had taken the scan in and its answer broke off
                                    // after the head ("reading response: ..."): shown, not retried
  int errorsTakenIn = 0;            // ... any other the server had taken in: the card was wrong
  int interrupted = 0;              // killed before a card: may or may not have reached the server
  int notTaken = 0;                 // lanes that wait for the ready screen: no card for the Enter
  int doorTyped = 0;                // door queue: scans typed at the fixed pace
  int doorTaken = 0;                // ... whose Enter the kiosk took
  int doorDuringCard = 0;           // ... typed while a card showed
  int doorDuringCheckin = 0;        // ... typed while a check-in was under way
  int doorDropped = 0;              // ... whose keys the kiosk dropped
  int doorUnseen = 0;               // ... whose card was not told apart from the one before
  int doorCardless = 0;             // ... taken, and no card ever came (a loss)
  int doorNotRecorded = 0;          // ... typed, and never reached the server
  int doorLost = 0;                 // ... of them, without an error card: read and lost
  Spread doorEnterToCard;           // Enter to its card, door queue
  Spread doorEnterToCardBlackHole;  // ... for scans typed while the server was a black hole
  Spread doorEnterToCardAcceptHole;  // ... of them, a black hole that accepts and never answers
  Spread doorEnterToCardSynHole;     // ... of them, a black hole that drops connection attempts
  Spread readyEnterToCard;           // Enter to its card, lanes that wait for the ready screen
  Spread scanTimeLag;                // a buffered scan's stored scan time after its Enter
  int delivered = 0;                 // distinct scans the server took in
  int duplicated = 0;                // extra deliveries of a scan
  int dupAnswerLost = 0;   // ... the earlier one taken in, its answer lost (time-out, reset)
  int dupKilledFlush = 0;  // ... the earlier one sent by a flush that a kill cut short
  int dupUnexplained = 0;
  int replays = 0;      // deliveries whose key the server had taken in: answered, not counted
  int lost = 0;         // shown as answered or buffered, never taken in
  int badScanTime = 0;  // buffered, but no delivery carries a scan time from its moment
  int strangers = 0;    // deliveries of chip codes never typed
  std::vector<Backlog> backlogs;  // one per black hole, in order
};

// A busy door killed at random and restarted: every scan the kiosk read must
// reach the server once.
struct KillDoorTally {
  int typed = 0;  // scans typed into a running kiosk
  int read = 0;   // ... that the kiosk read: seen on its disk (journal or buffer), or at the server
  int notRead = 0;    // ... neither: still in the terminal, in memory only at a kill, or refused
  int atServer = 0;   // scans read that the server took in
  int twice = 0;      // extra deliveries the server counted (replays of a key it had are not)
  int replays = 0;    // requests whose key the server had: answered, not counted
  int lost = 0;       // read and never taken in
  int strangers = 0;  // deliveries of chip codes never typed
};

KillDoorTally checkKillDoor(const std::vector<const LaneReport*>& lanes,
                            const std::vector<Delivery>& ledger);

Tally check(const std::vector<const LaneReport*>& lanes,
            const std::vector<Delivery>& ledger,
            const std::vector<Window>& blackHoles);

}  // namespace vantry::soak

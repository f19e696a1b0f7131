// One kiosk of the soak: the real binary in its own pseudo-terminal, with its
// own TMPDIR (so its own buffer file), typing scans one after another, each
// when the ready screen shows, and killed with SIGKILL when told to; or, as a
// door queue, typing a scan at a fixed pace whatever the screen shows.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry::soak {

enum class Outcome {
  answered,     // a verdict card
  buffered,     // "SCAN BUFFERED (Offline)"
  error,        // an error card: the kiosk told the attendee it failed
  interrupted,  // killed before any card showed
  notTaken,     // the kiosk showed nothing for the Enter
  cardless,     // door queue: the kiosk took the Enter and never showed a card
  unseen,       // door queue: the card of a later scan came first, so this one's card looked
                // the same as the one before it and was not told apart
};

struct ScanRecord {
  std::string chipCode;
  Outcome outcome = Outcome::notTaken;
  std::chrono::system_clock::time_point typed;
  std::chrono::system_clock::time_point shown;
  std::string errorCard;  // the screen's text when the outcome is an error card
  bool doorQueue = false;
  bool enterTaken = false;          // door queue: a card came for it, or for a scan typed after it
  bool typedDuringCard = false;     // door queue: a card showed as it was typed
  bool typedDuringCheckin = false;  // door queue: a check-in was under way as it was typed
};

struct LaneReport {
  std::vector<ScanRecord> scans;
  std::vector<std::chrono::steady_clock::time_point> kills;
  int crashes = 0;         // the kiosk ended without our kill
  bool drained = false;    // buffer file gone once the server stayed up
  bool quitClean = false;  // exit status 0 after Esc
  // Kill-door lanes: every chip code typed into a running kiosk, in order,
  // and those seen on its disk (journal or buffer file) at any look, the
  // last look taken with the kiosk stopped just before each kill.
  std::vector<std::string> typedLive;
  std::set<std::string> onDisk;
  int killsWithScansOpen = 0;  // kills that found scans read and not yet settled
  int scansOpenAtKills = 0;    // those scans (on the wire or waiting), over all kills
};

class Lane {
 public:
  Lane(int id, std::string binary, std::string url, unsigned seed);

  // Types `count` scans; a kill requested meanwhile lands at a random moment
  // within the next scan (during the check-in or while its card shows).
  // Each finished scan counts up `progress`.
  void run(int count, std::atomic<int>& progress);
  // Types `count` scans, one every `pace` from the first ready screen on,
  // whether or not the kiosk is ready (as a queue at the door does), and
  // notes for each Enter whether the kiosk took it and when its card came.
  // Never killed.
  void runDoorQueue(int count, std::chrono::milliseconds pace, std::atomic<int>& progress);
  // A busy door whose kiosk the watchdog restarts: types `count` scans, one
  // every `paceMin`..`paceMax` (at random) from the ready screen on, and
  // kills the kiosk with SIGKILL every `killMin`..`killMax` of typing (and
  // once more just after the last scan), starting it again on the same
  // TMPDIR and typing on once it shows the ready screen. Before each kill the
  // kiosk is stopped (SIGSTOP) and its journal and buffer files read, so
  // every scan it had put on disk is known.
  void runKillDoor(int count,
                   std::chrono::milliseconds paceMin,
                   std::chrono::milliseconds paceMax,
                   std::chrono::milliseconds killMin,
                   std::chrono::milliseconds killMax,
                   std::atomic<int>& progress);
  void requestKill() { killRequested_ = true; }
  // Waits (the server staying up) until the buffer file is gone, then quits.
  void drainAndQuit(std::chrono::seconds limit);

  const LaneReport& report() const { return report_; }
  std::string bufferPath() const { return dir_.file("vantry-checkin-buffer.jsonl"); }
  std::string journalPath() const { return dir_.file("vantry-checkin-journal.jsonl"); }

 private:
  void ensureRunning();
  void scanOnce(const std::string& chipCode);
  void killNow();
  // Kill-door lanes: notes the chip codes in the journal and buffer files;
  // the number of scans the journal holds open (read, not yet released).
  int lookAtDisk();
  bool exitedOnItsOwn();
  std::string nextCode();
  void countUp(std::atomic<int>& progress);
  // Door queue: looks at the screen for the cards shown.
  void followDoorQueue();
  void cardFor(std::size_t scan, Outcome card);

  int id_;
  std::string binary_;
  std::string url_;
  std::mt19937 rng_;
  testing::TempDir dir_;
  std::unique_ptr<testing::PtyProcess> kiosk_;
  std::atomic<bool> killRequested_{false};
  bool killDoor_ = false;
  int next_ = 0;
  LaneReport report_;
  // Door queue: the card screen seen last and since when, the last one that
  // counted as drawn, and the scans typed and still awaiting their cards,
  // oldest first.
  std::string candidate_;
  std::chrono::steady_clock::time_point candidateSince_{};
  std::string settled_;
  int settledPending_ = 0;
  std::vector<std::size_t> awaiting_;
};

}  // namespace vantry::soak

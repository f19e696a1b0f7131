/*
 * Compares what the lanes typed and saw with what the server recorded, joined by chip code, and
 * returns the counts. check files each scan under its outcome, collects latencies, then looks the
 * code up among the deliveries to find losses, duplicates and wrong scan times. checkKillDoor asks
 * less: whether each code typed live was read, arrived, and was counted once. Both leave their
 * input unchanged and name the offending codes on stderr.
 */
#include "soak_check.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace vantry::soak {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DDTHH:MM:SSZ" as a time; nothing when it has another form.
std::optional<SysTime> parseScanTime(const std::string& s) {
  std::tm tm{};
  // The length is tested too, because strptime ignores text after the part it matched.
  if (s.size() != 20 || strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, as the Z demands; mktime would shift them by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

double secondsBetween(SysTime from, SysTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Percentiles by nearest rank, so each figure is a value that was measured. Takes a copy because
// it sorts; no values leave the default Spread with a count of 0.
Spread spreadOf(std::vector<double> v) {
  Spread s;
  s.count = v.size();
  if (v.empty()) {
    return s;
  }
  std::sort(v.begin(), v.end());
  const auto rank = [&](double q) {
    // For 10 values the median is rank 5 and p99 is ceil(9.9) = 10, the largest.
    const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::max<std::size_t>(r, 1) - 1];
  };
  s.median = rank(0.5);
  s.p99 = rank(0.99);
  s.max = v.back();
  return s;
}

bool scanTimeFits(const ScanRecord& rec, const std::vector<const Delivery*>& got) {
  using std::chrono::seconds;
  for (const Delivery* d : got) {
    const auto t = parseScanTime(d->scannedAt);
    // One fitting delivery is enough. The second of slack is needed since scan times are whole
    // seconds: an Enter at 05.7 may be stamped 05, before it was typed.
    if (t && *t >= rec.typed - seconds(1) && *t <= rec.shown + seconds(1)) {
      return true;
    }
  }
  return false;
}

// A card's lines without the padding around them, joined by " | ".
std::string cardText(const std::string& screen) {
  std::string out;
  std::size_t from = 0;
  while (from < screen.size()) {
    std::size_t nl = screen.find('\n', from);
    if (nl == std::string::npos) {
      nl = screen.size();
    }
    const std::size_t first = screen.find_first_not_of(' ', from);
    // On a blank line the first non-blank is the line break itself or nothing, so the line is
    // skipped.
    if (first < nl) {
      const std::size_t last = screen.find_last_not_of(' ', nl - 1);
      out += (out.empty() ? "" : " | ") + screen.substr(first, last - first + 1);
    }
    from = nl + 1;
  }
  return out;
}

// The count a scan goes into by its outcome.
int& countOf(const ScanRecord& rec, Tally& t) {
  switch (rec.outcome) {
    case Outcome::answered:
      return t.answered;
    case Outcome::buffered:
      return t.buffered;
    case Outcome::error:
      return t.errors;
    case Outcome::interrupted:
      return t.interrupted;
    case Outcome::cardless:
      return t.doorCardless;
    case Outcome::unseen:
      return t.doorUnseen;
    case Outcome::notTaken:
      break;
  }
  // Only notTaken gets here; a scan from the door's queue is counted apart from one typed at a
  // ready kiosk.
  return rec.doorQueue ? t.doorDropped : t.notTaken;
}

// A scan counts as submitted unless the kiosk showed nothing for its Enter.
void countOutcome(const ScanRecord& rec, Tally& t) {
  ++countOf(rec, t);
  if (rec.outcome != Outcome::notTaken) {
    t.submitted++;
  }
}

bool isCard(Outcome o) {
  return o == Outcome::answered || o == Outcome::buffered || o == Outcome::error;
}

// Sorts out why a scan reached the server more than once.
void countDuplicates(const std::vector<const Delivery*>& got, const LaneReport& lane, Tally& t) {
  // Each delivery is compared with the one before it in ledger order, so three deliveries make two
  // duplicates.
  for (std::size_t i = 1; i < got.size(); ++i) {
    t.duplicated++;
    const Delivery& before = *got[i - 1];
    bool killBetween = false;
    for (const auto& k : lane.kills) {
      killBetween = killBetween || (k >= before.at && k <= got[i]->at);
    }
    // Tested first: after a stalled or reset answer the duplicate counts as a lost answer, even if
    // a kill also fell in between.
    if (before.mode == Mode::stall || before.mode == Mode::reset) {
      t.dupAnswerLost++;
    } else if (!before.scannedAt.empty() && killBetween) {
      t.dupKilledFlush++;
    } else {
      t.dupUnexplained++;
      std::fprintf(stderr, "unexplained duplicate of %s\n", got[i]->chipCode.c_str());
    }
  }
}

}  // namespace

Tally check(const std::vector<const LaneReport*>& lanes,
            const std::vector<Delivery>& ledger,
            const std::vector<Window>& blackHoles) {
  std::map<std::string, std::vector<const Delivery*>> byCode;
  // Every request for a scan, replays included: the scan time a kiosk sent
  // is checked on each, counted or not.
  std::map<std::string, std::vector<const Delivery*>> sentByCode;
  Tally t;
  for (const Delivery& d : ledger) {
    sentByCode[d.chipCode].push_back(&d);
    // A server that honours keys counts a replay of a key it had as
    // nothing: it is not a delivery of the scan.
    if (d.replay) {
      t.replays++;
      continue;
    }
    byCode[d.chipCode].push_back(&d);
  }
  std::vector<double> doorLatency;
  std::vector<double> doorBlackHoleLatency;
  std::vector<double> doorAcceptHoleLatency;
  std::vector<double> doorSynHoleLatency;
  for (const Window& w : blackHoles) {
    // One backlog for each window at the same index, which the loop over the windows below relies
    // on.
    t.backlogs.push_back({w.mode, 0, 0, 0});
  }
  std::vector<double> readyLatency;
  std::vector<double> lag;
  for (const LaneReport* lane : lanes) {
    for (const ScanRecord& rec : lane->scans) {
      countOutcome(rec, t);
      if (rec.doorQueue) {
        t.doorTyped++;
        t.doorTaken += rec.enterTaken ? 1 : 0;
        t.doorDuringCard += rec.typedDuringCard ? 1 : 0;
        t.doorDuringCheckin += rec.typedDuringCheckin ? 1 : 0;
      }
      if (isCard(rec.outcome)) {
        const double took = secondsBetween(rec.typed, rec.shown);
        (rec.doorQueue ? doorLatency : readyLatency).push_back(took);
        // The window includes its start but not its end. A door scan inside one enters three
        // spreads: all door scans, all holes, and the one for the hole's kind.
        const auto hole = std::find_if(blackHoles.begin(), blackHoles.end(), [&](const Window& w) {
          return rec.typed >= w.from && rec.typed < w.to;
        });
        if (rec.doorQueue && hole != blackHoles.end()) {
          doorBlackHoleLatency.push_back(took);
          (hole->mode == Mode::dropSyn ? doorSynHoleLatency : doorAcceptHoleLatency)
              .push_back(took);
        }
      }
      const auto it = byCode.find(rec.chipCode);
      for (std::size_t w = 0; w < blackHoles.size(); ++w) {
        if (rec.outcome != Outcome::buffered || rec.typed < blackHoles[w].from ||
            rec.typed >= blackHoles[w].to) {
          continue;
        }
        Backlog& b = t.backlogs[w];
        b.scans++;
        if (it != byCode.end()) {
          b.delivered++;
          // Only the first arrival counts, so a later duplicate does not stretch the backlog. With
          // the server back at 100 s and first arrivals at 103 and 107, the result is 7; arrivals
          // before its return leave it at 0.
          const auto first =
              std::min_element(it->second.begin(), it->second.end(),
                               [](const Delivery* a, const Delivery* c) { return a->at < c->at; });
          b.lastDeliveredAfter =
              std::max(b.lastDeliveredAfter,
                       std::chrono::duration<double>((*first)->at - blackHoles[w].back).count());
        }
      }
      if (it == byCode.end()) {
        // The card told the attendee the scan was answered or stored, so its absence at the server
        // is a loss.
        const bool promised = rec.outcome == Outcome::answered || rec.outcome == Outcome::buffered;
        t.lost += promised ? 1 : 0;
        if (promised) {
          std::fprintf(stderr, "lost: %s\n", rec.chipCode.c_str());
        }
        t.doorNotRecorded += rec.doorQueue ? 1 : 0;
        // The door takes every scan it reads: only a scan told it failed
        // may be missing at the server.
        if (rec.doorQueue && rec.outcome != Outcome::error) {
          t.doorLost++;
          // A promised scan has already been reported above; this avoids a second line for the
          // same code.
          if (!promised) {
            std::fprintf(stderr, "lost at the door: %s\n", rec.chipCode.c_str());
          }
        }
        continue;
      }
      // Counts a scan once however often it arrived; the subtraction for strangers depends on
      // that.
      t.delivered++;
      if (rec.outcome == Outcome::error) {
        // The server has the scan, yet the door was shown an error: right
        // only when the answer broke off after its head, as the card says.
        const std::string text = cardText(rec.errorCard);
        const bool cut = text.find("reading response") != std::string::npos;
        (cut ? t.errorsCut : t.errorsTakenIn)++;
        if (!cut) {
          std::fprintf(stderr, "error card for %s, taken in by the server (%s): %s\n",
                       rec.chipCode.c_str(), modeName(it->second.front()->mode), text.c_str());
        }
      }
      if (rec.outcome == Outcome::buffered) {
        if (!scanTimeFits(rec, sentByCode[rec.chipCode])) {
          t.badScanTime++;
          std::fprintf(stderr, "no fitting scan time for %s\n", rec.chipCode.c_str());
        }
        // Takes the first readable scan time only, so each scan gives at most one lag value.
        for (const Delivery* d : sentByCode[rec.chipCode]) {
          if (const auto at = parseScanTime(d->scannedAt)) {
            // Scan times are whole seconds: measured from the Enter's second.
            lag.push_back(secondsBetween(std::chrono::floor<std::chrono::seconds>(rec.typed), *at));
            break;
          }
        }
      }
      countDuplicates(it->second, *lane, t);
    }
  }
  // Every code typed is unique, so anything else the server took in was
  // never a scan.
  t.strangers = static_cast<int>(byCode.size()) - t.delivered;
  t.doorEnterToCard = spreadOf(std::move(doorLatency));
  t.doorEnterToCardBlackHole = spreadOf(std::move(doorBlackHoleLatency));
  t.doorEnterToCardAcceptHole = spreadOf(std::move(doorAcceptHoleLatency));
  t.doorEnterToCardSynHole = spreadOf(std::move(doorSynHoleLatency));
  t.readyEnterToCard = spreadOf(std::move(readyLatency));
  t.scanTimeLag = spreadOf(std::move(lag));
  return t;
}

// Every code typed live ends up as either not read or read, and every one read as either lost or
// at the server, so typed = notRead + lost + atServer.
KillDoorTally checkKillDoor(const std::vector<const LaneReport*>& lanes,
                            const std::vector<Delivery>& ledger) {
  KillDoorTally t;
  std::map<std::string, int> counted;  // chip code -> deliveries the server counted
  for (const Delivery& d : ledger) {
    if (d.replay) {
      t.replays++;
    } else {
      counted[d.chipCode]++;
    }
  }
  std::set<std::string> typed;
  for (const LaneReport* lane : lanes) {
    for (const std::string& code : lane->typedLive) {
      typed.insert(code);
      t.typed++;
      const auto at = counted.find(code);
      const bool taken = at != counted.end();
      // Found neither at the server nor on disk, the code left no trace of having been read and is
      // no loss. Either trace alone is proof of reading.
      if (!taken && lane->onDisk.count(code) == 0) {
        t.notRead++;
        continue;
      }
      t.read++;
      if (!taken) {
        t.lost++;
        std::fprintf(stderr, "lost: %s (read, never at the server)\n", code.c_str());
        continue;
      }
      t.atServer++;
      if (at->second > 1) {
        // Counts the surplus: a code delivered three times adds 2.
        t.twice += at->second - 1;
        std::fprintf(stderr, "counted twice: %s (%d times)\n", code.c_str(), at->second);
      }
    }
  }
  // Runs after all lanes, since a code may have been typed on any of them.
  for (const auto& [code, n] : counted) {
    t.strangers += typed.count(code) == 0 ? 1 : 0;
  }
  return t;
}

}  // namespace vantry::soak

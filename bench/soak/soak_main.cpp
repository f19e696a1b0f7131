// The soak: scans typed into several real kiosks at once, each in its own
// pseudo-terminal with its own buffer file, while the one event server goes
// down and comes back in every way we know (refused connections, time-outs,
// black holes, resets mid-body, 500s with HTML) and kiosks are killed with
// SIGKILL and started again. Door-queue kiosks get a scan at a fixed pace
// whether or not they are ready, and their Enter-to-card times are reported.
// At the end, with the server up for good, every scan a kiosk showed as
// answered or buffered must have reached the server. With --kill-door, a busy
// door's kiosks are killed at random and restarted, and every scan a kiosk
// read must reach the server once. Run through
// scripts/soak; --help lists the knobs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "soak_check.hpp"
#include "soak_lane.hpp"
#include "soak_server.hpp"

namespace vantry::soak {
namespace {

using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string kiosk = "build/vantry-checkin";
  int lanes = 8;
  int scans = 400;
  int kills = 4;
  int stalls = 2;  // time-out windows: each costs the kiosks in a check-in 10 s
  int upMin = 20;  // seconds the server stays up between faults
  int upMax = 60;
  int blackHoles = 0;           // black-hole windows, the first of them the run's first fault
  int blackHoleSec = 90;        // how long each lasts
  int synHoles = 0;             // black holes that drop connection attempts, right after the first
  bool onlyBlackHoles = false;  // no fault but the black holes
  int doorLanes = 0;            // kiosks fed by a door queue
  int doorScans = 24;           // scans typed into each of them
  double doorPace = 16;         // seconds between two of their scans
  unsigned seed = 1;
  bool smoke = false;  // one outage at the start, one kill, then up for good
  // Faults only of the kinds that lose an answer after the server took the
  // scan in (a stall, a reset after half an answer)
  bool lostAnswers = false;
  int honourKeys = 0;     // the server honours the Idempotency-Key header
  int answerDelayMs = 0;  // every answer of the up server comes this late (a slow uplink)
  // The door-queue lanes type a scan every fraction of a second and are
  // killed at random moments (SIGKILL) and restarted, as the watchdog would;
  // the faults are refusals, time-outs, resets and black holes.
  bool killDoor = false;
};

// A kill-door lane's pace between two scans, and between two kills.
constexpr std::chrono::milliseconds kKillDoorPaceMin{150};
constexpr std::chrono::milliseconds kKillDoorPaceMax{600};
constexpr std::chrono::milliseconds kKillDoorKillMin{2000};
constexpr std::chrono::milliseconds kKillDoorKillMax{8000};

const auto kStart = SteadyClock::now();

double elapsed() {
  return std::chrono::duration<double>(SteadyClock::now() - kStart).count();
}

void say(const char* what, const char* detail) {
  std::printf("[%7.1f s] %s%s\n", elapsed(), what, detail);
  std::fflush(stdout);
}

// Sleeps up to d, in small steps, until `done` turns true.
void nap(seconds d, const std::atomic<bool>& done) {
  const auto end = SteadyClock::now() + d;
  while (!done.load() && SteadyClock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Takes the server down and up again at random until the scans are done.
// The black holes' times go to `blackHoles`, read once this returns.
void faults(const Options& o,
            SoakServer& srv,
            const std::atomic<bool>& done,
            std::mt19937& rng,
            std::vector<Window>& blackHoles) {
  if (o.smoke) {
    srv.setMode(Mode::refuse);
    say("server: ", modeName(Mode::refuse));
    nap(seconds(3), done);
    srv.setMode(Mode::up);
    say("server: ", modeName(Mode::up));
    return;
  }
  int stallsLeft = o.stalls;
  int blackHolesLeft = o.blackHoles;
  int synHolesLeft = o.synHoles;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Every kind of fault once, in a random order, then at random. A black
  // hole comes first, while every lane is busy, so that even a short run has
  // live scans and flush chains meeting it.
  std::vector<Mode> firsts = {Mode::refuse, Mode::error500, Mode::reset, Mode::stall};
  std::shuffle(firsts.begin(), firsts.end(), rng);
  if (o.lostAnswers) {
    firsts = {Mode::stall, Mode::reset};
  }
  if (o.killDoor) {
    firsts = {Mode::stall, Mode::reset, Mode::refuse};
    std::shuffle(firsts.begin(), firsts.end(), rng);
  }
  if (o.onlyBlackHoles) {
    firsts.clear();
  }
  if (o.synHoles > 0) {
    firsts.insert(firsts.begin(), Mode::dropSyn);
  }
  if (o.blackHoles > 0) {
    firsts.insert(firsts.begin(), Mode::blackHole);
  }
  for (std::size_t n = 0; !done.load(); ++n) {
    nap(seconds(pick(o.upMin, o.upMax)), done);
    if (done.load()) {
      break;
    }
    if (o.onlyBlackHoles && n >= firsts.size()) {
      continue;
    }
    const int roll = pick(0, 99);
    Mode m = n < firsts.size() ? firsts[n]
             : roll < 45       ? Mode::refuse
             : roll < 65       ? Mode::error500
             : roll < 85       ? Mode::reset
             : roll < 95       ? Mode::stall
                               : Mode::blackHole;
    if (o.lostAnswers && n >= firsts.size()) {
      m = roll < 50 ? Mode::stall : Mode::reset;
    }
    if (o.killDoor && n >= firsts.size()) {
      m = roll < 30   ? Mode::refuse
          : roll < 55 ? Mode::reset
          : roll < 80 ? Mode::stall
                      : Mode::blackHole;
    }
    if (m == Mode::stall && stallsLeft-- <= 0) {
      m = o.lostAnswers ? Mode::reset : Mode::refuse;
    }
    if (m == Mode::blackHole && blackHolesLeft-- <= 0) {
      m = Mode::refuse;
    }
    if (m == Mode::dropSyn && synHolesLeft-- <= 0) {
      m = Mode::refuse;
    }
    const int length = m == Mode::refuse && o.killDoor              ? pick(3, 12)
                       : m == Mode::refuse                          ? pick(5, 40)
                       : m == Mode::stall                           ? pick(1, 3)
                       : m == Mode::blackHole || m == Mode::dropSyn ? o.blackHoleSec
                                                                    : pick(3, 10);
    const auto from = std::chrono::system_clock::now();
    srv.setMode(m);
    say("server: ", modeName(m));
    nap(seconds(length), done);
    srv.setMode(Mode::up);
    say("server: ", modeName(Mode::up));
    if (m == Mode::blackHole || m == Mode::dropSyn) {
      blackHoles.push_back({from, std::chrono::system_clock::now(), m, SteadyClock::now()});
    }
  }
}

void kills(const Options& o,
           std::vector<std::unique_ptr<Lane>>& lanes,
           const std::atomic<bool>& done,
           std::mt19937& rng) {
  // Spread over the run's expected length: about 5.5 s per scan and lane.
  const int expected = o.scans / o.lanes * 11 / 2 + 1;
  const int gap = std::max(1, expected / (o.kills + 1));
  for (int k = 0; k < o.kills && !done.load(); ++k) {
    nap(seconds(o.smoke ? 1 : gap), done);
    const auto lane = std::uniform_int_distribution<std::size_t>(0, lanes.size() - 1)(rng);
    lanes[lane]->requestKill();
    say("kill requested for lane ", std::to_string(lane).c_str());
  }
}

void printSpread(const char* what, const Spread& s) {
  std::printf("  %s: median %.2f s, 99th percentile %.2f s, max %.2f s (%zu scans)\n", what,
              s.median, s.p99, s.max, s.count);
}

int report(const Options& o,
           const Tally& t,
           const std::vector<std::unique_ptr<Lane>>& lanes,
           const std::vector<std::unique_ptr<Lane>>& doorLanes) {
  int crashes = 0;
  int undrained = 0;
  int unclean = 0;
  std::size_t killed = 0;
  for (const auto* group : {&lanes, &doorLanes}) {
    for (const auto& l : *group) {
      crashes += l->report().crashes;
      undrained += l->report().drained ? 0 : 1;
      unclean += l->report().quitClean ? 0 : 1;
      killed += l->report().kills.size();
    }
  }
  std::printf(
      "submitted %d, answered %d, buffered %d, delivered %d, duplicated %d, lost %d\n"
      "  error cards (not retried by design) %d; of them taken in by the server: answer cut "
      "after its head %d, other %d\n"
      "  killed before a card %d; Enter not taken %d\n"
      "  duplicates: answer lost after the server took the request %d, flush cut by a kill %d, "
      "unexplained %d\n"
      "  replays of a key the server had, answered and not counted %d\n"
      "  buffered scans without their scan time %d; unknown codes at the server %d\n"
      "  kills %zu; crashes %d; lanes whose buffer file stayed %d; unclean quits %d\n",
      t.submitted, t.answered, t.buffered, t.delivered, t.duplicated, t.lost, t.errors, t.errorsCut,
      t.errorsTakenIn, t.interrupted, t.notTaken, t.dupAnswerLost, t.dupKilledFlush,
      t.dupUnexplained, t.replays, t.badScanTime, t.strangers, killed, crashes, undrained, unclean);
  if (o.honourKeys != 0) {
    std::printf("  counted twice by a server that honours keys: %d\n", t.duplicated);
  }
  printSpread("Enter to card, lanes that wait for the ready screen", t.readyEnterToCard);
  printSpread("stored scan time after the Enter, buffered scans", t.scanTimeLag);
  if (!doorLanes.empty()) {
    std::printf(
        "door queue (a scan every %.1f s on %zu kiosks): typed %d, Enter taken %d, typed while a "
        "card showed %d, while a check-in ran %d\n"
        "  keys dropped %d, Enter taken and no card %d, card not told apart from the one before "
        "%d\n"
        "  typed but never recorded (not at the server) %d; lost (no error card) %d\n",
        o.doorPace, doorLanes.size(), t.doorTyped, t.doorTaken, t.doorDuringCard,
        t.doorDuringCheckin, t.doorDropped, t.doorCardless, t.doorUnseen, t.doorNotRecorded,
        t.doorLost);
    printSpread("Enter to card, door queue", t.doorEnterToCard);
    if (o.blackHoles + o.synHoles > 0) {
      printSpread("... of them typed in a black hole", t.doorEnterToCardBlackHole);
      printSpread("... in one that accepts and never answers", t.doorEnterToCardAcceptHole);
      printSpread("... in one that drops connection attempts", t.doorEnterToCardSynHole);
    }
  }
  for (const Backlog& b : t.backlogs) {
    std::printf(
        "black hole (%s): %d scans buffered in it, %d delivered, the last %.2f s after the "
        "server's return\n",
        b.mode == Mode::dropSyn ? "drops connection attempts" : "accepts, never answers", b.scans,
        b.delivered, b.lastDeliveredAfter);
  }
  // With keys honoured, a scan taken in twice is a fault whatever the reason.
  const bool twice = o.honourKeys != 0 && t.duplicated > 0;
  const bool ok = !twice && t.lost == 0 && t.dupUnexplained == 0 && t.badScanTime == 0 &&
                  t.strangers == 0 && t.errorsTakenIn == 0 && t.doorCardless == 0 &&
                  t.doorLost == 0 && crashes == 0 && undrained == 0 && unclean == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

// The busy door killed at random: only door lanes, typing a scan every
// fraction of a second, killed and restarted; then, the server up for good,
// a last start lets recovery and the flush finish, and every scan a kiosk
// read must be at the server once.
int soakKillDoor(const Options& o) {
  SoakServer srv;
  srv.honourKeys(o.honourKeys != 0);
  srv.answerDelay(std::chrono::milliseconds(o.answerDelayMs));
  std::mt19937 rng(o.seed);
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < o.doorLanes; ++i) {
    lanes.push_back(std::make_unique<Lane>(i, o.kiosk, srv.url(), o.seed * 1000 + unsigned(i)));
  }
  std::printf(
      "soak, kill door: %d scans each on %d kiosks, one every %.2f-%.2f s, a kill every "
      "%.0f-%.0f s, keys %s, server %s, seed %u\n",
      o.doorScans, o.doorLanes, kKillDoorPaceMin.count() / 1000.0,
      kKillDoorPaceMax.count() / 1000.0, kKillDoorKillMin.count() / 1000.0,
      kKillDoorKillMax.count() / 1000.0, o.honourKeys != 0 ? "honoured" : "ignored",
      srv.url().c_str(), o.seed);
  std::atomic<bool> done{false};
  std::vector<Window> blackHoles;
  std::thread faulter([&] { faults(o, srv, done, rng, blackHoles); });
  std::vector<std::thread> workers;
  std::atomic<int> progress{0};
  for (auto& l : lanes) {
    workers.emplace_back([&, lane = l.get()] {
      lane->runKillDoor(o.doorScans, kKillDoorPaceMin, kKillDoorPaceMax, kKillDoorKillMin,
                        kKillDoorKillMax, progress);
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  done = true;
  faulter.join();
  srv.setMode(Mode::up);
  say("scans done, last kills made; server up for good, waiting for every kiosk to recover and "
      "drain",
      "");
  workers.clear();
  for (auto& l : lanes) {
    workers.emplace_back([lane = l.get()] { lane->drainAndQuit(seconds(150)); });
  }
  for (auto& w : workers) {
    w.join();
  }
  say("done", "");
  std::vector<const LaneReport*> reports;
  int crashes = 0;
  int undrained = 0;
  int unclean = 0;
  std::size_t killed = 0;
  int killsOpen = 0;
  int openAtKills = 0;
  for (const auto& l : lanes) {
    reports.push_back(&l->report());
    killsOpen += l->report().killsWithScansOpen;
    openAtKills += l->report().scansOpenAtKills;
    crashes += l->report().crashes;
    undrained += l->report().drained ? 0 : 1;
    unclean += l->report().quitClean ? 0 : 1;
    killed += l->report().kills.size();
  }
  const KillDoorTally t = checkKillDoor(reports, srv.ledger());
  std::printf(
      "kill door: typed %d, read %d (not read: %d), at the server %d, counted twice %d, lost %d\n"
      "  replays of a key the server had, answered and not counted %d; unknown codes at the "
      "server %d\n"
      "  kills %zu, %d of them with scans open in the journal (on the wire or waiting; %d in "
      "all); crashes %d; kiosks whose buffer or journal stayed %d; unclean quits %d\n",
      t.typed, t.read, t.notRead, t.atServer, t.twice, t.lost, t.replays, t.strangers, killed,
      killsOpen, openAtKills, crashes, undrained, unclean);
  const bool twice = o.honourKeys != 0 && t.twice > 0;
  const bool ok =
      !twice && t.lost == 0 && t.strangers == 0 && crashes == 0 && undrained == 0 && unclean == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

int soak(const Options& o) {
  if (o.killDoor) {
    return soakKillDoor(o);
  }
  SoakServer srv;
  srv.honourKeys(o.honourKeys != 0);
  srv.answerDelay(std::chrono::milliseconds(o.answerDelayMs));
  std::mt19937 rng(o.seed);
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < o.lanes; ++i) {
    lanes.push_back(std::make_unique<Lane>(i, o.kiosk, srv.url(), o.seed * 1000 + unsigned(i)));
  }
  std::vector<std::unique_ptr<Lane>> doorLanes;
  for (int i = 0; i < o.doorLanes; ++i) {
    doorLanes.push_back(std::make_unique<Lane>(o.lanes + i, o.kiosk, srv.url(),
                                               o.seed * 1000 + unsigned(o.lanes + i)));
  }
  std::printf("soak: %d scans on %d kiosks, %d kills, server %s, seed %u\n", o.scans, o.lanes,
              o.kills, srv.url().c_str(), o.seed);
  if (o.doorLanes > 0) {
    std::printf("door queue: %d scans each on %d kiosks, one every %.1f s\n", o.doorScans,
                o.doorLanes, o.doorPace);
  }
  std::atomic<bool> done{false};
  std::mt19937 killRng(o.seed + 1);
  std::vector<Window> blackHoles;
  std::thread faulter([&] { faults(o, srv, done, rng, blackHoles); });
  std::thread killer([&] { kills(o, lanes, done, killRng); });
  if (o.smoke) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start inside the outage
  }
  std::vector<std::thread> workers;
  std::atomic<int> progress{0};
  for (int i = 0; i < o.lanes; ++i) {
    const int quota = o.scans / o.lanes + (i < o.scans % o.lanes ? 1 : 0);
    workers.emplace_back(
        [&, i, quota] { lanes[static_cast<std::size_t>(i)]->run(quota, progress); });
  }
  const auto pace = std::chrono::milliseconds(static_cast<long long>(o.doorPace * 1000));
  for (auto& l : doorLanes) {
    workers.emplace_back([&, lane = l.get()] { lane->runDoorQueue(o.doorScans, pace, progress); });
  }
  for (auto& w : workers) {
    w.join();
  }
  done = true;
  faulter.join();
  killer.join();
  srv.setMode(Mode::up);
  say("scans done; server up for good, waiting for every buffer to drain", "");
  workers.clear();
  for (const auto* group : {&lanes, &doorLanes}) {
    for (const auto& l : *group) {
      workers.emplace_back([lane = l.get()] { lane->drainAndQuit(seconds(150)); });
    }
  }
  for (auto& w : workers) {
    w.join();
  }
  std::vector<const LaneReport*> reports;
  for (const auto* group : {&lanes, &doorLanes}) {
    for (const auto& l : *group) {
      reports.push_back(&l->report());
    }
  }
  say("done", "");
  return report(o, check(reports, srv.ledger(), blackHoles), lanes, doorLanes);
}

void usage() {
  std::printf(
      "usage: vantry_soak [--kiosk PATH] [--lanes N] [--scans N] [--kills N] [--stalls N]\n"
      "                   [--black-holes N] [--syn-holes N] [--black-hole S] [--door-lanes N]\n"
      "                   [--door-scans N] [--door-pace S] [--up-min S] [--up-max S]\n"
      "                   [--seed N] [--honour-keys 0|1] [--answer-delay MS]\n"
      "                   [--smoke | --door-queue | --door-outage | --lost-answers |\n"
      "                    --kill-door]\n"
      "  Each kiosk shows a card for 5 s per scan: N scans on L lanes take about\n"
      "  N / L * 5.5 s, plus outages, plus up to 150 s for the last buffers to drain.\n"
      "  --black-holes N: windows in which the server accepts, reads and never\n"
      "    answers, for --black-hole S seconds each (90); the first is the first fault.\n"
      "  --syn-holes N: black holes that drop connection attempts (a listener whose\n"
      "    queue is full) and silence open connections; the first follows the first\n"
      "    black hole.\n"
      "  --door-lanes N: kiosks that get --door-scans N scans (24), one every\n"
      "    --door-pace S seconds (16), whether or not they are ready.\n"
      "  --smoke: 50 scans on 10 kiosks and 6 on a door queue every 4 s, a 3 s\n"
      "    outage at the start, one kill (~40 s).\n"
      "  --door-queue: 100 scans on 2 kiosks, 24 on each of 2 door-queue kiosks,\n"
      "    a 180 s black hole first, one kill (~8 minutes).\n"
      "  --door-outage: 28 scans on each of 2 door-queue kiosks every 8 s and 12 on\n"
      "    one kiosk; a 60 s black hole that accepts and never answers, 25 s up, a\n"
      "    60 s one that drops connection attempts; no other fault, no kill (~5 minutes).\n"
      "  --honour-keys 1: the server answers a request whose Idempotency-Key it had\n"
      "    taken in with the first verdict and counts nothing; PASS then needs no scan\n"
      "    taken in twice.\n"
      "  --answer-delay MS: the up server answers each request MS ms after it came,\n"
      "    as over a venue's slow uplink (0); the buffers then drain side by side.\n"
      "  --lost-answers: 80 scans on 4 kiosks, every fault one that loses the answer\n"
      "    after the server took the scan (stalls, resets), two kills, keys honoured\n"
      "    (~2 minutes).\n"
      "  --kill-door: 2 door kiosks get 500 scans each, one every 0.15-0.6 s, and are\n"
      "    killed (SIGKILL) every 2-8 s and started again on the same files; the\n"
      "    server refuses, stalls, resets and black-holes at random, answers in\n"
      "    150 ms and honours keys. Every scan a kiosk read (seen in its journal or\n"
      "    buffer, or at the server) must be at the server once (~4 minutes).\n");
}

// The options that take a whole number, each raised to the least it accepts.
struct WholeOption {
  const char* name;
  int Options::*field;
  int least;
};
constexpr int kAnyNumber = std::numeric_limits<int>::min();
constexpr WholeOption kWholeOptions[] = {
    {"--lanes", &Options::lanes, 1},
    {"--scans", &Options::scans, 1},
    {"--kills", &Options::kills, kAnyNumber},
    {"--stalls", &Options::stalls, kAnyNumber},
    {"--black-holes", &Options::blackHoles, kAnyNumber},
    {"--syn-holes", &Options::synHoles, kAnyNumber},
    {"--black-hole", &Options::blackHoleSec, 1},
    {"--door-lanes", &Options::doorLanes, 0},
    {"--door-scans", &Options::doorScans, 1},
    {"--up-min", &Options::upMin, kAnyNumber},
    {"--honour-keys", &Options::honourKeys, 0},
    {"--answer-delay", &Options::answerDelayMs, 0},
};

// Sets the option `name` from `value`; false when there is no such option.
bool setOption(Options& o, const std::string& name, const std::string& value) {
  const int n = std::atoi(value.c_str());
  for (const WholeOption& w : kWholeOptions) {
    if (name == w.name) {
      o.*w.field = std::max(w.least, n);
      return true;
    }
  }
  if (name == "--kiosk") {
    o.kiosk = value;
  } else if (name == "--door-pace") {
    o.doorPace = std::max(0.1, std::atof(value.c_str()));
  } else if (name == "--up-max") {
    o.upMax = std::max(o.upMin, n);
  } else if (name == "--seed") {
    o.seed = static_cast<unsigned>(n);
  } else {
    return false;
  }
  return true;
}

// The named runs: each stands for the options it lists, read as if typed in
// its place, and sets the switches that no option reaches.
struct Preset {
  std::string_view name;
  const char* options;
  bool smoke;
  bool onlyBlackHoles;
  bool lostAnswers = false;
  bool killDoor = false;
};
constexpr Preset kPresets[] = {
    {"--smoke", "--lanes 10 --scans 50 --kills 1 --door-lanes 1 --door-scans 6 --door-pace 4", true,
     false},
    {"--door-outage",
     "--lanes 1 --scans 12 --kills 0 --stalls 0 --black-holes 1 --syn-holes 1 --black-hole 60 "
     "--up-min 25 --up-max 25 --door-lanes 2 --door-scans 28 --door-pace 8",
     false, true},
    {"--door-queue",
     "--lanes 2 --scans 100 --kills 1 --stalls 1 --black-holes 1 --black-hole 180 --door-lanes 2 "
     "--door-scans 24 --door-pace 16",
     false, false},
    {"--lost-answers",
     "--lanes 4 --scans 80 --kills 2 --stalls 4 --up-min 8 --up-max 16 --honour-keys 1", false,
     false, true},
    {"--kill-door",
     "--door-lanes 2 --door-scans 500 --stalls 6 --black-holes 2 --black-hole 12 --up-min 6 "
     "--up-max 15 --honour-keys 1 --answer-delay 150",
     false, false, false, true},
};

void applyPreset(const Preset& p, Options& o) {
  o.smoke = o.smoke || p.smoke;
  o.onlyBlackHoles = o.onlyBlackHoles || p.onlyBlackHoles;
  o.lostAnswers = o.lostAnswers || p.lostAnswers;
  o.killDoor = o.killDoor || p.killDoor;
  std::istringstream words(p.options);
  std::string name;
  std::string value;
  while (words >> name >> value) {
    setOption(o, name, value);
  }
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto preset = std::find_if(std::begin(kPresets), std::end(kPresets),
                                     [&](const Preset& p) { return p.name == a; });
    if (preset != std::end(kPresets)) {
      applyPreset(*preset, o);
    } else if (i + 1 >= argc || !setOption(o, a, argv[++i])) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace vantry::soak

int main(int argc, char** argv) {
  vantry::soak::Options o;
  if (!vantry::soak::parse(argc, argv, o)) {
    vantry::soak::usage();
    return 2;
  }
  return vantry::soak::soak(o);
}

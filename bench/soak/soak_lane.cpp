#include "soak_lane.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace vantry::soak {
namespace {

using testing::PtyProcess;

bool isReady(const PtyProcess& p) {
  return p.screenHas("Scan your tag...");
}

// What a card without a name says first, as the kiosk writes it. A verdict
// card is told by its name: the soak's server names each attendee "Soak "
// and the chip code.
constexpr std::string_view kName = "Soak ";
// Between a door-queue scan's digits and its Enter.
constexpr auto kDigitsToEnter = std::chrono::milliseconds(50);
// How long a card screen stays unchanged before it counts as drawn.
constexpr auto kSettled = std::chrono::milliseconds(60);

// The card the kiosk shows for a scan, if any.
std::optional<Outcome> cardOf(const PtyProcess& p) {
  const std::string s = p.screen();
  if (s.find("SCAN BUFFERED (Offline)") != std::string::npos) {
    return Outcome::buffered;
  }
  if (s.find("CHECKED IN") != std::string::npos || s.find("CHECKED OUT") != std::string::npos) {
    return Outcome::answered;
  }
  if (s.find("Connection Error") != std::string::npos ||
      s.find("Unexpected response") != std::string::npos) {
    return Outcome::error;
  }
  return std::nullopt;
}

// A screen without its footer, and the footer's count of scans pending sync.
std::pair<std::string, int> splitFooter(const std::string& screen) {
  const std::size_t footer = screen.find("Press Esc to quit");
  if (footer == std::string::npos) {
    return {screen, 0};
  }
  const std::size_t lineEnd = screen.find('\n', footer);
  std::string body = screen.substr(0, footer);
  if (lineEnd != std::string::npos) {
    body += screen.substr(lineEnd);
  }
  const std::size_t bar = screen.find("| ", footer);
  const int pending = bar != std::string::npos && bar < lineEnd ? std::atoi(&screen[bar + 2]) : 0;
  return {body, pending};
}

}  // namespace

Lane::Lane(int id, std::string binary, std::string url, unsigned seed)
    : id_(id),
      binary_(std::filesystem::absolute(binary).string()),
      url_(std::move(url)),
      rng_(seed) {
  std::ofstream cfg(dir_.file("config.yaml"));
  cfg << "endpoint: \"" << url_ << "\"\nusername: door\npassword: secret\n";
}

void Lane::ensureRunning() {
  if (kiosk_ && exitedOnItsOwn()) {
    kiosk_.reset();
  }
  if (kiosk_) {
    return;
  }
  PtyProcess::Options o;
  o.program = binary_;
  o.args = {"-config", dir_.file("config.yaml")};
  o.env = {"TERM=xterm-256color", "HOME=" + dir_.path().string(), "TMPDIR=" + dir_.path().string(),
           "PATH=/usr/bin:/bin"};
  o.cwd = dir_.path().string();
  kiosk_ = std::make_unique<PtyProcess>(o);
  // A door queue follows this kiosk's output from its start; whatever the
  // one before took and never answered stays without its card.
  candidate_.clear();
  settled_.clear();
  settledPending_ = 0;
  awaiting_.clear();
}

bool Lane::exitedOnItsOwn() {
  if (!kiosk_->waitExit(std::chrono::milliseconds(0))) {
    return false;
  }
  report_.crashes++;
  std::fprintf(stderr, "lane %d: the kiosk ended on its own:\n%s\n", id_, kiosk_->screen().c_str());
  return true;
}

void Lane::killNow() {
  kiosk_->signal(SIGKILL);
  kiosk_->waitExit(std::chrono::seconds(20));
  kiosk_.reset();
  report_.kills.push_back(std::chrono::steady_clock::now());
}

int Lane::lookAtDisk() {
  std::map<std::string, std::string> open;  // key -> chip code
  for (const std::string& path : {journalPath(), bufferPath()}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // A line the kiosk is still writing may be cut short: read it next time.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) {
        continue;
      }
      if (j.contains("released") && j["released"].is_string()) {
        open.erase(j["released"].get<std::string>());
        continue;
      }
      if (!j.contains("chip_code") || !j["chip_code"].is_string()) {
        continue;
      }
      const std::string code = j["chip_code"].get<std::string>();
      report_.onDisk.insert(code);
      if (path == journalPath()) {
        const std::string key = j.value("idempotency_key", std::string());
        open[key.empty() ? code : key] = code;
      }
    }
  }
  return static_cast<int>(open.size());
}

void Lane::runKillDoor(int count,
                       std::chrono::milliseconds paceMin,
                       std::chrono::milliseconds paceMax,
                       std::chrono::milliseconds killMin,
                       std::chrono::milliseconds killMax,
                       std::atomic<int>& progress) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  killDoor_ = true;
  const auto between = [this](milliseconds lo, milliseconds hi) {
    return milliseconds(std::uniform_int_distribution<long long>(lo.count(), hi.count())(rng_));
  };
  // Looks at the disk at most every 20 ms while the screen is read.
  auto lastLook = steady_clock::now();
  const auto watch = [&](const PtyProcess&) {
    if (steady_clock::now() - lastLook >= milliseconds(20)) {
      lookAtDisk();
      lastLook = steady_clock::now();
    }
    return false;
  };
  // The watchdog's kill: the kiosk stopped, its disk read, then killed and
  // started again; the door types on once the ready screen shows.
  const auto killAndRestart = [&] {
    kiosk_->signal(SIGSTOP);
    const int open = lookAtDisk();
    report_.killsWithScansOpen += open > 0 ? 1 : 0;
    report_.scansOpenAtKills += open;
    killNow();
    ensureRunning();
    if (!kiosk_->waitFor(isReady, std::chrono::seconds(60))) {
      std::fprintf(stderr, "lane %d: no ready screen after a restart:\n%s\n", id_,
                   kiosk_->screen().c_str());
    }
  };
  ensureRunning();
  kiosk_->waitFor(isReady, std::chrono::seconds(30));
  auto killAt = steady_clock::now() + between(killMin, killMax);
  for (int i = 0; i < count; ++i) {
    const auto due = steady_clock::now() + between(paceMin, paceMax);
    while (steady_clock::now() < due) {
      if (steady_clock::now() >= killAt) {
        killAndRestart();
        killAt = steady_clock::now() + between(killMin, killMax);
        continue;
      }
      kiosk_->waitFor(watch, std::chrono::duration_cast<milliseconds>(std::min(due, killAt) -
                                                                      steady_clock::now()) +
                                 milliseconds(1));
    }
    ensureRunning();
    const std::string code = nextCode();
    // A tag reader types the code, then its Enter a moment later.
    kiosk_->type(code);
    kiosk_->waitFor(watch, kDigitsToEnter);
    kiosk_->type("\r");
    report_.typedLive.push_back(code);
    countUp(progress);
  }
  // One more kill while the last scans are on the wire or waiting.
  kiosk_->waitFor(watch, between(milliseconds(0), paceMax * 4));
  killAndRestart();
}

std::string Lane::nextCode() {
  char code[16];
  std::snprintf(code, sizeof code, "%02d%06d", id_, next_++);
  return code;
}

void Lane::countUp(std::atomic<int>& progress) {
  if (++progress % 100 == 0) {
    std::printf("%d scans typed\n", progress.load());
    std::fflush(stdout);
  }
}

void Lane::run(int count, std::atomic<int>& progress) {
  for (int i = 0; i < count; ++i) {
    scanOnce(nextCode());
    countUp(progress);
  }
}

void Lane::runDoorQueue(int count, std::chrono::milliseconds pace, std::atomic<int>& progress) {
  using std::chrono::steady_clock;
  ensureRunning();
  kiosk_->waitFor(isReady, std::chrono::seconds(30));
  const auto follow = [this](const PtyProcess&) {
    followDoorQueue();
    return false;
  };
  const auto start = steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto due = start + pace * i;
    kiosk_->waitFor(follow, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(due - steady_clock::now(), steady_clock::duration(0))));
    ensureRunning();
    ScanRecord rec;
    rec.chipCode = nextCode();
    rec.doorQueue = true;
    rec.typedDuringCard = cardOf(*kiosk_).has_value() || kiosk_->screenHas("Too many scans");
    rec.typedDuringCheckin = kiosk_->screenHas("Processing scan");
    // A tag reader types the code, then its Enter a moment later.
    kiosk_->type(rec.chipCode);
    kiosk_->waitFor(follow, kDigitsToEnter);
    rec.typed = std::chrono::system_clock::now();
    awaiting_.push_back(report_.scans.size());
    report_.scans.push_back(rec);
    kiosk_->type("\r");
    countUp(progress);
  }
  // The last Enters may be read late by a kiosk whose loop is held up; the
  // queue is over once nothing awaits a card and the ready screen has stayed
  // a while.
  const auto end = steady_clock::now() + std::chrono::seconds(180);
  while (steady_clock::now() < end) {
    kiosk_->waitFor(
        [this](const PtyProcess& p) {
          followDoorQueue();
          return awaiting_.empty() && isReady(p);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now()));
    kiosk_->waitFor(follow, std::chrono::seconds(2));
    if (awaiting_.empty() && isReady(*kiosk_)) {
      break;
    }
  }
  for (ScanRecord& rec : report_.scans) {
    if (rec.outcome == Outcome::notTaken) {
      rec.outcome = Outcome::cardless;
      std::fprintf(stderr, "lane %d: Enter of %s taken, no card\n", id_, rec.chipCode.c_str());
    }
  }
}

// The kiosk takes every scan and shows the cards in the order the scans were
// typed, each for at least a second. The runner watches the screen: a card
// screen that has stayed the same for kSettled (so not a frame half drawn)
// and differs from the last card seen is a new card. A verdict card names
// its scan; a buffered card is counted by the scans the footer's count
// gained; any other card belongs to the oldest scan still awaiting one (a
// refusal to the newest). Two error cards alike in every row, nothing else
// between, look like one: a named card for a later scan then tells that the
// scans before it had theirs.
void Lane::followDoorQueue() {
  const std::string screen = kiosk_->screen();
  const auto now = std::chrono::steady_clock::now();
  if (screen != candidate_) {
    candidate_ = screen;
    candidateSince_ = now;
    return;
  }
  if (now - candidateSince_ < kSettled) {
    return;
  }
  const std::optional<Outcome> kind = cardOf(*kiosk_);
  const bool refusal = screen.find("Too many scans waiting") != std::string::npos;
  const bool isCard = kind || refusal;
  // The footer's count goes down under a card when a flush ends, and up by
  // one for each scan stored: a buffered card after one just like it (or
  // held behind it while its count already shows) shows only in the count.
  const auto [body, pending] = splitFooter(screen);
  const int stored = std::max(0, pending - settledPending_);
  settledPending_ = pending;
  const std::string cardBody = isCard ? body : std::string();
  const bool newCard = isCard && cardBody != settled_;
  settled_ = cardBody;
  if (!isCard || awaiting_.empty()) {
    return;
  }
  if (kind == Outcome::buffered) {
    for (int n = std::max(stored, newCard ? 1 : 0); n > 0 && !awaiting_.empty(); --n) {
      cardFor(awaiting_.front(), Outcome::buffered);
    }
    return;
  }
  if (!newCard) {
    return;
  }
  const std::size_t name = screen.find(kName);
  if (kind == Outcome::answered && name != std::string::npos) {
    std::size_t end = name + kName.size();
    while (end < screen.size() && std::isdigit(static_cast<unsigned char>(screen[end])) != 0) {
      ++end;
    }
    const std::string digits = screen.substr(name + kName.size(), end - name - kName.size());
    const auto it = std::find_if(awaiting_.begin(), awaiting_.end(), [&](std::size_t i) {
      return report_.scans[i].chipCode == digits;
    });
    if (it == awaiting_.end()) {
      return;
    }
    const std::size_t scan = *it;
    for (auto before = awaiting_.begin(); before != it; ++before) {
      report_.scans[*before].outcome = Outcome::unseen;
      report_.scans[*before].enterTaken = true;
    }
    awaiting_.erase(awaiting_.begin(), it);
    cardFor(scan, Outcome::answered);
    return;
  }
  cardFor(refusal ? awaiting_.back() : awaiting_.front(), kind.value_or(Outcome::error));
}

void Lane::cardFor(std::size_t scan, Outcome card) {
  ScanRecord& rec = report_.scans[scan];
  rec.outcome = card;
  rec.enterTaken = true;
  rec.shown = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::steady_clock::now() - candidateSince_);
  if (card == Outcome::error) {
    rec.errorCard = kiosk_->screen();
  }
  awaiting_.erase(std::find(awaiting_.begin(), awaiting_.end(), scan));
}

void Lane::scanOnce(const std::string& chipCode) {
  ensureRunning();
  // A card lasts 5 s; a flush holding the buffer may delay the ready screen
  // by several time-outs of 10 s.
  if (!kiosk_->waitFor(isReady, std::chrono::seconds(180))) {
    std::fprintf(stderr, "lane %d: no ready screen:\n%s\n", id_, kiosk_->screen().c_str());
    killNow();
    ensureRunning();
    kiosk_->waitFor(isReady, std::chrono::seconds(30));
  }
  const bool kill = killRequested_.exchange(false);
  const auto wait =
      kill ? std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 6000)(rng_))
           : std::chrono::milliseconds(180'000);
  ScanRecord rec{chipCode, Outcome::notTaken, std::chrono::system_clock::now(), {}, {}};
  kiosk_->type(chipCode + "\r");
  std::optional<Outcome> card;
  kiosk_->waitFor([&](const PtyProcess& p) { return (card = cardOf(p)).has_value(); }, wait);
  rec.shown = std::chrono::system_clock::now();
  if (card) {
    rec.outcome = *card;
    if (rec.outcome == Outcome::error) {
      rec.errorCard = kiosk_->screen();
    }
  } else if (kill) {
    rec.outcome = Outcome::interrupted;
  }
  if (kill) {
    // Still within the check-in, or while the card shows and a flush may run.
    if (card) {
      kiosk_->waitFor([](const PtyProcess&) { return false; },
                      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(rng_)));
    }
    killNow();
  }
  report_.scans.push_back(rec);
}

void Lane::drainAndQuit(std::chrono::seconds limit) {
  ensureRunning();
  namespace fs = std::filesystem;
  const std::string tmp = bufferPath() + ".tmp";
  report_.drained = kiosk_->waitFor(
      [&](const PtyProcess& p) {
        // A kill-door lane also waits for its journal to hold nothing open.
        return !fs::exists(bufferPath()) && !fs::exists(tmp) && isReady(p) &&
               !p.screenHas("pending sync") && (!killDoor_ || lookAtDisk() == 0);
      },
      limit);
  if (!report_.drained) {
    std::fprintf(stderr, "lane %d: buffer not drained:\n%s\n", id_, kiosk_->screen().c_str());
  }
  kiosk_->type("\x1b");
  report_.quitClean = kiosk_->waitExit(std::chrono::seconds(20)) == 0;
  kiosk_.reset();
}

}  // namespace vantry::soak

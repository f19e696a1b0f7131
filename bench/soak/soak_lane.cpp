#include "soak_lane.hpp"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vantry::soak {
namespace {

using testing::PtyProcess;

bool isReady(const PtyProcess& p) {
  return p.screenHas("Scan your tag...");
}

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

void Lane::run(int count, std::atomic<int>& progress) {
  for (int i = 0; i < count; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "%02d%06d", id_, next_++);
    scanOnce(code);
    if (++progress % 100 == 0) {
      std::printf("%d scans typed\n", progress.load());
      std::fflush(stdout);
    }
  }
}

void Lane::scanOnce(const std::string& chipCode) {
  ensureRunning();
  // A card lasts 5 s; a flush holding the buffer may delay the ready screen
  // by a few time-outs of 10 s.
  if (!kiosk_->waitFor(isReady, std::chrono::seconds(90))) {
    std::fprintf(stderr, "lane %d: no ready screen:\n%s\n", id_, kiosk_->screen().c_str());
    killNow();
    ensureRunning();
    kiosk_->waitFor(isReady, std::chrono::seconds(30));
  }
  const bool kill = killRequested_.exchange(false);
  const auto wait =
      kill ? std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 6000)(rng_))
           : std::chrono::milliseconds(60'000);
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
        return !fs::exists(bufferPath()) && !fs::exists(tmp) && isReady(p) &&
               !p.screenHas("pending sync");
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

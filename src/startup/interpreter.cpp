#include "startup/interpreter.hpp"

#include <chrono>
#include <vector>

#include "startup/work.hpp"
#include "ui/ui.hpp"

namespace vantry {

Interpreter::Interpreter(syslog::Logger* logger, Display& display, Services services)
    : logger_(logger), display_(display), services_(std::move(services)) {
  if (!services_.scanClock) {
    services_.scanClock = std::make_shared<ScanClock>();
  }
}

void Interpreter::log(const Log& line) {
  if (logger_ == nullptr) {
    return;
  }
  if (line.severity == Severity::err) {
    logger_->err(line.text);
  } else {
    logger_->info(line.text);
  }
}

Cmd Interpreter::perform(const Model& m, const Effects& effects) {
  if (!m.loading) {
    loadingSince_.reset();
  } else if (!loadingSince_) {
    loadingSince_ = tui::Clock::now();
  }
  for (const Effect& effect : effects) {
    if (const auto* line = std::get_if<Log>(&effect)) {
      log(*line);
    }
  }
  // A live scan's request leaves before the panel is drawn: a picture over
  // I2C takes milliseconds the exchange need not wait for. An answer that
  // came back while the request went out (a server close by) is taken at
  // once, so that the next frame is its card.
  if (live_ != nullptr) {
    bool started = false;
    for (const Effect& effect : effects) {
      if (const auto* checkIn = std::get_if<CheckIn>(&effect)) {
        startLive(checkIn->chipCode, services_.scanClock->now());
        started = true;
      }
    }
    if (started) {
      live_->ready({});
    }
  }
  PanelPicture picture = panelPicture(m);
  if (picture != shown_) {
    display_.show(picture);
    shown_ = std::move(picture);
  }
  if (sendStatus_) {
    std::string now = serviceStatus(m);
    if (now != status_) {
      sendStatus_(now);
      status_ = std::move(now);
    }
  }
  std::vector<Cmd> cmds;
  for (const Effect& effect : effects) {
    cmds.push_back(start(effect));
  }
  for (Cmd& settled : std::exchange(settled_, {})) {
    cmds.push_back(std::move(settled));
  }
  return Cmd::batch(std::move(cmds));
}

tui::Source<Msg>& Interpreter::source() {
  live_ = services_.client ? services_.client->live() : nullptr;
  return *this;
}

// What the check-ins' ends leave never waits for a wait: perform and ready
// hand it over in the same call that collected it.
std::optional<tui::Clock::time_point> Interpreter::want(std::vector<pollfd>& fds) {
  return live_ ? live_->want(fds) : std::nullopt;
}

Cmd Interpreter::ready(const std::vector<pollfd>& fds) {
  if (live_) {
    live_->ready(fds);
  }
  return Cmd::batch(std::exchange(settled_, {}));
}

std::optional<tui::Clock::time_point> Interpreter::holdFrame() {
  if (!loadingSince_) {
    return std::nullopt;
  }
  return *loadingSince_ + kLoadingHold;
}

// The end of the exchange comes back through the live check-ins' ready(),
// which only the loop's turns call (its turn for this source, and perform):
// should the loop end first, it never comes, and nothing of this
// interpreter is touched after it is gone.
void Interpreter::startLive(const std::string& chipCode, const ScanMoment& scannedAt) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& key = scannedAt.key;
  live_->start(chipCode, key, [this, chipCode, scannedAt, started](Result<CheckinResponse> res) {
    const auto took = std::chrono::steady_clock::now() - started;
    const Services& s = services_;
    if (storesScan(res)) {
      // Storing the scan waits for the disk: not on the loop's thread.
      settled_.push_back(Cmd::runOn("checkin", [s, res, chipCode, scannedAt, took]() -> Msg {
        return settleCheckin(res, *s.buffer, chipCode, scannedAt, took, *s.scanClock);
      }));
      return;
    }
    settled_.push_back(Cmd::after(
        tui::Clock::duration::zero(),
        Msg(settleCheckin(std::move(res), *s.buffer, chipCode, scannedAt, took, *s.scanClock))));
  });
}

Cmd Interpreter::start(const Effect& effect) {
  const Services& s = services_;
  if (const auto* checkIn = std::get_if<CheckIn>(&effect)) {
    if (live_ != nullptr) {
      return Cmd();  // started already
    }
    return Cmd::runOn("checkin",
                      [s, chipCode = checkIn->chipCode, scannedAt = s.scanClock->now()]() -> Msg {
                        return runCheckin(*s.client, *s.buffer, chipCode, scannedAt, *s.scanClock);
                      });
  }
  if (const auto* store = std::get_if<BufferScan>(&effect)) {
    return Cmd::runOn("checkin",
                      [s, chipCode = store->chipCode, scannedAt = s.scanClock->now()]() -> Msg {
                        return runBuffer(*s.buffer, chipCode, scannedAt);
                      });
  }
  if (const auto* flush = std::get_if<Flush>(&effect)) {
    return Cmd::runOn("flush", [s, chain = flush->chain]() -> Msg {
      FlushResultMsg msg = runFlush(*s.client, *s.buffer, *s.scanClock);
      msg.chain = chain;
      return msg;
    });
  }
  if (const auto* after = std::get_if<After>(&effect)) {
    return Cmd::after(after->delay,
                      std::visit([](const auto& msg) { return Msg(msg); }, after->message));
  }
  if (std::holds_alternative<Quit>(effect)) {
    return Cmd::quit();
  }
  return Cmd();  // a log line, written already
}

}  // namespace vantry

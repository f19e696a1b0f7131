#include "startup/interpreter.hpp"

#include <algorithm>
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
  if (services_.client) {
    live_ = &services_.client->live();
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
  // A live scan's request leaves before the panel's picture is handed over.
  // An answer that came back while the request went out (a server close by)
  // is taken at once, so that the next frame is its card.
  if (live_ != nullptr) {
    bool started = false;
    for (const Effect& effect : effects) {
      if (const auto* checkIn = std::get_if<CheckIn>(&effect)) {
        startLive(checkIn->chipCode, momentOf(checkIn->chipCode));
        started = true;
      }
    }
    if (started) {
      live_->ready({});
    }
  }
  // The panel draws beside the loop: this hands the picture over and goes
  // on, and the frame never waits for the bus.
  PanelPicture picture = panelPicture(m);
  if (picture != shown_) {
    display_.show(picture);
    shown_ = std::move(picture);
  }
  // The door's sound plays beside the loop as the card goes up; its LEDs
  // follow the card and the offline state.
  if (door_ != nullptr) {
    if (const DoorSignal signal = doorSignal(m); signal != signalled_) {
      door_->signal(signal);
      signalled_ = signal;
    }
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
  metrics_.pending = m.bufferCount;
  cmds.push_back(writeMetrics(tui::Clock::now()));
  for (Cmd& settled : std::exchange(settled_, {})) {
    cmds.push_back(std::move(settled));
  }
  noteWaiting(m);
  return Cmd::batch(std::move(cmds));
}

ScanMoment Interpreter::momentOf(const std::string& chipCode) {
  for (auto it = waitingSince_.begin(); it != waitingSince_.end(); ++it) {
    if (it->first == chipCode) {
      ScanMoment moment = it->second;
      waitingSince_.erase(it);
      return moment;
    }
  }
  return services_.scanClock->now();
}

void Interpreter::noteWaiting(const Model& m) {
  if (m.waiting.empty() && waitingSince_.empty()) {
    return;
  }
  std::vector<std::pair<std::string, ScanMoment>> next;
  next.reserve(m.waiting.size());
  for (const std::string& chipCode : m.waiting) {
    next.emplace_back(chipCode, momentOf(chipCode));
  }
  waitingSince_ = std::move(next);
}

// On the loop's thread, as the run ends: these scans were read, and the
// end must not wait on a lane that quitting abandons.
void Interpreter::storeWaiting(const std::vector<std::string>& chipCodes) {
  if (!services_.buffer) {
    return;  // a run without a buffer (tests of the interpreter alone)
  }
  for (const std::string& chipCode : chipCodes) {
    const CheckinResultMsg stored = runBuffer(*services_.buffer, chipCode, momentOf(chipCode));
    if (const auto* err = std::get_if<Error>(&stored.outcome)) {
      log(Log{Severity::err, strprintf("failed to buffer waiting scan %s before exit: %s",
                                       chipCode.c_str(), err->message().c_str())});
    } else {
      log(Log{Severity::info, strprintf("scan buffered before exit: %s", chipCode.c_str())});
    }
  }
}

void Interpreter::storeLeftWaiting() {
  std::vector<std::string> left;
  for (const auto& [chipCode, moment] : waitingSince_) {
    left.push_back(chipCode);
  }
  storeWaiting(left);
}

// The commands an ended check-in leaves are handed over by the perform or
// ready that collected them, so they never wait for the loop's next wake.
std::optional<tui::Clock::time_point> Interpreter::want(std::vector<pollfd>& fds) {
  std::optional<tui::Clock::time_point> wake = live_ ? live_->want(fds) : std::nullopt;
  if (metricsFile_) {
    const auto refresh = metricsFile_->refreshAt();
    wake = wake ? std::min(*wake, refresh) : refresh;
  }
  return wake;
}

Cmd Interpreter::ready(const std::vector<pollfd>& fds) {
  if (live_) {
    live_->ready(fds);
  }
  std::vector<Cmd> cmds = std::exchange(settled_, {});
  cmds.push_back(writeMetrics(tui::Clock::now()));
  return Cmd::batch(std::move(cmds));
}

// The file is written beside the loop: a write may wait on the disk. What
// the earlier writes came to is logged here, on the loop's thread.
Cmd Interpreter::writeMetrics(tui::Clock::time_point now) {
  if (!metricsFile_) {
    return Cmd();
  }
  if (const auto news = metricsFile_->takeNews()) {
    log(Log{news->failed ? Severity::err : Severity::info, news->text});
  }
  if (!metricsFile_->offer(metrics_, now)) {
    return Cmd();
  }
  return Cmd::workOn("metrics", metricsFile_->writeJob());
}

std::optional<tui::Clock::time_point> Interpreter::holdFrame() {
  if (!loadingSince_) {
    return std::nullopt;
  }
  return *loadingSince_ + kLoadingHold;
}

// The check-in ends through the live check-ins' ready(), which only the
// loop's turns call (its turn for this source, and perform): should the loop
// end first, it never comes, and nothing of this interpreter is touched
// after it is gone.
void Interpreter::startLive(const std::string& chipCode, const ScanMoment& scannedAt) {
  const auto started = std::chrono::steady_clock::now();
  auto done = [this, chipCode, scannedAt, started](Result<CheckinResponse> res) {
    const auto took = std::chrono::steady_clock::now() - started;
    const Services& s = services_;
    if (keepsScan(res ? nullptr : &res.error())) {
      // Storing the scan waits for the disk: not on the loop's thread.
      settled_.push_back(Cmd::runOn("checkin", [s, res, chipCode, scannedAt, took]() -> Msg {
        return settleCheckin(res, *s.buffer, chipCode, scannedAt, took, *s.scanClock);
      }));
      return;
    }
    settled_.push_back(Cmd::after(
        tui::Clock::duration::zero(),
        Msg(settleCheckin(std::move(res), *s.buffer, chipCode, scannedAt, took, *s.scanClock))));
  };
  try {
    live_->start(chipCode, scannedAt.key, std::move(done));
  } catch (...) {
    // The door must not stay on "Processing scan..." for want of an end.
    settled_.push_back(
        Cmd::after(tui::Clock::duration::zero(),
                   Msg(unstartedCheckin(std::current_exception(), *services_.scanClock))));
  }
}

Cmd Interpreter::start(const Effect& effect) {
  const Services& s = services_;
  if (const auto* store = std::get_if<BufferScan>(&effect)) {
    return Cmd::runOn(
        "checkin", [s, chipCode = store->chipCode, scannedAt = momentOf(store->chipCode)]() -> Msg {
          return runBuffer(*s.buffer, chipCode, scannedAt);
        });
  }
  if (const auto* store = std::get_if<StoreWaiting>(&effect)) {
    storeWaiting(store->chipCodes);
    return Cmd();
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
  return Cmd();  // a log line, or a check-in: started already
}

}  // namespace vantry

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
  for (const Effect& effect : effects) {
    if (const auto* line = std::get_if<Log>(&effect)) {
      log(*line);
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
  return Cmd::batch(std::move(cmds));
}

Cmd Interpreter::start(const Effect& effect) {
  const Services& s = services_;
  if (const auto* checkIn = std::get_if<CheckIn>(&effect)) {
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

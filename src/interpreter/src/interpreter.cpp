#include "interpreter/interpreter.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "error/strprintf.hpp"
#include "interpreter/work.hpp"
#include "ui/overloaded.hpp"
#include "ui/ui.hpp"

namespace vantry {

namespace {

BufferedScan journalLine(const Scan& scan) {
  return {scan.chipCode, formatScanTime(scan.moment.wall), scan.moment.boot, scan.moment.key};
}

// What a check-in's work that threw comes to: a failure for its scan, so the
// card shows and the wire is free again.
std::function<Msg(std::exception_ptr)> failedFor(Scan scan) {
  return [scan = std::move(scan)](std::exception_ptr thrown) -> Msg {
    CheckinResultMsg msg = unstartedCheckin(std::move(thrown), ScanClock());
    msg.clock.reset();
    msg.scan = scan;
    return msg;
  };
}

}  // namespace

std::pair<KioskProgram, Cmd> KioskProgram::update(const Msg& msg) const {
  Msg read = msg;
  if (auto* key = std::get_if<KeyReadMsg>(&read); key != nullptr && key->at.key.empty() && clock) {
    key->at = clock->now();
  }
  auto [next, asked] = model.update(read);
  return {KioskProgram{std::move(next), std::move(asked), std::move(read), clock}, Cmd()};
}

tui::Outlet<KioskProgram> outletOf(Interpreter& interpreter) {
  return [&interpreter](const KioskProgram& program) {
    if (program.handled) {
      interpreter.observe(*program.handled, program.model);
    }
    return interpreter.perform(program.model, program.effects);
  };
}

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
  std::vector<Cmd> cmds;
  bool started = false;
  for (const Effect& effect : effects) {
    // Every effect has its alternative here: one nobody performs does not
    // compile.
    std::visit(Overloaded{
                   [this](const Log& line) { log(line); },
                   [this, &cmds](const JournalScan& j) { cmds.push_back(journal(j.scan)); },
                   [this, &started](const CheckIn& c) {
                     startLive(c.scan);
                     started = true;
                   },
                   [this, &cmds](const BufferScan& b) { cmds.push_back(bufferScan(b.scan)); },
                   [this, &cmds](const Flush& f) { cmds.push_back(flush(f)); },
                   [&cmds](const After& a) {
                     cmds.push_back(Cmd::after(
                         a.delay, std::visit([](const auto& msg) { return Msg(msg); }, a.message)));
                   },
                   [this](const StoreWaiting& left) { storeWaiting(left); },
                   [&cmds](const Quit&) { cmds.push_back(Cmd::quit()); },
               },
               effect);
  }
  // A live scan's request has left before the panel's picture is handed
  // over. An answer that came back while it went out (a server close by) is
  // taken at once, so that the next frame is its card.
  if (started && live_ != nullptr) {
    live_->ready({});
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
  metrics_.pending = m.bufferCount;
  cmds.push_back(writeMetrics(tui::Clock::now()));
  for (Cmd& settled : std::exchange(settled_, {})) {
    cmds.push_back(std::move(settled));
  }
  return Cmd::batch(std::move(cmds));
}

// The write and its sync run on their own lane, beside the exchange.
Cmd Interpreter::journal(const Scan& scan) {
  if (!services_.journal) {
    return Cmd();
  }
  return Cmd::runOn(
      "journal",
      [j = services_.journal, line = journalLine(scan)]() -> std::optional<Msg> {
        if (std::optional<Error> failed = j->record(line)) {
          return JournalFailedMsg{std::move(*failed)};
        }
        return std::nullopt;
      },
      // The scan goes on as without a journal; the log says why.
      [](std::exception_ptr) -> Msg { return JournalFailedMsg{Error("internal error")}; });
}

Cmd Interpreter::release(const Scan& scan) {
  if (!services_.journal) {
    return Cmd();
  }
  return Cmd::workOn("journal",
                     [j = services_.journal, key = scan.moment.key] { j->release(key); });
}

Cmd Interpreter::bufferScan(const Scan& scan) {
  return Cmd::runOn(
      "checkin",
      [s = services_, scan]() -> Msg {
        CheckinResultMsg msg = runBuffer(*s.buffer, scan.chipCode, scan.moment);
        if (std::holds_alternative<Buffered>(msg.outcome) && s.journal) {
          s.journal->release(scan.moment.key);  // synced in the buffer first
        }
        msg.scan = scan;
        return msg;
      },
      failedFor(scan));
}

Cmd Interpreter::flush(const Flush& flush) {
  return Cmd::runOn(
      "flush",
      [s = services_, chain = flush.chain]() -> Msg {
        FlushResultMsg msg = runFlush(*s.client, *s.buffer, *s.scanClock);
        msg.chain = chain;
        return msg;
      },
      [chain = flush.chain](std::exception_ptr) -> Msg {
        FlushResultMsg msg{0, 1, Error("internal error: the flush failed")};
        msg.chain = chain;
        return msg;
      });
}

// On the loop's thread, as the run ends: these scans were read, and the end
// must not wait on a lane that quitting abandons. The scan on the wire is
// stored as a time-out would store it, unless its answer has begun to
// arrive: then the server has it.
void Interpreter::storeWaiting(const StoreWaiting& left) {
  if (!services_.buffer) {
    return;  // a run without a buffer (tests of the interpreter alone)
  }
  std::vector<Scan> scans;
  if (left.onWire && !(live_ != nullptr && live_->answering(left.onWire->moment.key))) {
    scans.push_back(*left.onWire);
  }
  scans.insert(scans.end(), left.scans.begin(), left.scans.end());
  for (const Scan& scan : scans) {
    const CheckinResultMsg stored = runBuffer(*services_.buffer, scan.chipCode, scan.moment);
    if (const auto* err = std::get_if<Error>(&stored.outcome)) {
      log(Log{Severity::err, strprintf("failed to buffer waiting scan %s before exit: %s",
                                       scan.chipCode.c_str(), err->message().c_str())});
      continue;
    }
    if (services_.journal) {
      services_.journal->release(scan.moment.key);
    }
    ++metrics_.storedAtQuit;
    metrics_.pending = stored.pending.value_or(metrics_.pending);
    log(Log{Severity::info, strprintf("scan buffered before exit: %s", scan.chipCode.c_str())});
  }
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

void Interpreter::writeLastMetrics() {
  if (!metricsFile_) {
    return;
  }
  metricsFile_->offer(metrics_, tui::Clock::now());
  metricsFile_->writeJob()();
  if (const auto news = metricsFile_->takeNews()) {
    log(Log{news->failed ? Severity::err : Severity::info, news->text});
  }
}

std::optional<tui::Clock::time_point> Interpreter::holdFrame() {
  if (!loadingSince_) {
    return std::nullopt;
  }
  return *loadingSince_ + kLoadingHold;
}

// A scan that waited its turn says when it was read: the server would
// otherwise take the moment it arrives, up to the exchange limit late. The
// wait is counted on the boot's steady clock where the scan has a stamp of
// this boot (the wall clock may be set meanwhile), and the time is the one
// a stored scan would go out with: on a board whose wall clock is off, the
// server's clock as the last answer showed it. Nothing here waits for the
// network: without such an answer, the wall clock stands.
std::string Interpreter::lateScanTime(const ScanMoment& moment) const {
  if (moment.wall == std::chrono::system_clock::time_point()) {
    return {};
  }
  ScanClock& clock = *services_.scanClock;
  const clock::Clocks& clocks = clock.clocks();
  const bool thisBoot =
      moment.boot && !moment.boot->bootId.empty() && moment.boot->bootId == clocks.bootId();
  const auto waited =
      thisBoot ? clocks.sinceBoot() - moment.boot->sinceBoot
               : std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.wall() - moment.wall);
  if (waited <= kLateSend) {
    return {};
  }
  return clock.sendTime(formatScanTime(moment.wall), moment.boot, ScanClock::AskServer());
}

// The check-in ends through the live check-ins' ready(), which only the
// loop's turns call (its turn for this source, and perform): should the loop
// end first, it never comes, and nothing of this interpreter is touched
// after it is gone.
void Interpreter::startLive(const Scan& scan) {
  if (live_ == nullptr) {
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  auto done = [this, scan, started](Result<CheckinResponse> res) {
    const auto took = std::chrono::steady_clock::now() - started;
    // The end is when the answer came, not the Enter plus the exchange: a
    // scan that waited its turn would end early by the wait.
    const auto endedAt = services_.scanClock->clocks().wall();
    const Services& s = services_;
    if (keepsScan(res ? nullptr : &res.error())) {
      // Storing the scan waits for the disk: not on the loop's thread.
      settled_.push_back(Cmd::runOn(
          "checkin",
          [s, res, scan, took, endedAt]() -> Msg {
            CheckinResultMsg msg =
                settleCheckin(res, *s.buffer, scan.chipCode, scan.moment, took, *s.scanClock);
            msg.finishedAt = endedAt;
            if (std::holds_alternative<Buffered>(msg.outcome) && s.journal) {
              s.journal->release(scan.moment.key);  // synced in the buffer first
            }
            msg.scan = scan;
            return msg;
          },
          failedFor(scan)));
      return;
    }
    // The server has it, or its failure is the card: the journal lets go.
    CheckinResultMsg msg =
        settleCheckin(std::move(res), *s.buffer, scan.chipCode, scan.moment, took, *s.scanClock);
    msg.finishedAt = endedAt;
    msg.scan = scan;
    settled_.push_back(Cmd::after(tui::Clock::duration::zero(), Msg(std::move(msg))));
    settled_.push_back(release(scan));
  };
  try {
    live_->start(scan.chipCode, lateScanTime(scan.moment), scan.moment.key, std::move(done));
  } catch (...) {
    // The door must not stay on "Processing scan..." for want of an end.
    CheckinResultMsg msg = unstartedCheckin(std::current_exception(), *services_.scanClock);
    msg.scan = scan;
    settled_.push_back(Cmd::after(tui::Clock::duration::zero(), Msg(std::move(msg))));
  }
}

}  // namespace vantry

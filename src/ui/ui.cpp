#include "ui/ui.hpp"

#include <algorithm>
#include <exception>

namespace vantry {

namespace {

bool isDigitKey(const tui::KeyMsg& key) {
  return !key.paste && key.text.size() == 1 && key.text[0] >= '0' && key.text[0] <= '9';
}

void logInfo(Model& m, std::string text) {
  m.logLines.push_back({Severity::info, std::move(text)});
}

void logError(Model& m, std::string text) {
  m.logLines.push_back({Severity::err, std::move(text)});
}

// A command's thread has nobody to hand an exception to: whatever escapes
// the work becomes the failure its message reports.
Error thrownError(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return Error(std::string("internal error: ") + e.what());
  } catch (...) {
    return Error("internal error: unknown exception");
  }
}

// The scans in the buffer, or nothing when even counting them fails.
std::optional<int> countOf(ScanBuffer& buffer) noexcept {
  try {
    return buffer.count();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Model newModel(std::shared_ptr<CheckinClient> client,
               std::shared_ptr<ScanBuffer> buffer,
               int pending,
               tui::Spinner spinner) {
  Model m;
  m.spinner = std::move(spinner);
  m.client = std::move(client);
  m.buffer = std::move(buffer);
  m.bufferCount = pending;
  return m;
}

PanelPicture panelPicture(const Model& m) {
  using Kind = PanelPicture::Kind;
  switch (m.state) {
    case stateReady:
      return PanelPicture::screen(Kind::ready);
    case stateLoading:
      return PanelPicture::screen(Kind::loading);
    case stateResult:
      break;
  }
  if (m.buffered) {
    return PanelPicture::screen(Kind::buffered);
  }
  if (m.resultErr) {
    return PanelPicture::error(m.resultErr->message());
  }
  const CheckinResponse& r = m.result;
  switch (verdictKind(r)) {
    case VerdictKind::checkin:
      return PanelPicture::verdict(Kind::checkin, r.name, r.eventTitle);
    case VerdictKind::checkout:
      return PanelPicture::verdict(Kind::checkout, r.name, r.eventTitle,
                                   r.extended ? CheckoutKind::extended : CheckoutKind::plain);
    case VerdictKind::error:
      return PanelPicture::error(r.message);
    case VerdictKind::unexpected:
      break;
  }
  return PanelPicture::error("Unexpected response");
}

namespace {

// Stores a scan that is not (or could not be) sent; the message a check-in
// that ended in the buffer yields.
CheckinResultMsg bufferScan(ScanBuffer& buffer,
                            const std::string& chipCode,
                            const ScanMoment& scannedAt) {
  Status added = buffer.add(chipCode, scannedAt.wall, scannedAt.boot);
  if (!added) {
    return {{}, Error::wrap("offline and failed to buffer", added.error()), false, std::nullopt};
  }
  // The scan is stored: a failure to count it afterwards changes nothing
  // of that, so the footer just keeps its number until the next count.
  return {{}, std::nullopt, true, countOf(buffer)};
}

// The check-in's work; `moment` is read first: the scan time a buffered scan
// keeps.
CheckinResultMsg checkinAt(CheckinClient& client,
                           ScanBuffer& buffer,
                           const std::string& chipCode,
                           const std::function<ScanMoment()>& moment) {
  try {
    const ScanMoment scannedAt = moment();
    const auto started = std::chrono::steady_clock::now();
    Result<CheckinResponse> res = client.checkin(chipCode);
    const Reach reach = reachOf(res ? nullptr : &res.error());
    CheckinResultMsg msg;
    if (res) {
      msg = {std::move(res).value(), std::nullopt, false, std::nullopt};
    } else if (!isConnectivityError(&res.error())) {
      msg = {{}, res.error(), false, std::nullopt};
    } else {
      msg = bufferScan(buffer, chipCode, scannedAt);
    }
    msg.reach = reach;
    // The wall clock is read once, for the scan time; the end is that plus
    // what the exchange took.
    msg.finishedAt =
        scannedAt.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::steady_clock::now() - started);
    return msg;
  } catch (...) {
    return {{}, thrownError(std::current_exception()), false, std::nullopt};
  }
}

// Stores the scan without sending it, with the moment `moment` reads.
CheckinResultMsg bufferAt(ScanBuffer& buffer,
                          const std::string& chipCode,
                          const std::function<ScanMoment()>& moment) {
  try {
    const ScanMoment scannedAt = moment();
    CheckinResultMsg msg = bufferScan(buffer, chipCode, scannedAt);
    msg.finishedAt = scannedAt.wall;
    return msg;
  } catch (...) {
    return {{}, thrownError(std::current_exception()), false, std::nullopt};
  }
}

}  // namespace

CheckinResultMsg runCheckin(CheckinClient& client,
                            ScanBuffer& buffer,
                            const std::string& chipCode,
                            const WallClock& clock) {
  return checkinAt(client, buffer, chipCode, [&clock] {
    return ScanMoment{clock(), std::nullopt};
  });
}

CheckinResultMsg runCheckin(CheckinClient& client,
                            ScanBuffer& buffer,
                            const std::string& chipCode,
                            ScanClock& clock) {
  CheckinResultMsg msg = checkinAt(client, buffer, chipCode, [&clock] { return clock.now(); });
  msg.clock = clock.lastComparison();
  return msg;
}

CheckinResultMsg runBuffer(ScanBuffer& buffer,
                           const std::string& chipCode,
                           const WallClock& clock) {
  return bufferAt(buffer, chipCode, [&clock] { return ScanMoment{clock(), std::nullopt}; });
}

CheckinResultMsg runBuffer(ScanBuffer& buffer, const std::string& chipCode, ScanClock& clock) {
  return bufferAt(buffer, chipCode, [&clock] { return clock.now(); });
}

FlushResultMsg runFlush(CheckinClient& client, ScanBuffer& buffer, const WallClock& clock) {
  try {
    FlushResult r = buffer.flush(
        ScanSender{[&client](const std::string& chipCode, const std::string& scannedAt) {
                     return deliverScan(client, chipCode, scannedAt);
                   },
                   [&client] { return client.serverDate(); }});
    FlushResultMsg msg{r.sent, r.remaining, std::move(r.err), r.reach};
    msg.unreadable = std::move(r.unreadable);
    msg.finishedAt = clock();
    return msg;
  } catch (...) {
    // Should counting fail as well, one scan is assumed, so that the chain
    // goes on rather than strand the file.
    Error err = thrownError(std::current_exception());
    return {0, countOf(buffer).value_or(1), std::move(err)};
  }
}

FlushResultMsg runFlush(CheckinClient& client, ScanBuffer& buffer, const ScanClock& clock) {
  FlushResultMsg msg = runFlush(client, buffer);
  msg.clock = clock.lastComparison();
  return msg;
}

Cmd Model::init() const {
  if (bufferCount > 0) {
    return Cmd::after(startupFlushDelay, FlushTickMsg{});
  }
  return Cmd();
}

// The command owns its own references to the client and the buffer, so it
// stays safe if the loop quits and startup tears down while it runs.
Cmd Model::doCheckin(std::string chipCode) const {
  return Cmd::run([client = client, buffer = buffer, scanClock = scanClock,
                   chipCode = std::move(chipCode)]() -> Msg {
    return scanClock ? runCheckin(*client, *buffer, chipCode, *scanClock)
                     : runCheckin(*client, *buffer, chipCode);
  });
}

Cmd Model::doBuffer(std::string chipCode) const {
  return Cmd::run(
      [buffer = buffer, scanClock = scanClock, chipCode = std::move(chipCode)]() -> Msg {
        return scanClock ? runBuffer(*buffer, chipCode, *scanClock) : runBuffer(*buffer, chipCode);
      });
}

Cmd Model::doFlush(bool chain) const {
  return Cmd::run([client = client, buffer = buffer, scanClock = scanClock, chain]() -> Msg {
    FlushResultMsg msg =
        scanClock ? runFlush(*client, *buffer, *scanClock) : runFlush(*client, *buffer);
    msg.chain = chain;
    return msg;
  });
}

namespace {

std::pair<Model, Cmd> onKey(Model m, const tui::KeyMsg& key) {
  if (key.text == "esc" || key.text == "ctrl+c") {
    return {std::move(m), Cmd::quit()};
  }
  if (m.state != stateReady) {
    return {std::move(m), Cmd()};
  }
  if (key.text == "enter") {
    if (m.input.empty()) {
      return {std::move(m), Cmd()};
    }
    logInfo(m, strprintf("scan submitted: %s", m.input.c_str()));
    std::string chipCode = std::move(m.input);
    m.input.clear();
    m.state = stateLoading;
    // Known offline, a scan is not sent: it would only wait out the same
    // time limit, and a scan never sent can never reach the server twice.
    Cmd checkin =
        m.offlineSince ? m.doBuffer(std::move(chipCode)) : m.doCheckin(std::move(chipCode));
    Cmd tick = m.spinner.tick<Msg>();
    return {std::move(m), Cmd::batch({std::move(tick), std::move(checkin)})};
  }
  if (isDigitKey(key)) {
    m.input += key.text;
  }
  return {std::move(m), Cmd()};
}

// What an exchange's reach tells about the uplink: a slow failure makes the
// kiosk offline, any answer makes it online again. A fast failure tells
// nothing new, and neither does a command that sent nothing.
void noteReach(Model& m, std::optional<Reach> reach, std::chrono::system_clock::time_point at) {
  if (reach == Reach::failedSlow && !m.offlineSince) {
    m.offlineSince = at;
    logError(m,
             "offline: no answer from the server in time; scans are buffered without trying "
             "until it answers");
  } else if (reach == Reach::answered && m.offlineSince) {
    const auto offlineFor = std::chrono::duration_cast<std::chrono::seconds>(at - *m.offlineSince);
    m.offlineSince.reset();
    logInfo(m, strprintf("back online: the server answered after %lld s offline",
                         std::max<long long>(0, offlineFor.count())));
  }
}

// The flush a scan buffered offline asks for: at once when none is on the
// wire, else as soon as that one ends.
Cmd flushSoon(Model& m) {
  if (m.flushing) {
    m.flushQueued = true;
    return Cmd();
  }
  m.flushing = true;
  return m.doFlush(false);
}

// Says once that the system clock differs from the server's, with both
// times, and once that they agree again.
void noteClock(Model& m, const std::optional<ClockComparison>& seen) {
  if (!seen || seen->differs() == m.clockDiffers) {
    return;
  }
  m.clockDiffers = seen->differs();
  const std::string system = formatScanTime(seen->system);
  const std::string server = formatScanTime(seen->server);
  if (m.clockDiffers) {
    logError(m,
             strprintf("system clock differs from the server's by more than %d s: system=%s "
                       "server=%s",
                       static_cast<int>(clockTolerance.count()), system.c_str(), server.c_str()));
  } else {
    logInfo(m, strprintf("system clock agrees with the server's again: system=%s server=%s",
                         system.c_str(), server.c_str()));
  }
}

std::pair<Model, Cmd> onCheckinResult(Model m, const CheckinResultMsg& msg) {
  m.state = stateResult;
  m.result = msg.response;
  m.resultErr = msg.err;
  m.buffered = msg.buffered;
  if (msg.pending) {
    m.bufferCount = *msg.pending;
  }
  Cmd clear = Cmd::after(resultDuration, ClearResultMsg{});
  noteReach(m, msg.reach, msg.finishedAt);

  if (m.buffered) {
    logInfo(m, "scan buffered (offline)");
    Cmd flush = Cmd::after(flushInterval, FlushTickMsg{});
    if (m.offlineSince) {
      // Every request tries the uplink: the first one after its return
      // finds it and takes the backlog along, in order.
      if (Cmd now = flushSoon(m)) {
        return {std::move(m), Cmd::batch({std::move(clear), std::move(flush), std::move(now)})};
      }
    }
    return {std::move(m), Cmd::batch({std::move(clear), std::move(flush)})};
  }
  if (m.resultErr) {
    logError(m, strprintf("checkin error: %s", m.resultErr->message().c_str()));
    return {std::move(m), std::move(clear)};
  }
  const CheckinResponse& r = m.result;
  logInfo(m, strprintf("checkin result: type=%s name=%s event=%s", r.type.c_str(), r.name.c_str(),
                       r.eventTitle.c_str()));
  return {std::move(m), std::move(clear)};
}

std::pair<Model, Cmd> onFlushResult(Model m, const FlushResultMsg& msg) {
  m.flushing = false;
  for (const UnreadableAnswer& u : msg.unreadable) {
    logError(m, strprintf("buffer flush: the server took scan %s, its answer was unreadable: %s",
                          u.chipCode.c_str(), u.err.message().c_str()));
  }
  if (msg.sent > 0) {
    logInfo(m, strprintf("buffer flush: sent=%d remaining=%d", msg.sent, msg.remaining));
  }
  if (msg.err) {
    logError(m, strprintf("buffer flush error: %s", msg.err->message().c_str()));
  }
  noteReach(m, msg.reach, msg.finishedAt);
  m.bufferCount = msg.remaining;
  Cmd next;
  if (m.flushQueued) {
    m.flushQueued = false;
    if (m.bufferCount > 0) {
      next = flushSoon(m);
    }
  }
  if (msg.chain && m.bufferCount > 0) {
    Cmd timer = Cmd::after(flushInterval, FlushTickMsg{});
    next = next ? Cmd::batch({std::move(timer), std::move(next)}) : std::move(timer);
  }
  return {std::move(m), std::move(next)};
}

}  // namespace

std::pair<Model, Cmd> Model::update(const Msg& msg) const {
  Model m = *this;
  m.logLines.clear();
  if (const auto* size = std::get_if<tui::WindowSizeMsg>(&msg)) {
    m.width = size->width;
    m.height = size->height;
    return {std::move(m), Cmd()};
  }
  if (const auto* key = std::get_if<tui::KeyMsg>(&msg)) {
    return onKey(std::move(m), *key);
  }
  if (const auto* tick = std::get_if<tui::SpinnerTickMsg>(&msg)) {
    if (m.state != stateLoading) {
      return {std::move(m), Cmd()};  // the spinner stops outside a check-in
    }
    auto [turned, next] = m.spinner.update<Msg>(*tick);
    m.spinner = std::move(turned);
    return {std::move(m), std::move(next)};
  }
  if (const auto* checked = std::get_if<CheckinResultMsg>(&msg)) {
    auto next = onCheckinResult(std::move(m), *checked);
    noteClock(next.first, checked->clock);
    return next;
  }
  if (std::holds_alternative<ClearResultMsg>(msg)) {
    m.state = stateReady;
    m.input.clear();
    m.result = CheckinResponse{};
    m.resultErr.reset();
    m.buffered = false;
    return {std::move(m), Cmd()};
  }
  if (std::holds_alternative<FlushTickMsg>(msg)) {
    if (m.flushing) {
      // One flush on the wire at a time; this timer's chain goes on and
      // tries again after the interval, as a flush that found the wire busy
      // would have.
      return {std::move(m), Cmd::after(flushInterval, FlushTickMsg{})};
    }
    m.flushing = true;
    Cmd flush = m.doFlush();
    return {std::move(m), std::move(flush)};
  }
  if (const auto* flushed = std::get_if<FlushResultMsg>(&msg)) {
    auto next = onFlushResult(std::move(m), *flushed);
    noteClock(next.first, flushed->clock);
    return next;
  }
  return {std::move(m), Cmd()};
}

}  // namespace vantry

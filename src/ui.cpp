/*
 * Drives the check-in kiosk as a state machine: digits collect while ready, Enter starts a
 * check-in and shows loading, its result shows for five seconds, and a timer brings back ready.
 * Update works on a copy of the model and returns it with a command; network and buffer work runs
 * in those commands and reports back as messages. The copies share the client, buffer, logger and
 * display through pointers, so panel and log calls take effect during Update itself. Flush ticks
 * resend buffered scans while any remain.
 */
#include "ui.hpp"

#include <cstdarg>
#include <cstdio>

#include "syslog/syslog.hpp"

namespace vantry {

namespace {

// Pasted text is refused even when it is one digit, and the length check keeps named keys such as
// "enter" out of the code.
bool isDigitKey(const tui::KeyMsg& key) {
  return !key.paste && key.text.size() == 1 && key.text[0] >= '0' && key.text[0] <= '9';
}

}  // namespace

model newModel(std::shared_ptr<CheckinClient> client,
               std::shared_ptr<ScanBuffer> buffer,
               syslog::Logger* logger,
               Display* display) {
  model m;
  m.spinner = tui::Spinner::dot();
  // Count must be read before buffer is moved from below, which leaves the parameter null.
  m.bufferCount = buffer->Count();
  m.client = std::move(client);
  m.buffer = std::move(buffer);
  m.logger = logger;
  m.display = display;
  return m;
}

void model::log(const char* format, ...) const {
  if (logger == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  logger->info(vstrprintf(format, args));
  va_end(args);
}

void model::logErr(const char* format, ...) const {
  if (logger == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  logger->err(vstrprintf(format, args));
  va_end(args);
}

Cmd model::Init() const {
  // Scans left from an earlier run arm the first flush; with an empty buffer no timer is needed
  // until a scan is buffered.
  if (bufferCount > 0) {
    return Cmd::after(startupFlushDelay, flushTickMsg{});
  }
  return Cmd();
}

// The command owns its own references to the client and the buffer, so it
// stays safe if the loop quits and startup tears down while it runs.
Cmd model::doCheckin(std::string chipCode) const {
  return Cmd::run([client = client, buffer = buffer, chipCode = std::move(chipCode)]() -> Msg {
    // Taken before the request, so a scan that ends up in the buffer carries the time of the scan
    // and not of the failed attempt.
    const auto scannedAt = std::chrono::system_clock::now();
    Result<CheckinResponse> res = client->checkin(chipCode);
    if (res) {
      return checkinResultMsg{std::move(res).value(), std::nullopt, false};
    }
    // Only a connectivity failure goes on to the buffer; any other error is reported at once and
    // the scan is not stored.
    if (!isConnectivityError(&res.error())) {
      return checkinResultMsg{{}, res.error(), false};
    }
    Status added = buffer->Add(chipCode, scannedAt);
    if (!added) {
      return checkinResultMsg{
          {}, Error::wrap("offline and failed to buffer", added.error()), false};
    }
    return checkinResultMsg{{}, std::nullopt, true};
  });
}

Cmd model::doFlush() const {
  return Cmd::run([client = client, buffer = buffer]() -> Msg {
    FlushResult r = buffer->Flush(*client);
    return flushResultMsg{r.sent, r.remaining, std::move(r.err)};
  });
}

namespace {

std::pair<model, Cmd> onKey(model m, const tui::KeyMsg& key) {
  if (key.text == "esc" || key.text == "ctrl+c") {
    return {std::move(m), Cmd::quit()};
  }
  // Keys other than the quit keys are dropped while a check-in runs or a result shows, so one
  // check-in and one clear timer exist at a time.
  if (m.state != stateReady) {
    return {std::move(m), Cmd()};
  }
  if (key.text == "enter") {
    if (m.input.empty()) {
      return {std::move(m), Cmd()};
    }
    m.log("scan submitted: %s", m.input.c_str());
    std::string chipCode = std::move(m.input);
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // code is typed.
    m.input.clear();
    m.state = stateLoading;
    m.display->ShowLoading();
    // Both commands are built before m is moved into the return value, since they read its client,
    // buffer and spinner.
    Cmd checkin = m.doCheckin(std::move(chipCode));
    Cmd tick = m.spinner.tick<Msg>();
    return {std::move(m), Cmd::batch({std::move(tick), std::move(checkin)})};
  }
  if (isDigitKey(key)) {
    m.input += key.text;
  }
  return {std::move(m), Cmd()};
}

std::pair<model, Cmd> onCheckinResult(model m, const checkinResultMsg& msg) {
  m.state = stateResult;
  m.result = msg.response;
  m.resultErr = msg.err;
  m.buffered = msg.buffered;
  // The command may have stored this scan beside the loop, so the count is read afresh.
  m.bufferCount = m.buffer->Count();
  Cmd clear = Cmd::after(resultDuration, clearResultMsg{});

  if (m.buffered) {
    m.log("scan buffered (offline)");
    m.display->ShowBuffered();
    Cmd flush = Cmd::after(flushInterval, flushTickMsg{});
    return {std::move(m), Cmd::batch({std::move(clear), std::move(flush)})};
  }
  if (m.resultErr) {
    m.logErr("checkin error: %s", m.resultErr->message().c_str());
    m.display->ShowError(m.resultErr->message());
    return {std::move(m), std::move(clear)};
  }
  // r refers into m.result, so it must not be used once m is moved from.
  const CheckinResponse& r = m.result;
  m.log("checkin result: type=%s name=%s event=%s", r.Type.c_str(), r.Name.c_str(),
        r.EventTitle.c_str());
  if (r.Type == "checkin") {
    m.display->ShowCheckin(r.Name, r.EventTitle);
  } else if (r.Type == "checkout") {
    m.display->ShowCheckout(r.Name, r.EventTitle, r.Extended);
  } else if (r.Type == "error") {
    m.display->ShowError(r.Message);
  } else {
    m.display->ShowError("Unexpected response");
  }
  return {std::move(m), std::move(clear)};
}

std::pair<model, Cmd> onFlushResult(model m, const flushResultMsg& msg) {
  if (msg.sent > 0) {
    m.log("buffer flush: sent=%d remaining=%d", msg.sent, msg.remaining);
  }
  if (msg.err) {
    m.logErr("buffer flush error: %s", msg.err->message().c_str());
  }
  m.bufferCount = m.buffer->Count();
  // Scans that remain, after an error or not, arm the next tick; an empty buffer lets the timer
  // chain end.
  if (m.bufferCount > 0) {
    return {std::move(m), Cmd::after(flushInterval, flushTickMsg{})};
  }
  return {std::move(m), Cmd()};
}

}  // namespace

std::pair<model, Cmd> model::Update(const Msg& msg) const {
  model m = *this;
  if (const auto* size = std::get_if<tui::WindowSizeMsg>(&msg)) {
    m.width = size->width;
    m.height = size->height;
    return {std::move(m), Cmd()};
  }
  if (const auto* key = std::get_if<tui::KeyMsg>(&msg)) {
    return onKey(std::move(m), *key);
  }
  if (const auto* tick = std::get_if<tui::SpinnerTickMsg>(&msg)) {
    // Dropping the tick without asking for another ends the animation; the next Enter starts a new
    // one.
    if (m.state != stateLoading) {
      return {std::move(m), Cmd()};  // the spinner stops outside a check-in
    }
    auto [turned, next] = m.spinner.update<Msg>(*tick);
    m.spinner = std::move(turned);
    return {std::move(m), std::move(next)};
  }
  if (const auto* checked = std::get_if<checkinResultMsg>(&msg)) {
    return onCheckinResult(std::move(m), *checked);
  }
  if (std::holds_alternative<clearResultMsg>(msg)) {
    m.state = stateReady;
    m.input.clear();
    m.result = CheckinResponse{};
    m.resultErr.reset();
    m.buffered = false;
    m.display->ShowReady();
    return {std::move(m), Cmd()};
  }
  if (std::holds_alternative<flushTickMsg>(msg)) {
    // m is copied here, not moved: braces evaluate left to right, so a move would empty the buffer
    // and client pointers before doFlush captures them.
    return {m, m.doFlush()};
  }
  if (const auto* flushed = std::get_if<flushResultMsg>(&msg)) {
    return onFlushResult(std::move(m), *flushed);
  }
  return {std::move(m), Cmd()};
}

}  // namespace vantry

#include "ui/ui.hpp"

#include <algorithm>

#include "clock/utc.hpp"
#include "error/strprintf.hpp"
#include "step.hpp"
#include "typed_code.hpp"
#include "ui/overloaded.hpp"

namespace vantry {

Model newModel(int pending, tui::Spinner spinner) {
  Model m;
  m.spinner = std::move(spinner);
  m.bufferCount = pending;
  return m;
}

PanelPicture panelPicture(const Model& m) {
  using Kind = PanelPicture::Kind;
  const AttendeeTexts& words = *m.texts;
  // The name stays off the panel where the event keeps it private.
  const auto name = [&m](const std::string& n) { return m.showNames ? n : std::string(); };
  if (!m.result) {
    return PanelPicture::screen(m.loading ? Kind::loading : Kind::ready).in(words.panel);
  }
  return std::visit(Overloaded{
                        [](const Buffered&) { return PanelPicture::screen(Kind::buffered); },
                        [](const Error& err) { return PanelPicture::error(err.message()); },
                        [&](const CheckinResponse& r) {
                          switch (verdictKind(r)) {
                            case VerdictKind::checkin:
                              return PanelPicture::verdict(Kind::checkin, name(r.name),
                                                           r.eventTitle);
                            case VerdictKind::checkout:
                              return PanelPicture::verdict(
                                  Kind::checkout, name(r.name), r.eventTitle,
                                  r.extended ? CheckoutKind::extended : CheckoutKind::plain);
                            case VerdictKind::error:
                              return PanelPicture::error(r.message);
                            case VerdictKind::unexpected:
                              break;
                          }
                          return PanelPicture::error(words.unexpected);
                        },
                    },
                    *m.result)
      .in(words.panel);
}

Effects Model::init() const {
  Effects effects;
  if (bufferCount > 0) {
    effects.emplace_back(std::in_place_type<After>, After{kStartupFlushDelay, FlushTickMsg{}});
  }
  return effects;
}

namespace {

// Sends the scan: at once to the server, or, known offline, to the buffer
// without trying (it would only wait out the same time limit, and a scan
// never sent can never reach the server twice).
void submit(Step& s, Scan scan) {
  Model& m = s.m;
  s.info(strprintf("scan submitted: %s", scan.chipCode.c_str()));
  m.loading = true;
  m.sending = scan;
  if (m.result && !m.cardHeld) {
    clearCard(m);  // the card has had its second: the screen shows the latest scan
  }
  // First the spinner's tick, one interval on (the screen drawn for this
  // Enter already shows its first frame); then the scan.
  s.after(m.spinner.interval(), m.spinner.tickMsg());
  if (m.offlineSince) {
    s.add<BufferScan>(std::move(scan));
  } else {
    s.add<CheckIn>(std::move(scan));
  }
}

// The same tag read again while its own check-in waits or runs or its own
// card shows: the reader read it twice, the attendee scanned once.
// A double read is the same tag again, so it is told by the chip code alone.
bool isDoubleRead(const Model& m, const std::string& chipCode) {
  const auto sameTag = [&chipCode](const std::optional<Scan>& scan) {
    return scan && scan->chipCode == chipCode;
  };
  if (m.loading && sameTag(m.sending)) {
    return true;
  }
  if (m.result && sameTag(m.shown)) {
    return true;
  }
  if (std::any_of(m.waiting.begin(), m.waiting.end(),
                  [&chipCode](const Scan& w) { return w.chipCode == chipCode; })) {
    return true;
  }
  return std::any_of(m.dueCards.begin(), m.dueCards.end(),
                     [&sameTag](const DueCard& c) { return sameTag(c.scan); });
}

// The scan is the code typed and the moment the key that ended it was read.
void onCode(Step& s, std::string chipCode, const ScanMoment& at) {
  Model& m = s.m;
  if (isDoubleRead(m, chipCode)) {
    ++m.duplicateReads;
    s.info(strprintf("duplicate read ignored: %s", chipCode.c_str()));
    return;
  }
  if (m.loading && m.waiting.size() >= static_cast<std::size_t>(kMaxWaiting)) {
    ++m.refusedScans;
    s.error(strprintf("scan refused, %d scans already waiting: %s", kMaxWaiting, chipCode.c_str()));
    placeCard(s, CheckinResponse{"error", m.texts->queueFull, "", "", false}, std::nullopt);
    return;
  }
  // Every scan taken is on disk before or while it goes.
  Scan scan{std::move(chipCode), at};
  s.add<JournalScan>(scan);
  if (!m.loading) {
    submit(s, std::move(scan));
    return;
  }
  m.waiting.push_back(std::move(scan));
  s.info(strprintf("scan queued: %s (%d waiting)", m.waiting.back().chipCode.c_str(),
                   static_cast<int>(m.waiting.size())));
}

// A code with more than digits in it is never sent: not even its digits,
// which would be another tag's code. The attendee scans again once the
// reader is set right.
void refuseCode(Step& s, const std::string& typed) {
  s.error(
      strprintf("unreadable code refused, the reader must send decimal digits: %s", typed.c_str()));
  placeCard(s, CheckinResponse{"error", s.m.texts->unreadableCode, "", "", false}, std::nullopt);
}

// The run ends: the scan on the wire and those waiting go to the buffer
// first (the scan on the wire unless its answer has begun to arrive, which
// only the interpreter can tell).
void onQuit(Step& s) {
  Model& m = s.m;
  std::optional<Scan> onWire = m.loading ? std::exchange(m.sending, std::nullopt) : std::nullopt;
  if (onWire || !m.waiting.empty()) {
    s.add<StoreWaiting>(std::move(onWire), std::exchange(m.waiting, {}));
  }
  m.loading = false;
  s.add<Quit>();
}

void onKey(Step& s, const KeyReadMsg& read) {
  Model& m = s.m;
  const tui::KeyMsg& key = read.key;
  if (key.text == "esc" || key.text == "ctrl+c") {
    onQuit(s);
    return;
  }
  CodeKey typed = typeKey(m, key);
  switch (typed.kind) {
    case CodeKey::Kind::typed:
      // Each key arms its own gap; the latest key's drops the code if it is
      // still being typed then.
      ++m.inputGapsPending;
      s.after(kInputGap, InputGapMsg{});
      return;
    case CodeKey::Kind::code:
      onCode(s, std::move(typed.text), read.at);
      return;
    case CodeKey::Kind::refused:
      refuseCode(s, typed.text);
      return;
    case CodeKey::Kind::none:
      return;
  }
}

// The gap after the latest key is over: what was typed so far never joins
// the next code.
void onInputGap(Step& s) {
  if (const std::optional<std::string> dropped = dropStaleCode(s.m)) {
    s.info(strprintf("incomplete code dropped, no key for %d s: %s",
                     static_cast<int>(kInputGap.count()), dropped->c_str()));
  }
}

// What an exchange's reach tells about the uplink: a slow failure makes the
// kiosk offline, any answer makes it online again. A fast failure tells
// nothing new, and neither does work that sent nothing.
void noteReach(Step& s, std::optional<Reach> reach, std::chrono::system_clock::time_point at) {
  Model& m = s.m;
  if (reach == Reach::failedSlow && !m.offlineSince) {
    m.offlineSince = at;
    s.error(
        "offline: no answer from the server in time; scans are buffered without trying "
        "until it answers");
  } else if (reach == Reach::answered && m.offlineSince) {
    const auto offlineFor = std::chrono::duration_cast<std::chrono::seconds>(at - *m.offlineSince);
    m.offlineSince.reset();
    s.info(strprintf("back online: the server answered after %lld s offline",
                     std::max<long long>(0, offlineFor.count())));
  }
}

// The flush a scan buffered offline asks for: at once when none is on the
// wire, else as soon as that one ends.
void flushSoon(Step& s) {
  if (s.m.flushing) {
    s.m.flushQueued = true;
    return;
  }
  s.m.flushing = true;
  s.add<Flush>(false);
}

// Says once that the system clock differs from the server's, with both
// times, and once that they agree again.
void noteClock(Step& s, const std::optional<ClockComparison>& seen) {
  Model& m = s.m;
  if (!seen || seen->differs() == m.clockDiffers) {
    return;
  }
  m.clockDiffers = seen->differs();
  const std::string system = clock::utcSeconds(seen->system);
  const std::string server = clock::utcSeconds(seen->server);
  if (m.clockDiffers) {
    s.error(
        strprintf("system clock differs from the server's by more than %d s: system=%s server=%s",
                  static_cast<int>(kClockTolerance.count()), system.c_str(), server.c_str()));
  } else {
    s.info(strprintf("system clock agrees with the server's again: system=%s server=%s",
                     system.c_str(), server.c_str()));
  }
}

void onCheckinResult(Step& s, const CheckinResultMsg& msg) {
  Model& m = s.m;
  // The answer names its scan: only the scan on the wire frees the wire.
  const bool onWire = m.loading && m.sending == msg.scan;
  if (onWire) {
    m.loading = false;
    m.sending.reset();
  }
  if (msg.pending) {
    m.bufferCount = *msg.pending;
  }
  noteReach(s, msg.reach, msg.finishedAt);
  std::visit(Overloaded{
                 [&s](const Buffered&) { s.info("scan buffered (offline)"); },
                 [&s](const Error& err) {
                   s.error(strprintf("checkin error: %s", err.message().c_str()));
                 },
                 [&s](const CheckinResponse& r) {
                   s.info(strprintf("checkin result: type=%s name=%s event=%s", r.type.c_str(),
                                    r.name.c_str(), r.eventTitle.c_str()));
                 },
             },
             msg.outcome);
  placeCard(s, msg.outcome, msg.scan);
  if (std::holds_alternative<Buffered>(msg.outcome)) {
    s.after(kFlushInterval, FlushTickMsg{});
    if (m.offlineSince) {
      // Every request tries the uplink: the first one after its return
      // finds it and takes the backlog along, in order.
      flushSoon(s);
    }
  }
  noteClock(s, msg.clock);
  // The wire is free: the next scan waiting goes now.
  if (onWire && !m.waiting.empty()) {
    Scan next = std::move(m.waiting.front());
    m.waiting.erase(m.waiting.begin());
    submit(s, std::move(next));
  }
}

void onFlushResult(Step& s, const FlushResultMsg& msg) {
  Model& m = s.m;
  m.flushing = false;
  for (const UnreadableAnswer& u : msg.unreadable) {
    s.error(strprintf("buffer flush: the server took scan %s, its answer was unreadable: %s",
                      u.chipCode.c_str(), u.err.message().c_str()));
  }
  for (const RefusedScan& r : msg.refused) {
    s.error(strprintf("buffer flush: the server refused scan %s with idempotency key %s, %s: %s",
                      r.chipCode.c_str(), r.key.c_str(),
                      r.moved ? "moved to vantry-checkin-refused.jsonl" : "kept",
                      r.err.message().c_str()));
  }
  if (msg.sent > 0) {
    s.info(strprintf("buffer flush: sent=%d remaining=%d", msg.sent, msg.remaining));
  }
  if (msg.err) {
    s.error(strprintf("buffer flush error: %s", msg.err->message().c_str()));
  }
  noteReach(s, msg.reach, msg.finishedAt);
  m.bufferCount = msg.remaining;
  // The chain's next tick is set before a waiting flush starts.
  if (msg.chain && m.bufferCount > 0) {
    s.after(kFlushInterval, FlushTickMsg{});
  }
  if (m.flushQueued) {
    m.flushQueued = false;
    if (m.bufferCount > 0) {
      flushSoon(s);
    }
  }
  noteClock(s, msg.clock);
}

}  // namespace

std::pair<Model, Effects> Model::update(const Msg& msg) const {
  Step s{*this, {}};
  Model& m = s.m;
  std::visit(Overloaded{
                 [&m](const tui::WindowSizeMsg& size) {
                   m.width = size.width;
                   m.height = size.height;
                 },
                 [&s](const KeyReadMsg& key) { onKey(s, key); },
                 [&s](const tui::QuitMsg&) { onQuit(s); },
                 [&s](const JournalFailedMsg& failed) {
                   s.error(strprintf("scan journal: cannot write, scans go on without it: %s",
                                     failed.err.message().c_str()));
                 },
                 [&s](const tui::SpinnerTickMsg& tick) {
                   if (!s.m.loading) {
                     return;  // the spinner stops outside a check-in
                   }
                   if (auto turned = s.m.spinner.advance(tick)) {
                     s.m.spinner = std::move(turned->first);
                     s.after(s.m.spinner.interval(), turned->second);
                   }
                 },
                 [&s](const CheckinResultMsg& checked) { onCheckinResult(s, checked); },
                 [&s](const ClearResultMsg&) { onClearResult(s); },
                 [&s](const CardHeldMsg&) { onCardHeld(s); },
                 [&s](const InputGapMsg&) { onInputGap(s); },
                 [&s](const FlushTickMsg&) {
                   if (s.m.flushing) {
                     // One flush on the wire at a time; this timer's chain
                     // goes on and tries again after the interval, as a
                     // flush that found the wire busy would have.
                     s.after(kFlushInterval, FlushTickMsg{});
                     return;
                   }
                   s.m.flushing = true;
                   s.add<Flush>(true);
                 },
                 [&s](const FlushResultMsg& flushed) { onFlushResult(s, flushed); },
             },
             msg);
  return s.done();
}

}  // namespace vantry

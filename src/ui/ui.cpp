#include "ui/ui.hpp"

#include <algorithm>

#include "clock/utc.hpp"

namespace vantry {

namespace {

// Overloads for std::visit, one lambda per alternative.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

bool isDigitKey(const tui::KeyMsg& key) {
  return !key.paste && key.text.size() == 1 && key.text[0] >= '0' && key.text[0] <= '9';
}

// One update's next model and the effects it asks for, gathered as the
// update goes.
struct Step {
  Model m;
  Effects effects;

  // Each effect is built in its place in the list.
  template <typename E, typename... Args>
  void add(Args&&... args) {
    effects.emplace_back(std::in_place_type<E>, E{std::forward<Args>(args)...});
  }
  void info(std::string text) { add<Log>(Severity::info, std::move(text)); }
  void error(std::string text) { add<Log>(Severity::err, std::move(text)); }
  void after(tui::Clock::duration delay, TimerMsg msg) { add<After>(delay, std::move(msg)); }
  std::pair<Model, Effects> done() { return {std::move(m), std::move(effects)}; }
};

}  // namespace

Model newModel(int pending, tui::Spinner spinner) {
  Model m;
  m.spinner = std::move(spinner);
  m.bufferCount = pending;
  return m;
}

PanelPicture panelPicture(const Model& m) {
  using Kind = PanelPicture::Kind;
  if (!m.result) {
    return PanelPicture::screen(m.loading ? Kind::loading : Kind::ready);
  }
  return std::visit(Overloaded{
                        [](const Buffered&) { return PanelPicture::screen(Kind::buffered); },
                        [](const Error& err) { return PanelPicture::error(err.message()); },
                        [](const CheckinResponse& r) {
                          switch (verdictKind(r)) {
                            case VerdictKind::checkin:
                              return PanelPicture::verdict(Kind::checkin, r.name, r.eventTitle);
                            case VerdictKind::checkout:
                              return PanelPicture::verdict(
                                  Kind::checkout, r.name, r.eventTitle,
                                  r.extended ? CheckoutKind::extended : CheckoutKind::plain);
                            case VerdictKind::error:
                              return PanelPicture::error(r.message);
                            case VerdictKind::unexpected:
                              break;
                          }
                          return PanelPicture::error("Unexpected response");
                        },
                    },
                    *m.result);
}

Effects Model::init() const {
  Effects effects;
  if (bufferCount > 0) {
    effects.emplace_back(std::in_place_type<After>, After{startupFlushDelay, FlushTickMsg{}});
  }
  return effects;
}

namespace {

void onKey(Step& s, const tui::KeyMsg& key) {
  Model& m = s.m;
  if (key.text == "esc" || key.text == "ctrl+c") {
    s.add<Quit>();
    return;
  }
  if (m.loading || m.result) {
    return;
  }
  if (key.text == "enter") {
    if (m.input.empty()) {
      return;
    }
    s.info(strprintf("scan submitted: %s", m.input.c_str()));
    std::string chipCode = std::move(m.input);
    m.input.clear();
    m.loading = true;
    // First the spinner's tick, one interval on (the screen drawn for this
    // Enter already shows its first frame); then the scan. Known offline, a
    // scan is not sent: it would only wait out the same time limit, and a
    // scan never sent can never reach the server twice.
    s.after(m.spinner.interval(), m.spinner.tickMsg());
    if (m.offlineSince) {
      s.add<BufferScan>(std::move(chipCode));
    } else {
      s.add<CheckIn>(std::move(chipCode));
    }
    return;
  }
  if (isDigitKey(key)) {
    m.input += key.text;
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
                  static_cast<int>(clockTolerance.count()), system.c_str(), server.c_str()));
  } else {
    s.info(strprintf("system clock agrees with the server's again: system=%s server=%s",
                     system.c_str(), server.c_str()));
  }
}

void onCheckinResult(Step& s, const CheckinResultMsg& msg) {
  Model& m = s.m;
  m.loading = false;
  m.result = msg.outcome;
  if (msg.pending) {
    m.bufferCount = *msg.pending;
  }
  noteReach(s, msg.reach, msg.finishedAt);
  std::visit(Overloaded{
                 [&s](const Buffered&) {
                   s.info("scan buffered (offline)");
                   s.after(resultDuration, ClearResultMsg{});
                   s.after(flushInterval, FlushTickMsg{});
                   if (s.m.offlineSince) {
                     // Every request tries the uplink: the first one after
                     // its return finds it and takes the backlog along, in
                     // order.
                     flushSoon(s);
                   }
                 },
                 [&s](const Error& err) {
                   s.error(strprintf("checkin error: %s", err.message().c_str()));
                   s.after(resultDuration, ClearResultMsg{});
                 },
                 [&s](const CheckinResponse& r) {
                   s.info(strprintf("checkin result: type=%s name=%s event=%s", r.type.c_str(),
                                    r.name.c_str(), r.eventTitle.c_str()));
                   s.after(resultDuration, ClearResultMsg{});
                 },
             },
             msg.outcome);
  noteClock(s, msg.clock);
}

void onFlushResult(Step& s, const FlushResultMsg& msg) {
  Model& m = s.m;
  m.flushing = false;
  for (const UnreadableAnswer& u : msg.unreadable) {
    s.error(strprintf("buffer flush: the server took scan %s, its answer was unreadable: %s",
                      u.chipCode.c_str(), u.err.message().c_str()));
  }
  for (const RefusedScan& r : msg.refused) {
    s.error(strprintf("buffer flush: the server refused scan %s with idempotency key %s, kept: %s",
                      r.chipCode.c_str(), r.key.c_str(), r.err.message().c_str()));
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
    s.after(flushInterval, FlushTickMsg{});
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
                 [&s](const tui::KeyMsg& key) { onKey(s, key); },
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
                 [&m](const ClearResultMsg&) {
                   m.loading = false;
                   m.input.clear();
                   m.result.reset();
                 },
                 [&s](const FlushTickMsg&) {
                   if (s.m.flushing) {
                     // One flush on the wire at a time; this timer's chain
                     // goes on and tries again after the interval, as a
                     // flush that found the wire busy would have.
                     s.after(flushInterval, FlushTickMsg{});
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

// The interpreter: carries out the effects the kiosk model's updates ask
// for, and the tui program that joins the two.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "display/display.hpp"
#include "door/door.hpp"
#include "metrics/metrics.hpp"
#include "scan_clock/scan_clock.hpp"
#include "syslog/syslog.hpp"
#include "tui/cmd.hpp"
#include "tui/source.hpp"
#include "ui/ui.hpp"

namespace vantry {

using Cmd = tui::Cmd<Msg>;

// Performs each update's effects for the model it produced. On the loop's
// thread, in this order: the update's log lines (to the event log, when there
// is one), the start of a check-in's exchange, the panel's picture when it
// differs from the last one (handed over: the panel draws it beside the
// loop), the service status when it changed; then it hands the loop one
// command with the timers, the work beside the loop and the end of the run,
// in the order the update asked for them, then what ended check-ins left
// for it. A check-in reads the scan's moment here, right after the update
// that submitted it, and takes its one road: the client's live check-ins,
// which the loop drives by polling this interpreter as its source, so the
// request goes out during the update and the answer is read as it arrives.
// Storing a scan works on the lane "checkin", flushes on the lane "flush",
// so a live scan never waits behind one.
class Interpreter : public tui::Source<Msg> {
 public:
  // What the work uses. Each piece of work holds its own share, so it stays
  // safe should the loop quit and startup tear down while it runs.
  struct Services {
    std::shared_ptr<CheckinClient> client;
    std::shared_ptr<ScanBuffer> buffer;
    // Where a check-in reads the moment of its scan; none: the machine's
    // clocks.
    std::shared_ptr<ScanClock> scanClock;
  };

  // The display shows its ready screen already, as initDisplay leaves it.
  Interpreter(syslog::Logger* logger, Display& display, Services services);

  // Where the model's service status goes (see serviceStatus) whenever it
  // changes; none: nowhere.
  void sendStatus(std::function<void(const std::string&)> send) { sendStatus_ = std::move(send); }

  // Where the door's signal (doorSignal) goes whenever it changes: its sound
  // and LEDs; none: nowhere.
  void signalDoor(Door* door) { door_ = door; }

  Cmd perform(const Model& m, const Effects& effects);

  // Keeps the metrics file from here on: the counters follow every message
  // (observe), and the file is written on the lane "metrics" when they
  // changed and at least every MetricsPublisher::kRefreshAfter, the latter
  // only while the loop polls this interpreter as its source.
  void publishMetrics(std::unique_ptr<MetricsPublisher> publisher) {
    metricsFile_ = std::move(publisher);
  }
  // Takes in a message the model has handled, before perform() for the
  // model it led to.
  void observe(const Msg& msg, const Model& after) { metrics_.observe(msg, after); }
  const KioskMetrics& metrics() const { return metrics_; }
  // Stores the scans that still waited to be sent when the loop ended
  // without a quit of the model's (a signal), so that none is lost.
  void storeLeftWaiting();

  const Services& services() const { return services_; }

  // The loop polls these, on its own thread, for the live check-ins (and
  // the metrics file's refresh).
  std::optional<tui::Clock::time_point> want(std::vector<pollfd>& fds) override;
  Cmd ready(const std::vector<pollfd>& fds) override;
  // A frame while a scan is loading is kept back for up to kLoadingHold from
  // the update that started it: an answer by then replaces it before a
  // screen would have shown it, so it is never drawn, and the card does not
  // wait behind it. A slower answer finds it drawn that much later, which
  // nobody sees either.
  std::optional<tui::Clock::time_point> holdFrame() override;
  static constexpr tui::Clock::duration kLoadingHold = std::chrono::milliseconds(16);

 private:
  Cmd start(const Effect& effect);
  void log(const Log& line);
  void startLive(const std::string& chipCode, const ScanMoment& scannedAt);
  Cmd writeMetrics(tui::Clock::time_point now);
  // The moment a scan was read: for one that waited, when it began to wait.
  ScanMoment momentOf(const std::string& chipCode);
  void noteWaiting(const Model& m);
  void storeWaiting(const std::vector<std::string>& chipCodes);

  syslog::Logger* logger_;
  Display& display_;
  Services services_;
  PanelPicture shown_;
  Door* door_ = nullptr;
  DoorSignal signalled_;
  std::function<void(const std::string&)> sendStatus_;
  std::string status_;
  // The client's live check-ins (none without a client: a check-in is then
  // not sent), and the work their ends left for the loop.
  LiveCheckins* live_ = nullptr;
  std::vector<Cmd> settled_;
  // The scans waiting in the model shown, with the moment each was read.
  std::vector<std::pair<std::string, ScanMoment>> waitingSince_;
  // When the model shown started loading; none while it is not.
  std::optional<tui::Clock::time_point> loadingSince_;
  KioskMetrics metrics_;
  std::unique_ptr<MetricsPublisher> metricsFile_;
};

// The loop's program: the model, and the interpreter that performs what its
// updates ask for.
struct KioskProgram {
  using Msg = vantry::Msg;

  Model model;
  Interpreter* interpreter = nullptr;

  Cmd init() const { return interpreter->perform(model, model.init()); }
  std::pair<KioskProgram, Cmd> update(const Msg& msg) const {
    auto [next, effects] = model.update(msg);
    interpreter->observe(msg, next);
    Cmd cmd = interpreter->perform(next, effects);
    return {KioskProgram{std::move(next), interpreter}, std::move(cmd)};
  }
  std::string view() const { return model.view(); }
};

}  // namespace vantry

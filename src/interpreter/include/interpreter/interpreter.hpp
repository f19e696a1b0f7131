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
#include "buffer/journal.hpp"
#include "display/display.hpp"
#include "door/door.hpp"
#include "metrics/metrics.hpp"
#include "scan_clock/scan_clock.hpp"
#include "syslog/syslog.hpp"
#include "tui/cmd.hpp"
#include "tui/program_options.hpp"
#include "tui/source.hpp"
#include "ui/ui.hpp"

namespace vantry {

using Cmd = tui::Cmd<Msg>;

// Performs each update's effects for the model it produced, after the
// update, on the loop's thread (it is the loop's outlet, see outlet()). One
// visit per effect, in the order the update asked for them: a log line goes
// to the event log; a scan read goes to the journal on the lane "journal"
// (the sync runs beside the exchange, the card never waits for the disk);
// a check-in starts its exchange on the client's live check-ins, which the
// loop drives by polling this interpreter as its source, so the request
// goes out during the update and the answer is read as it arrives; storing
// a scan works on the lane "checkin", flushes on the lane "flush", so a live
// scan never waits behind one; the scans left at the end are stored here,
// before the loop ends. Then the panel's picture when it differs from the
// last one (handed over: the panel draws it beside the loop) and the service
// status when it changed. Every scan comes whole in its effect, with its
// moment and key: the interpreter keeps no copy of the model's state.
class Interpreter : public tui::Source<Msg> {
 public:
  // What the work uses. Each piece of work holds its own share, so it stays
  // safe should the loop quit and startup tear down while it runs.
  struct Services {
    std::shared_ptr<CheckinClient> client;
    std::shared_ptr<ScanBuffer> buffer;
    // Where a flush reads the clocks a stored scan goes out with; none: the
    // machine's clocks.
    std::shared_ptr<ScanClock> scanClock;
    // Where every scan read is kept until it is settled; none: nowhere.
    std::shared_ptr<ScanJournal> journal = nullptr;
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
  // Scans an unclean stop left in the journal, stored at start.
  void noteRecovered(int scans) { metrics_.recovered += static_cast<std::uint64_t>(scans); }

  const Services& services() const { return services_; }
  // Writes the metrics file with the counts as the run ended, on the
  // caller's thread: a write the loop's end abandoned on its lane is not
  // skipped.
  void writeLastMetrics();

  // The loop polls these, on its own thread, for the live check-ins (and
  // the metrics file's refresh).
  std::optional<tui::Clock::time_point> want(std::vector<pollfd>& fds) override;
  Cmd ready(const std::vector<pollfd>& fds) override;
  // A frame while a scan is loading is kept back for up to kLoadingHold
  // (panel/picture.hpp) from the update that started it, so an answer by
  // then replaces it before it is drawn. A slower answer finds it drawn that
  // much later, which nobody sees either.
  std::optional<tui::Clock::time_point> holdFrame() override;
  // A scan that waited longer than this after its Enter goes out with its
  // scan time, which the server would otherwise take as its arrival.
  static constexpr auto kLateSend = std::chrono::seconds(1);

 private:
  void log(const Log& line);
  void startLive(const Scan& scan);
  std::string lateScanTime(const ScanMoment& moment) const;
  Cmd journal(const Scan& scan);
  Cmd release(const Scan& scan);
  Cmd bufferScan(const Scan& scan);
  Cmd flush(const Flush& flush);
  void storeWaiting(const StoreWaiting& left);
  Cmd writeMetrics(tui::Clock::time_point now);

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
  // When the model shown started loading, on the loop's clock, for the
  // frame held back; none while it is not.
  std::optional<tui::Clock::time_point> loadingSince_;
  KioskMetrics metrics_;
  std::unique_ptr<MetricsPublisher> metricsFile_;
};

// The loop's program: the model, the effects its latest update asked for
// (performed by the interpreter after the update, as the loop's outlet), and
// the clock that stamps each key with the moment it was read. Its update is
// the model's: pure but for that stamp, which the input side gives a key as
// a device driver stamps its events.
struct KioskProgram {
  using Msg = vantry::Msg;

  Model model;
  Effects effects = {};
  // The message the latest update handled, for the metrics.
  std::optional<Msg> handled = std::nullopt;
  std::shared_ptr<const ScanClock> clock = nullptr;

  // The first program: the model's start effects wait for the outlet.
  static KioskProgram start(Model model, std::shared_ptr<const ScanClock> clock) {
    Effects first = model.init();
    return KioskProgram{std::move(model), std::move(first), std::nullopt, std::move(clock)};
  }
  Cmd init() const { return Cmd(); }
  std::pair<KioskProgram, Cmd> update(const Msg& msg) const;
  std::string view() const { return model.view(); }
};

// The interpreter as the loop's outlet: it observes the message and performs
// the effects of every program the loop hands it.
tui::Outlet<KioskProgram> outletOf(Interpreter& interpreter);

// The first program of a run with this interpreter: its clock stamps keys.
inline KioskProgram startProgram(Model model, Interpreter& interpreter) {
  return KioskProgram::start(std::move(model), interpreter.services().scanClock);
}

// One turn as the loop takes it, for those who drive the kiosk without a
// terminal: the program's update, then the interpreter as its outlet; the
// command the loop would start.
inline std::pair<KioskProgram, Cmd> turn(const KioskProgram& program,
                                         const Msg& msg,
                                         Interpreter& interpreter) {
  auto [next, cmd] = program.update(msg);
  Cmd performed = outletOf(interpreter)(next);
  std::vector<Cmd> both;
  both.push_back(std::move(cmd));
  both.push_back(std::move(performed));
  return {std::move(next), Cmd::batch(std::move(both))};
}

}  // namespace vantry

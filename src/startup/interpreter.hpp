// The interpreter: carries out the effects the kiosk model's updates ask
// for, and the tui program that joins the two.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "display/display.hpp"
#include "scan_clock/scan_clock.hpp"
#include "syslog/syslog.hpp"
#include "tui/cmd.hpp"
#include "ui/ui.hpp"

namespace vantry {

using Cmd = tui::Cmd<Msg>;

// Performs each update's effects for the model it produced. On the loop's
// thread, in this order: the update's log lines (to the event log, when there
// is one), the panel's picture when it differs from the one shown, the
// service status when it changed; then it hands the loop one command with
// the timers, the work beside the loop and the end of the run, in the order
// the update asked for them. A check-in reads the scan's moment here, right
// after the update that submitted it. Live check-ins work on the lane
// "checkin", flushes on the lane "flush", so a live scan never waits behind
// a flush.
class Interpreter {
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

  Cmd perform(const Model& m, const Effects& effects);

  const Services& services() const { return services_; }

 private:
  Cmd start(const Effect& effect);
  void log(const Log& line);

  syslog::Logger* logger_;
  Display& display_;
  Services services_;
  PanelPicture shown_;
  std::function<void(const std::string&)> sendStatus_;
  std::string status_;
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
    Cmd cmd = interpreter->perform(next, effects);
    return {KioskProgram{std::move(next), interpreter}, std::move(cmd)};
  }
  std::string view() const { return model.view(); }
};

}  // namespace vantry

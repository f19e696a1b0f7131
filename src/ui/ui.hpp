// The kiosk model: its record, its messages, and Update, a pure function of
// the model and one message.
//
// Update touches nothing outside the values it is given. What it wants done
// beyond the next model comes back as data: a command for the loop to run,
// the log lines of this update (Model::logLines), and the picture the panel
// should show (panelPicture). The loop's thread writes the lines and draws
// the panel after each update; the commands do the network and buffer work
// on threads of their own and bring back what they learnt, including the
// number of scans left in the buffer, in their messages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "display/display.hpp"
#include "error/error.hpp"
#include "scan_clock/scan_clock.hpp"
#include "tui/cmd.hpp"
#include "tui/spinner.hpp"

namespace vantry {

enum AppState { stateReady = 0, stateLoading = 1, stateResult = 2 };

struct CheckinResultMsg {
  CheckinResponse response;
  std::optional<Error> err;
  bool buffered = false;
  // The scans in the buffer once this one was stored; only a check-in that
  // wrote to the buffer knows it.
  std::optional<int> pending;
  // How far the exchange got; none when the scan was not sent (buffered at
  // once while offline).
  std::optional<Reach> reach{};
  // The wall time when the command finished, as the command read it.
  std::chrono::system_clock::time_point finishedAt{};
  // The system clock beside the server's at the latest answer that named
  // its time, when one has.
  std::optional<ClockComparison> clock = std::nullopt;
};

struct FlushResultMsg {
  int sent = 0;
  int remaining = 0;  // the scans left in the buffer when the flush ended
  std::optional<Error> err;
  // How far the flush's last exchange got; none when it sent nothing.
  std::optional<Reach> reach{};
  std::chrono::system_clock::time_point finishedAt{};
  // Scans the server took whose answers broke off after the head.
  std::vector<UnreadableAnswer> unreadable{};
  // True for the flush of a flush timer, whose chain goes on while scans
  // remain; false for the extra flush a scan buffered offline asks for.
  bool chain = true;
  // As in CheckinResultMsg.
  std::optional<ClockComparison> clock = std::nullopt;
};

struct FlushTickMsg {};
struct ClearResultMsg {};

using Msg = std::variant<tui::KeyMsg,
                         tui::WindowSizeMsg,
                         tui::SpinnerTickMsg,
                         CheckinResultMsg,
                         FlushResultMsg,
                         FlushTickMsg,
                         ClearResultMsg>;
using Cmd = tui::Cmd<Msg>;

inline constexpr auto flushInterval = std::chrono::seconds(30);
inline constexpr auto resultDuration = std::chrono::seconds(5);
inline constexpr auto startupFlushDelay = std::chrono::seconds(5);

enum class Severity { info, err };

// One line for the event log, as an update asks for it.
struct LogLine {
  Severity severity = Severity::info;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

struct Model {
  using Msg = vantry::Msg;

  AppState state = stateReady;
  std::string input;
  tui::Spinner spinner = tui::Spinner::dot();
  CheckinResponse result;
  std::optional<Error> resultErr;
  bool buffered = false;
  // Handed to the commands, which keep them alive should the loop end first.
  // Update itself never calls them.
  std::shared_ptr<CheckinClient> client;
  std::shared_ptr<ScanBuffer> buffer;
  // Where a check-in reads the moment of its scan; without one, the system
  // clock alone.
  std::shared_ptr<ScanClock> scanClock;
  int bufferCount = 0;
  // Known offline: set (to the wall time it happened, as a command's message
  // told it) when a check-in or a flush failed slowly, cleared when any
  // exchange gets an answer's head. Meanwhile a scan is buffered at once
  // instead of being sent.
  std::optional<std::chrono::system_clock::time_point> offlineSince;
  // A flush command of this model is on the wire. There is never more than
  // one; a scan buffered offline meanwhile sets flushQueued, and the next
  // flush starts as soon as this one ends.
  bool flushing = false;
  bool flushQueued = false;
  // The log said that the system clock differs from the server's, and has
  // not yet said that they agree again.
  bool clockDiffers = false;
  // The lines the last update asks to be written, in order; each update
  // starts with none.
  std::vector<LogLine> logLines;
  int width = 0;
  int height = 0;

  Cmd init() const;
  std::pair<Model, Cmd> update(const Msg& msg) const;
  std::string view() const;

  Cmd doCheckin(std::string chipCode) const;
  // Stores a scan in the buffer without trying the server (known offline).
  Cmd doBuffer(std::string chipCode) const;
  // chain: the flush of a flush timer (see FlushResultMsg::chain).
  Cmd doFlush(bool chain = true) const;
};

// The model at start; pending is the number of scans the buffer already
// holds, which startup counts once.
Model newModel(std::shared_ptr<CheckinClient> client,
               std::shared_ptr<ScanBuffer> buffer,
               int pending,
               tui::Spinner spinner = tui::Spinner::dot());

// The panel's picture for a model: a function of the state and the result.
PanelPicture panelPicture(const Model& m);

// Where the check-in command reads the time of a scan; tests pass their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The commands' work, callable without a loop. The check-in reads the clock
// first: that moment is the scan time a buffered scan keeps.
CheckinResultMsg runCheckin(CheckinClient& client,
                            ScanBuffer& buffer,
                            const std::string& chipCode,
                            const WallClock& clock = std::chrono::system_clock::now);
// Stores the scan with the clock's time, as a check-in that found no server
// does, without sending it.
CheckinResultMsg runBuffer(ScanBuffer& buffer,
                           const std::string& chipCode,
                           const WallClock& clock = std::chrono::system_clock::now);
FlushResultMsg runFlush(CheckinClient& client,
                        ScanBuffer& buffer,
                        const WallClock& clock = std::chrono::system_clock::now);
// The same with the kiosk's clock: a buffered scan also keeps its place on
// the boot's steady clock, and the message brings back how the system clock
// compared with the server's.
CheckinResultMsg runCheckin(CheckinClient& client,
                            ScanBuffer& buffer,
                            const std::string& chipCode,
                            ScanClock& clock);
CheckinResultMsg runBuffer(ScanBuffer& buffer, const std::string& chipCode, ScanClock& clock);
FlushResultMsg runFlush(CheckinClient& client, ScanBuffer& buffer, const ScanClock& clock);

// View helpers.
std::string renderResult(const Model& m);
std::string placeCentered(const std::string& content, int width, int height);
std::string stripAnsi(const std::string& s);

}  // namespace vantry

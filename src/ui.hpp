// The kiosk model: its record, its messages, and the pure Update.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api.hpp"
#include "buffer.hpp"
#include "display.hpp"
#include "error/error.hpp"
#include "tui/cmd.hpp"
#include "tui/spinner.hpp"

namespace vantry {

namespace syslog {
class Logger;
}

// Enter leads from ready to loading, checkinResultMsg to result, and clearResultMsg back to ready.
enum appState { stateReady = 0, stateLoading = 1, stateResult = 2 };

// Read in order: buffered means the scan was stored for later, else a set err is the failure, else
// response holds the server's answer.
struct checkinResultMsg {
  CheckinResponse response;
  std::optional<Error> err;
  bool buffered = false;
};

// sent and err are handled independently, so a flush that sent some scans and then failed can
// report both.
struct flushResultMsg {
  int sent = 0;
  int remaining = 0;
  std::optional<Error> err;
};

struct flushTickMsg {};
struct clearResultMsg {};

using Msg = std::variant<tui::KeyMsg,
                         tui::WindowSizeMsg,
                         tui::SpinnerTickMsg,
                         checkinResultMsg,
                         flushResultMsg,
                         flushTickMsg,
                         clearResultMsg>;
using Cmd = tui::Cmd<Msg>;

// The wait before another flush, counted from a scan being buffered or from a flush that left
// scans behind.
inline constexpr auto flushInterval = std::chrono::seconds(30);
inline constexpr auto resultDuration = std::chrono::seconds(5);
inline constexpr auto startupFlushDelay = std::chrono::seconds(5);

// Update replaces this record as a whole; copying it copies the pointers, not the client, buffer,
// logger or display behind them.
struct model {
  using Msg = vantry::Msg;

  appState state = stateReady;
  // Digits typed so far; Enter moves them into the check-in command and leaves this empty.
  std::string input;
  tui::Spinner spinner = tui::Spinner::dot();
  CheckinResponse result;
  std::optional<Error> resultErr;
  bool buffered = false;
  // Shared with the commands running beside the loop, which keep them alive.
  std::shared_ptr<CheckinClient> client;
  std::shared_ptr<ScanBuffer> buffer;
  // A snapshot of buffer->Count(), refreshed after each check-in and flush result, so it can lag
  // while a command is running.
  int bufferCount = 0;
  syslog::Logger* logger = nullptr;  // absent when the event log is
  // Not owned, and used without a null check when a scan, result or clear is handled, so it must
  // be set and outlive the loop.
  Display* display = nullptr;
  int width = 0;
  int height = 0;

  Cmd Init() const;
  std::pair<model, Cmd> Update(const Msg& msg) const;
  std::string View() const;

  // The implicit this is argument 1, so the format string is 2 and its values start at 3.
  void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void logErr(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  Cmd doCheckin(std::string chipCode) const;
  Cmd doFlush() const;
};

model newModel(std::shared_ptr<CheckinClient> client,
               std::shared_ptr<ScanBuffer> buffer,
               syslog::Logger* logger,
               Display* display);

// View helpers.
std::string renderResult(const model& m);
std::string placeCentered(const std::string& content, int width, int height);
std::string stripAnsi(const std::string& s);

}  // namespace vantry

// The tag reader read as an input device, beside the terminal: its keys
// reach the model as the terminal's do, its comings and goings the event
// log. It stands in front of the loop's other source (the interpreter), whose
// descriptors and wake-ups it passes through unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "evdev/key_reader.hpp"
#include "interpreter/interpreter.hpp"
#include "syslog/syslog.hpp"
#include "tui/source.hpp"
#include "ui/ui.hpp"

namespace vantry {

class ReaderSource : public tui::Source<Msg> {
 public:
  // The logger may be null; `next` must outlive this source.
  ReaderSource(std::string path, syslog::Logger* logger, tui::Source<Msg>& next);

  std::optional<tui::Clock::time_point> want(std::vector<pollfd>& fds) override;
  Cmd ready(const std::vector<pollfd>& fds) override;
  std::optional<tui::Clock::time_point> holdFrame() override { return next_.holdFrame(); }

 private:
  evdev::KeyReader reader_;
  syslog::Logger* logger_;
  tui::Source<Msg>& next_;
  // Where the last want put each one's descriptors.
  std::size_t nextFrom_ = 0;
  std::size_t nextTo_ = 0;
  bool nextAsked_ = false;
  bool readerPolled_ = false;
};

}  // namespace vantry

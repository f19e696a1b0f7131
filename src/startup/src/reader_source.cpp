/*
 * Merges two event sources into one poll turn. want appends the second source's descriptors, then
 * the reader's, and records the boundaries. ready splits the results at those boundaries, so it
 * needs the descriptors in the order the last want left them.
 */
#include "reader_source.hpp"

#include <utility>

namespace vantry {

ReaderSource::ReaderSource(std::string path, syslog::Logger* logger, tui::Source<Msg>& next)
    : reader_(std::move(path)), logger_(logger), next_(next) {}

std::optional<tui::Clock::time_point> ReaderSource::want(std::vector<pollfd>& fds) {
  nextFrom_ = fds.size();
  std::optional<tui::Clock::time_point> deadline = next_.want(fds);
  // With one entry already in fds and two added by next_, the range is 1 to 3 and the reader's
  // descriptor lands at index 3.
  nextTo_ = fds.size();
  nextAsked_ = deadline || nextTo_ > nextFrom_;
  const std::optional<tui::Clock::time_point> retry = reader_.want(fds);
  readerPolled_ = fds.size() > nextTo_;
  if (retry && (!deadline || *retry < *deadline)) {
    deadline = retry;
  }
  return deadline;
}

Cmd ReaderSource::ready(const std::vector<pollfd>& fds) {
  std::vector<Cmd> cmds;
  if (nextAsked_) {
    const auto begin = fds.begin() + static_cast<std::ptrdiff_t>(nextFrom_);
    cmds.push_back(next_.ready(
        std::vector<pollfd>(begin, fds.begin() + static_cast<std::ptrdiff_t>(nextTo_))));
  }
  // Without a polled descriptor the reader still gets its turn, with revents 0, as its retry
  // deadline may have come.
  const short revents = readerPolled_ && fds.size() > nextTo_ ? fds[nextTo_].revents : 0;
  evdev::Batch batch = reader_.ready(revents, tui::Clock::now());
  if (logger_) {
    for (const evdev::Note& note : batch.notes) {
      if (note.level == evdev::Note::Level::err) {
        logger_->err(note.text);
      } else {
        logger_->info(note.text);
      }
    }
  }
  // Each key is a message of its own, delivered in this turn, in order.
  for (std::string& key : batch.keys) {
    cmds.push_back(Cmd::after(tui::Clock::duration::zero(), Msg(tui::KeyMsg{std::move(key)})));
  }
  return Cmd::batch(std::move(cmds));
}

}  // namespace vantry

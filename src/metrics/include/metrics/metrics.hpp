// The kiosk's counters for Prometheus: what every door tells the front desk
// through node_exporter's textfile collector.
//
// KioskMetrics is a value that follows the messages the model handles; the
// text format is a function of it; MetricsFile writes that text so that a
// reader never sees half of it. The interpreter feeds the values on the
// loop's thread and has the file written on a lane of its own (see
// MetricsPublisher), since a write may wait on the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "ui/ui.hpp"

namespace vantry {

// The version the build info series names.
std::string_view programVersion();

struct KioskMetrics {
  using TimePoint = std::chrono::system_clock::time_point;

  // Scans by how they ended.
  std::uint64_t checkins = 0;
  std::uint64_t checkouts = 0;
  // The server's refusals, failures, unexpected answers, and scans refused
  // because too many waited (each shown as an error card).
  std::uint64_t errors = 0;
  std::uint64_t buffered = 0;
  // Scans stored in the buffer as the run ended (on the wire or waiting),
  // and scans an unclean stop left in the journal, stored at the next start.
  std::uint64_t storedAtQuit = 0;
  std::uint64_t recovered = 0;
  // Scans the server refused for their keys, moved to the refused file.
  std::uint64_t refusedByKey = 0;
  // Scans waiting in the buffer, as the model last counted them.
  int pending = 0;
  // The server could not be reached at the latest exchange that tried it
  // (or the model knows the uplink dead), since when; an answer ends it.
  bool offline = false;
  std::optional<TimePoint> offlineSince;
  // When the latest answer of the server came in, on the kiosk's clock.
  std::optional<TimePoint> lastAnswer;
  // The system clock minus the server's, at the latest answer that named
  // its time.
  std::optional<std::chrono::milliseconds> clockOffset;
  // Flushes that ran, and the buffered scans they delivered.
  std::uint64_t flushes = 0;
  std::uint64_t flushedScans = 0;
  // A reader's double reads: the same tag again while its own check-in ran
  // or its card showed, ignored; the model counts them.
  std::uint64_t duplicateReads = 0;
  // The model's count of scans refused for a full queue, as last seen.
  std::uint64_t refusedSeen = 0;

  bool operator==(const KioskMetrics&) const = default;

  // Takes in a message the model has handled and the model it led to.
  void observe(const Msg& msg, const Model& after);
};

// The file's text: every series with its help and type, in the Prometheus
// text format (version 0.0.4). `oldestPendingAge` is the age of the oldest
// scan in the buffer, read when the file is written; none: no scan waits.
std::string renderMetrics(const KioskMetrics& metrics,
                          std::optional<std::chrono::duration<double>> oldestPendingAge);

// Replaces the file at `path` with `text` at once: the text goes to a
// temporary file beside it (path + ".tmp"), readable by everyone (the
// exporter runs as another user), which is then renamed over it. The
// temporary file is never left behind by a failure of ours.
Status writeMetricsFile(const std::string& path, std::string_view text);

// Keeps the metrics file up to date from the loop's thread without writing
// on it. The loop offers the values after every update and when refresh()
// says a rewrite is due; a write starts only when they changed or the file
// is kRefreshAfter old, and only one write waits at a time: it writes the
// latest values offered, whenever it gets to run. Thread-safe; the write
// runs on whatever thread the caller hands writeJob() to.
class MetricsPublisher {
 public:
  using Clock = std::chrono::steady_clock;
  // The age of the oldest scan waiting in the buffer, read as the file is
  // written; none when no scan waits.
  using OldestAge = std::function<std::optional<std::chrono::duration<double>>()>;

  static constexpr Clock::duration kRefreshAfter = std::chrono::seconds(15);

  MetricsPublisher(std::string path, OldestAge oldestAge);

  const std::string& path() const;

  // The values now; true when a write should be started for them (give it
  // writeJob()).
  bool offer(const KioskMetrics& values, Clock::time_point now);
  // When the file is next due for a rewrite although nothing changed.
  Clock::time_point refreshAt() const { return lastOffer_ + kRefreshAfter; }
  // The write of the latest values; it holds its own share of what it
  // needs, so it may outlive this object.
  std::function<void()> writeJob() const;

  // What the writes have come to since last asked, for the event log: the
  // first failure of a run of them, and the first success after one.
  struct News {
    bool failed = false;
    std::string text;
  };
  std::optional<News> takeNews();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::optional<KioskMetrics> offered_;
  Clock::time_point lastOffer_{};
};

}  // namespace vantry

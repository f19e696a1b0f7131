// The scan buffer: scans that could not be sent, kept as JSON lines on disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/checkin.hpp"
#include "clock/clocks.hpp"
#include "error/error.hpp"
#include "scan_clock/scan_clock.hpp"

namespace vantry {

struct BufferedScan {
  std::string chipCode;
  std::string scannedAt;
  // Where the scan lies on its boot's steady clock, stored as the members
  // "boot_id" and "since_boot_ms" after the two above; lines written before
  // the buffer kept it have none.
  std::optional<clock::BootStamp> bootStamp = std::nullopt;
  // The key that names the scan on every send of it, stored as the member
  // "idempotency_key" after all of the above. A line of an earlier version
  // has none; a flush gives it one, and writes it back, before it sends it.
  std::string key = {};
};

struct FlushResult {
  int sent = 0;
  // The scans the file holds when the flush is done with it: the unsent ones
  // and any added while it was sending.
  int remaining = 0;
  std::optional<Error> err;
  // How far the last exchange of the flush got; none when nothing was sent.
  std::optional<Reach> reach{};
  // Scans counted as sent although their answers could not be read.
  std::vector<UnreadableAnswer> unreadable{};
  // Scans the server refused for their keys, kept in the file.
  std::vector<RefusedScan> refused{};
};

// How many stored scans a flush keeps on the wire at once, at most, when its
// sender may send side by side: over a slow uplink the round trip, not the
// link, limits how fast a backlog drains.
inline constexpr std::size_t kMaxScansInFlight = 8;

// How a flush reaches the server: `send` sends one stored scan with the scan
// time it goes out with and its key (chip code, time, key) and tells what
// became of it;
// `serverDate` asks the server's clock, which a flush does at most once and
// only with a scan clock that needs it. Both run on threads of the flush,
// without any of the buffer's locks held.
//
// With `sideBySide`, `send` may run on up to kMaxScansInFlight threads at
// once (`serverDate` never runs beside another call of itself): the flush
// then sends scans of different tags side by side, each tag's scans still
// one after the other in file order. Without, one scan at a time, in file
// order.
struct ScanSender {
  std::function<
      Delivery(const std::string& chipCode, const std::string& scannedAt, const std::string& key)>
      send;
  std::function<std::optional<std::chrono::system_clock::time_point>()> serverDate;
  bool sideBySide = false;
};

// The buffer file is shared by the threads of this process and by any other
// kiosk process that uses the same path (two kiosks on one TMPDIR, or a
// restart that overlaps the old process's exit). No operation holds a lock
// across a network exchange: add and count lock only for their own file work,
// and flush sends between two short locked steps. One flush is on the wire at
// a time; a flush that finds another one sending returns at once.
class ScanBuffer {
 public:
  // With a clock, a flush sends each scan of this boot with the time the
  // clock re-derives for it (ScanClock::sendTime); without, with the time
  // it stored.
  explicit ScanBuffer(std::string filePath, std::shared_ptr<ScanClock> clock = nullptr);

  // Appends one scan stored with the given scan time, when known its place
  // on the boot's steady clock, and its key (none: a new one).
  Status add(const std::string& chipCode,
             std::chrono::system_clock::time_point scannedAt,
             std::optional<clock::BootStamp> bootStamp = std::nullopt,
             std::string key = {});
  int count();
  // The keys of the scans in the file, in file order.
  std::vector<std::string> keys();
  // The first scan in the file, the one a flush sends first; none when the
  // file holds none (or can't be read).
  std::optional<BufferedScan> oldest();
  // Sends the stored scans (see ScanSender for in which order) until one is
  // not taken, lets those on the wire finish, and keeps in the file, in
  // file order, those the server did not take. A scan without a key gets one, on
  // disk, before it goes.
  FlushResult flush(const ScanSender& sender);

  const std::string& path() const { return filePath_; }

 private:
  int countLocked();

  // Held for the file work of each operation, never across a send.
  std::mutex fileMu_;
  // Held by the flush that is on the wire, across its sends.
  std::mutex wireMu_;
  const std::string filePath_;
  const std::string lockPath_;
  const std::string tmpPath_;
  const std::shared_ptr<ScanClock> clock_;
};

// The buffer at the TMPDIR value given (empty: /tmp) +
// "/vantry-checkin-buffer.jsonl", cleaned; the environment is not read here.
std::shared_ptr<ScanBuffer> newScanBuffer(std::string_view tmpdir,
                                          std::shared_ptr<ScanClock> clock = nullptr);

// "vantry-checkin-refused.jsonl" beside the buffer file: the buffered scans
// the server refused for their keys, each as its buffer line with the
// server's reason added as the member "reason".
std::string refusedPathFor(const std::string& bufferPath);

// The buffer file's path for a TMPDIR value (empty: /tmp), cleaned lexically.
std::string bufferPathFor(std::string_view tmpdir);

// How long a stored scan has waited: on the boot's steady clock when it was
// stored in this boot, which no setting of the wall clock moves; otherwise
// from the time it stored. Nothing when neither can be told.
std::optional<std::chrono::duration<double>> waitedFor(const BufferedScan& scan,
                                                       const clock::Clocks& clocks);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, fraction dropped.
std::string formatScanTime(std::chrono::system_clock::time_point t);
// The time such a text names; none for any other text.
std::optional<std::chrono::system_clock::time_point> parseScanTime(std::string_view text);

}  // namespace vantry

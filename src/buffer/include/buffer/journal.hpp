// The scan journal: every scan the kiosk has read and not yet settled, on
// disk from the moment it is read. A scan leaves it once the server has it
// (an answer's head came back) or once the buffer keeps it (synced there
// first); whatever a kill, a crash or a power cut leaves in it, the next
// start stores in the buffer with its own moment and key.
//
// The file, "vantry-checkin-journal.jsonl" beside the buffer file, is our
// own regular file (0600, nothing followed, as the buffer's), of JSON lines:
// a scan as the buffer stores it when it is read, and
// {"released":"<key>"} when it leaves. Once nothing in it is open it is
// emptied, so it stays a few lines long.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/buffer.hpp"
#include "error/error.hpp"
#include "posix/unique_fd.hpp"
#include "safefile/byte_lock.hpp"

namespace vantry {

// Thread-safe: scans are recorded and released from the loop's lanes.
class ScanJournal {
 public:
  // How a record reaches the disk: fdatasync(2) of the descriptor, 0 or -1
  // with errno. A seam for benchmarks of a slow disk.
  using Sync = std::function<int(int fd)>;

  // The journal beside the buffer file at `bufferPath`; no sync: fdatasync.
  explicit ScanJournal(const std::string& bufferPath, Sync sync = nullptr);
  ScanJournal(const ScanJournal&) = delete;
  ScanJournal& operator=(const ScanJournal&) = delete;

  // Takes the journal for this run (a byte of the buffer's lock file, held
  // until this object goes). Fails when another kiosk on the same path
  // holds it, or the lock can't be taken; the journal then records nothing.
  Status open();

  // The scans an earlier run left in the file: recorded and never
  // released, in the order they were read. Nothing when the journal is not
  // open or the file is missing.
  Result<std::vector<BufferedScan>> left();
  // Empties the file once what `left` found is kept elsewhere (synced).
  Status clear();

  // Writes the scan's line and syncs it. The first failure after a success
  // (or ever) is returned, once, to be told; the scan goes on without it.
  std::optional<Error> record(const BufferedScan& scan);
  // The scan is settled: it leaves the journal. Released before its record
  // was written (the two run on different lanes), the record is skipped.
  void release(const std::string& key);

  const std::string& path() const { return path_; }

 private:
  Status appendLocked(std::string_view bytes, bool sync);

  std::mutex mu_;
  const Sync sync_;
  const std::string path_;
  const std::string lockPath_;
  std::optional<safefile::ByteLock> lock_;
  posix::UniqueFd fd_;
  bool dirSynced_ = false;
  bool failing_ = false;
  std::set<std::string> open_;
  // Keys released before their record came; a few at most, so bounded.
  std::deque<std::string> early_;
};

// Stores in the buffer every scan the journal holds from an earlier run
// (but those the buffer holds already), each with its own moment and key,
// then empties the journal; returns how many it stored. Run at start,
// before the first flush.
Result<int> recoverJournal(ScanJournal& journal, ScanBuffer& buffer);

// "vantry-checkin-journal.jsonl" in the buffer file's directory.
std::string journalPathFor(const std::string& bufferPath);

}  // namespace vantry

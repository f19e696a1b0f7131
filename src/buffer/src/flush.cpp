// The flush: read the file under its lock, send without it, write back what
// is unsent and what was added meanwhile.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "buffer/buffer.hpp"
#include "file_work.hpp"

namespace vantry {
namespace {

using buffer::Snapshot;

// The scan time a stored scan goes out with: what the clock re-derives for
// a scan of this boot, else the stored one. The server's clock is asked for
// at most once per flush.
class SendTimes {
 public:
  SendTimes(ScanClock* clock, const ScanSender& sender) : clock_(clock), sender_(sender) {}
  std::string of(const BufferedScan& scan) {
    if (clock_ == nullptr) {
      return scan.scannedAt;
    }
    return clock_->sendTime(scan.scannedAt, scan.bootStamp,
                            [this]() -> std::optional<std::chrono::system_clock::time_point> {
                              if (asked_) {
                                return std::nullopt;
                              }
                              asked_ = true;
                              return sender_.serverDate ? sender_.serverDate() : std::nullopt;
                            });
  }

 private:
  ScanClock* clock_;
  const ScanSender& sender_;
  bool asked_ = false;
};

// What sending the entries did: how many went, which stay in the file (in
// file order), and what the exchanges told about the way to the server.
struct Sent {
  std::size_t count = 0;
  std::vector<std::size_t> kept;
  std::optional<Reach> reach;
  std::vector<UnreadableAnswer> unreadable;
  std::vector<RefusedScan> refused;
  std::vector<std::size_t> refusedAt;  // each refused scan's entry
};

// Sends the entries, up to `width` of them at once, each on a thread that
// takes the next entry that may go: the first in file order not sent yet
// whose chip code has no earlier scan on the wire. The server toggles an
// attendee with each scan, so one tag's scans go one after the other, in
// file order; scans of different tags may overtake one another.
//
// The first failure that stops the flush lets no further scan go; the ones on
// the wire finish, and whatever the server did not take stays. With a width
// of 1 this is the plain loop in file order, on the caller's thread.
class SideBySide {
 public:
  SideBySide(const ScanSender& sender,
             const std::vector<BufferedScan>& entries,
             ScanClock* clock,
             std::size_t width)
      : sender_(sender),
        entries_(entries),
        times_(clock, sender),
        width_(std::max<std::size_t>(1, std::min(width, entries.size()))),
        fates_(entries.size()) {}

  Sent run() {
    {
      std::vector<std::jthread> helpers;
      for (std::size_t n = 1; n < width_; ++n) {
        helpers.emplace_back([this] { work(); });
      }
      work();
    }
    if (thrown_) {
      std::rethrow_exception(thrown_);
    }
    return collect();
  }

 private:
  enum class State { waiting, sending, taken, refused, failed };
  struct Fate {
    State state = State::waiting;
    std::optional<Error> err;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<std::size_t> next;
      changed_.wait(lock, [&] {
        next = nextLocked();
        return next.has_value() || stopped_ || firstWaiting_ == entries_.size();
      });
      if (!next) {
        return;
      }
      const BufferedScan& scan = entries_[*next];
      fates_[*next].state = State::sending;
      onWire_.insert(scan.chipCode);
      advanceLocked();
      std::optional<Delivery> delivery;
      try {
        // The clock, and the one question to the server's clock, belong to
        // the flush as a whole: asked under its lock.
        const std::string scannedAt = times_.of(scan);
        lock.unlock();
        delivery = sender_.send(scan.chipCode, scannedAt, scan.key);
        lock.lock();
      } catch (...) {
        // What the sender or the clock throws (allocation, the JSON
        // library) stops the flush and is rethrown on the caller's thread
        // by run(): on a helper thread it would end the process.
        if (!lock.owns_lock()) {
          lock.lock();
        }
        if (!thrown_) {
          thrown_ = std::current_exception();
        }
      }
      onWire_.erase(scan.chipCode);
      if (delivery) {
        recordLocked(*next, std::move(*delivery));
      } else {
        fates_[*next].state = State::failed;
        stopped_ = true;
      }
      changed_.notify_all();
    }
  }

  // The next entry that may go now; none when the flush has stopped, all
  // have gone, or each one left waits for an earlier scan of its tag.
  std::optional<std::size_t> nextLocked() const {
    if (stopped_) {
      return std::nullopt;
    }
    for (std::size_t i = firstWaiting_; i < entries_.size(); ++i) {
      if (fates_[i].state == State::waiting && !onWire_.contains(entries_[i].chipCode)) {
        return i;
      }
    }
    return std::nullopt;
  }

  void advanceLocked() {
    while (firstWaiting_ < entries_.size() && fates_[firstWaiting_].state != State::waiting) {
      ++firstWaiting_;
    }
  }

  void recordLocked(std::size_t i, Delivery delivery) {
    Fate& fate = fates_[i];
    fate.err = std::move(delivery.err);
    if (!delivery.taken && delivery.refusedAlone) {
      // Our fault, not the server's or the network's: the scan stays for
      // someone to look at, and the others still go.
      fate.state = State::refused;
      reach_ = delivery.reach;
      return;
    }
    if (!delivery.taken) {
      // Any other failure short of the server taking the scan stops the
      // flush, whatever its kind; the verdict itself does not matter, an
      // "error" verdict was still delivered. The first such failure tells
      // the way to the server.
      fate.state = State::failed;
      if (!stopped_) {
        stopReach_ = delivery.reach;
      }
      stopped_ = true;
      return;
    }
    // Taken; with an error, only its verdict was lost, and sending it again
    // would check the attendee in or out a second time.
    fate.state = State::taken;
    reach_ = delivery.reach;
  }

  Sent collect() {
    Sent sent;
    sent.reach = stopReach_ ? stopReach_ : reach_;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Fate& fate = fates_[i];
      switch (fate.state) {
        case State::taken:
          ++sent.count;
          if (fate.err) {
            sent.unreadable.push_back({entries_[i].chipCode, std::move(*fate.err)});
          }
          break;
        case State::refused:
          sent.refused.push_back({entries_[i].chipCode, entries_[i].key,
                                  fate.err ? std::move(*fate.err) : Error("refused")});
          sent.refusedAt.push_back(i);
          break;
        case State::waiting:
        case State::sending:
        case State::failed:
          sent.kept.push_back(i);
          break;
      }
    }
    return sent;
  }

  const ScanSender& sender_;
  const std::vector<BufferedScan>& entries_;
  SendTimes times_;
  const std::size_t width_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Fate> fates_;
  std::size_t firstWaiting_ = 0;  // every entry before it has gone
  std::set<std::string> onWire_;  // the chip codes of the scans being sent
  bool stopped_ = false;
  std::optional<Reach> reach_;      // of the last exchange recorded
  std::optional<Reach> stopReach_;  // of the failure that stopped the flush
  std::exception_ptr thrown_;
};

// Gives each entry of the snapshot that has no key a new one and writes the
// file back with them, to last; the caller reads the file again.
Status giveKeys(Snapshot& snap, int read, const std::string& filePath, const std::string& tmpPath) {
  for (BufferedScan& scan : snap.entries) {
    if (scan.key.empty()) {
      scan.key = newScanKey();
    }
  }
  return buffer::writeBack(filePath, tmpPath, snap, read, true);
}

bool anyWithoutKey(const Snapshot& snap) {
  return std::any_of(snap.entries.begin(), snap.entries.end(),
                     [](const BufferedScan& scan) { return scan.key.empty(); });
}

}  // namespace

FlushResult ScanBuffer::flush(const ScanSender& sender) {
  using buffer::LockByte;
  using buffer::openOwnFile;
  using buffer::takeLock;

  std::unique_lock onWire(wireMu_, std::try_to_lock);
  if (!onWire.owns_lock()) {
    // Another flush sends; it will see what we would have sent.
    return {0, count(), std::nullopt};
  }
  struct stat st {};
  if (::lstat(filePath_.c_str(), &st) != 0 && errno == ENOENT) {
    // Nothing to send, and no reason to leave a lock file behind.
    return {};
  }
  const Result<safefile::ByteLock> wire =
      takeLock(lockPath_, LockByte::wire, safefile::LockWait::no);
  if (!wire) {
    return {0, count(), Error::wrap("opening buffer file", wire.error())};
  }
  if (!wire->held()) {
    return {0, count(), std::nullopt};
  }

  posix::UniqueFd read;
  Snapshot snap;
  {
    std::lock_guard lock(fileMu_);
    const Result<safefile::ByteLock> held =
        takeLock(lockPath_, LockByte::file, safefile::LockWait::untilFree);
    if (!held) {
      return {0, countLocked(), Error::wrap("opening buffer file", held.error())};
    }
    Result<posix::UniqueFd> opened = openOwnFile(filePath_, O_RDONLY);
    if (!opened) {
      if (opened.error().errnum() == ENOENT) {
        return {};
      }
      return {0, 0, Error::wrap("opening buffer file", opened.error())};
    }
    read = std::move(opened).value();
    snap = buffer::readSnapshot(read.get());
    if (anyWithoutKey(snap)) {
      // Every send of a scan must carry the same key, also the sends of a
      // later process: the keys go to disk before the first of them.
      if (Status keyed = giveKeys(snap, read.get(), filePath_, tmpPath_); !keyed) {
        return {0, countLocked(), Error::wrap("giving stored scans their keys", keyed.error())};
      }
      opened = openOwnFile(filePath_, O_RDONLY);
      if (!opened) {
        return {0, 0, Error::wrap("opening buffer file", opened.error())};
      }
      read = std::move(opened).value();
      // A line that would outgrow the reader with its key went back as it
      // was (see rewrittenLine), and goes without a key.
      snap = buffer::readSnapshot(read.get());
    }
  }

  Sent done =
      SideBySide(sender, snap.entries, clock_.get(), sender.sideBySide ? kMaxScansInFlight : 1)
          .run();
  // A refused scan would be refused again every 30 seconds for ever: it
  // moves, with the server's reason, to the refused file (on disk before it
  // leaves the buffer), or stays here should that fail.
  for (std::size_t r = 0; r < done.refused.size(); ++r) {
    const std::size_t i = done.refusedAt[r];
    RefusedScan& refused = done.refused[r];
    refused.moved = static_cast<bool>(
        buffer::appendRefused(refusedPathFor(filePath_), snap.entries[i], refused.err.message()));
    if (!refused.moved) {
      done.kept.push_back(i);
    }
  }
  std::sort(done.kept.begin(), done.kept.end());
  FlushResult result{
      static_cast<int>(done.count), 0, std::nullopt, done.reach, std::move(done.unreadable),
      std::move(done.refused)};
  Snapshot unsent;
  unsent.readTo = snap.readTo;
  for (const std::size_t i : done.kept) {
    unsent.entries.push_back(snap.entries[i]);
    unsent.lines.push_back(snap.lines[i]);
  }

  std::lock_guard lock(fileMu_);
  const Result<safefile::ByteLock> held =
      takeLock(lockPath_, LockByte::file, safefile::LockWait::untilFree);
  if (!held) {
    // Without the lock a rewrite could drop another process's add; the file
    // keeps everything instead, and the sent scans go again.
    result.err = Error::wrap("opening buffer file", held.error());
  } else if (Status written = buffer::writeBack(filePath_, tmpPath_, unsent, read.get());
             !written) {
    result.err = written.error();
  }
  result.remaining = countLocked();
  return result;
}

}  // namespace vantry

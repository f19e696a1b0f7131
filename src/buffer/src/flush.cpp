// The flush: read the file under its lock, send without it, write back what
// is unsent and what was added meanwhile.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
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

// What sending the entries in order did: how many went, which stay in the
// file (in file order), and what the last exchange told about the way to
// the server.
struct Sent {
  std::size_t count = 0;
  std::vector<std::size_t> kept;
  std::optional<Reach> reach;
  std::vector<UnreadableAnswer> unreadable;
  std::vector<RefusedScan> refused;
  std::vector<std::size_t> refusedAt;  // each refused scan's entry
};

Sent sendInOrder(const ScanSender& sender,
                 const std::vector<BufferedScan>& entries,
                 ScanClock* clock) {
  SendTimes times(clock, sender);
  Sent sent;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const BufferedScan& scan = entries[i];
    Delivery delivery = sender.send(scan.chipCode, times.of(scan), scan.key);
    sent.reach = delivery.reach;
    if (!delivery.taken && delivery.refusedAlone) {
      // Our fault, not the server's or the network's: the scan stays for
      // someone to look at, and the others still go.
      sent.refused.push_back(
          {scan.chipCode, scan.key, delivery.err ? std::move(*delivery.err) : Error("refused")});
      sent.refusedAt.push_back(i);
      continue;
    }
    if (!delivery.taken) {
      // Any other failure short of the server taking the scan stops the
      // flush, whatever its kind; the verdict itself does not matter, an
      // "error" verdict was still delivered.
      for (std::size_t rest = i; rest < entries.size(); ++rest) {
        sent.kept.push_back(rest);
      }
      break;
    }
    if (delivery.err) {
      // The server took the scan; only its verdict was lost. Sending it
      // again would check the attendee in or out a second time.
      sent.unreadable.push_back({scan.chipCode, std::move(*delivery.err)});
    }
    ++sent.count;
  }
  return sent;
}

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

  Sent done = sendInOrder(sender, snap.entries, clock_.get());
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

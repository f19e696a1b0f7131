#include "buffer/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "file_work.hpp"
#include "line_format.hpp"
#include "posix/path.hpp"
#include "safefile/lines.hpp"
#include "safefile/own_file.hpp"

namespace vantry {

namespace {

constexpr std::string_view kJournalName = "vantry-checkin-journal.jsonl";
constexpr std::size_t kMaxEarly = 64;

// The key a release line names; none for any other line.
std::optional<std::string> releasedKey(std::string_view line) {
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) {
    return std::nullopt;
  }
  const auto it = j.find("released");
  if (it == j.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string releaseLine(const std::string& key) {
  nlohmann::json j = nlohmann::json::object();
  j["released"] = key;
  return j.dump() + "\n";
}

}  // namespace

std::string journalPathFor(const std::string& bufferPath) {
  return posix::cleanPath(posix::directoryOf(bufferPath) + "/" + std::string(kJournalName));
}

ScanJournal::ScanJournal(const std::string& bufferPath, Sync sync)
    : sync_(std::move(sync)), path_(journalPathFor(bufferPath)), lockPath_(bufferPath + ".lock") {}

Status ScanJournal::open() {
  std::lock_guard lock(mu_);
  Result<safefile::ByteLock> held =
      buffer::takeLock(lockPath_, buffer::LockByte::journal, safefile::LockWait::no);
  if (!held) {
    return Error::wrap("scan journal", held.error());
  }
  if (!held->held()) {
    return Error("scan journal: another kiosk on this buffer holds it");
  }
  lock_.emplace(std::move(held).value());
  return {};
}

Result<std::vector<BufferedScan>> ScanJournal::left() {
  std::lock_guard lock(mu_);
  std::vector<BufferedScan> scans;
  if (!lock_) {
    return scans;
  }
  Result<posix::UniqueFd> fd = buffer::openOwnFile(path_, O_RDONLY);
  if (!fd) {
    if (fd.error().errnum() == ENOENT) {
      return scans;
    }
    return Error::wrap("reading the scan journal", fd.error());
  }
  safefile::LineReader reader(fd->get(), buffer::kMaxLine);
  while (const auto line = reader.next()) {
    if (line->empty()) {
      continue;
    }
    if (const auto key = releasedKey(*line)) {
      std::erase_if(scans, [&key](const BufferedScan& s) { return s.key == *key; });
      continue;
    }
    // A torn last line (a write the power cut caught unsynced) decodes as
    // nothing and is skipped; so is a scan without a key.
    std::optional<BufferedScan> scan = buffer::decodeLine(*line);
    if (!scan || scan->key.empty() || scan->chipCode.empty()) {
      continue;
    }
    const bool known = std::any_of(scans.begin(), scans.end(),
                                   [&scan](const BufferedScan& s) { return s.key == scan->key; });
    if (!known) {
      scans.push_back(std::move(*scan));
    }
  }
  return scans;
}

Status ScanJournal::clear() {
  std::lock_guard lock(mu_);
  if (!lock_) {
    return {};
  }
  open_.clear();
  Result<posix::UniqueFd> fd = buffer::openOwnFile(path_, O_WRONLY);
  if (!fd) {
    return fd.error().errnum() == ENOENT ? Status() : Error::wrap("scan journal", fd.error());
  }
  if (::ftruncate(fd->get(), 0) != 0 || ::fsync(fd->get()) != 0) {
    return Error::wrap("scan journal", Error::fromErrno("ftruncate", path_, errno));
  }
  return {};
}

Status ScanJournal::appendLocked(std::string_view bytes, bool sync) {
  std::string line;
  if (!fd_.valid()) {
    // Read access too, only to look at the last byte already in the file.
    Result<posix::UniqueFd> opened =
        buffer::openOwnFile(path_, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC);
    if (!opened) {
      return opened.error();
    }
    fd_ = std::move(opened).value();
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0 &&
        !safefile::endsWithNewline(fd_.get(), st.st_size)) {
      line = "\n";  // a torn line stays a line of its own, which no reading decodes
    }
  }
  line.append(bytes);
  if (Status written = safefile::writeWhole(fd_.get(), path_, line); !written) {
    return written;
  }
  if (!sync) {
    return {};
  }
  if ((sync_ ? sync_(fd_.get()) : ::fdatasync(fd_.get())) != 0) {
    return Error::fromErrno("fdatasync", path_, errno);
  }
  if (!dirSynced_) {
    // The file's name must survive a power cut as well as its lines. A file
    // system with nothing to sync answers EINVAL.
    if (Status synced = safefile::syncDirectory(posix::directoryOf(path_));
        !synced && synced.error().errnum() != EINVAL) {
      return synced;
    }
    dirSynced_ = true;
  }
  return {};
}

std::optional<Error> ScanJournal::record(const BufferedScan& scan) {
  std::lock_guard lock(mu_);
  if (!lock_) {
    return std::nullopt;
  }
  if (const auto early = std::find(early_.begin(), early_.end(), scan.key); early != early_.end()) {
    early_.erase(early);  // settled already: nothing to keep
    return std::nullopt;
  }
  // One line: the encoded scan ends with its newline.
  const Status written = appendLocked(buffer::encodeLine(scan), true);
  if (!written) {
    // A half-written line is left as it is: a later line starts on a line
    // of its own only after a newline, so one goes first next time.
    fd_ = posix::UniqueFd();
    const bool first = !failing_;
    failing_ = true;
    return first ? std::optional<Error>(Error::wrap("writing the scan journal", written.error()))
                 : std::nullopt;
  }
  failing_ = false;
  open_.insert(scan.key);
  return std::nullopt;
}

void ScanJournal::release(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!lock_ || key.empty()) {
    return;
  }
  if (open_.erase(key) == 0) {
    early_.push_back(key);
    if (early_.size() > kMaxEarly) {
      early_.pop_front();
    }
    return;
  }
  if (open_.empty()) {
    // Nothing open: the file starts over. Should the emptying not reach the
    // disk, the release lines say the same.
    if (fd_.valid() && ::ftruncate(fd_.get(), 0) == 0) {
      return;
    }
  }
  // Not synced: a release lost in a power cut only stores the scan once
  // more at the next start, where its key makes it count once.
  (void)appendLocked(releaseLine(key), false);
}

Result<int> recoverJournal(ScanJournal& journal, ScanBuffer& buffer) {
  Result<std::vector<BufferedScan>> left = journal.left();
  if (!left) {
    return left.error();
  }
  if (left->empty()) {
    return 0;
  }
  // A scan the buffer has already (stored, then the stop came before its
  // release) is not stored twice.
  const std::vector<std::string> kept = buffer.keys();
  int stored = 0;
  for (const BufferedScan& scan : *left) {
    if (std::find(kept.begin(), kept.end(), scan.key) != kept.end()) {
      continue;
    }
    const auto at = parseScanTime(scan.scannedAt).value_or(std::chrono::system_clock::now());
    if (Status added = buffer.add(scan.chipCode, at, scan.bootStamp, scan.key); !added) {
      return Error::wrap("storing a scan left in the journal", added.error());
    }
    ++stored;
  }
  if (Status cleared = journal.clear(); !cleared) {
    return cleared.error();
  }
  return stored;
}

}  // namespace vantry

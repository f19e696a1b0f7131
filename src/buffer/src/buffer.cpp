// The buffer's paths and its short operations: add, count, oldest.
#include "buffer/buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "file_work.hpp"
#include "line_format.hpp"
#include "posix/path.hpp"
#include "posix/unique_fd.hpp"
#include "safefile/byte_lock.hpp"
#include "safefile/lines.hpp"
#include "safefile/own_file.hpp"

namespace vantry {
namespace {

constexpr std::string_view kFileName = "vantry-checkin-buffer.jsonl";

}  // namespace

using buffer::decodeLine;
using buffer::encodeLine;
using buffer::kMaxLine;
using buffer::LockByte;
using buffer::openOwnFile;
using buffer::takeLock;

std::string refusedPathFor(const std::string& bufferPath) {
  return posix::cleanPath(posix::directoryOf(bufferPath) + "/vantry-checkin-refused.jsonl");
}

std::string bufferPathFor(std::string_view tmpdir) {
  std::string path(tmpdir.empty() ? std::string_view("/tmp") : tmpdir);
  path.append("/").append(kFileName);
  return posix::cleanPath(path);
}

std::shared_ptr<ScanBuffer> newScanBuffer(std::string_view tmpdir,
                                          std::shared_ptr<ScanClock> clock) {
  return std::make_shared<ScanBuffer>(bufferPathFor(tmpdir), std::move(clock));
}

ScanBuffer::ScanBuffer(std::string filePath, std::shared_ptr<ScanClock> clock)
    : filePath_(std::move(filePath)),
      lockPath_(filePath_ + ".lock"),
      tmpPath_(filePath_ + ".tmp"),
      clock_(std::move(clock)) {}

Status ScanBuffer::add(const std::string& chipCode,
                       std::chrono::system_clock::time_point scannedAt,
                       std::optional<clock::BootStamp> bootStamp,
                       std::string key) {
  if (!buffer::validKey(key)) {
    key = newScanKey();
  }
  std::string line =
      encodeLine({chipCode, formatScanTime(scannedAt), std::move(bootStamp), std::move(key)});
  std::lock_guard lock(fileMu_);
  // Held until the line is written, so that a flush in another process can't
  // rewrite the file between our open and our write and leave the line in a
  // file that is no longer there.
  Result<safefile::ByteLock> held =
      takeLock(lockPath_, LockByte::file, safefile::LockWait::untilFree);
  if (!held) {
    return Error::wrap("opening buffer file", held.error());
  }
  // Read access too, only to look at the last byte already in the file.
  Result<posix::UniqueFd> opened = openOwnFile(filePath_, O_RDWR | O_APPEND | O_CREAT);
  if (!opened) {
    return Error::wrap("opening buffer file", opened.error());
  }
  const posix::UniqueFd fd = std::move(opened).value();
  struct stat st {};
  const bool sized = ::fstat(fd.get(), &st) == 0;
  const bool fresh = !sized || st.st_size == 0;
  if (!sized || !safefile::endsWithNewline(fd.get(), st.st_size)) {
    // Still one write: the stray fragment becomes a line of its own, which
    // a flush skips as undecodable.
    line.insert(line.begin(), '\n');
  }
  if (Status written = safefile::writeWhole(fd.get(), filePath_, line); !written) {
    return Error::wrap("writing to buffer file", written.error());
  }
  // "Buffered" is a promise that the scan survives a power cut: the line
  // must be on disk before we say so, and so must a new file's name.
  if (::fsync(fd.get()) != 0) {
    return Error::wrap("writing to buffer file", Error::fromErrno("fsync", filePath_, errno));
  }
  if (fresh) {
    // A file system with nothing to sync answers EINVAL.
    if (Status synced = safefile::syncDirectory(posix::directoryOf(filePath_));
        !synced && synced.error().errnum() != EINVAL) {
      return Error::wrap("writing to buffer file", synced.error());
    }
  }
  return {};
}

int ScanBuffer::count() {
  std::lock_guard lock(fileMu_);
  return countLocked();
}

std::vector<std::string> ScanBuffer::keys() {
  std::lock_guard lock(fileMu_);
  std::vector<std::string> keys;
  Result<posix::UniqueFd> fd = openOwnFile(filePath_, O_RDONLY);
  if (!fd) {
    return keys;
  }
  safefile::LineReader reader(fd->get(), kMaxLine);
  while (const auto line = reader.next()) {
    if (auto scan = decodeLine(*line); scan && !scan->key.empty()) {
      keys.push_back(std::move(scan->key));
    }
  }
  return keys;
}

std::optional<BufferedScan> ScanBuffer::oldest() {
  std::lock_guard lock(fileMu_);
  Result<posix::UniqueFd> fd = openOwnFile(filePath_, O_RDONLY);
  if (!fd) {
    return std::nullopt;
  }
  safefile::LineReader reader(fd->get(), kMaxLine);
  while (const auto line = reader.next()) {
    if (auto scan = decodeLine(*line)) {
      return scan;
    }
  }
  return std::nullopt;
}

// Appends by other processes are single writes and a rewrite is a rename, so
// a count needs no lock beyond our own: it sees the file before or after.
int ScanBuffer::countLocked() {
  Result<posix::UniqueFd> fd = openOwnFile(filePath_, O_RDONLY);
  return fd ? buffer::countLines(fd->get()) : 0;
}

}  // namespace vantry

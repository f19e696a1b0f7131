#include "file_work.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "line_format.hpp"
#include "posix/path.hpp"
#include "safefile/lines.hpp"
#include "safefile/own_file.hpp"

namespace vantry::buffer {
namespace {

// The part of the buffer file that a flush has not seen: where it is, from
// which offset, and whether there is any.
struct Unseen {
  posix::UniqueFd current;  // the file now at the path, when it is not the one read
  int fd = -1;
  off_t from = 0;
  bool any = false;
  bool fileExists = false;
};

// Finds what was added to the buffer file since the flush read it (through
// `read`, up to `readTo`). Adds only ever append, so normally that is the
// rest of the same file. If the file was removed or replaced meanwhile (by
// hand), all of whatever is at the path now is new.
Result<Unseen> findUnseen(const std::string& filePath, int read, off_t readTo) {
  Unseen unseen;
  Result<posix::UniqueFd> opened = openOwnFile(filePath, O_RDONLY);
  if (!opened) {
    if (opened.error().errnum() == ENOENT) {
      return unseen;
    }
    return opened.error();
  }
  unseen.fileExists = true;
  struct stat was {};
  struct stat now {};
  if (::fstat(read, &was) != 0 || ::fstat(opened->get(), &now) != 0) {
    return Error::fromErrno("fstat", filePath, errno);
  }
  if (was.st_dev != now.st_dev || was.st_ino != now.st_ino) {
    unseen.current = std::move(opened).value();
    unseen.fd = unseen.current.get();
    unseen.any = now.st_size > 0;
    return unseen;
  }
  unseen.fd = read;
  unseen.from = readTo;
  // An Add after a last line without a line feed (hand-edited, or torn by a
  // crash) starts its line with one; behind the rewritten lines that would
  // only leave an empty line.
  char before = '\n';
  char first = 0;
  if (readTo > 0 && ::pread(read, &before, 1, readTo - 1) == 1 && before != '\n' &&
      ::pread(read, &first, 1, readTo) == 1 && first == '\n') {
    ++unseen.from;
  }
  unseen.any = now.st_size > unseen.from;
  return unseen;
}

// Fills the temporary file of a rewrite: the entries kept, then what the
// flush did not see, all on disk and the file closed.
Status writeTemp(posix::UniqueFd& out,
                 const std::string& tmpPath,
                 const Snapshot& keep,
                 const Unseen& unseen,
                 const std::string& filePath) {
  for (std::size_t i = 0; i < keep.entries.size(); ++i) {
    TRY(safefile::writeWhole(out.get(), tmpPath, rewrittenLine(keep.entries[i], keep.lines[i])));
  }
  if (unseen.any) {
    TRY(safefile::copyRest(unseen.fd, unseen.from, filePath, out.get(), tmpPath));
  }
  if (::fsync(out.get()) != 0) {
    return Error::fromErrno("fsync", tmpPath, errno);
  }
  if (const int err = out.close(); err != 0) {
    return Error::fromErrno("close", tmpPath, err);
  }
  return {};
}

}  // namespace

Result<posix::UniqueFd> openOwnFile(const std::string& path, int flags) {
  return safefile::openOwn(path, flags, kNoun);
}

Result<safefile::ByteLock> takeLock(const std::string& lockPath,
                                    LockByte byte,
                                    safefile::LockWait wait) {
  return safefile::ByteLock::acquire(lockPath, static_cast<off_t>(byte), wait, kNoun);
}

Status appendRefused(const std::string& path, const BufferedScan& scan, const std::string& reason) {
  nlohmann::ordered_json line = nlohmann::ordered_json::parse(encodeLine(scan));
  line["reason"] = reason;
  Result<posix::UniqueFd> opened = openOwnFile(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC);
  if (!opened) {
    return opened.error();
  }
  const posix::UniqueFd fd = std::move(opened).value();
  struct stat st {};
  std::string bytes = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
      !safefile::endsWithNewline(fd.get(), st.st_size)) {
    bytes.insert(bytes.begin(), '\n');
  }
  if (Status written = safefile::writeWhole(fd.get(), path, bytes); !written) {
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    return Error::fromErrno("fsync", path, errno);
  }
  if (Status synced = safefile::syncDirectory(posix::directoryOf(path));
      !synced && synced.error().errnum() != EINVAL) {
    return synced;
  }
  return {};
}

Snapshot readSnapshot(int fd) {
  Snapshot snap;
  safefile::LineReader reader(fd, kMaxLine);
  while (const auto line = reader.next()) {
    if (line->empty()) {
      continue;
    }
    if (auto scan = decodeLine(*line)) {
      snap.entries.push_back(std::move(*scan));
      snap.lines.emplace_back(*line);
    }
  }
  snap.readTo = reader.offset();
  return snap;
}

int countLines(int fd) {
  int count = 0;
  safefile::LineReader reader(fd, kMaxLine);
  while (const auto line = reader.next()) {
    if (!line->empty()) {
      ++count;
    }
  }
  return count;
}

Status writeBack(const std::string& filePath,
                 const std::string& tmpPath,
                 const Snapshot& keep,
                 int read,
                 bool mustLast) {
  Result<Unseen> found = findUnseen(filePath, read, keep.readTo);
  if (!found) {
    return Error::wrap("opening buffer file", found.error());
  }
  const Unseen& unseen = found.value();
  if (keep.entries.empty() && !unseen.any) {
    if (unseen.fileExists && ::unlink(filePath.c_str()) == 0) {
      // Or after a power cut the whole file, sent already, could come back.
      // A failure here loses nothing: at worst sent scans go again.
      (void)safefile::syncDirectory(posix::directoryOf(filePath));
    }
    return {};
  }
  if (keep.entries.empty() && unseen.current.valid()) {
    // Nothing of what is there now was sent.
    return {};
  }
  Result<posix::UniqueFd> created = safefile::createFresh(tmpPath, kNoun);
  if (!created) {
    return Error::wrap("creating temp buffer", created.error());
  }
  posix::UniqueFd out = std::move(created).value();
  if (Status written = writeTemp(out, tmpPath, keep, unseen, filePath); !written) {
    ::unlink(tmpPath.c_str());
    return Error::wrap("writing temp buffer", written.error());
  }
  // A failed rename leaves the old file with every entry in place; the sent
  // ones go again on the next flush, with their keys, so a server that
  // honours keys ignores them.
  if (::rename(tmpPath.c_str(), filePath.c_str()) != 0) {
    const int err = errno;
    return mustLast ? Status(Error::fromErrno("rename", tmpPath, err)) : Status{};
  }
  // Without this the rename may not survive a power cut; if it doesn't, the
  // old file comes back whole, so for a rewrite that only drops sent scans a
  // failure here loses nothing either. A file system with nothing to sync
  // answers EINVAL.
  if (Status synced = safefile::syncDirectory(posix::directoryOf(filePath));
      mustLast && !synced && synced.error().errnum() != EINVAL) {
    return synced;
  }
  return {};
}

}  // namespace vantry::buffer

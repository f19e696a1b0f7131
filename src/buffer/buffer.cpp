#include "buffer/buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

#include "clock/utc.hpp"
#include "json/writer.hpp"
#include "posix/io.hpp"
#include "posix/path.hpp"
#include "posix/unique_fd.hpp"
#include "utf8/utf8.hpp"

namespace vantry {
namespace {

constexpr std::string_view kFileName = "vantry-checkin-buffer.jsonl";

// The longest line the reader accepts, a carriage return before the line
// feed included. The first longer line ends the reading of the file.
constexpr std::size_t kMaxLine = 65535;

// Big enough to hold one line of the maximum length plus its line feed, with
// room to spare so that a file of short lines is read in few calls. Kept
// below glibc's mmap threshold so that each Count costs one cheap allocation.
constexpr std::size_t kReadBufferSize = 96 * 1024;

// Splits a file into lines: at each line feed, one carriage return before it
// dropped, a last line without a line feed read like the others. Reading ends
// for good at the first line longer than kMaxLine or at a failed read; the
// bytes from offset() on are then the part of the file that was not read.
class LineReader {
 public:
  explicit LineReader(int fd)
      : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kReadBufferSize)) {}

  // The next line, valid until the following call; nullopt when done.
  std::optional<std::string_view> next();
  // True when reading ended before the end of the file.
  bool stoppedEarly() const { return stopped_; }
  // File offset of the first byte not returned as part of a line.
  off_t offset() const { return offset_; }

 private:
  void fill();

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  off_t offset_ = 0;
  bool eof_ = false;
  bool stopped_ = false;
};

std::optional<std::string_view> LineReader::next() {
  while (!stopped_) {
    const char* start = buf_.get() + begin_;
    const std::size_t avail = end_ - begin_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    const std::size_t len = lf != nullptr ? static_cast<std::size_t>(lf - start) : avail;
    if (len > kMaxLine) {
      stopped_ = true;
      break;
    }
    if (lf != nullptr || (eof_ && avail > 0)) {
      const std::size_t used = lf != nullptr ? len + 1 : len;
      begin_ += used;
      offset_ += static_cast<off_t>(used);
      std::string_view line(start, len);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      return line;
    }
    if (eof_) {
      break;
    }
    fill();
  }
  return std::nullopt;
}

void LineReader::fill() {
  const std::size_t avail = end_ - begin_;
  std::memmove(buf_.get(), buf_.get() + begin_, avail);
  begin_ = 0;
  end_ = avail;
  ssize_t n;
  do {
    n = ::read(fd_, buf_.get() + end_, kReadBufferSize - end_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // What could not be read is treated like an unreadable long line: the
    // caller sees the lines before it and must keep the rest.
    stopped_ = true;
  } else if (n == 0) {
    eof_ = true;
  } else {
    end_ += static_cast<std::size_t>(n);
  }
}

// A line in the buffer's format, line feed included.
std::string encodeLine(const BufferedScan& scan) {
  std::string line;
  if (scan.bootStamp) {
    line = json::stringObject({{"chip_code", scan.chipCode},
                               {"scanned_at", scan.scannedAt},
                               {"boot_id", scan.bootStamp->bootId}});
    line.pop_back();
    line += strprintf(",\"since_boot_ms\":%lld}",
                      static_cast<long long>(scan.bootStamp->sinceBoot.count()));
  } else {
    line = json::stringObject({{"chip_code", scan.chipCode}, {"scanned_at", scan.scannedAt}});
  }
  line.push_back('\n');
  return line;
}

// The scan's place on its boot's steady clock, when the line holds one
// whole: a boot identity and a count of milliseconds. Anything less leaves
// the scan with its stored time, as a line of an earlier version.
std::optional<clock::BootStamp> decodeBootStamp(const nlohmann::json& doc) {
  const auto id = doc.find("boot_id");
  const auto since = doc.find("since_boot_ms");
  if (id == doc.end() || since == doc.end() || !id->is_string() || !since->is_number_integer()) {
    return std::nullopt;
  }
  const auto ms = since->get<std::int64_t>();
  std::string bootId = id->get<std::string>();
  if (bootId.empty() || ms < 0) {
    return std::nullopt;
  }
  return clock::BootStamp{std::move(bootId), std::chrono::milliseconds(ms)};
}

// A hand-edited line may hold bytes that are not UTF-8, which the JSON reader
// rejects; they are read as U+FFFD instead, as the writer would have stored
// them.
std::optional<BufferedScan> decodeLine(std::string_view line) {
  const auto doc = nlohmann::json::parse(utf8::sanitize(line), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  BufferedScan scan;
  const std::pair<const char*, std::string*> fields[] = {{"chip_code", &scan.chipCode},
                                                         {"scanned_at", &scan.scannedAt}};
  for (const auto& [key, field] : fields) {
    const auto it = doc.find(key);
    if (it == doc.end()) {
      continue;
    }
    if (!it->is_string()) {
      return std::nullopt;
    }
    *field = it->get<std::string>();
  }
  scan.bootStamp = decodeBootStamp(doc);
  return scan;
}

// Makes a directory's entries (a created or renamed file) durable. Returns the
// errno of the failure, 0 on success.
int syncDirectory(const std::string& dir) {
  posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return errno;
  }
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// False when the file's last byte is not a line feed, or when that can't be
// told: a torn or hand-edited last line must not swallow the next one.
bool endsWithNewline(int fd, off_t size) {
  if (size == 0) {
    return true;
  }
  char last = 0;
  return ::pread(fd, &last, 1, size - 1) == 1 && last == '\n';
}

Error shortWrite(std::string_view path, ssize_t written, std::size_t wanted) {
  return Error(
      strprintf("write %.*s: short write (%lld of %zu bytes)", static_cast<int>(path.size()),
                path.data(), static_cast<long long>(written), wanted),
      ErrorKind::syscall);
}

// One write call for the whole line; anything less is a failure.
std::optional<Error> writeLine(int fd, const std::string& path, const std::string& line) {
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0) {
    return Error::fromErrno("write", path, errno);
  }
  if (static_cast<std::size_t>(n) != line.size()) {
    return shortWrite(path, n, line.size());
  }
  return std::nullopt;
}

// What a flush read of the file: the decodable entries in file order, and
// where reading ended. Everything from there on (a line over the length
// limit and all after it, and whatever is appended later) is the part of the
// file that this flush did not see.
struct Snapshot {
  std::vector<BufferedScan> entries;
  std::vector<std::string> lines;  // each entry's line as read, carriage return removed
  off_t readTo = 0;
};

Snapshot readSnapshot(int fd) {
  Snapshot snap;
  LineReader reader(fd);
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
  LineReader reader(fd);
  while (const auto line = reader.next()) {
    if (!line->empty()) {
      ++count;
    }
  }
  return count;
}

// The scan time a stored scan goes out with: what the clock re-derives for
// a scan of this boot, else the stored one. The server's clock is asked for
// at most once per flush.
class SendTimes {
 public:
  SendTimes(ScanClock* clock, CheckinClient& client) : clock_(clock), client_(client) {}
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
                              return client_.serverDate();
                            });
  }

 private:
  ScanClock* clock_;
  CheckinClient& client_;
  bool asked_ = false;
};

// What sending the entries in order did: how many went, and what the last
// exchange told about the way to the server.
struct Sent {
  std::size_t count = 0;
  std::optional<Reach> reach;
  std::vector<UnreadableAnswer> unreadable;
};

Sent sendInOrder(CheckinClient& client,
                 const std::vector<BufferedScan>& entries,
                 ScanClock* clock) {
  SendTimes times(clock, client);
  Sent sent;
  for (const auto& scan : entries) {
    const Result<CheckinResponse> r = client.checkinWithTimestamp(scan.chipCode, times.of(scan));
    const Error* err = r.has_value() ? nullptr : &r.error();
    sent.reach = reachOf(err);
    if (isAnswerUnreadable(err)) {
      // The server took the scan; only its verdict was lost. Sending it
      // again would check the attendee in or out a second time.
      sent.unreadable.push_back({scan.chipCode, *err});
    } else if (err != nullptr) {
      // Any other failure stops the flush, whatever its kind; the verdict
      // itself does not matter, an "error" verdict was still delivered.
      break;
    }
    ++sent.count;
  }
  return sent;
}

// An unsent entry as it goes back into the file: encoded again from its
// fields, unless that would no longer fit the line reader (each invalid byte
// of a hand-edited line grows to a three-byte U+FFFD), in which case the line
// goes back as it was read, so later reads still reach it and what follows.
std::string rewrittenLine(const BufferedScan& scan, const std::string& asRead) {
  std::string line = encodeLine(scan);
  if (line.size() - 1 > kMaxLine) {
    line = asRead + "\n";
  }
  return line;
}

bool ownRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

Error notOwnRegularFile(const std::string& path) {
  return Error(strprintf("buffer file %s is not a regular file owned by uid %lu", path.c_str(),
                         static_cast<unsigned long>(::geteuid())));
}

// Opens one of the buffer's files. They live in a shared temporary directory
// where another local user may have put anything under our names: the open
// follows no symbolic link and never blocks (as it would on a FIFO), and what
// it opened must be a regular file of our own, or we would send, count or
// write someone else's data with the kiosk's credentials.
Result<posix::UniqueFd> openOwnFile(const std::string& path, int flags) {
  posix::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid()) {
    const int err = errno;
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0 && !ownRegularFile(st)) {
      return notOwnRegularFile(path);
    }
    return Error::fromErrno("open", path, err);
  }
  if (::fstat(fd.get(), &st) != 0) {
    return Error::fromErrno("fstat", path, errno);
  }
  if (!ownRegularFile(st)) {
    return notOwnRegularFile(path);
  }
  return fd;
}

// The temporary file of a rewrite, made fresh so that nothing already at its
// path gets our data. One of ours is what a flush left when it died before
// its rename, and goes; anything else there is refused.
Result<posix::UniqueFd> createTempFile(const std::string& tmpPath) {
  for (int attempt = 0;; ++attempt) {
    posix::UniqueFd fd(::open(
        tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.valid()) {
      return fd;
    }
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || attempt >= 2) {
      return Error::fromErrno("open", tmpPath, err);
    }
    if (::lstat(tmpPath.c_str(), &st) != 0) {
      continue;
    }
    if (!ownRegularFile(st)) {
      return notOwnRegularFile(tmpPath);
    }
    if (::unlink(tmpPath.c_str()) != 0 && errno != ENOENT) {
      return Error::fromErrno("unlink", tmpPath, errno);
    }
  }
}

// The locks that serialise the buffer's work with other kiosk processes on
// the same path, taken on single bytes of a lock file beside the buffer. They
// are open-file-description locks: the kernel drops them when their process
// dies, and each opening of the lock file holds its own, so two buffers in one
// process exclude each other as two processes would. The lock file is never
// removed; removing it would let a newcomer lock a fresh file while an older
// holder still holds the old one.
enum class LockByte : off_t {
  // The file's contents: held briefly by each operation that reads or changes
  // the file in a way another process's change must not interleave with.
  file = 0,
  // The network: held by the one flush that is sending, across its sends.
  wire = 1,
};

// Whether taking a lock byte waits for another holder to let go.
enum class LockWait { untilFree, no };

class LockFile {
 public:
  // Opens (creating it if need be) the lock file and takes the byte, waiting
  // for it with LockWait::untilFree; with LockWait::no the result holds
  // nothing when another has it.
  static Result<LockFile> acquire(const std::string& path, LockByte byte, LockWait wait);
  bool held() const { return fd_.valid(); }

 private:
  explicit LockFile(posix::UniqueFd fd) : fd_(std::move(fd)) {}
  posix::UniqueFd fd_;
};

Result<LockFile> LockFile::acquire(const std::string& path, LockByte byte, LockWait wait) {
  for (int attempt = 0;; ++attempt) {
    posix::UniqueFd fd = TRY(openOwnFile(path, O_RDWR | O_CREAT));
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(byte);
    range.l_len = 1;
    int rc;
    do {
      rc = ::fcntl(fd.get(), wait == LockWait::untilFree ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (wait == LockWait::no && (errno == EAGAIN || errno == EACCES)) {
        return LockFile(posix::UniqueFd());
      }
      return Error::fromErrno("lock", path, errno);
    }
    // A lock on a file that is no longer at the path excludes no one who
    // opens the path now; take the lock again on what is there.
    struct stat locked {};
    struct stat atPath {};
    if (::fstat(fd.get(), &locked) == 0 && ::lstat(path.c_str(), &atPath) == 0 &&
        locked.st_dev == atPath.st_dev && locked.st_ino == atPath.st_ino) {
      return LockFile(std::move(fd));
    }
    if (attempt >= 2) {
      return Error(strprintf("lock %s: the lock file keeps being replaced", path.c_str()));
    }
  }
}

// Copies the source file from `from` to its end onto the end of `out`.
std::optional<Error> copyTail(int src,
                              off_t from,
                              const std::string& srcPath,
                              int out,
                              const std::string& outPath) {
  std::vector<char> chunk(kReadBufferSize);
  for (;;) {
    const ssize_t n = ::pread(src, chunk.data(), chunk.size(), from);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error::fromErrno("read", srcPath, errno);
    }
    if (n == 0) {
      return std::nullopt;
    }
    if (const int err =
            posix::writeAll(out, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        err != 0) {
      return Error::fromErrno("write", outPath, err);
    }
    from += n;
  }
}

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

// Replaces the buffer file with the unsent entries followed, byte for byte,
// by the part of the file the flush did not see, so that nothing the flush
// did not send is dropped. The file is replaced only by a complete copy that
// is on disk; when nothing is left, it is removed.
std::optional<Error> writeBack(const std::string& filePath,
                               const std::string& tmpPath,
                               std::span<const BufferedScan> remainder,
                               std::span<const std::string> remainderLines,
                               int read,
                               off_t readTo) {
  Result<Unseen> found = findUnseen(filePath, read, readTo);
  if (!found) {
    return Error::wrap("opening buffer file", found.error());
  }
  const Unseen& unseen = found.value();
  if (remainder.empty() && !unseen.any) {
    if (unseen.fileExists && ::unlink(filePath.c_str()) == 0) {
      // Or after a power cut the whole file, sent already, could come back.
      syncDirectory(posix::directoryOf(filePath));
    }
    return std::nullopt;
  }
  if (remainder.empty() && unseen.current.valid()) {
    // Nothing of what is there now was sent.
    return std::nullopt;
  }
  Result<posix::UniqueFd> created = createTempFile(tmpPath);
  if (!created) {
    return Error::wrap("creating temp buffer", created.error());
  }
  posix::UniqueFd out = std::move(created).value();
  std::optional<Error> err;
  for (std::size_t i = 0; i < remainder.size(); ++i) {
    if ((err = writeLine(out.get(), tmpPath, rewrittenLine(remainder[i], remainderLines[i])))) {
      break;
    }
  }
  if (!err && unseen.any) {
    err = copyTail(unseen.fd, unseen.from, filePath, out.get(), tmpPath);
  }
  if (!err && ::fsync(out.get()) != 0) {
    err = Error::fromErrno("fsync", tmpPath, errno);
  }
  const int closeErr = out.close();
  if (!err && closeErr != 0) {
    err = Error::fromErrno("close", tmpPath, closeErr);
  }
  if (err) {
    ::unlink(tmpPath.c_str());
    return Error::wrap("writing temp buffer", std::move(*err));
  }
  // A failed rename leaves the old file with every entry in place; the sent
  // ones go again on the next flush, which is a duplicate, not a loss.
  if (::rename(tmpPath.c_str(), filePath.c_str()) != 0) {
    return std::nullopt;
  }
  // Without this the rename may not survive a power cut; if it doesn't, the
  // old file comes back whole, so a failure here loses nothing either.
  syncDirectory(posix::directoryOf(filePath));
  return std::nullopt;
}

}  // namespace

std::string bufferPathFor(std::string_view tmpdir) {
  std::string path(tmpdir.empty() ? std::string_view("/tmp") : tmpdir);
  path.append("/").append(kFileName);
  return posix::cleanPath(path);
}

std::shared_ptr<ScanBuffer> newScanBuffer(std::string_view tmpdir,
                                          std::shared_ptr<ScanClock> clock) {
  return std::make_shared<ScanBuffer>(bufferPathFor(tmpdir), std::move(clock));
}

std::shared_ptr<ScanBuffer> newScanBuffer() {
  const char* tmpdir = std::getenv("TMPDIR");
  return newScanBuffer(tmpdir != nullptr ? tmpdir : "");
}

std::string formatScanTime(std::chrono::system_clock::time_point t) {
  return clock::utcSeconds(t);
}

ScanBuffer::ScanBuffer(std::string filePath, std::shared_ptr<ScanClock> clock)
    : filePath_(std::move(filePath)),
      lockPath_(filePath_ + ".lock"),
      tmpPath_(filePath_ + ".tmp"),
      clock_(std::move(clock)) {}

Status ScanBuffer::add(const std::string& chipCode,
                       std::chrono::system_clock::time_point scannedAt,
                       std::optional<clock::BootStamp> bootStamp) {
  std::string line = encodeLine({chipCode, formatScanTime(scannedAt), std::move(bootStamp)});
  std::lock_guard lock(fileMu_);
  // Held until the line is written, so that a flush in another process can't
  // rewrite the file between our open and our write and leave the line in a
  // file that is no longer there.
  Result<LockFile> held = LockFile::acquire(lockPath_, LockByte::file, LockWait::untilFree);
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
  if (!sized || !endsWithNewline(fd.get(), st.st_size)) {
    // Still one write: the stray fragment becomes a line of its own, which
    // a flush skips as undecodable.
    line.insert(line.begin(), '\n');
  }
  if (auto err = writeLine(fd.get(), filePath_, line)) {
    return Error::wrap("writing to buffer file", std::move(*err));
  }
  // "Buffered" is a promise that the scan survives a power cut: the line
  // must be on disk before we say so, and so must a new file's name.
  if (::fsync(fd.get()) != 0) {
    return Error::wrap("writing to buffer file", Error::fromErrno("fsync", filePath_, errno));
  }
  if (fresh) {
    const std::string dir = posix::directoryOf(filePath_);
    const int err = syncDirectory(dir);
    if (err != 0 && err != EINVAL) {
      return Error::wrap("writing to buffer file", Error::fromErrno("fsync", dir, err));
    }
  }
  return {};
}

int ScanBuffer::count() {
  std::lock_guard lock(fileMu_);
  return countLocked();
}

// Appends by other processes are single writes and a rewrite is a rename, so
// a count needs no lock beyond our own: it sees the file before or after.
int ScanBuffer::countLocked() {
  Result<posix::UniqueFd> fd = openOwnFile(filePath_, O_RDONLY);
  return fd ? countLines(fd->get()) : 0;
}

FlushResult ScanBuffer::flush(CheckinClient& client) {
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
  const Result<LockFile> wire = LockFile::acquire(lockPath_, LockByte::wire, LockWait::no);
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
    const Result<LockFile> held = LockFile::acquire(lockPath_, LockByte::file, LockWait::untilFree);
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
    snap = readSnapshot(read.get());
  }

  Sent done = sendInOrder(client, snap.entries, clock_.get());
  const std::size_t sent = done.count;
  FlushResult result{static_cast<int>(sent), 0, std::nullopt, done.reach,
                     std::move(done.unreadable)};
  const std::span<const BufferedScan> remainder(
      snap.entries.begin() + static_cast<std::ptrdiff_t>(sent), snap.entries.end());
  const std::span<const std::string> remainderLines(
      snap.lines.begin() + static_cast<std::ptrdiff_t>(sent), snap.lines.end());

  std::lock_guard lock(fileMu_);
  const Result<LockFile> held = LockFile::acquire(lockPath_, LockByte::file, LockWait::untilFree);
  if (!held) {
    // Without the lock a rewrite could drop another process's Add; the file
    // keeps everything instead, and the sent scans go again.
    result.err = Error::wrap("opening buffer file", held.error());
  } else {
    result.err = writeBack(filePath_, tmpPath_, remainder, remainderLines, read.get(), snap.readTo);
  }
  result.remaining = countLocked();
  return result;
}

}  // namespace vantry

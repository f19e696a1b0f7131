#include "buffer.hpp"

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
#include "config.hpp"
#include "json/writer.hpp"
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

using Fd = posix::UniqueFd;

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
  std::string line =
      json::stringObject({{"chip_code", scan.ChipCode}, {"scanned_at", scan.ScannedAt}});
  line.push_back('\n');
  return line;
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
  const std::pair<const char*, std::string*> fields[] = {{"chip_code", &scan.ChipCode},
                                                         {"scanned_at", &scan.ScannedAt}};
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
  return scan;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a directory's entries (a created or renamed file) durable. Returns the
// errno of the failure, 0 on success.
int syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, chunk.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        return w < 0 ? Error::fromErrno("write", outPath, errno)
                     : shortWrite(outPath, done, static_cast<std::size_t>(n));
      }
      done += w;
    }
    from += n;
  }
}

// What a flush read of the file: the decodable entries in file order, and
// where the part it could not read begins, if there is one.
struct Snapshot {
  std::vector<BufferedScan> entries;
  std::vector<std::string> lines;  // each entry's line as read, carriage return removed
  std::optional<off_t> unreadFrom;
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
  if (reader.stoppedEarly()) {
    snap.unreadFrom = reader.offset();
  }
  return snap;
}

std::size_t sendInOrder(CheckinClient& client, const std::vector<BufferedScan>& entries) {
  std::size_t sent = 0;
  for (const auto& scan : entries) {
    // Any failure stops the flush, whatever its kind; the verdict itself
    // does not matter, an "error" verdict was still delivered.
    if (!client.checkinWithTimestamp(scan.ChipCode, scan.ScannedAt).has_value()) {
      break;
    }
    ++sent;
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

// Replaces the buffer file with the unsent entries followed, byte for byte,
// by whatever the flush could not read (a line over the length limit and all
// after it), so that nothing the flush did not send is dropped. The file is
// replaced only by a complete copy that is on disk.
std::optional<Error> rewriteFile(const std::string& filePath,
                                 std::span<const BufferedScan> remainder,
                                 std::span<const std::string> remainderLines,
                                 int src,
                                 std::optional<off_t> unreadFrom) {
  const std::string tmpPath = filePath + ".tmp";
  Fd out(::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.valid()) {
    return Error::wrap("creating temp buffer", Error::fromErrno("open", tmpPath, errno));
  }
  std::optional<Error> err;
  for (std::size_t i = 0; i < remainder.size(); ++i) {
    if ((err = writeLine(out.get(), tmpPath, rewrittenLine(remainder[i], remainderLines[i])))) {
      break;
    }
  }
  if (!err && unreadFrom) {
    err = copyTail(src, *unreadFrom, filePath, out.get(), tmpPath);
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
  syncDirectory(directoryOf(filePath));
  return std::nullopt;
}

}  // namespace

std::string bufferPathFor(std::string_view tmpdir) {
  std::string path(tmpdir.empty() ? std::string_view("/tmp") : tmpdir);
  path.append("/").append(kFileName);
  return cleanPath(path);
}

std::shared_ptr<ScanBuffer> newScanBuffer(std::string_view tmpdir, WallClock clock) {
  return std::make_shared<ScanBuffer>(bufferPathFor(tmpdir), std::move(clock));
}

std::shared_ptr<ScanBuffer> newScanBuffer() {
  const char* tmpdir = std::getenv("TMPDIR");
  return newScanBuffer(tmpdir != nullptr ? tmpdir : "");
}

std::string formatScanTime(std::chrono::system_clock::time_point t) {
  return clock::utcSeconds(t);
}

ScanBuffer::ScanBuffer(std::string filePath, WallClock clock)
    : filePath_(std::move(filePath)), clock_(std::move(clock)) {}

// The buffer lives in a shared temporary directory, so no open here follows a
// symbolic link: another local user must not be able to point our writes, or
// the scans we send, at a file of their choosing.
Status ScanBuffer::Add(const std::string& chipCode) {
  return add(chipCode, std::nullopt);
}

Status ScanBuffer::Add(const std::string& chipCode,
                       std::chrono::system_clock::time_point scannedAt) {
  return add(chipCode, scannedAt);
}

Status ScanBuffer::add(const std::string& chipCode,
                       std::optional<std::chrono::system_clock::time_point> scannedAt) {
  std::lock_guard lock(mu_);
  std::string line = encodeLine({chipCode, formatScanTime(scannedAt ? *scannedAt : clock_())});
  // Read access too, only to look at the last byte already in the file.
  Fd fd(::open(filePath_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    return Error::wrap("opening buffer file", Error::fromErrno("open", filePath_, errno));
  }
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
    const std::string dir = directoryOf(filePath_);
    const int err = syncDirectory(dir);
    if (err != 0 && err != EINVAL) {
      return Error::wrap("writing to buffer file", Error::fromErrno("fsync", dir, err));
    }
  }
  return {};
}

int ScanBuffer::Count() {
  std::lock_guard lock(mu_);
  Fd fd(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    return 0;
  }
  int count = 0;
  LineReader reader(fd.get());
  while (const auto line = reader.next()) {
    if (!line->empty()) {
      ++count;
    }
  }
  return count;
}

FlushResult ScanBuffer::Flush(CheckinClient& client) {
  std::lock_guard lock(mu_);
  Fd fd(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return {};
    }
    return {0, 0, Error::wrap("opening buffer file", Error::fromErrno("open", filePath_, errno))};
  }
  const Snapshot snap = readSnapshot(fd.get());
  if (!snap.unreadFrom) {
    fd.reset();
  }
  const std::size_t sent = sendInOrder(client, snap.entries);
  const std::span<const BufferedScan> remainder(
      snap.entries.begin() + static_cast<std::ptrdiff_t>(sent), snap.entries.end());
  FlushResult result{static_cast<int>(sent), static_cast<int>(remainder.size()), std::nullopt};
  if (remainder.empty() && !snap.unreadFrom) {
    ::unlink(filePath_.c_str());
    return result;
  }
  const std::span<const std::string> remainderLines(
      snap.lines.begin() + static_cast<std::ptrdiff_t>(sent), snap.lines.end());
  result.err = rewriteFile(filePath_, remainder, remainderLines, fd.get(), snap.unreadFrom);
  return result;
}

}  // namespace vantry

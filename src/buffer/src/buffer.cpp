#include "buffer/buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

#include "clock/utc.hpp"
#include "json/writer.hpp"
#include "posix/path.hpp"
#include "posix/unique_fd.hpp"
#include "safefile/byte_lock.hpp"
#include "safefile/lines.hpp"
#include "safefile/own_file.hpp"
#include "utf8/utf8.hpp"

namespace vantry {
namespace {

constexpr std::string_view kFileName = "vantry-checkin-buffer.jsonl";

// The longest line the reader accepts, a carriage return before the line
// feed included. The first longer line ends the reading of the file.
constexpr std::size_t kMaxLine = 65535;

// How the buffer's files (the buffer, its temporary file and its lock file)
// are named in the messages about them.
constexpr std::string_view kNoun = "buffer file";

using safefile::LineReader;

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
  if (!scan.key.empty()) {
    line.pop_back();
    line += ",\"idempotency_key\":";
    json::appendString(line, scan.key);
    line.push_back('}');
  }
  line.push_back('\n');
  return line;
}

// A key as a line may hold it: what the kiosk makes (a UUID) or anything
// alike that is safe in a quoted header value. A hand-edited line with
// anything else counts as one without a key, and gets a new one.
bool validKey(const std::string& key) {
  constexpr std::size_t kMaxKey = 64;
  if (key.empty() || key.size() > kMaxKey) {
    return false;
  }
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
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
  if (const auto key = doc.find("idempotency_key");
      key != doc.end() && key->is_string() && validKey(key->get<std::string>())) {
    scan.key = key->get<std::string>();
  }
  return scan;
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
  LineReader reader(fd, kMaxLine);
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
  LineReader reader(fd, kMaxLine);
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
      sent.kept.push_back(i);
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

// Opens one of the buffer's files. They live in a shared temporary directory
// where another local user may have put anything under our names; what is
// opened must be a regular file of our own, or we would send, count or write
// someone else's data with the kiosk's credentials.
Result<posix::UniqueFd> openOwnFile(const std::string& path, int flags) {
  return safefile::openOwn(path, flags, kNoun);
}

// The locks that serialise the buffer's work with other kiosk processes on
// the same path, taken on single bytes of a lock file beside the buffer (see
// safefile::ByteLock: two buffers in one process exclude each other as two
// processes would). The lock file is never removed.
enum class LockByte : off_t {
  // The file's contents: held briefly by each operation that reads or changes
  // the file in a way another process's change must not interleave with.
  file = 0,
  // The network: held by the one flush that is sending, across its sends.
  wire = 1,
};

// Takes one of the buffer's lock bytes.
Result<safefile::ByteLock> takeLock(const std::string& lockPath,
                                    LockByte byte,
                                    safefile::LockWait wait) {
  return safefile::ByteLock::acquire(lockPath, static_cast<off_t>(byte), wait, kNoun);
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

// Fills the temporary file of a rewrite: the unsent entries, then what the
// flush did not see, all on disk and the file closed.
Status writeTemp(posix::UniqueFd& out,
                 const std::string& tmpPath,
                 std::span<const BufferedScan> remainder,
                 std::span<const std::string> remainderLines,
                 const Unseen& unseen,
                 const std::string& filePath) {
  for (std::size_t i = 0; i < remainder.size(); ++i) {
    TRY(safefile::writeWhole(out.get(), tmpPath, rewrittenLine(remainder[i], remainderLines[i])));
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

// Replaces the buffer file with the unsent entries followed, byte for byte,
// by the part of the file the flush did not see, so that nothing the flush
// did not send is dropped. The file is replaced only by a complete copy that
// is on disk; when nothing is left, it is removed.
//
// A rewrite that gives stored scans their keys must be on disk before any of
// them is sent with its key (`mustLast`): a key sent and then lost in a power
// cut would be replaced by another one, and the server would count the scan
// twice. Any other rewrite only drops sent scans, and losing it loses none.
Status writeBack(const std::string& filePath,
                 const std::string& tmpPath,
                 std::span<const BufferedScan> remainder,
                 std::span<const std::string> remainderLines,
                 int read,
                 off_t readTo,
                 bool mustLast = false) {
  Result<Unseen> found = findUnseen(filePath, read, readTo);
  if (!found) {
    return Error::wrap("opening buffer file", found.error());
  }
  const Unseen& unseen = found.value();
  if (remainder.empty() && !unseen.any) {
    if (unseen.fileExists && ::unlink(filePath.c_str()) == 0) {
      // Or after a power cut the whole file, sent already, could come back.
      // A failure here loses nothing: at worst sent scans go again.
      (void)safefile::syncDirectory(posix::directoryOf(filePath));
    }
    return {};
  }
  if (remainder.empty() && unseen.current.valid()) {
    // Nothing of what is there now was sent.
    return {};
  }
  Result<posix::UniqueFd> created = safefile::createFresh(tmpPath, kNoun);
  if (!created) {
    return Error::wrap("creating temp buffer", created.error());
  }
  posix::UniqueFd out = std::move(created).value();
  if (Status written = writeTemp(out, tmpPath, remainder, remainderLines, unseen, filePath);
      !written) {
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

// Gives each entry of the snapshot that has no key a new one and writes the
// file back with them, to last; the caller reads the file again.
Status giveKeys(Snapshot& snap, int read, const std::string& filePath, const std::string& tmpPath) {
  for (BufferedScan& scan : snap.entries) {
    if (scan.key.empty()) {
      scan.key = newScanKey();
    }
  }
  return writeBack(filePath, tmpPath, snap.entries, snap.lines, read, snap.readTo, true);
}

bool anyWithoutKey(const Snapshot& snap) {
  return std::any_of(snap.entries.begin(), snap.entries.end(),
                     [](const BufferedScan& scan) { return scan.key.empty(); });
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

std::optional<std::chrono::system_clock::time_point> parseScanTime(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DDTHH:MM:SSZ": digits at every place but the separators.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  const auto num = [text](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  const int h = num(11, 2);
  const int m = num(14, 2);
  const int s = num(17, 2);
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  return system_clock::time_point(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s);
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
  if (!validKey(key)) {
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

std::optional<BufferedScan> ScanBuffer::oldest() {
  std::lock_guard lock(fileMu_);
  Result<posix::UniqueFd> fd = openOwnFile(filePath_, O_RDONLY);
  if (!fd) {
    return std::nullopt;
  }
  LineReader reader(fd->get(), kMaxLine);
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
  return fd ? countLines(fd->get()) : 0;
}

FlushResult ScanBuffer::flush(const ScanSender& sender) {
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
    snap = readSnapshot(read.get());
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
      snap = readSnapshot(read.get());
    }
  }

  Sent done = sendInOrder(sender, snap.entries, clock_.get());
  FlushResult result{
      static_cast<int>(done.count), 0, std::nullopt, done.reach, std::move(done.unreadable),
      std::move(done.refused)};
  std::vector<BufferedScan> remainder;
  std::vector<std::string> remainderLines;
  for (const std::size_t i : done.kept) {
    remainder.push_back(snap.entries[i]);
    remainderLines.push_back(snap.lines[i]);
  }

  std::lock_guard lock(fileMu_);
  const Result<safefile::ByteLock> held =
      takeLock(lockPath_, LockByte::file, safefile::LockWait::untilFree);
  if (!held) {
    // Without the lock a rewrite could drop another process's add; the file
    // keeps everything instead, and the sent scans go again.
    result.err = Error::wrap("opening buffer file", held.error());
  } else if (Status written =
                 writeBack(filePath_, tmpPath_, remainder, remainderLines, read.get(), snap.readTo);
             !written) {
    result.err = written.error();
  }
  result.remaining = countLocked();
  return result;
}

}  // namespace vantry

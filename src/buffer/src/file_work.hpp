// The buffer's file work: opening its files, its locks, reading its lines,
// and the rewrite by temporary file, rename and directory sync.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "buffer/buffer.hpp"
#include "error/error.hpp"
#include "posix/unique_fd.hpp"
#include "safefile/byte_lock.hpp"

namespace vantry::buffer {

// How the buffer's files (the buffer, its temporary file and its lock file)
// are named in the messages about them.
inline constexpr std::string_view kNoun = "buffer file";

// Opens one of the buffer's files. They live in a shared temporary directory
// where another local user may have put anything under our names; what is
// opened must be a regular file of our own, or we would send, count or write
// someone else's data with the kiosk's credentials.
Result<posix::UniqueFd> openOwnFile(const std::string& path, int flags);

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
  // The scan journal: held by the kiosk whose journal it is, for its whole
  // run, so that a second kiosk on the same path never takes a live one's
  // scans for those of an unclean stop.
  journal = 2,
};

Result<safefile::ByteLock> takeLock(const std::string& lockPath,
                                    LockByte byte,
                                    safefile::LockWait wait);

// What a flush read of the file: the decodable entries in file order, and
// where reading ended. Everything from there on (a line over the length
// limit and all after it, and whatever is appended later) is the part of the
// file that this flush did not see. What a rewrite keeps is given the same
// way: the entries to keep, and the end of what was read.
struct Snapshot {
  std::vector<BufferedScan> entries;
  std::vector<std::string> lines;  // each entry's line as read, carriage return removed
  off_t readTo = 0;
};

Snapshot readSnapshot(int fd);

// Appends the scan's line, with the server's reason as "reason" after the
// other members, to the refused file, and syncs it.
Status appendRefused(const std::string& path, const BufferedScan& scan, const std::string& reason);

// The lines with something in them, up to the first one over the limit.
int countLines(int fd);

// Replaces the buffer file with the entries of `keep` followed, byte for
// byte, by the part of the file the flush did not see (the file `read` from
// `keep.readTo` on), so that nothing the flush did not send is dropped. The
// file is replaced only by a complete copy that is on disk; when nothing is
// left, it is removed.
//
// A rewrite that gives stored scans their keys must be on disk before any of
// them is sent with its key (`mustLast`): a key sent and then lost in a power
// cut would be replaced by another one, and the server would count the scan
// twice. Any other rewrite only drops sent scans, and losing it loses none.
Status writeBack(const std::string& filePath,
                 const std::string& tmpPath,
                 const Snapshot& keep,
                 int read,
                 bool mustLast = false);

}  // namespace vantry::buffer

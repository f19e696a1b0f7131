// Locks that exclude other processes (and other openings in this one), taken
// on single bytes of a lock file: each byte is a lock of its own, so one
// file serves as many locks as a protocol needs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "posix/unique_fd.hpp"

namespace vantry::safefile {

// Whether taking a lock byte waits for another holder to let go.
enum class LockWait { untilFree, no };

// A held lock on one byte of a lock file, released when the object goes.
// They are open-file-description locks: the kernel drops them when their
// process dies, and each acquire opens the file anew and holds its own lock,
// so two holders in one process exclude each other as two processes would.
// A lock file must never be removed while in use: a newcomer would lock a
// fresh file while an older holder still holds the old one.
class ByteLock {
 public:
  // Opens (creating it if need be, see openOwn) the lock file at path and
  // locks the byte at offset `byte`, waiting for it with LockWait::untilFree.
  // With LockWait::no the result holds nothing when another has the byte.
  // A lock on a file that was replaced at the path meanwhile is taken again
  // on what is there now.
  static Result<ByteLock> acquire(const std::string& path,
                                  off_t byte,
                                  LockWait wait,
                                  std::string_view noun = "file");

  bool held() const { return fd_.valid(); }

 private:
  explicit ByteLock(posix::UniqueFd fd) : fd_(std::move(fd)) {}
  posix::UniqueFd fd_;
};

}  // namespace vantry::safefile

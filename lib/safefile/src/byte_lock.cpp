#include "safefile/byte_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "error/strprintf.hpp"
#include "safefile/own_file.hpp"

namespace vantry::safefile {

Result<ByteLock> ByteLock::acquire(const std::string& path,
                                   off_t byte,
                                   LockWait wait,
                                   std::string_view noun) {
  for (int attempt = 0;; ++attempt) {
    posix::UniqueFd fd = TRY(openOwn(path, O_RDWR | O_CREAT, noun));
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    int rc;
    do {
      rc = ::fcntl(fd.get(), wait == LockWait::untilFree ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (wait == LockWait::no && (errno == EAGAIN || errno == EACCES)) {
        return ByteLock(posix::UniqueFd());
      }
      return Error::fromErrno("lock", path, errno);
    }
    // A lock on a file that is no longer at the path excludes no one who
    // opens the path now; take the lock again on what is there.
    struct stat locked {};
    struct stat atPath {};
    if (::fstat(fd.get(), &locked) == 0 && ::lstat(path.c_str(), &atPath) == 0 &&
        locked.st_dev == atPath.st_dev && locked.st_ino == atPath.st_ino) {
      return ByteLock(std::move(fd));
    }
    if (attempt >= 2) {
      return Error(strprintf("lock %s: the lock file keeps being replaced", path.c_str()));
    }
  }
}

}  // namespace vantry::safefile

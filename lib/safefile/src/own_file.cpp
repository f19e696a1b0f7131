#include "safefile/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/strprintf.hpp"

namespace vantry::safefile {
namespace {

bool ownRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

Error notOwnRegularFile(std::string_view noun, const std::string& path) {
  return Error(strprintf("%.*s %s is not a regular file owned by uid %lu",
                         static_cast<int>(noun.size()), noun.data(), path.c_str(),
                         static_cast<unsigned long>(::geteuid())));
}

}  // namespace

Result<posix::UniqueFd> openOwn(const std::string& path, int flags, std::string_view noun) {
  posix::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid()) {
    // Saved first, because lstat may overwrite errno.
    const int err = errno;
    // A symbolic link makes the open fail with ELOOP; looking at the entry itself lets the caller
    // read the refusal instead of that bare error.
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0 && !ownRegularFile(st)) {
      return notOwnRegularFile(noun, path);
    }
    return Error::fromErrno("open", path, err);
  }
  // Asks the descriptor, not the path, so renaming something over the name after the open can't
  // change which file is judged.
  if (::fstat(fd.get(), &st) != 0) {
    return Error::fromErrno("fstat", path, errno);
  }
  if (!ownRegularFile(st)) {
    return notOwnRegularFile(noun, path);
  }
  return fd;
}

Result<posix::UniqueFd> createFresh(const std::string& path, std::string_view noun) {
  for (int attempt = 0;; ++attempt) {
    posix::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.valid()) {
      return fd;
    }
    const int err = errno;
    struct stat st {};
    // Attempts 0 and 1 may clear the way; a third EEXIST is returned, so the loop can't run
    // forever.
    if (err != EEXIST || attempt >= 2) {
      return Error::fromErrno("open", path, err);
    }
    if (::lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (!ownRegularFile(st)) {
      return notOwnRegularFile(noun, path);
    }
    // ENOENT means another process removed it first, which serves just as well.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::fromErrno("unlink", path, errno);
    }
  }
}

Status syncDirectory(const std::string& dir) {
  posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // When the open fails, fsync is skipped and errno is still the open's.
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return Error::fromErrno("fsync", dir, errno);
  }
  return {};
}

}  // namespace vantry::safefile

// Opening files in a directory that other local users may write to, such as
// a shared temporary folder. Anything may already stand at one of our names
// there: a symbolic link to a file of ours, a FIFO that would block an open, a
// file of another user that would take our data or give us theirs. These
// functions open only a regular file that belongs to our effective user.
//
// Each failure names the file with the caller's noun ("buffer file"), so that
// a program's messages keep its own words: a file we refuse is reported as
// "<noun> <path> is not a regular file owned by uid <euid>".
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "posix/unique_fd.hpp"

namespace vantry::safefile {

// Opens path with the given open(2) flags (O_CREAT creates it with mode
// 0600, less the umask), adding O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC. What
// it opened, or what stands at the path when the open fails, must be a
// regular file owned by the effective user. A missing file is the open's
// failure, with its errno (ENOENT) kept.
Result<posix::UniqueFd> openOwn(const std::string& path, int flags, std::string_view noun = "file");

// Creates path afresh for writing (O_EXCL, mode 0600), so that nothing
// already there gets our data. A regular file of our own found there (left
// by a writer that died before it could rename or remove it) is removed and
// the creation tried again; anything else there is refused.
Result<posix::UniqueFd> createFresh(const std::string& path, std::string_view noun = "file");

// Makes a directory's entries (a created, renamed or removed file) durable.
// A failure, of the open or of the sync, reads "fsync <dir>: <reason>" and
// keeps its errno (some file systems answer EINVAL: they have nothing to
// sync).
Status syncDirectory(const std::string& dir);

}  // namespace vantry::safefile

#include "safefile/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "error/strprintf.hpp"
#include "posix/io.hpp"

namespace vantry::safefile {
namespace {

// Room for a file of short lines to be read in few calls, kept below glibc's
// mmap threshold so that each reading costs one cheap allocation.
constexpr std::size_t kReadChunk = 96 * 1024;

}  // namespace

// The buffer holds at least one line of the maximum length plus the byte
// after it, so that a line that is too long always shows as one.
LineReader::LineReader(int fd, std::size_t maxLine)
    : fd_(fd),
      maxLine_(maxLine),
      capacity_(std::max(kReadChunk, maxLine + 1)),
      buf_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

std::optional<std::string_view> LineReader::next() {
  while (!stopped_) {
    const char* start = buf_.get() + begin_;
    const std::size_t avail = end_ - begin_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    const std::size_t len = lf != nullptr ? static_cast<std::size_t>(lf - start) : avail;
    if (len > maxLine_) {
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
    n = ::read(fd_, buf_.get() + end_, capacity_ - end_);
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

bool endsWithNewline(int fd, off_t size) {
  if (size == 0) {
    return true;
  }
  char last = 0;
  return ::pread(fd, &last, 1, size - 1) == 1 && last == '\n';
}

Status writeWhole(int fd, const std::string& path, std::string_view bytes) {
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n < 0) {
    return Error::fromErrno("write", path, errno);
  }
  if (static_cast<std::size_t>(n) != bytes.size()) {
    return Error(strprintf("write %s: short write (%lld of %zu bytes)", path.c_str(),
                           static_cast<long long>(n), bytes.size()),
                 ErrorKind::syscall);
  }
  return {};
}

Status copyRest(int src,
                off_t from,
                const std::string& srcPath,
                int out,
                const std::string& outPath) {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    const ssize_t n = ::pread(src, chunk.data(), chunk.size(), from);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error::fromErrno("read", srcPath, errno);
    }
    if (n == 0) {
      return {};
    }
    if (const int err =
            posix::writeAll(out, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        err != 0) {
      return Error::fromErrno("write", outPath, err);
    }
    from += n;
  }
}

}  // namespace vantry::safefile

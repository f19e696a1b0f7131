// Writing a whole buffer to a descriptor, the one loop every writer shares.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace vantry::posix {

namespace detail {

// Retries after EINTR and after partial writes. A full non-blocking
// descriptor is waited for when waitWhenFull, else it is a failure (a socket's
// send time-out shows as EAGAIN and must end the write). A call that writes
// nothing counts as EIO, so the loop always ends.
template <typename WriteOnce>
int writeAllWith(int fd, std::string_view bytes, bool waitWhenFull, WriteOnce writeOnce) {
  while (!bytes.empty()) {
    const ssize_t n = writeOnce(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      return EIO;
    }
    if (errno == EINTR) {
      continue;
    }
    if (waitWhenFull && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) {
        continue;
      }
    }
    return errno;
  }
  return 0;
}

}  // namespace detail

// Writes all of bytes with write(2), waiting while a non-blocking descriptor
// is full. 0, or the errno of the call that failed.
inline int writeAll(int fd, std::string_view bytes) {
  return detail::writeAllWith(fd, bytes, true,
                              [](int f, const char* p, std::size_t n) { return ::write(f, p, n); });
}

// Sends all of bytes on a connected socket without raising SIGPIPE when the
// peer has gone. A send time-out (SO_SNDTIMEO) ends it with EAGAIN. 0, or the
// errno of the call that failed.
inline int sendAll(int fd, std::string_view bytes) {
  return detail::writeAllWith(fd, bytes, false, [](int f, const char* p, std::size_t n) {
    return ::send(f, p, n, MSG_NOSIGNAL);
  });
}

}  // namespace vantry::posix

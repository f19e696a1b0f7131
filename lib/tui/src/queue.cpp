#include "tui/queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vantry::tui {

Result<Wakeup> Wakeup::create() {
  posix::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) {
    return Error::fromErrno("eventfd", "", errno);
  }
  return Wakeup(std::move(fd));
}

void Wakeup::signal() const {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the loop is woken anyway.
  if (::write(fd_.get(), &one, sizeof one) < 0) {
    return;
  }
}

void Wakeup::drain() const {
  std::uint64_t count = 0;
  if (::read(fd_.get(), &count, sizeof count) < 0) {
    return;
  }
}

}  // namespace vantry::tui

/*
 * Keeps one input device or pipe open and turns its byte stream into key texts and log notes. The
 * caller alternates two steps around its poll: one offers the descriptor or the time of the next
 * attempt, the other opens or reads. Bytes are cut into fixed-size event records, with an
 * incomplete tail carried over to the next read. When reading fails or the input ends, the
 * descriptor is dropped and the same timed retry that served the first opening takes over.
 */
#include "evdev/key_reader.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vantry::evdev {

namespace {

// Reads per turn of the loop at most this many times, so that a device
// that never stops cannot hold the loop.
constexpr int kMaxReadsPerTurn = 16;
constexpr std::size_t kRecordsPerRead = 64;

std::string errorText(int err) {
  return std::strerror(err);
}

Note info(std::string text) {
  return {Note::Level::info, std::move(text)};
}
Note error(std::string text) {
  return {Note::Level::err, std::move(text)};
}

}  // namespace

std::size_t eventSize() {
  return sizeof(input_event);
}

KeyReader::KeyReader(std::string path) : path_(std::move(path)) {}

std::optional<Clock::time_point> KeyReader::want(std::vector<pollfd>& fds) const {
  if (fd_.valid()) {
    fds.push_back(pollfd{fd_.get(), POLLIN, 0});
    return std::nullopt;
  }
  return retryAt_;
}

Batch KeyReader::ready(short revents, Clock::time_point now) {
  Batch out;
  if (!fd_.valid()) {
    if (now >= retryAt_) {
      tryOpen(out, now);
    }
    return out;
  }
  // Any event leads to a read, hang-up and error included, because it is the read that tells why
  // the device went.
  if (revents != 0) {
    readAll(out, now);
  }
  return out;
}

void KeyReader::tryOpen(Batch& out, Clock::time_point now) {
  // Set before anything can fail, so every early return below already waits a full interval.
  retryAt_ = now + kRetryEvery;
  // O_NONBLOCK keeps the opening of a pipe without a writer, and later reads, from blocking the
  // loop.
  posix::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    // Saved at once, since building the message could change errno.
    const int err = errno;
    if (!missingLogged_) {
      missingLogged_ = true;
      out.notes.push_back(error("reader not available: " + path_ + ": " + errorText(err) +
                                "; looking for it every second"));
    }
    return;
  }
  // Only a device or a pipe ends its input where the typing stops: a
  // regular file would be typed again at every reopening.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    if (!missingLogged_) {
      missingLogged_ = true;
      out.notes.push_back(error("reader " + path_ +
                                " is neither an input device nor a pipe; not read, looking again "
                                "every second"));
    }
    return;
  }
  fd_ = std::move(fd);
  missingLogged_ = false;
  // Shift state and leftover bytes belong to the previous connection; a shift release lost with it
  // would otherwise leave the new keys shifted.
  shift_ = false;
  partial_.clear();
  if (S_ISFIFO(st.st_mode)) {
    out.notes.push_back(
        info("reader opened: " + path_ + " is not an input device; read without a grab"));
    return;
  }
  if (::ioctl(fd_.get(), EVIOCGRAB, 1) == 0) {
    out.notes.push_back(
        info("reader opened: " + path_ + " (grabbed: its keys reach nothing else)"));
    return;
  }
  const int err = errno;
  // These say that the descriptor does not know the grab request. Other failures, such as EBUSY
  // when another process holds the grab, are logged as errors, yet the device stays open and is
  // read.
  if (err == ENOTTY || err == EINVAL) {
    out.notes.push_back(
        info("reader opened: " + path_ + " is not an input device; read without a grab"));
    return;
  }
  out.notes.push_back(error("reader opened: " + path_ + ", but its grab failed: " + errorText(err) +
                            "; its keys also reach the console"));
}

void KeyReader::readAll(Batch& out, Clock::time_point now) {
  const std::size_t size = eventSize();
  std::array<unsigned char, kRecordsPerRead * sizeof(input_event)> buf{};
  for (int i = 0; i < kMaxReadsPerTurn; ++i) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (n < 0) {
      lose(out, errorText(errno), now);
      return;
    }
    if (n == 0) {
      lose(out, "its input ended", now);
      return;
    }
    std::size_t at = 0;
    const auto got = static_cast<std::size_t>(n);
    // Completes the record left over from the last read. With 24-byte records, a read of 30 bytes
    // leaves 6 here, and the next read gives its first 18 to finish it.
    if (!partial_.empty()) {
      const std::size_t need = std::min(size - partial_.size(), got);
      partial_.append(reinterpret_cast<const char*>(buf.data()), need);
      at = need;
      if (partial_.size() < size) {
        continue;
      }
      take(reinterpret_cast<const unsigned char*>(partial_.data()), out);
      partial_.clear();
    }
    for (; at + size <= got; at += size) {
      take(buf.data() + at, out);
    }
    // Fewer than one record's bytes remain here, often none.
    partial_.append(reinterpret_cast<const char*>(buf.data() + at), got - at);
  }
}

void KeyReader::lose(Batch& out, const std::string& why, Clock::time_point now) {
  fd_.reset();
  partial_.clear();
  // The note below already reports the loss, so failed attempts to reopen stay quiet until one
  // succeeds.
  missingLogged_ = true;
  retryAt_ = now + kRetryEvery;
  out.notes.push_back(
      error("reader gone: " + path_ + ": " + why + "; looking for it every second"));
}

void KeyReader::take(const unsigned char* record, Batch& out) {
  input_event ev{};
  // Copied out because a record in the byte buffer need not be aligned for input_event.
  std::memcpy(&ev, record, sizeof ev);
  if (ev.type != EV_KEY) {
    return;
  }
  if (ev.code == KEY_LEFTSHIFT || ev.code == KEY_RIGHTSHIFT) {
    // Handled before the press test below, as the release (value 0) matters here; a repeat (value
    // 2) keeps shift on.
    shift_ = ev.value != 0;
    return;
  }
  // A press; a held key's repeats and the releases type nothing.
  if (ev.value != 1) {
    return;
  }
  if (std::optional<std::string> text = keyText(ev.code, shift_)) {
    out.keys.push_back(std::move(*text));
  }
}

}  // namespace vantry::evdev

#include "syslog/syslog.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "error/strprintf.hpp"
#include "posix/io.hpp"
#include "posix/unique_fd.hpp"
#include "utf8/properties.hpp"
#include "utf8/utf8.hpp"

namespace vantry::syslog {

namespace {

constexpr int kSeverityErr = 3;
constexpr int kSeverityInfo = 6;

constexpr std::string_view kCutMark = "[cut]";

// The message as it may stand in one log record: each byte of a control
// character (C0, DEL, C1) written as \xHH, each byte that is not UTF-8 as
// U+FFFD, and no more than `limit` bytes, a cut one ending in kCutMark. An
// escape or a character is never split by the cut.
std::string escapedMessage(std::string_view message, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t fits = 0;  // the longest whole prefix that leaves room for the mark
  for (std::size_t i = 0; i < message.size() && out.size() <= limit;) {
    const utf8::Decoded d = utf8::decode(message, i);
    if (d.cp == utf8::kInvalid) {
      utf8::append(out, utf8::kReplacement);
    } else if (utf8::isControl(d.cp)) {
      for (std::size_t k = 0; k < d.size; ++k) {
        const auto b = static_cast<unsigned char>(message[i + k]);
        out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      }
    } else {
      out.append(message.substr(i, d.size));
    }
    i += d.size;
    if (out.size() + kCutMark.size() <= limit) {
      fits = out.size();
    }
  }
  if (out.size() > limit) {
    out.resize(fits);
    out.append(kCutMark);
  }
  return out;
}

std::optional<posix::UniqueFd> connectTo(const std::string& path,
                                         int type,
                                         std::chrono::milliseconds sendTimeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  posix::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return std::nullopt;
  }
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(sendTimeout.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((sendTimeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  return fd;
}

// Datagram sockets first: each line is then one message and a daemon that
// restarts is noticed on the next write. A stream socket is the fallback.
Result<posix::UniqueFd> connectAny(const Options& options) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : options.paths) {
      if (std::optional<posix::UniqueFd> fd = connectTo(path, type, options.sendTimeout)) {
        return std::move(*fd);
      }
    }
  }
  return Error("Unix syslog delivery error");
}

}  // namespace

std::vector<std::string> defaultPaths() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string formatLine(int priority,
                       const std::tm& local,
                       std::string_view tag,
                       int pid,
                       std::string_view message) {
  // Month names are fixed English abbreviations whatever the locale says.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  std::string line = strprintf("<%d>%s %2d %02d:%02d:%02d ", priority, kMonths[month],
                               local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(tag);
  line.append(strprintf("[%d]: ", pid));
  // The one newline that may end the message ends the record; any other is
  // escaped with the rest, so a message can never start a record of its own.
  if (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  const std::size_t room = line.size() + 1 < kMaxLine ? kMaxLine - line.size() - 1 : 0;
  line.append(escapedMessage(message, std::max(room, kCutMark.size())));
  line.push_back('\n');
  return line;
}

struct Logger::Impl {
  std::string tag;
  Options options;
  std::mutex mu;
  posix::UniqueFd conn;  // may be empty after a failed reconnect
  bool closed = false;

  void write(int severity, std::string_view message) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      return;
    }
    const std::string line = formatLine(options.facility * 8 + severity, options.clock(), tag,
                                        static_cast<int>(::getpid()), message);
    // On a stream socket the daemon splits lines at the newline, so a
    // partial write must be finished or the connection dropped.
    if (conn.valid() && posix::sendAll(conn.get(), line) == 0) {
      return;
    }
    // The daemon may have restarted or gone: search again and try once more.
    conn.reset();
    Result<posix::UniqueFd> fresh = connectAny(options);
    if (!fresh) {
      return;
    }
    conn = std::move(fresh.value());
    (void)posix::sendAll(conn.get(), line);
  }
};

Result<std::unique_ptr<Logger>> Logger::open(std::string tag,
                                             int facility,
                                             std::vector<std::string> paths) {
  Options options;
  options.facility = facility;
  options.paths = std::move(paths);
  return open(std::move(tag), std::move(options));
}

Result<std::unique_ptr<Logger>> Logger::open(std::string tag, Options options) {
  posix::UniqueFd conn = TRY(connectAny(options));
  auto impl = std::make_unique<Impl>();
  impl->tag = std::move(tag);
  impl->options = std::move(options);
  impl->conn = std::move(conn);
  return std::unique_ptr<Logger>(new Logger(std::move(impl)));
}

Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Logger::~Logger() {
  close();
}

void Logger::info(std::string_view message) {
  impl_->write(kSeverityInfo, message);
}

void Logger::err(std::string_view message) {
  impl_->write(kSeverityErr, message);
}

void Logger::close() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->closed = true;
  impl_->conn.reset();
}

}  // namespace vantry::syslog

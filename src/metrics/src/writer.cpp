// Writing the metrics file, off the loop's thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "error/strprintf.hpp"
#include "metrics/metrics.hpp"
#include "posix/unique_fd.hpp"
#include "safefile/lines.hpp"
#include "safefile/own_file.hpp"

namespace vantry {

namespace {

constexpr std::string_view kNoun = "metrics file";

}  // namespace

Status writeMetricsFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  // The directory is shared with the exporter's other producers: the
  // temporary file is created afresh, never opened through what stands there.
  Result<posix::UniqueFd> created = safefile::createFresh(tmp, kNoun);
  if (!created) {
    return created.error();
  }
  posix::UniqueFd out = std::move(created).value();
  Status done = safefile::writeWhole(out.get(), tmp, text);
  // The exporter reads it as its own user; the counters are no secret,
  // whatever the kiosk's umask.
  if (done && ::fchmod(out.get(), 0644) != 0) {
    done = Error::fromErrno("fchmod", tmp, errno);
  }
  if (const int err = out.close(); done && err != 0) {
    done = Error::fromErrno("close", tmp, err);
  }
  // No fsync: after a power cut the next write, 15 s later at most, puts
  // things right, and a flash card need not wear for it.
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) {
    done = Error::fromErrno("rename", path, errno);
  }
  if (!done) {
    ::unlink(tmp.c_str());
  }
  return done;
}

struct MetricsPublisher::Shared {
  std::string path;
  OldestAge oldestAge;
  std::mutex mu;
  // Held through a whole write: one on the lane and the last one at the
  // run's end share the file's temporary name, and the later values must
  // land last.
  std::mutex writing;
  // The values the next write writes; none once it has taken them.
  std::optional<KioskMetrics> latest;
  // The last write failed; its news, not yet taken.
  bool failing = false;
  std::optional<News> news;

  void write() {
    const std::lock_guard one(writing);
    std::optional<KioskMetrics> values;
    {
      const std::lock_guard lock(mu);
      values = std::exchange(latest, std::nullopt);
    }
    if (!values) {
      return;
    }
    std::optional<std::chrono::duration<double>> age;
    if (values->pending > 0 && oldestAge) {
      age = oldestAge();
    }
    const Status written = writeMetricsFile(path, renderMetrics(*values, age));
    const std::lock_guard lock(mu);
    if (!written && !failing) {
      failing = true;
      news = News{true, strprintf("metrics file %s not written: %s; the kiosk runs on without it",
                                  path.c_str(), written.error().message().c_str())};
    } else if (written && failing) {
      failing = false;
      news = News{false, strprintf("metrics file %s written again", path.c_str())};
    }
  }
};

MetricsPublisher::MetricsPublisher(std::string path, OldestAge oldestAge)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->oldestAge = std::move(oldestAge);
}

const std::string& MetricsPublisher::path() const {
  return shared_->path;
}

bool MetricsPublisher::offer(const KioskMetrics& values, Clock::time_point now) {
  if (offered_ && *offered_ == values && now < refreshAt()) {
    return false;
  }
  offered_ = values;
  lastOffer_ = now;
  const std::lock_guard lock(shared_->mu);
  const bool waiting = shared_->latest.has_value();
  shared_->latest = values;
  // A write that has not started yet takes these values instead.
  return !waiting;
}

std::function<void()> MetricsPublisher::writeJob() const {
  return [shared = shared_] { shared->write(); };
}

std::optional<MetricsPublisher::News> MetricsPublisher::takeNews() {
  const std::lock_guard lock(shared_->mu);
  return std::exchange(shared_->news, std::nullopt);
}

}  // namespace vantry

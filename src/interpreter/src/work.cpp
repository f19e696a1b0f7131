#include "interpreter/work.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace vantry {

namespace {

// Work beside the loop has nobody to hand an exception to: whatever escapes
// it becomes the failure its message reports.
Error thrownError(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return Error(std::string("internal error: ") + e.what());
  } catch (...) {
    return Error("internal error: unknown exception");
  }
}

CheckinResultMsg failed(Error err) {
  CheckinResultMsg msg{std::move(err)};
  return msg;
}

// The scans in the buffer, or nothing when even counting them fails.
std::optional<int> countOf(ScanBuffer& buffer) noexcept {
  try {
    return buffer.count();
  } catch (...) {
    return std::nullopt;
  }
}

// Stores a scan that is not (or could not be) sent; the message a check-in
// that ended in the buffer yields.
CheckinResultMsg bufferScan(ScanBuffer& buffer,
                            const std::string& chipCode,
                            const ScanMoment& scannedAt) {
  Status added = buffer.add(chipCode, scannedAt.wall, scannedAt.boot, scannedAt.key);
  if (!added) {
    return failed(Error::wrap("offline and failed to buffer", added.error()));
  }
  // The scan is stored: a failure to count it afterwards changes nothing
  // of that, so the footer just keeps its number until the next count.
  return {Buffered{}, countOf(buffer)};
}

}  // namespace

CheckinResultMsg settleCheckin(Result<CheckinResponse> res,
                               ScanBuffer& buffer,
                               const std::string& chipCode,
                               const ScanMoment& scannedAt,
                               std::chrono::steady_clock::duration took,
                               const ScanClock& clock) {
  CheckinResultMsg msg;
  try {
    const Error* err = res ? nullptr : &res.error();
    if (res) {
      msg = {std::move(res).value()};
    } else if (!keepsScan(err)) {
      msg = failed(*err);
    } else {
      msg = bufferScan(buffer, chipCode, scannedAt);
    }
    msg.reach = reachOf(err);
    // The wall clock is read once, for the scan time; the end is that plus
    // what the exchange took.
    msg.finishedAt =
        scannedAt.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(took);
  } catch (...) {
    msg = failed(thrownError(std::current_exception()));
  }
  // Whatever the check-in came to, the model hears how the clocks compared.
  msg.clock = clock.lastComparison();
  return msg;
}

CheckinResultMsg unstartedCheckin(std::exception_ptr thrown, const ScanClock& clock) {
  CheckinResultMsg msg = failed(thrownError(std::move(thrown)));
  msg.clock = clock.lastComparison();
  return msg;
}

CheckinResultMsg runBuffer(ScanBuffer& buffer,
                           const std::string& chipCode,
                           const ScanMoment& scannedAt) {
  try {
    CheckinResultMsg msg = bufferScan(buffer, chipCode, scannedAt);
    msg.finishedAt = scannedAt.wall;
    return msg;
  } catch (...) {
    return failed(thrownError(std::current_exception()));
  }
}

FlushResultMsg runFlush(CheckinClient& client, ScanBuffer& buffer, const ScanClock& clock) {
  FlushResultMsg msg;
  try {
    FlushResult r = buffer.flush(ScanSender{
        [&client](const std::string& chipCode, const std::string& scannedAt,
                  const std::string& key) { return deliverScan(client, chipCode, scannedAt, key); },
        [&client] { return client.serverDate(); },
        // The client's blocking exchanges may run on several threads at once.
        true});
    msg = {r.sent, r.remaining, std::move(r.err), r.reach};
    msg.unreadable = std::move(r.unreadable);
    msg.refused = std::move(r.refused);
    msg.finishedAt = clock.clocks().wall();
  } catch (...) {
    // Should counting fail as well, one scan is assumed, so that the chain
    // goes on rather than strand the file.
    Error err = thrownError(std::current_exception());
    msg = {0, countOf(buffer).value_or(1), std::move(err)};
  }
  msg.clock = clock.lastComparison();
  return msg;
}

}  // namespace vantry

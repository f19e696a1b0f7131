// The work the interpreter runs for a check-in's end, a scan stored while
// offline and a flush of the buffer, callable without a loop. Each returns
// the message that brings its result back to the model; a failure, even an
// exception, becomes the failure its message reports.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "scan_clock/scan_clock.hpp"
#include "ui/ui.hpp"

namespace vantry {

// What became of a check-in whose live exchange ended with `res`, `took`
// after it began: the verdict, the failure, or (keepsScan) the scan stored
// with `scannedAt` and its key; the message also brings how the system
// clock compared with the server's. Touches the buffer only when keepsScan,
// and then must not run on the loop's thread.
CheckinResultMsg settleCheckin(Result<CheckinResponse> res,
                               ScanBuffer& buffer,
                               const std::string& chipCode,
                               const ScanMoment& scannedAt,
                               std::chrono::steady_clock::duration took,
                               const ScanClock& clock);
// A check-in whose exchange threw as it started: it ends with why.
CheckinResultMsg unstartedCheckin(std::exception_ptr thrown, const ScanClock& clock);

// Stores the scan with `scannedAt`, as a check-in that found no server
// does, without sending it.
CheckinResultMsg runBuffer(ScanBuffer& buffer,
                           const std::string& chipCode,
                           const ScanMoment& scannedAt);
// Flushes the buffer through the client's blocking exchanges, side by side;
// the message also brings how the system clock compared with the server's
// and when, on the clock's wall clock, the flush finished.
FlushResultMsg runFlush(CheckinClient& client, ScanBuffer& buffer, const ScanClock& clock);

}  // namespace vantry

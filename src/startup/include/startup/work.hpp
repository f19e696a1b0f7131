// The work the interpreter runs beside the loop for a check-in, a scan
// stored while offline and a flush of the buffer, callable without a loop.
// Each returns the message that brings its result back to the model; a
// failure, even an exception, becomes the failure its message reports.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "scan_clock/scan_clock.hpp"
#include "ui/ui.hpp"

namespace vantry {

// Where a flush reads the time it finished; tests pass their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Sends the scan; when the server can't be reached (or is still busy with
// the scan's key), stores it with `scannedAt`, the moment it was submitted,
// and its key.
CheckinResultMsg runCheckin(CheckinClient& client,
                            ScanBuffer& buffer,
                            const std::string& chipCode,
                            const ScanMoment& scannedAt);
// What became of a check-in whose exchange ended with `res`, `took` after
// it began: the verdict, the failure, or (the server unreachable) the scan
// stored with `scannedAt`; the message also brings how the system clock
// compared with the server's. Writes to the buffer only when storesScan.
CheckinResultMsg settleCheckin(Result<CheckinResponse> res,
                               ScanBuffer& buffer,
                               const std::string& chipCode,
                               const ScanMoment& scannedAt,
                               std::chrono::steady_clock::duration took,
                               const ScanClock& clock);
bool storesScan(const Result<CheckinResponse>& res);

// Stores the scan with `scannedAt`, as a check-in that found no server
// does, without sending it.
CheckinResultMsg runBuffer(ScanBuffer& buffer,
                           const std::string& chipCode,
                           const ScanMoment& scannedAt);
FlushResultMsg runFlush(CheckinClient& client,
                        ScanBuffer& buffer,
                        const WallClock& clock = std::chrono::system_clock::now);

// The same with the kiosk's clock: the message also brings back how the
// system clock compared with the server's. Without a moment, the clock is
// read first for it.
CheckinResultMsg runCheckin(CheckinClient& client,
                            ScanBuffer& buffer,
                            const std::string& chipCode,
                            const ScanMoment& scannedAt,
                            const ScanClock& clock);
CheckinResultMsg runCheckin(CheckinClient& client,
                            ScanBuffer& buffer,
                            const std::string& chipCode,
                            const ScanClock& clock);
FlushResultMsg runFlush(CheckinClient& client, ScanBuffer& buffer, const ScanClock& clock);

}  // namespace vantry

/*
 * Folds the results of check-ins and flushes into running values, and prints those values as
 * Prometheus text. For a result message, observe() counts first, then notes whether the server was
 * reached and how the clocks compare; for every message it then takes over what the model itself
 * keeps. renderMetrics() changes nothing: it formats the values it is given, so the same values
 * and age give the same text. Nothing here locks, so one KioskMetrics must not be updated from two
 * threads at once.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "error/strprintf.hpp"
#include "scan_clock/scan_clock.hpp"

namespace vantry {

namespace {

// Only the first failure of a run sets offlineSince: failures at 10:00 and 10:05 leave it at
// 10:00, and an answer at 10:07 clears it.
void noteReach(KioskMetrics& m, const std::optional<Reach>& reach, KioskMetrics::TimePoint at) {
  if (!reach) {
    return;  // nothing was sent
  }
  if (*reach == Reach::answered) {
    m.lastAnswer = at;
    m.offline = false;
    m.offlineSince.reset();
  } else if (!m.offline) {
    m.offline = true;
    m.offlineSince = at;
  }
}

// A system clock at 12:00:03.700 beside a Date of 12:00:03 gives 3.7 - 3.5 = 200 ms. Without a
// comparison the previous offset stands.
void noteClock(KioskMetrics& m, const std::optional<ClockComparison>& seen) {
  if (seen) {
    m.clockOffset =
        std::chrono::round<std::chrono::milliseconds>(seen->system - (seen->server + kDateMiddle));
  }
}

// Each path returns after raising one counter, so a scan is not counted under two outcomes.
void countOutcome(KioskMetrics& m, const Outcome& outcome) {
  if (std::holds_alternative<Buffered>(outcome)) {
    ++m.buffered;
    return;
  }
  const auto* verdict = std::get_if<CheckinResponse>(&outcome);
  if (verdict == nullptr) {
    ++m.errors;  // a failure
    return;
  }
  switch (verdictKind(*verdict)) {
    case VerdictKind::checkin:
      ++m.checkins;
      return;
    case VerdictKind::checkout:
      ++m.checkouts;
      return;
    case VerdictKind::error:
    case VerdictKind::unexpected:
      ++m.errors;
      return;
  }
}

// A value as the text format writes it: whole numbers without a fraction,
// others with at most three decimals.
std::string number(double v) {
  // Below 1e15 a double holds whole numbers exactly, so a Unix time prints in full, without an
  // exponent.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return strprintf("%.0f", v);
  }
  std::string s = strprintf("%.3f", v);
  // The decimal point stops this loop before it reaches the zeros of the whole part: 10.0001
  // becomes "10.000", then "10.", then "10".
  while (s.back() == '0') {
    s.pop_back();
  }
  if (s.back() == '.') {
    s.pop_back();
  }
  return s;
}

std::string count(std::uint64_t v) {
  return strprintf("%llu", static_cast<unsigned long long>(v));
}

double unixSeconds(const std::optional<KioskMetrics::TimePoint>& t) {
  if (!t) {
    return 0;
  }
  return std::chrono::duration<double>(t->time_since_epoch()).count();
}

// One series' help and type lines.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP vantry_checkin_").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE vantry_checkin_").append(name).append(" ").append(type).append("\n");
}

// The caller writes the header first, since the format wants a metric's help and type ahead of its
// samples.
void sample(std::string& out, std::string_view nameAndLabels, const std::string& value) {
  out.append("vantry_checkin_").append(nameAndLabels).append(" ").append(value).append("\n");
}

}  // namespace

std::string_view programVersion() {
  return VANTRY_VERSION;
}

void KioskMetrics::observe(const Msg& msg, const Model& after) {
  if (const auto* r = std::get_if<CheckinResultMsg>(&msg)) {
    countOutcome(*this, r->outcome);
    noteReach(*this, r->reach, r->finishedAt);
    noteClock(*this, r->clock);
  } else if (const auto* f = std::get_if<FlushResultMsg>(&msg)) {
    ++flushes;
    // A negative count cast to unsigned would wrap to a huge number, hence the floor at 0.
    flushedScans += static_cast<std::uint64_t>(std::max(0, f->sent));
    refusedByKey += static_cast<std::uint64_t>(
        std::count_if(f->refused.begin(), f->refused.end(),
                      [](const RefusedScan& refused) { return refused.moved; }));
    noteReach(*this, f->reach, f->finishedAt);
    noteClock(*this, f->clock);
  }
  // The model keeps these as totals, so they are copied; adding them would count the same reads
  // again with every message.
  pending = after.bufferCount;
  duplicateReads = after.duplicateReads;
  // The model's count is a running total, so only its growth goes into errors: 3 and then 5 add 3
  // and then 2.
  if (after.refusedScans > refusedSeen) {
    errors += after.refusedScans - refusedSeen;
    refusedSeen = after.refusedScans;
  }
  // The model may know the uplink dead from an exchange that told this
  // object nothing new; it is offline since then at the latest.
  if (after.offlineSince && !offline) {
    offline = true;
    offlineSince = after.offlineSince;
  }
}

std::string renderMetrics(const KioskMetrics& m,
                          std::optional<std::chrono::duration<double>> oldestPendingAge) {
  std::string out;
  // Outcomes still at 0 are written too, so each series exists before its first scan.
  header(out, "scans_total", "counter",
         "Scans by how they ended: checked in, checked out, refused or failed (error), or "
         "kept in the buffer because the server could not be reached (buffered).");
  sample(out, "scans_total{outcome=\"checkin\"}", count(m.checkins));
  sample(out, "scans_total{outcome=\"checkout\"}", count(m.checkouts));
  sample(out, "scans_total{outcome=\"error\"}", count(m.errors));
  sample(out, "scans_total{outcome=\"buffered\"}", count(m.buffered));

  header(out, "scans_stored_at_quit_total", "counter",
         "Scans stored in the buffer as the kiosk quit: the one on the wire without an answer, "
         "and those waiting their turn.");
  sample(out, "scans_stored_at_quit_total", count(m.storedAtQuit));
  header(out, "scans_recovered_total", "counter",
         "Scans an unclean stop left in the journal, stored in the buffer at start.");
  sample(out, "scans_recovered_total", count(m.recovered));
  header(out, "scans_refused_by_key_total", "counter",
         "Buffered scans the server refused for their idempotency keys, moved to the refused "
         "file for a person to look at.");
  sample(out, "scans_refused_by_key_total", count(m.refusedByKey));

  header(out, "scans_pending", "gauge", "Scans waiting in the buffer file to be sent.");
  sample(out, "scans_pending", count(static_cast<std::uint64_t>(std::max(0, m.pending))));

  header(out, "oldest_pending_scan_age_seconds", "gauge",
         "Age of the oldest scan waiting in the buffer file; 0 when none waits.");
  // No waiting scan and a negative age both come out as 0.
  const double age = oldestPendingAge ? std::max(0.0, oldestPendingAge->count()) : 0.0;
  sample(out, "oldest_pending_scan_age_seconds", number(std::round(age)));

  header(out, "offline", "gauge",
         "1 while the event server could not be reached at the latest attempt, else 0.");
  sample(out, "offline", m.offline ? "1" : "0");

  header(out, "offline_since_timestamp_seconds", "gauge",
         "When the kiosk found the event server unreachable (Unix time); 0 while online.");
  // The floor drops the fraction, so number() prints whole seconds: 1700000000.9 becomes
  // 1700000000.
  sample(out, "offline_since_timestamp_seconds",
         number(std::floor(unixSeconds(m.offline ? m.offlineSince : std::nullopt))));

  header(out, "last_answer_timestamp_seconds", "gauge",
         "When the event server last answered (Unix time, the kiosk's clock); 0 before the "
         "first answer.");
  sample(out, "last_answer_timestamp_seconds", number(std::floor(unixSeconds(m.lastAnswer))));

  // The series is left out until a comparison exists, because a 0 would read as clocks in
  // agreement.
  if (m.clockOffset) {
    header(out, "clock_offset_seconds", "gauge",
           "The system clock minus the event server's, at the latest answer that named its "
           "time.");
    // The count is in seconds with a fraction: -1500 ms prints as -1.5.
    sample(out, "clock_offset_seconds",
           number(std::chrono::duration<double>(*m.clockOffset).count()));
  }

  header(out, "flushes_total", "counter", "Flushes of the scan buffer that ran.");
  sample(out, "flushes_total", count(m.flushes));
  header(out, "flushed_scans_total", "counter",
         "Buffered scans that flushes delivered to the event server.");
  sample(out, "flushed_scans_total", count(m.flushedScans));

  header(out, "duplicate_reads_total", "counter",
         "Reads of a tag ignored as a repeat of the read before.");
  sample(out, "duplicate_reads_total", count(m.duplicateReads));

  header(out, "build_info", "gauge", "The running kiosk's version.");
  // The value stays 1 and the label carries the version; the std::string copy gives %s the
  // terminating null that a string_view does not promise.
  sample(out, strprintf("build_info{version=\"%s\"}", std::string(programVersion()).c_str()), "1");
  return out;
}

}  // namespace vantry

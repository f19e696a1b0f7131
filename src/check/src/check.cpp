/*
 * Runs the checks one after another and turns their findings into the printed report and the exit
 * code. Each check gets the same Context, so a later one can use what an earlier one stored there,
 * and the list's order matters. Warnings are printed but leave the exit code at 0.
 */
#include "check/check.hpp"

namespace vantry::check {

std::string formatFinding(const Finding& finding) {
  std::string line;
  switch (finding.verdict) {
    case Verdict::ok:
      line = "ok    ";
      break;
    case Verdict::warn:
      line = "warn  ";
      break;
    case Verdict::fail:
      line = "FAIL  ";
      break;
  }
  line += finding.what;
  if (finding.verdict != Verdict::ok && !finding.todo.empty()) {
    line += " -> " + finding.todo;
  }
  return line;
}

int runDoorChecks(const std::vector<DoorCheck>& checks, Context& context, std::ostream& out) {
  bool failed = false;
  for (const DoorCheck& check : checks) {
    std::vector<Finding> findings;
    // A check that throws (allocation, the standard library) fails on its
    // own line; the checks after it still run.
    try {
      findings = check.run(context);
    } catch (const std::exception& e) {
      findings = {{Verdict::fail, check.name + ": internal error: " + e.what()}};
    }
    for (const Finding& f : findings) {
      failed = failed || f.verdict == Verdict::fail;
      out << formatFinding(f) << "\n";
    }
    // Flushed per check, so finished lines show while the next check may still be waiting on the
    // network.
    out.flush();
  }
  return failed ? 1 : 0;
}

std::string spanText(std::chrono::seconds span) {
  // The sign is dropped; a caller that needs the direction must say it itself.
  const long long s = span.count() < 0 ? -span.count() : span.count();
  const long long days = s / 86400;
  // Only the two largest units are kept: 187500 s is 2 days and 14700 s over, which gives "2 d 4
  // h" without the 5 minutes.
  const long long hours = s % 86400 / 3600;
  const long long minutes = s % 3600 / 60;
  if (days > 0) {
    return std::to_string(days) + " d " + std::to_string(hours) + " h";
  }
  if (hours > 0) {
    return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  }
  if (minutes > 0) {
    return std::to_string(minutes) + " min";
  }
  return std::to_string(s) + " s";
}

}  // namespace vantry::check

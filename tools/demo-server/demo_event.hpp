// The demo event: a few attendees who toggle between checked in and checked
// out, the Basic credentials the server accepts, and the one line printed
// for every request. No networking here, so it is easy to test on its own.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::demo {

struct Attendee {
  std::string chipCode;
  std::string name;
  std::string eventTitle;
  bool extendedCheckout = false;  // every checkout of this attendee is an extended one
  bool checkedIn = false;
};

// The attendees the README lists: 1001 and 1002 start checked out, 0042 starts
// checked in and checks out with extension.
std::vector<Attendee> demoAttendees();

struct Reply {
  int status = 200;
  std::string body;  // JSON
};

// Who is in. The HTTP server calls it from several worker threads at once.
class DemoEvent {
 public:
  explicit DemoEvent(std::vector<Attendee> attendees);

  // Answers one check-in request body: a verdict for a known chip code (and
  // toggles that attendee), an "error" verdict for an unknown one, or 400 for
  // a body that is not a check-in request.
  Reply checkin(std::string_view requestBody);

 private:
  std::mutex mu_;
  std::vector<Attendee> attendees_;
};

// HTTP Basic authentication against one user name and password.
class BasicAuth {
 public:
  BasicAuth(std::string_view user, std::string_view password);
  // True when the "Authorization" header value carries exactly these credentials.
  bool accepts(std::string_view header) const;

 private:
  std::string token_;  // base64 of "user:password"
};

// The answer to a request without the right credentials.
Reply unauthorized();

// One request and its answer, as the log tells them.
struct Exchange {
  std::chrono::system_clock::time_point when;
  std::string_view remoteAddr;
  std::string_view method;
  std::string_view path;
  int status = 0;
  std::string_view requestBody;
  std::string_view responseBody;
};

// "2026-01-02T03:04:05Z 127.0.0.1 POST /api/checkin 200 chip_code="1001"
// scanned_at=- -> checkin "Ada Lovelace"". Texts from the request are printed
// JSON-quoted so that nothing a client sends can reach the terminal raw.
std::string logLine(const Exchange& e);

}  // namespace vantry::demo

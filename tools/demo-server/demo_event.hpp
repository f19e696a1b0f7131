// The demo event: a few attendees who toggle between checked in and checked
// out, the Basic credentials the server accepts, and the one line printed
// for every request. No networking here, so it is easy to test on its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// Answers to requests that carry an "Idempotency-Key" header: the first
// request with a key is answered by the event and its answer kept for 24
// hours; a request with the same key in that time gets the same answer
// again (a replay) and changes nothing, so a kiosk that sends a scan again
// after a lost answer does not check the attendee out. While the first is
// still being answered another one gets 409; one with the key and another
// chip code gets 422. The scan time may differ between sends of one scan: a
// kiosk sends it with a replay, not with its first live try.
class KeyedReplies {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKeep = std::chrono::hours(24);

  explicit KeyedReplies(std::function<Clock::time_point()> now = Clock::now);

  // The answer for a request with the header's value `header` (a quoted
  // string, or a bare token) and the body, where `answer` answers a first
  // request. `replayed` tells whether the answer is a kept one.
  Reply answer(std::string_view header,
               std::string_view requestBody,
               const std::function<Reply()>& answerFirst,
               bool& replayed);

  std::size_t keptCount();

 private:
  struct Kept {
    std::string chipCode;
    Clock::time_point at;
    std::optional<Reply> reply;  // none while the first request is answered
  };
  void forgetOld(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_;
};

// The key in an "Idempotency-Key" header value: the text inside its quotes,
// or the value as it stands when it is not quoted; none when it is empty.
std::optional<std::string> idempotencyKeyOf(std::string_view header);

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
  std::string_view key = {};  // the request's idempotency key, when it had one
  bool replay = false;        // answered with the answer kept for the key
};

// "2026-01-02T03:04:05Z 127.0.0.1 POST /api/checkin 200 chip_code="1001"
// scanned_at=- -> checkin "Ada Lovelace"", with ` key="..."` before the
// arrow for a request with an idempotency key, and ` replay` after it for
// one answered again with the key's first answer. Texts from the request are printed
// JSON-quoted so that nothing a client sends can reach the terminal raw.
std::string logLine(const Exchange& e);

}  // namespace vantry::demo

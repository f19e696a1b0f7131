/*
 * Turns check-in requests into JSON replies and each finished exchange into one log line. A
 * request with an idempotency key goes through KeyedReplies::answer, which either returns a kept
 * reply or runs the callback it was given and keeps the result; DemoEvent::checkin does the actual
 * toggling. Both classes guard their state with a mutex of their own, and answer holds none while
 * the callback runs. Request bodies are parsed with exceptions turned off, so malformed JSON
 * becomes an ordinary reply or log text.
 */
#include "demo_event.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "clock/utc.hpp"
#include "error/error.hpp"

namespace vantry::demo {
namespace {

using nlohmann::json;

// Texts from clients may hold invalid UTF-8; print a replacement character
// for such bytes instead of throwing.
std::string jsonText(const json& value) {
  // An indent of -1 keeps the output on one line, which the log relies on, and false leaves valid
  // non-ASCII text unescaped.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply errorReply(int status, std::string_view message) {
  return Reply{status, jsonText(json{{"type", "error"}, {"message", message}})};
}

// An answer about the request's key rather than the scan: a problem report,
// as the Idempotency-Key header's specification has them, not a verdict.
Reply problemReply(int status, std::string_view title) {
  return Reply{status, jsonText(json{{"type", "about:blank"}, {"title", title}})};
}

json verdict(const Attendee& a, std::string_view type, bool extended) {
  return json{
      {"type", type}, {"name", a.name}, {"eventTitle", a.eventTitle}, {"extended", extended}};
}

// Only the parts of a request body that matter to a person watching the log.
std::string describeRequest(std::string_view body) {
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    // Cutting at 80 bytes can split a UTF-8 character; jsonText then prints a replacement for the
    // broken end.
    return "body=" + jsonText(json(std::string(body.substr(0, 80))));
  }
  // The contains test comes first because operator[] on a non-const object would insert a null for
  // a missing field. A value of the wrong type is printed as its JSON, so 1001 and "1001" look
  // different in the log.
  std::string chip = req.contains("chip_code") ? jsonText(req["chip_code"]) : "-";
  std::string at = req.contains("scanned_at") ? jsonText(req["scanned_at"]) : "-";
  return "chip_code=" + chip + " scanned_at=" + at;
}

// The pieces are appended one by one: g++ 12 at -O3 warns, wrongly, about
// `" " + std::string` (-Wrestrict, GCC bugs 105329 and 105651).
std::string describeResponse(std::string_view body) {
  json res = json::parse(body, nullptr, false);
  if (res.is_discarded() || !res.is_object() || !res.contains("type")) {
    return "-";
  }
  std::string text =
      res["type"].is_string() ? res["type"].get<std::string>() : jsonText(res["type"]);
  // A problem reply has neither a message nor a name, so it is logged by its type alone, as
  // "about:blank".
  if (res.contains("message")) {
    text.append(" ").append(jsonText(res["message"]));
  }
  if (res.contains("name")) {
    text.append(" ").append(jsonText(res["name"]));
  }
  if (res.value("extended", false)) {
    text += " (extended)";
  }
  return text;
}

}  // namespace

std::vector<Attendee> demoAttendees() {
  return {
      {"1001", "Ada Lovelace", "Demo Night: Engines of Thought", false, false},
      {"1002", "Grace Hopper", "Demo Night: Engines of Thought", false, false},
      {"0042", "Alan Turing", "Late Workshop: Breaking Codes", true, true},
  };
}

DemoEvent::DemoEvent(std::vector<Attendee> attendees) : attendees_(std::move(attendees)) {}

Reply DemoEvent::checkin(std::string_view requestBody) {
  json req = json::parse(requestBody, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    return errorReply(400, "Bad request: body is not a JSON object");
  }
  if (!req.contains("chip_code") || !req["chip_code"].is_string()) {
    return errorReply(400, "Bad request: chip_code must be a string");
  }
  if (req.contains("scanned_at") && !req["scanned_at"].is_string()) {
    return errorReply(400, "Bad request: scanned_at must be a string");
  }
  const auto code = req["chip_code"].get<std::string>();
  // One lock covers both lookup and toggle, so two simultaneous scans of one chip become a
  // check-in and a check-out rather than two of the same. Parsing is done before it to keep the
  // lock short.
  std::lock_guard lock(mu_);
  for (auto& a : attendees_) {
    if (a.chipCode == code) {
      // The verdict is chosen from the state after the toggle: 0042 starts checked in, so its
      // first scan clears the flag and gives an extended checkout, and its second gives a plain
      // check-in.
      a.checkedIn = !a.checkedIn;
      json v =
          a.checkedIn ? verdict(a, "checkin", false) : verdict(a, "checkout", a.extendedCheckout);
      return Reply{200, jsonText(v)};
    }
  }
  // An unknown chip is still a well-formed request, hence status 200; the body's type marks the
  // error.
  return errorReply(200, "Unknown tag");
}

BasicAuth::BasicAuth(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  // EVP_EncodeBlock writes 4 bytes per started group of 3, plus a NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  // The returned length leaves out the NUL. For a 9-byte "user:password" text the buffer is 13
  // bytes and n is 12, and accepts needs the exact 12.
  out.resize(static_cast<size_t>(n));
  token_ = std::move(out);
}

bool BasicAuth::accepts(std::string_view header) const {
  constexpr std::string_view kScheme = "basic ";
  // Equal lengths are a precondition for what follows: the loop indexes the first six characters
  // and CRYPTO_memcmp reads token_.size() bytes of the header.
  if (header.size() != kScheme.size() + token_.size()) {
    return false;
  }
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if ((header[i] | 0x20) != kScheme[i]) {  // the scheme name is case-insensitive
      return false;
    }
  }
  // Compare in constant time, as for any password check.
  return CRYPTO_memcmp(header.data() + kScheme.size(), token_.data(), token_.size()) == 0;
}

Reply unauthorized() {
  return errorReply(401, "Unauthorized");
}

// The views in the exchange need to stay valid only during this call, as the returned line owns
// its text.
std::string logLine(const Exchange& e) {
  std::string line = clock::utcSeconds(e.when) + " " + std::string(e.remoteAddr) + " " +
                     std::string(e.method) + " " + jsonText(json(std::string(e.path))) + " " +
                     std::to_string(e.status);
  if (e.method == "POST") {
    line.append(" ").append(describeRequest(e.requestBody));
  }
  if (!e.key.empty()) {
    line.append(" key=").append(jsonText(json(std::string(e.key))));
  }
  line.append(" -> ").append(describeResponse(e.responseBody));
  if (e.replay) {
    line.append(" replay");
  }
  return line;
}

std::optional<std::string> idempotencyKeyOf(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) {
    header.remove_prefix(1);
  }
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) {
    header.remove_suffix(1);
  }
  // One pair of quotes is removed, so "abc" with or without them names the same key. The size test
  // keeps a lone quote from counting as both ends, and a quoted empty string ends up as no key.
  if (header.size() >= 2 && header.front() == '"' && header.back() == '"') {
    header = header.substr(1, header.size() - 2);
  }
  if (header.empty()) {
    return std::nullopt;
  }
  return std::string(header);
}

KeyedReplies::KeyedReplies(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void KeyedReplies::forgetOld(Clock::time_point now) {
  // The caller must hold mu_. Entries without a reply stay whatever their age, because their first
  // request is still running and answer will come back to fill them in.
  std::erase_if(kept_, [now](const auto& entry) {
    return entry.second.reply && now - entry.second.at >= kKeep;
  });
}

std::size_t KeyedReplies::keptCount() {
  std::lock_guard lock(mu_);
  forgetOld(now_());
  return kept_.size();
}

// Works in three steps: reserve the key under the lock, run answerFirst without it, then store the
// reply under the lock again. Slow answers thus don't hold up requests with other keys, while a
// second request with the same key finds the reservation.
Reply KeyedReplies::answer(std::string_view header,
                           std::string_view requestBody,
                           const std::function<Reply()>& answerFirst,
                           bool& replayed) {
  replayed = false;
  const std::optional<std::string> key = idempotencyKeyOf(header);
  if (!key) {
    return answerFirst();
  }
  const json req = json::parse(requestBody, nullptr, false);
  // A body without a usable chip code counts as an empty one, so resending such a body with its
  // key replays the first reply.
  const std::string chip =
      req.is_object() && req.contains("chip_code") && req["chip_code"].is_string()
          ? req["chip_code"].get<std::string>()
          : std::string();
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    forgetOld(now);
    const auto found = kept_.find(*key);
    if (found != kept_.end()) {
      // This test precedes the chip comparison, so a different chip sent while the first request
      // is running gets 409, not 422.
      if (!found->second.reply) {
        return problemReply(409, "A request with this Idempotency-Key is still being processed");
      }
      if (found->second.chipCode != chip) {
        return problemReply(422, "This Idempotency-Key was used with another chip code");
      }
      replayed = true;
      return *found->second.reply;
    }
    kept_.emplace(*key, Kept{chip, now, std::nullopt});
  }
  Reply reply;
  try {
    reply = answerFirst();
  } catch (...) {
    // Without this the reservation would stay forever, since forgetOld skips it, and every retry
    // with the key would get 409.
    std::lock_guard lock(mu_);
    kept_.erase(*key);
    throw;
  }
  std::lock_guard lock(mu_);
  Kept& kept = kept_[*key];
  kept.reply = reply;
  // The 24 hours run from the moment the reply is ready, replacing the arrival time stored with
  // the reservation.
  kept.at = now_();
  return reply;
}

}  // namespace vantry::demo

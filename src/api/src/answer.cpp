// Reading the event server's answer to a check-in.
#include "api/api.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "error/strprintf.hpp"
#include "utf8/ascii.hpp"
#include "utf8/utf8.hpp"

namespace vantry {

namespace {

using AnswerJson = nlohmann::ordered_json;

const AnswerJson* findMember(const AnswerJson& obj, const std::string& key) {
  const auto exact = obj.find(key);
  if (exact != obj.end()) {
    return &*exact;
  }
  const AnswerJson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utf8::equalsNoCase(it.key(), key)) {
      found = &it.value();  // of several spellings, the later one counts
    }
  }
  return found;
}

// Reads a member into `out` when it is present and not null; a member of
// another JSON type is a failure.
template <typename T>
Status readMember(const AnswerJson& obj, const std::string& key, T& out) {
  constexpr bool kFlag = std::is_same_v<T, bool>;
  const AnswerJson* v = findMember(obj, key);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  if (kFlag ? !v->is_boolean() : !v->is_string()) {
    return Error(strprintf("member \"%s\" is a %s, not a %s", key.c_str(), v->type_name(),
                           kFlag ? "boolean" : "string"),
                 ErrorKind::parse);
  }
  out = v->get<T>();
  return {};
}

int hexValue(std::string_view s, std::size_t pos) {
  if (pos > s.size() || s.size() - pos < 4) {
    return -1;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// The reader refuses a \u escape of half a surrogate pair; such a character
// is as unreadable as an invalid byte and becomes U+FFFD like one.
std::string replaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\' && i + 1 < text.size()) {
      const int v = text[i + 1] == 'u' ? hexValue(text, i + 2) : -1;
      const bool high = v >= 0xD800 && v <= 0xDBFF;
      const bool low = v >= 0xDC00 && v <= 0xDFFF;
      const int next = high && i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u"
                           ? hexValue(text, i + 8)
                           : -1;
      if (high && next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
      } else if (high || low) {
        out.append("\\ufffd");
        i += 5;
      } else {
        out.append(text.substr(i, 2));  // any other escape, kept whole
        ++i;
      }
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// nlohmann's messages start with an internal tag such as
// "[json.exception.parse_error.101] "; the rest is what a reader needs.
std::string readerMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  return std::string(text);
}

// The verdict in an answer body. The body must be exactly one JSON value:
// null gives an empty verdict, an object fills the fields from members
// matched by key exactly or else regardless of letter case (of repeated
// members the last counts; null leaves a field empty), and anything else, a
// member of the wrong JSON type included, is a failure rather than a guess.
Result<CheckinResponse> decodeBody(std::string_view body) {
  AnswerJson doc;
  try {
    // The reader rejects invalid UTF-8 and lone surrogates; the answer's
    // text keeps U+FFFD in their place instead.
    doc = AnswerJson::parse(replaceLoneSurrogates(utf8::sanitize(body)));
  } catch (const nlohmann::json::exception& e) {
    return Error(readerMessage(e), ErrorKind::parse);
  }
  CheckinResponse verdict;
  if (doc.is_null()) {
    return verdict;
  }
  if (!doc.is_object()) {
    return Error(strprintf("the answer is a %s, not an object", doc.type_name()), ErrorKind::parse);
  }
  for (const Status& st :
       {readMember(doc, "type", verdict.type), readMember(doc, "message", verdict.message),
        readMember(doc, "name", verdict.name), readMember(doc, "eventTitle", verdict.eventTitle),
        readMember(doc, "extended", verdict.extended)}) {
    TRY(st);
  }
  return verdict;
}

}  // namespace

Result<CheckinResponse> decodeCheckinAnswer(long status, std::string_view body) {
  if (status == 401) {
    return Error("authentication failed (401)");
  }
  auto decoded = decodeBody(body);
  if (status == 409 || status == 422) {
    // The answers a server that knows the "Idempotency-Key" header gives
    // about the key rather than the scan; their bodies are problem reports,
    // not verdicts. A server that does not know the header and answers a
    // verdict with one of these statuses still has its verdict read.
    CheckinResponse verdict = decoded ? decoded.value() : CheckinResponse{};
    if (verdict.type.empty() && !verdict.message.empty()) {
      verdict.type = "error";
    }
    if (verdictKind(verdict) == VerdictKind::unexpected) {
      if (status == 409) {
        return Error("a request with this scan's idempotency key is still in progress (409)",
                     ExchangeFailure::keyInUse);
      }
      return Error("this scan's idempotency key came with another request (422)",
                   ExchangeFailure::keyReused);
    }
  }
  if (!decoded) {
    return Error::wrap("parsing response", decoded.error());
  }
  CheckinResponse verdict = std::move(decoded.value());
  if (verdict.type.empty() && !verdict.message.empty()) {
    verdict.type = "error";
  }
  if (verdict.type.empty()) {
    return Error(strprintf("unexpected response (%ld): ", status) + std::string(body));
  }
  return verdict;
}

}  // namespace vantry

#include "tui/keys.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utf8/properties.hpp"
#include "utf8/utf8.hpp"

namespace vantry::tui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// What one decoding step found at the start of the bytes: a key, bytes to
// drop (a sequence we don't know must not leak as keys), or the first part
// of something whose rest has not arrived.
struct Step {
  enum class Kind { key, skip, incomplete };
  Kind kind = Kind::incomplete;
  std::size_t size = 0;
  KeyMsg key;
};

Step key(std::string text, std::size_t size, bool paste = false) {
  return Step{Step::Kind::key, size, KeyMsg{std::move(text), paste}};
}
Step skip(std::size_t size) {
  return Step{Step::Kind::skip, size, {}};
}
Step incomplete() {
  return Step{};
}

// Joins texts. Written out because g++ 12 at -O3 warns falsely (-Wrestrict)
// about a literal + std::string.
std::string join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

std::string functionKey(int n) {
  return join("f", std::to_string(n));
}

std::string controlName(unsigned char b) {
  switch (b) {
    case 0x00:
      return "ctrl+@";
    case 0x08:
    case 0x7f:
      return "backspace";
    case 0x09:
      return "tab";
    case 0x0d:
      return "enter";
    case 0x1b:
      return "esc";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    default:
      return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  }
}

// True when s starts with the leading bytes of a multi-byte UTF-8 character
// whose remaining bytes have not arrived yet.
bool unfinishedUtf8(std::string_view s) {
  const std::size_t len = utf8::sequenceLength(static_cast<unsigned char>(s[0]));
  if (len < 2 || s.size() >= len) {
    return false;
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      return false;
    }
  }
  return true;
}

// A control key or one character; an invalid byte reads as U+FFFD.
Step character(std::string_view s, InputEnd input) {
  const auto b = static_cast<unsigned char>(s[0]);
  // A byte from 0x80 up belongs to a longer character: only C0 and DEL are
  // keys of their own.
  if (b < 0x80 && utf8::isControl(b)) {
    return key(controlName(b), 1);
  }
  if (input == InputEnd::more && unfinishedUtf8(s)) {
    return incomplete();
  }
  const utf8::Decoded d = utf8::decode(s, 0);
  if (d.cp == utf8::kInvalid) {
    std::string replacement;
    utf8::append(replacement, utf8::kReplacement);
    return key(std::move(replacement), 1);
  }
  return key(std::string(s.substr(0, d.size)), d.size);
}

// xterm sends modifiers as one more than a bit set: 1 shift, 2 alt, 4 ctrl.
std::string modifierPrefix(int mod) {
  if (mod < 2) {
    return "";
  }
  const int bits = mod - 1;
  std::string prefix;
  if ((bits & 2) != 0) {
    prefix += "alt+";
  }
  if ((bits & 4) != 0) {
    prefix += "ctrl+";
  }
  if ((bits & 1) != 0) {
    prefix += "shift+";
  }
  return prefix;
}

// The numbers of a parameter string such as "1;5"; nothing when it holds
// anything else (private markers, sub-parameters, absurd lengths).
std::optional<std::vector<int>> parseParams(std::string_view params) {
  std::vector<int> nums;
  if (params.empty()) {
    return nums;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(params.find(';', start), params.size());
    const std::string_view piece = params.substr(start, end - start);
    if (piece.size() > 4) {
      return std::nullopt;
    }
    int n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      n = n * 10 + (c - '0');
    }
    nums.push_back(piece.empty() ? 1 : n);
    if (end == params.size()) {
      return nums;
    }
    start = end + 1;
  }
}

std::string letterKey(char c) {
  switch (c) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return "";
  }
}

std::string tildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    default:
      break;
  }
  if (n >= 11 && n <= 15) {
    return functionKey(n - 10);
  }
  if (n >= 17 && n <= 21) {
    return functionKey(n - 11);
  }
  if (n == 23 || n == 24) {
    return functionKey(n - 12);
  }
  return "";
}

// The text between ESC[200~ (ending at `start`) and ESC[201~, as one key.
Step paste(std::string_view s, std::size_t start, InputEnd input) {
  const std::size_t end = s.find(kPasteEnd, start);
  if (end == std::string_view::npos) {
    if (input == InputEnd::more) {
      return incomplete();
    }
    return key(join("[", utf8::sanitize(s.substr(start)), "]"), s.size(), true);
  }
  return key(join("[", utf8::sanitize(s.substr(start, end - start)), "]"), end + kPasteEnd.size(),
             true);
}

Step csi(std::string_view s, InputEnd input) {
  // The Linux console sends ESC [ [ A to ESC [ [ E for F1 to F5.
  if (s.size() >= 3 && s[2] == '[') {
    if (s.size() == 3) {
      return input == InputEnd::atEnd ? skip(3) : incomplete();
    }
    if (s[3] >= 'A' && s[3] <= 'E') {
      return key(functionKey(s[3] - 'A' + 1), 4);
    }
    return skip(3);
  }
  std::size_t i = 2;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) {
    ++i;
  }
  const std::size_t paramsEnd = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) {
    ++i;
  }
  if (i == s.size()) {
    if (input == InputEnd::more) {
      return incomplete();
    }
    return s.size() == 2 ? key("alt+[", 2) : skip(s.size());
  }
  const char final = s[i];
  if (final < 0x40 || final > 0x7e) {
    // Broken off by a byte that can't belong to it: drop what came so far and
    // decode that byte afresh.
    return i == 2 ? key("alt+[", 2) : skip(i);
  }
  const std::size_t size = i + 1;
  const auto nums = parseParams(s.substr(2, paramsEnd - 2));
  if (paramsEnd != i || !nums) {
    return skip(size);
  }
  if (final == '~' && *nums == std::vector<int>{200}) {
    return paste(s, size, input);
  }
  std::string name;
  if (final == '~') {
    name = nums->empty() ? "" : tildeKey(nums->front());
  } else if (final == 'Z') {
    return key("shift+tab", size);
  } else {
    name = letterKey(final);
  }
  if (name.empty()) {
    return skip(size);
  }
  return key(modifierPrefix(nums->size() >= 2 ? (*nums)[1] : 1) + name, size);
}

Step ss3(std::string_view s, InputEnd input) {
  if (s.size() == 2) {
    return input == InputEnd::atEnd ? key("alt+O", 2) : incomplete();
  }
  if (s[2] < 0x40 || s[2] > 0x7e) {
    return key("alt+O", 2);
  }
  std::string name = letterKey(s[2]);
  return name.empty() ? skip(3) : key(std::move(name), 3);
}

Step withAlt(Step inner) {
  if (inner.kind == Step::Kind::incomplete) {
    return inner;
  }
  if (inner.kind == Step::Kind::key) {
    inner.key.text = join("alt+", inner.key.text);
  }
  inner.size += 1;
  return inner;
}

Step escape(std::string_view s, InputEnd input);

// Some terminals send Alt with a cursor key as ESC before the key's own
// sequence; otherwise two ESCs are two presses of Escape.
Step doubleEscape(std::string_view s, InputEnd input) {
  if (s.size() == 2) {
    return input == InputEnd::atEnd ? key("esc", 1) : incomplete();
  }
  if (s[2] != '[' && s[2] != 'O') {
    return key("esc", 1);
  }
  Step inner = escape(s.substr(1), input);
  if (inner.kind == Step::Kind::key && (inner.key.paste || inner.key.text.starts_with("alt+"))) {
    return key("esc", 1);
  }
  return withAlt(std::move(inner));
}

Step escape(std::string_view s, InputEnd input) {
  if (s.size() == 1) {
    return input == InputEnd::atEnd ? key("esc", 1) : incomplete();
  }
  switch (s[1]) {
    case '[':
      return csi(s, input);
    case 'O':
      return ss3(s, input);
    case kEsc:
      return doubleEscape(s, input);
    default:
      return withAlt(character(s.substr(1), input));
  }
}

Step next(std::string_view s, InputEnd input) {
  return s[0] == kEsc ? escape(s, input) : character(s, input);
}

}  // namespace

std::vector<KeyMsg> KeyDecoder::feed(std::string_view bytes) {
  kept_.append(bytes);
  return decode(InputEnd::more);
}

std::vector<KeyMsg> KeyDecoder::finish() {
  return decode(InputEnd::atEnd);
}

Clock::duration KeyDecoder::wait() const {
  return std::string_view(kept_).starts_with(kPasteStart) ? kPasteWait : kSequenceWait;
}

std::vector<KeyMsg> KeyDecoder::decode(InputEnd input) {
  std::vector<KeyMsg> keys;
  const std::string_view s = kept_;
  std::size_t pos = 0;
  while (pos < s.size()) {
    Step step = next(s.substr(pos), input);
    if (step.kind == Step::Kind::incomplete) {
      break;
    }
    if (step.kind == Step::Kind::key) {
      keys.push_back(std::move(step.key));
    }
    pos += step.size;
  }
  kept_.erase(0, pos);
  return keys;
}

std::vector<KeyMsg> decodeKeys(std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<KeyMsg> keys = decoder.feed(bytes);
  for (KeyMsg& k : decoder.finish()) {
    keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace vantry::tui

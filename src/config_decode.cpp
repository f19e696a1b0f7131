// Decoding the configuration file's YAML into a Config, with libfyaml.
//
// The rules are stricter than YAML's own type resolution in one place: the
// boolean accepts quoted yes/no/on/off but not a quoted true/false, nor
// numbers, so the node's quoting style matters and is checked here.
#include <libfyaml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "utf8/utf8.hpp"

namespace vantry {

namespace {

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct DocumentDeleter {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};
using DiagPtr = std::unique_ptr<fy_diag, DiagDeleter>;
using DocumentPtr = std::unique_ptr<fy_document, DocumentDeleter>;

// A diagnostics sink that keeps the reader's messages instead of printing.
DiagPtr quietDiag() {
  fy_diag_cfg cfg{};
  fy_diag_cfg_default(&cfg);
  cfg.fp = nullptr;
  cfg.colorize = false;
  DiagPtr diag(fy_diag_create(&cfg));
  if (diag) {
    fy_diag_set_collect_errors(diag.get(), true);
  }
  return diag;
}

// The reader's messages, "line:column message", joined by "; ".
std::string collectedErrors(fy_diag* diag) {
  std::string out;
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    if (e->type < FYET_ERROR) {
      continue;
    }
    if (!out.empty()) {
      out += "; ";
    }
    out += strprintf("%d:%d %s", e->line, e->column, e->msg != nullptr ? e->msg : "error");
  }
  return out;
}

std::string_view scalarText(fy_node* node) {
  std::size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  return text != nullptr ? std::string_view(text, len) : std::string_view();
}

bool isPlain(fy_node* node) {
  return fy_node_get_style(node) == FYNS_PLAIN;
}

bool isNull(fy_node* node) {
  if (node == nullptr || fy_node_is_null(node)) {
    return true;
  }
  if (!fy_node_is_scalar(node) || !isPlain(node)) {
    return false;
  }
  const std::string_view t = scalarText(node);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// "line:column " of the node's first scalar (1-based), so every problem
// names its place in the file. Empty collections have no token to point at.
std::string position(fy_node* node) {
  while (node != nullptr && !fy_node_is_scalar(node)) {
    void* iter = nullptr;
    if (fy_node_is_mapping(node)) {
      fy_node_pair* pair = fy_node_mapping_iterate(node, &iter);
      node = pair != nullptr ? fy_node_pair_key(pair) : nullptr;
    } else {
      node = fy_node_sequence_iterate(node, &iter);
    }
  }
  fy_token* token = node != nullptr ? fy_node_get_scalar_token(node) : nullptr;
  const fy_mark* mark = token != nullptr ? fy_token_start_mark(token) : nullptr;
  if (mark == nullptr) {
    return std::string();
  }
  return strprintf("%d:%d ", mark->line + 1, mark->column + 1);
}

const char* kindName(fy_node* node) {
  return fy_node_is_mapping(node) ? "a mapping" : "a list";
}

// The value as the file wrote it, quotes included, for messages.
std::string shown(fy_node* node) {
  const std::string text(scalarText(node));
  switch (fy_node_get_style(node)) {
    case FYNS_PLAIN:
      return text;
    case FYNS_SINGLE_QUOTED:
      return "'" + text + "'";
    default:
      return "\"" + text + "\"";
  }
}

bool isWhite(char c) {
  return c == ' ' || c == '\t';
}

bool isBreak(char c) {
  return c == '\n' || c == '\r';
}

// Steps over the line break at `i`: LF, CR LF or CR.
std::size_t skipBreak(std::string_view raw, std::size_t i) {
  return i + (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1);
}

// Steps over the white space that starts each following line and over empty
// lines; returns how many empty lines there were.
std::size_t skipEmptyLines(std::string_view raw, std::size_t& i) {
  std::size_t empty = 0;
  for (;;) {
    while (i < raw.size() && isWhite(raw[i])) {
      ++i;
    }
    if (i >= raw.size() || !isBreak(raw[i])) {
      return empty;
    }
    i = skipBreak(raw, i);
    ++empty;
  }
}

// The character that a backslash escape of a double-quoted scalar stands
// for, from `raw[i]` (just after the backslash) on; advances `i` past it.
std::optional<char32_t> escaped(std::string_view raw, std::size_t& i) {
  const char c = raw[i++];
  int digits = 0;
  switch (c) {
    case '0':
      return 0x00;
    case 'a':
      return 0x07;
    case 'b':
      return 0x08;
    case 't':
    case '\t':
      return 0x09;
    case 'n':
      return 0x0A;
    case 'v':
      return 0x0B;
    case 'f':
      return 0x0C;
    case 'r':
      return 0x0D;
    case 'e':
      return 0x1B;
    case ' ':
      return 0x20;
    case '"':
      return 0x22;
    case '/':
      return 0x2F;
    case '\\':
      return 0x5C;
    case 'N':
      return 0x85;
    case '_':
      return 0xA0;
    case 'L':
      return 0x2028;
    case 'P':
      return 0x2029;
    case 'x':
      digits = 2;
      break;
    case 'u':
      digits = 4;
      break;
    case 'U':
      digits = 8;
      break;
    default:
      return std::nullopt;
  }
  std::uint32_t cp = 0;
  for (int d = 0; d < digits; ++d, ++i) {
    const char h = i < raw.size() ? raw[i] : '\0';
    const int v = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
    if (v < 0) {
      return std::nullopt;
    }
    cp = cp * 16 + static_cast<std::uint32_t>(v);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return static_cast<char32_t>(cp);
}

// A quoted scalar's value from its source text between the quotes. Inside
// single quotes two quotes stand for one; inside double quotes a backslash
// starts an escape, and a backslash at the end of a line joins the next one
// without a space. Otherwise a line break becomes a space, or a line feed
// for each empty line after it, and the white space around it is dropped.
// Empty when the text is not one the reader accepts.
std::optional<std::string> unquote(std::string_view raw, bool doubleQuoted) {
  std::string out;
  std::string white;  // held until we know whether a line break follows
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (isWhite(c)) {
      white += c;
      ++i;
      continue;
    }
    if (isBreak(c)) {
      white.clear();
      i = skipBreak(raw, i);
      const std::size_t empty = skipEmptyLines(raw, i);
      out += empty > 0 ? std::string(empty, '\n') : std::string(" ");
      continue;
    }
    out += white;
    white.clear();
    if (!doubleQuoted && c == '\'') {
      if (i + 1 >= raw.size() || raw[i + 1] != '\'') {
        return std::nullopt;
      }
      out += '\'';
      i += 2;
    } else if (doubleQuoted && c == '\\') {
      if (++i >= raw.size()) {
        return std::nullopt;
      }
      if (isBreak(raw[i])) {
        i = skipBreak(raw, i);
        out += std::string(skipEmptyLines(raw, i), '\n');
        continue;
      }
      const std::optional<char32_t> cp = escaped(raw, i);
      if (!cp) {
        return std::nullopt;
      }
      utf8::append(out, *cp);
    } else {
      out += c;
      ++i;
    }
  }
  return out + white;
}

struct BlockHeader {
  bool folded = false;
  int indent = 0;    // from an indentation indicator, 0 to detect
  char chomp = 'c';  // clip, strip or keep
};

// The header of a block value: the indicator | or > after the key, then an
// optional indentation digit and chomping sign, in either order.
std::optional<BlockHeader> blockHeader(std::string_view header) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    if ((c != '|' && c != '>') || (i > 0 && !isWhite(header[i - 1]) && header[i - 1] != ':')) {
      continue;
    }
    BlockHeader h;
    h.folded = c == '>';
    std::size_t j = i + 1;
    for (; j < header.size() && j < i + 3; ++j) {
      if (header[j] >= '1' && header[j] <= '9' && h.indent == 0) {
        h.indent = header[j] - '0';
      } else if ((header[j] == '+' || header[j] == '-') && h.chomp == 'c') {
        h.chomp = header[j] == '+' ? 'k' : 's';
      } else {
        break;
      }
    }
    if (j == header.size() || isWhite(header[j]) || isBreak(header[j])) {
      return h;
    }
  }
  return std::nullopt;
}

// A block value from its source lines (from the line after the header to
// the end of the value), `parentIndent` being the column of its key. Empty
// when the lines do not make a block value this reader understands.
std::optional<std::string> unblock(std::string_view raw, const BlockHeader& h, int parentIndent) {
  // The lines, and whether the last one ends in a line break (the value
  // may end the file without one).
  std::vector<std::string> lines;
  bool lastBroken = true;
  {
    std::string line;
    for (std::size_t i = 0; i < raw.size();) {
      if (isBreak(raw[i])) {
        lines.push_back(std::move(line));
        line.clear();
        i = skipBreak(raw, i);
      } else {
        line += raw[i++];
      }
    }
    if (!line.empty()) {
      lines.push_back(std::move(line));
      lastBroken = false;
    }
  }
  const auto spaces = [](const std::string& l) { return l.find_first_not_of(' '); };
  std::size_t n = static_cast<std::size_t>(parentIndent + h.indent);
  if (h.indent == 0) {
    // From the first line with text; with none, from the longest line.
    n = 0;
    bool text = false;
    for (const std::string& l : lines) {
      if ((text = spaces(l) != std::string::npos)) {
        n = spaces(l);
        break;
      }
      n = std::max(n, l.size());
    }
    if (text && n <= static_cast<std::size_t>(parentIndent)) {
      return std::nullopt;
    }
  }
  // Spaces ending the file within the indentation are no line at all.
  if (!lastBroken && spaces(lines.back()) == std::string::npos && lines.back().size() <= n) {
    lines.pop_back();
    lastBroken = true;
  }
  // Each line's text after the indentation; a line of fewer spaces is empty.
  std::vector<std::string> texts;
  for (const std::string& l : lines) {
    const std::size_t lead = std::min(spaces(l), l.size());
    if (lead < n) {
      if (lead != l.size()) {
        return std::nullopt;  // less indented content: not one value
      }
      texts.emplace_back();
    } else {
      texts.push_back(l.substr(n));
    }
  }
  std::size_t end = texts.size();  // one past the last line with text
  while (end > 0 && texts[end - 1].empty()) {
    --end;
  }
  const std::size_t trailing = texts.size() - end;
  std::string out;
  if (!h.folded) {
    for (std::size_t i = 0; i < end; ++i) {
      out += (i > 0 ? "\n" : "") + texts[i];
    }
  } else {
    std::size_t empty = 0;
    bool havePrevious = false;
    bool previousNormal = false;
    for (std::size_t i = 0; i < end; ++i) {
      if (texts[i].empty()) {
        ++empty;
        continue;
      }
      const bool normal = !isWhite(texts[i][0]);
      if (!havePrevious) {
        out += std::string(empty, '\n');
      } else if (previousNormal && normal) {
        out += empty == 0 ? std::string(" ") : std::string(empty, '\n');
      } else {
        out += std::string(empty + 1, '\n');
      }
      out += texts[i];
      empty = 0;
      havePrevious = true;
      previousNormal = normal;
    }
  }
  const bool lastLineBroken = end > 0 && (end < lines.size() || lastBroken);
  if (h.chomp == 'k') {
    out += std::string((lastLineBroken ? 1 : 0) + trailing, '\n');
  } else if (h.chomp == 'c' && lastLineBroken) {
    out += '\n';
  }
  return out;
}

// A scalar's value. libfyaml's reading is kept for plain scalars only: it
// gets some quoted and block values wrong ('a''''b' reads as a''' where it
// means a''; "\\<tab><line break>x" keeps the tab and loses the x; a block
// value with an empty line before a more-indented one loses a line break
// and is filled up with bytes from outside the value), so those come from
// the source text between the value's marks. Empty when a block value is
// not one this reader understands.
std::optional<std::string> valueOf(fy_node* key, fy_node* node, std::string_view input) {
  const fy_node_style style = fy_node_get_style(node);
  fy_token* token = fy_node_get_scalar_token(node);
  fy_token* keyToken = fy_node_get_scalar_token(key);
  const fy_mark* start = token != nullptr ? fy_token_start_mark(token) : nullptr;
  const fy_mark* end = token != nullptr ? fy_token_end_mark(token) : nullptr;
  const fy_mark* keyStart = keyToken != nullptr ? fy_token_start_mark(keyToken) : nullptr;
  const fy_mark* keyEnd = keyToken != nullptr ? fy_token_end_mark(keyToken) : nullptr;
  const bool marked = start != nullptr && end != nullptr && start->input_pos <= end->input_pos &&
                      end->input_pos <= input.size();
  if (style == FYNS_LITERAL || style == FYNS_FOLDED) {
    if (!marked || keyStart == nullptr || keyEnd == nullptr ||
        keyEnd->input_pos > start->input_pos) {
      return std::nullopt;
    }
    const std::optional<BlockHeader> header =
        blockHeader(input.substr(keyEnd->input_pos, start->input_pos - keyEnd->input_pos));
    if (!header || (header->folded != (style == FYNS_FOLDED))) {
      return std::nullopt;
    }
    return unblock(input.substr(start->input_pos, end->input_pos - start->input_pos), *header,
                   keyStart->column);
  }
  const char quote = style == FYNS_SINGLE_QUOTED ? '\'' : '"';
  if ((style != FYNS_SINGLE_QUOTED && style != FYNS_DOUBLE_QUOTED) || !marked ||
      start->input_pos < 1 || end->input_pos >= input.size() ||
      input[start->input_pos - 1] != quote || input[end->input_pos] != quote) {
    return std::string(scalarText(node));
  }
  const std::optional<std::string> text =
      unquote(input.substr(start->input_pos, end->input_pos - start->input_pos),
              style == FYNS_DOUBLE_QUOTED);
  return text ? *text : std::string(scalarText(node));
}

void decodeText(fy_node* key,
                fy_node* value,
                std::string_view input,
                std::string& out,
                std::vector<std::string>& problems) {
  if (isNull(value)) {
    out.clear();
    return;
  }
  if (!fy_node_is_scalar(value)) {
    problems.push_back(position(key) + std::string(scalarText(key)) +
                       " must be a text value, not " + kindName(value));
    return;
  }
  std::optional<std::string> text = valueOf(key, value, input);
  if (!text) {
    problems.push_back(position(key) + "cannot read the block value of " +
                       std::string(scalarText(key)) + "; write it on one line");
    return;
  }
  out = std::move(*text);
}

std::optional<bool> parseBool(fy_node* value) {
  // Unquoted only: YAML's core true/false spellings.
  static constexpr std::array<std::string_view, 3> kTrueWords = {"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> kFalseWords = {"false", "False", "FALSE"};
  // Quoted or not: the older yes/no/on/off family.
  static constexpr std::array<std::string_view, 8> kYes = {"y",   "Y",  "yes", "Yes",
                                                           "YES", "on", "On",  "ON"};
  static constexpr std::array<std::string_view, 8> kNo = {"n",  "N",   "no",  "No",
                                                          "NO", "off", "Off", "OFF"};
  const std::string_view t = scalarText(value);
  auto in = [t](const auto& words) {
    for (std::string_view w : words) {
      if (w == t) {
        return true;
      }
    }
    return false;
  };
  if (isPlain(value) && in(kTrueWords)) {
    return true;
  }
  if (isPlain(value) && in(kFalseWords)) {
    return false;
  }
  if (in(kYes)) {
    return true;
  }
  if (in(kNo)) {
    return false;
  }
  return std::nullopt;
}

void decodeBool(fy_node* key, fy_node* value, bool& out, std::vector<std::string>& problems) {
  if (isNull(value)) {
    out = false;
    return;
  }
  const std::string name(scalarText(key));
  if (!fy_node_is_scalar(value)) {
    problems.push_back(position(key) + name + " must be a boolean, not " + kindName(value));
    return;
  }
  if (std::optional<bool> b = parseBool(value)) {
    out = *b;
    return;
  }
  problems.push_back(position(value) + "invalid boolean for " + name + ": " + shown(value));
}

Result<Config> decodeRoot(fy_node* root, std::string_view input) {
  Config cfg;
  if (isNull(root)) {
    return cfg;
  }
  if (!fy_node_is_mapping(root)) {
    return Error(position(root) + "the top level must be a mapping of keys to values",
                 ErrorKind::parse);
  }
  std::vector<std::string> problems;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    fy_node* value = fy_node_pair_value(pair);
    if (key == nullptr || !fy_node_is_scalar(key)) {
      continue;  // a mapping or list as a key is never one of ours
    }
    const std::string_view name = scalarText(key);
    if (name == "endpoint") {
      decodeText(key, value, input, cfg.Endpoint, problems);
    } else if (name == "username") {
      decodeText(key, value, input, cfg.Username, problems);
    } else if (name == "password") {
      decodeText(key, value, input, cfg.Password, problems);
    } else if (name == "tls_skip_verify") {
      decodeBool(key, value, cfg.TLSSkipVerify, problems);
    }
  }
  if (!problems.empty()) {
    std::string msg;
    for (const std::string& p : problems) {
      msg += (msg.empty() ? "" : "; ") + p;
    }
    return Error(msg, ErrorKind::parse);
  }
  return cfg;
}

// YAML text is UTF-8 without control characters other than tab and line
// breaks, and libfyaml misreads what breaks those rules instead of refusing
// it: a scalar that begins with a byte that is not UTF-8 reads as empty and
// drops the rest of its line, and a NUL inside a folded scalar yields bytes
// from outside the input. Both would load a configuration that is not what
// the file says, so such text is refused up front, naming where it is.
bool allowedInYaml(char32_t cp) {
  if (cp < 0x20) {
    return cp == '\t' || cp == '\n' || cp == '\r';
  }
  return cp != 0x7F && (cp < 0x80 || cp > 0x9F || cp == 0x85) && cp != 0xFFFE && cp != 0xFFFF;
}

std::optional<Error> checkCharacters(std::string_view text) {
  int line = 1;
  int column = 1;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    if (d.cp == utf8::kInvalid) {
      return Error(strprintf("%d:%d invalid UTF-8", line, column), ErrorKind::parse);
    }
    if (!allowedInYaml(d.cp)) {
      return Error(strprintf("%d:%d invalid character", line, column), ErrorKind::parse);
    }
    if (d.cp == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    pos += d.size;
  }
  return std::nullopt;
}

}  // namespace

Result<Config> decodeConfig(const std::string& text) {
  if (std::optional<Error> bad = checkCharacters(text)) {
    return *bad;
  }
  DiagPtr diag = quietDiag();
  if (!diag) {
    return Error("cannot set up the YAML reader", ErrorKind::parse);
  }
  fy_parse_cfg cfg{};
  // Anchors and aliases are resolved so an aliased value reads like any other.
  cfg.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_RESOLVE_DOCUMENT);
  cfg.diag = diag.get();
  // Builds the first document only; whatever follows it is not our concern.
  DocumentPtr doc(fy_document_build_from_string(&cfg, text.data(), text.size()));
  if (!doc) {
    std::string errors = collectedErrors(diag.get());
    if (errors.empty()) {
      // No document at all: an empty file, or comments only.
      return Config{};
    }
    return Error(std::move(errors), ErrorKind::parse);
  }
  return decodeRoot(fy_document_root(doc.get()), text);
}

}  // namespace vantry

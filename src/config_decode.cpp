// Decoding the configuration file's YAML into a Config.
//
// libyaml's event parser reads the text and a small walk here applies the
// file's rules. libyaml resolves no types, so the null and boolean rules are
// decided here from each scalar's quoting style; it neither checks duplicate
// keys nor resolves aliases, so the walk does both. Nothing is ever
// expanded: an alias to a list or mapping is remembered by its kind alone,
// so a small file cannot make the kiosk allocate without bound.
#include <yaml.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config.hpp"
#include "utf8/utf8.hpp"

namespace vantry {

namespace {

// How deep lists and mappings may nest. The configuration needs one level;
// the limit stops a file that nests on and on at once, since libyaml's scan
// of deeply nested flow collections takes quadratic time.
constexpr std::size_t kMaxDepth = 64;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A place in the file, 1-based, in characters.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

std::string prefix(Position at) {
  return strprintf("%zu:%zu ", at.line, at.column);
}

Position positionOf(const yaml_mark_t& mark) {
  return {mark.line + 1, mark.column + 1};
}

// Counts lines and columns as libyaml does: a column per character, a line
// per LF, CR or CR LF.
class Cursor {
 public:
  // Steps over the character that starts at text[i].
  void step(std::string_view text, std::size_t i) {
    const char c = text[i];
    const bool crBeforeLf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (c == '\n' || (c == '\r' && !crBeforeLf)) {
      ++at_.line;
      at_.column = 1;
    } else {
      ++at_.column;
    }
  }
  Position at() const { return at_; }

 private:
  Position at_;
};

// How many bytes the character starting with `lead` takes, judged by the
// lead byte alone as libyaml's reader does; 1 for a byte that cannot lead.
std::size_t leadWidth(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if ((b & 0xE0) == 0xC0) {
    return 2;
  }
  if ((b & 0xF0) == 0xE0) {
    return 3;
  }
  if ((b & 0xF8) == 0xF0) {
    return 4;
  }
  return 1;
}

// The place of the character that holds byte `offset`. libyaml's reader
// reports bad bytes by offset alone; an invalid continuation byte is shown
// at the start of its sequence, where the operator sees the character.
Position positionOfByte(std::string_view text, std::size_t offset) {
  Cursor cursor;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t width = leadWidth(text[i]);
    if (i + width > offset) {
      break;
    }
    cursor.step(text, i);
    i += width;
  }
  return cursor.at();
}

// libyaml reads U+0085, U+2028 and U+2029 as YAML 1.1 line breaks: inside
// quotes one silently folds into a space, elsewhere it splits a line the
// operator sees as one. Either way the file would not say what it
// seems to, so these are refused wherever they stand. The escapes \N, \L
// and \P still write them inside double quotes.
std::optional<Error> findRawLineBreak(std::string_view text) {
  Cursor cursor;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.cp == 0x85 || d.cp == 0x2028 || d.cp == 0x2029) {
      return Error(
          prefix(cursor.at()) + strprintf("raw line break U+%04X is not allowed; write it as \\%c "
                                          "inside double quotes",
                                          static_cast<unsigned>(d.cp),
                                          d.cp == 0x85 ? 'N' : (d.cp == 0x2028 ? 'L' : 'P')),
          ErrorKind::parse);
    }
    cursor.step(text, i);
    i += d.size;
  }
  return std::nullopt;
}

std::string_view bytes(const yaml_char_t* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text))
                         : std::string_view();
}

// One event of the parser, released when replaced or destroyed.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { release(); }

  yaml_event_t* reset() {
    release();
    held_ = true;
    return &event_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  void release() {
    if (held_) {
      yaml_event_delete(&event_);
      held_ = false;
    }
  }
  yaml_event_t event_{};
  bool held_ = false;
};

// libyaml's parser over text that stays alive as long as the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
      // A byte-order mark of UTF-16 is not a reason to read the file
      // differently: the configuration is UTF-8.
      yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ready_) {
      yaml_parser_delete(&parser_);
    }
  }

  bool ready() const { return ready_; }
  // False on a failure, which error() then describes.
  bool next(Event& event) { return yaml_parser_parse(&parser_, event.reset()) != 0; }

  // The reader's description of its failure with the line and column it
  // names first. `text` is what the parser was given.
  Error error(std::string_view text) const {
    const yaml_parser_t& p = parser_;
    const std::string problem = p.problem != nullptr ? p.problem : "cannot read the YAML";
    if (p.error == YAML_READER_ERROR) {
      return Error(prefix(positionOfByte(text, p.problem_offset)) + problem, ErrorKind::parse);
    }
    if (p.error == YAML_MEMORY_ERROR) {
      return Error("the YAML reader ran out of memory", ErrorKind::parse);
    }
    std::string msg = prefix(positionOf(p.problem_mark)) + problem;
    if (p.context != nullptr) {
      msg += std::string(" ") + p.context;
      if (p.context_mark.index != p.problem_mark.index) {
        const Position at = positionOf(p.context_mark);
        msg += strprintf(" at %zu:%zu", at.line, at.column);
      }
    }
    return Error(msg, ErrorKind::parse);
  }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

enum class Field { none, endpoint, username, password, tlsSkipVerify };

Field fieldNamed(std::string_view name) {
  if (name == "endpoint") {
    return Field::endpoint;
  }
  if (name == "username") {
    return Field::username;
  }
  if (name == "password") {
    return Field::password;
  }
  if (name == "tls_skip_verify") {
    return Field::tlsSkipVerify;
  }
  return Field::none;
}

struct Scalar {
  std::string value;
  yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;

  bool plain() const { return style == YAML_PLAIN_SCALAR_STYLE; }
  // Nothing after the colon, or an unquoted ~, null, Null or NULL.
  bool null() const {
    return plain() &&
           (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
  }
  // The value as the file wrote it, quotes included, for messages.
  std::string shown() const {
    switch (style) {
      case YAML_PLAIN_SCALAR_STYLE:
        return value;
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return "'" + value + "'";
      default:
        return "\"" + value + "\"";
    }
  }
};

std::optional<bool> parseBool(const Scalar& s) {
  // Unquoted only: YAML's core true/false spellings.
  static constexpr std::array<std::string_view, 3> kTrueWords = {"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> kFalseWords = {"false", "False", "FALSE"};
  // Quoted or not: the older yes/no/on/off family.
  static constexpr std::array<std::string_view, 8> kYes = {"y",   "Y",  "yes", "Yes",
                                                           "YES", "on", "On",  "ON"};
  static constexpr std::array<std::string_view, 8> kNo = {"n",  "N",   "no",  "No",
                                                          "NO", "off", "Off", "OFF"};
  auto in = [&s](const auto& words) {
    for (std::string_view w : words) {
      if (w == s.value) {
        return true;
      }
    }
    return false;
  };
  if (s.plain() && in(kTrueWords)) {
    return true;
  }
  if (s.plain() && in(kFalseWords)) {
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

enum class Kind { scalar, list, mapping };

const char* kindName(Kind kind) {
  return kind == Kind::mapping ? "a mapping" : "a list";
}

// What an anchor names: a scalar with its value, or a list or mapping by
// its kind and a number of its own (for telling keys apart).
struct Anchored {
  Kind kind = Kind::scalar;
  Scalar scalar;
  std::size_t id = 0;
};

// A node as the walk sees it: a scalar, an alias resolved to what its
// anchor names, or the start of a list or mapping.
struct Node {
  Kind kind = Kind::scalar;
  Scalar scalar;
  Position at;
  // For an alias to a list or mapping: how it is written into a key.
  std::string aliasKey;
};

// An open list or mapping.
struct Frame {
  Kind kind = Kind::mapping;
  Position at;
  bool isKey = false;       // this collection is a key of its parent mapping
  std::size_t keyFrom = 0;  // where its text starts in the walk's keyText_
  // A mapping's state: whether the next node is a key, and the keys so far.
  bool expectKey = true;
  std::unordered_set<std::string> keys;
  // In the top-level mapping: the field the next value fills, and its key.
  Field field = Field::none;
  std::string fieldName;
  Position fieldAt;
};

class Walk {
 public:
  explicit Walk(std::string_view text) : text_(text) {}

  Result<Config> run() {
    if (std::optional<Error> bad = findRawLineBreak(text_)) {
      return *bad;
    }
    Parser parser(text_);
    if (!parser.ready()) {
      return Error("cannot set up the YAML reader", ErrorKind::parse);
    }
    Event event;
    for (;;) {
      if (!parser.next(event)) {
        return parser.error(text_);
      }
      std::optional<Error> failed;
      switch (event->type) {
        case YAML_STREAM_END_EVENT:    // no document at all: empty, or comments only
        case YAML_DOCUMENT_END_EVENT:  // what follows the first document is not read
          return finish();
        case YAML_SCALAR_EVENT:
          failed = onScalar(*event);
          break;
        case YAML_ALIAS_EVENT:
          failed = onAlias(*event);
          break;
        case YAML_SEQUENCE_START_EVENT:
          failed = onStart(Kind::list, *event, bytes(event->data.sequence_start.anchor));
          break;
        case YAML_MAPPING_START_EVENT:
          failed = onStart(Kind::mapping, *event, bytes(event->data.mapping_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          failed = onEnd();
          break;
        default:
          break;
      }
      if (failed) {
        return *failed;
      }
    }
  }

 private:
  std::optional<Error> onScalar(const yaml_event_t& e) {
    Node node;
    node.scalar.value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                             e.data.scalar.length);
    node.scalar.style = e.data.scalar.style;
    node.at = positionOf(e.start_mark);
    anchor(bytes(e.data.scalar.anchor), Kind::scalar, node.scalar);
    return onNode(node);
  }

  std::optional<Error> onAlias(const yaml_event_t& e) {
    const std::string name(bytes(e.data.alias.anchor));
    Node node;
    node.at = positionOf(e.start_mark);
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return Error(prefix(node.at) + "undefined alias *" + name, ErrorKind::parse);
    }
    node.kind = it->second.kind;
    node.scalar = it->second.scalar;
    node.aliasKey = strprintf("*%zu;", it->second.id);
    return onNode(node);
  }

  std::optional<Error> onStart(Kind kind, const yaml_event_t& e, std::string_view anchorName) {
    Node node;
    node.kind = kind;
    node.at = positionOf(e.start_mark);
    if (frames_.size() >= kMaxDepth) {
      return Error(
          prefix(node.at) + strprintf("lists and mappings nest deeper than %zu levels", kMaxDepth),
          ErrorKind::parse);
    }
    anchor(anchorName, kind, Scalar{});
    return onNode(node);
  }

  // A scalar, an alias or the start of a collection, in the place the
  // enclosing frame gives it.
  std::optional<Error> onNode(const Node& node) {
    const bool collection = node.kind != Kind::scalar && node.aliasKey.empty();
    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    const bool isKey = parent != nullptr && parent->kind == Kind::mapping && parent->expectKey;
    const std::size_t keyFrom = keyText_.size();
    if (collection && isKey) {
      ++keyDepth_;
    }
    if (keyDepth_ > 0) {
      appendKeyText(node);
    }
    if (parent == nullptr) {
      topLevel(node);
    } else if (parent->kind == Kind::mapping && !isKey && parent->field != Field::none) {
      value(*parent, node);
    }
    if (collection) {
      Frame frame;
      frame.kind = node.kind;
      frame.at = node.at;
      frame.isKey = isKey;
      frame.keyFrom = keyFrom;
      frames_.push_back(std::move(frame));
      return std::nullopt;
    }
    if (isKey) {
      return key(*parent, node.kind == Kind::scalar ? "=" + node.scalar.value : node.aliasKey,
                 node);
    }
    if (parent != nullptr && parent->kind == Kind::mapping) {
      parent->expectKey = true;
    }
    return std::nullopt;
  }

  std::optional<Error> onEnd() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (keyDepth_ > 0) {
      keyText_ += done.kind == Kind::mapping ? '}' : ']';
    }
    if (frames_.empty()) {
      return std::nullopt;
    }
    Frame& parent = frames_.back();
    if (!done.isKey) {
      if (parent.kind == Kind::mapping) {
        parent.expectKey = true;
      }
      return std::nullopt;
    }
    --keyDepth_;
    std::string text = keyText_.substr(done.keyFrom);
    if (keyDepth_ == 0) {
      keyText_.clear();
    }
    Node node;
    node.kind = done.kind;
    node.at = done.at;
    return key(parent, std::move(text), node);
  }

  // A key of `mapping`, given as a text that equal keys share: "=" and the
  // value for a scalar, else the text appendKeyText writes.
  std::optional<Error> key(Frame& mapping, std::string text, const Node& node) {
    mapping.expectKey = false;
    if (!mapping.keys.insert(text).second) {
      return Error(prefix(node.at) + "duplicate key", ErrorKind::parse);
    }
    // Only the top-level mapping holds fields, and only scalars name them.
    if (frames_.size() == 1 && node.kind == Kind::scalar) {
      mapping.field = fieldNamed(node.scalar.value);
      mapping.fieldName = node.scalar.value;
      mapping.fieldAt = node.at;
    }
    return std::nullopt;
  }

  // Keys that are lists or mappings are compared by a text written from
  // their nodes: a scalar as its length and value, an alias to a
  // collection by its anchor's number, brackets around collections.
  void appendKeyText(const Node& node) {
    if (node.kind == Kind::scalar) {
      keyText_ += strprintf("%zu:", node.scalar.value.size()) + node.scalar.value;
    } else if (!node.aliasKey.empty()) {
      keyText_ += node.aliasKey;
    } else {
      keyText_ += node.kind == Kind::mapping ? '{' : '[';
    }
  }

  void topLevel(const Node& node) {
    if (node.kind != Kind::mapping && (node.kind != Kind::scalar || !node.scalar.null())) {
      // Noted rather than returned, so a broken file further down still
      // reports its syntax first.
      problems_.push_back(prefix(node.at) + "the top level must be a mapping of keys to values");
    }
  }

  // The value of one of the four fields.
  void value(Frame& mapping, const Node& node) {
    const Field field = std::exchange(mapping.field, Field::none);
    const std::string& name = mapping.fieldName;
    if (field == Field::tlsSkipVerify) {
      if (node.kind != Kind::scalar) {
        problems_.push_back(prefix(mapping.fieldAt) + name + " must be a boolean, not " +
                            kindName(node.kind));
      } else if (node.scalar.null()) {
        config_.TLSSkipVerify = false;
      } else if (std::optional<bool> b = parseBool(node.scalar)) {
        config_.TLSSkipVerify = *b;
      } else {
        problems_.push_back(prefix(node.at) + "invalid boolean for " + name + ": " +
                            node.scalar.shown());
      }
      return;
    }
    std::string& out = field == Field::endpoint   ? config_.Endpoint
                       : field == Field::username ? config_.Username
                                                  : config_.Password;
    if (node.kind != Kind::scalar) {
      problems_.push_back(prefix(mapping.fieldAt) + name + " must be a text value, not " +
                          kindName(node.kind));
    } else if (node.scalar.null()) {
      out.clear();
    } else {
      out = node.scalar.value;
    }
  }

  void anchor(std::string_view name, Kind kind, const Scalar& scalar) {
    if (name.empty()) {
      return;
    }
    // A later anchor of the same name replaces the earlier one.
    anchors_[std::string(name)] = Anchored{kind, scalar, ++anchorCount_};
  }

  Result<Config> finish() {
    if (problems_.empty()) {
      return std::move(config_);
    }
    std::string msg;
    for (const std::string& p : problems_) {
      msg += (msg.empty() ? "" : "; ") + p;
    }
    return Error(msg, ErrorKind::parse);
  }

  std::string_view text_;
  Config config_;
  std::vector<std::string> problems_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t anchorCount_ = 0;
  // The text of the key collections being read, and how many of them are
  // open (a key may hold a mapping with keys of its own).
  std::string keyText_;
  std::size_t keyDepth_ = 0;
};

}  // namespace

Result<Config> decodeConfig(const std::string& text) {
  std::string_view view(text);
  // libyaml skips a leading byte-order mark only when it guesses the
  // encoding itself; with UTF-8 forced it would read the mark as a first
  // character and shift the first line's indentation.
  if (view.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    view.remove_prefix(kByteOrderMark.size());
  }
  return Walk(view).run();
}

}  // namespace vantry

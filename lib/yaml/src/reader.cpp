// The strict YAML reader: libyaml's event parser reads the text and a small
// walk over its events checks keys and aliases and collects the top level.
#include "yaml/reader.hpp"

#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utf8/utf8.hpp"

namespace vantry::yaml {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string prefix(Position at) {
  return strprintf("%zu:%zu ", at.line, at.column);
}

Error parseError(Position at, std::string_view text) {
  return Error(located(at, text), ErrorKind::parse);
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

// The place of the character libyaml's reader failed on, which it reports
// by a byte offset alone: the offset of the character, or of an invalid
// continuation byte in it, which is shown at the start of its sequence,
// where the reader of the text sees the character. Every character before
// it passed the reader's checks, which are those of strict UTF-8, so the
// walk stops at the first character that is invalid or holds the offset.
Position positionOfByte(std::string_view text, std::size_t offset) {
  Cursor cursor;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.cp == utf8::kInvalid || i + d.size > offset) {
      break;
    }
    cursor.step(text, i);
    i += d.size;
  }
  return cursor.at();
}

// libyaml reads U+0085, U+2028 and U+2029 as YAML 1.1 line breaks: inside
// quotes one silently folds into a space, elsewhere it splits a line the
// reader of the text sees as one. Either way the text would not say what it
// seems to, so these are refused wherever they stand. The escapes \N, \L
// and \P still write them inside double quotes.
Status refuseRawLineBreaks(std::string_view text) {
  Cursor cursor;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.cp == 0x85 || d.cp == 0x2028 || d.cp == 0x2029) {
      return parseError(cursor.at(),
                        strprintf("raw line break U+%04X is not allowed; write it as \\%c "
                                  "inside double quotes",
                                  static_cast<unsigned>(d.cp),
                                  d.cp == 0x85 ? 'N' : (d.cp == 0x2028 ? 'L' : 'P')));
    }
    cursor.step(text, i);
    i += d.size;
  }
  return {};
}

std::string_view bytes(const yaml_char_t* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text))
                         : std::string_view();
}

// libyaml's scalar styles as ours; any other (the double-quoted one, or
// "any") reads as double-quoted.
ScalarStyle styleOf(yaml_scalar_style_t style) {
  static constexpr std::pair<yaml_scalar_style_t, ScalarStyle> kStyles[] = {
      {YAML_PLAIN_SCALAR_STYLE, ScalarStyle::plain},
      {YAML_SINGLE_QUOTED_SCALAR_STYLE, ScalarStyle::singleQuoted},
      {YAML_LITERAL_SCALAR_STYLE, ScalarStyle::literal},
      {YAML_FOLDED_SCALAR_STYLE, ScalarStyle::folded},
  };
  for (const auto& [from, to] : kStyles) {
    if (from == style) {
      return to;
    }
  }
  return ScalarStyle::doubleQuoted;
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
      // A byte-order mark of UTF-16 is not a reason to read the text
      // differently: it is UTF-8.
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
      return parseError(positionOfByte(text, p.problem_offset), problem);
    }
    if (p.error == YAML_MEMORY_ERROR) {
      return Error("the YAML reader ran out of memory", ErrorKind::parse);
    }
    std::string msg = located(positionOf(p.problem_mark), problem);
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

// What an anchor names: a scalar with its value, or a list or mapping by
// its kind and a number of its own (for telling keys apart).
struct Anchored {
  NodeKind kind = NodeKind::scalar;
  Scalar scalar;
  std::size_t id = 0;
};

// A node as the walk sees it: for an alias to a list or mapping, also how
// it is written into a key.
struct WalkNode {
  Node node;
  std::string aliasKey;
};

// An open list or mapping.
struct Frame {
  NodeKind kind = NodeKind::mapping;
  Position at;
  bool isKey = false;       // this collection is a key of its parent mapping
  std::size_t keyFrom = 0;  // where its text starts in the walk's keyText_
  // A mapping's state: whether the next node is a key, and the keys so far.
  bool expectKey = true;
  std::unordered_set<std::string> keys;
  // In the top-level mapping: whether the next value completes an entry.
  bool entryOpen = false;
};

class Walk {
 public:
  explicit Walk(std::string_view text) : text_(text) {}

  Result<Document> run() {
    TRY(refuseRawLineBreaks(text_));
    Parser parser(text_);
    if (!parser.ready()) {
      return Error("cannot set up the YAML reader", ErrorKind::parse);
    }
    Event event;
    for (;;) {
      if (!parser.next(event)) {
        return parser.error(text_);
      }
      Status step;
      switch (event->type) {
        case YAML_STREAM_END_EVENT:    // no document at all: empty, or comments only
        case YAML_DOCUMENT_END_EVENT:  // what follows the first document is not read
          return std::move(document_);
        case YAML_SCALAR_EVENT:
          step = onScalar(*event);
          break;
        case YAML_ALIAS_EVENT:
          step = onAlias(*event);
          break;
        case YAML_SEQUENCE_START_EVENT:
          step = onStart(NodeKind::list, *event, bytes(event->data.sequence_start.anchor));
          break;
        case YAML_MAPPING_START_EVENT:
          step = onStart(NodeKind::mapping, *event, bytes(event->data.mapping_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          step = onEnd();
          break;
        default:
          break;
      }
      TRY(std::move(step));
    }
  }

 private:
  Status onScalar(const yaml_event_t& e) {
    WalkNode seen;
    Scalar& scalar = seen.node.scalar;
    scalar.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    scalar.style = styleOf(e.data.scalar.style);
    seen.node.at = positionOf(e.start_mark);
    anchor(bytes(e.data.scalar.anchor), NodeKind::scalar, scalar);
    return onNode(seen);
  }

  Status onAlias(const yaml_event_t& e) {
    const std::string name(bytes(e.data.alias.anchor));
    WalkNode seen;
    seen.node.at = positionOf(e.start_mark);
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return parseError(seen.node.at, "undefined alias *" + name);
    }
    seen.node.kind = it->second.kind;
    seen.node.scalar = it->second.scalar;
    seen.aliasKey = strprintf("*%zu;", it->second.id);
    return onNode(seen);
  }

  Status onStart(NodeKind kind, const yaml_event_t& e, std::string_view anchorName) {
    WalkNode seen;
    seen.node.kind = kind;
    seen.node.at = positionOf(e.start_mark);
    if (frames_.size() >= kMaxDepth) {
      return parseError(seen.node.at,
                        strprintf("lists and mappings nest deeper than %zu levels", kMaxDepth));
    }
    anchor(anchorName, kind, Scalar{});
    return onNode(seen);
  }

  // A scalar, an alias or the start of a collection, in the place the
  // enclosing frame gives it.
  Status onNode(const WalkNode& seen) {
    const Node& node = seen.node;
    const bool collection = node.kind != NodeKind::scalar && seen.aliasKey.empty();
    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    const bool isKey = parent != nullptr && parent->kind == NodeKind::mapping && parent->expectKey;
    const std::size_t keyFrom = keyText_.size();
    if (collection && isKey) {
      ++keyDepth_;
    }
    if (keyDepth_ > 0) {
      appendKeyText(seen);
    }
    if (parent == nullptr) {
      document_.root = node;
    } else if (parent->kind == NodeKind::mapping && !isKey && parent->entryOpen) {
      parent->entryOpen = false;
      document_.entries.back().value = node;
    }
    if (collection) {
      Frame frame;
      frame.kind = node.kind;
      frame.at = node.at;
      frame.isKey = isKey;
      frame.keyFrom = keyFrom;
      frames_.push_back(std::move(frame));
      return {};
    }
    if (isKey) {
      return key(*parent, node.kind == NodeKind::scalar ? "=" + node.scalar.value : seen.aliasKey,
                 node);
    }
    if (parent != nullptr && parent->kind == NodeKind::mapping) {
      parent->expectKey = true;
    }
    return {};
  }

  Status onEnd() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (keyDepth_ > 0) {
      keyText_ += done.kind == NodeKind::mapping ? '}' : ']';
    }
    if (frames_.empty()) {
      return {};
    }
    Frame& parent = frames_.back();
    if (!done.isKey) {
      if (parent.kind == NodeKind::mapping) {
        parent.expectKey = true;
      }
      return {};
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
  Status key(Frame& mapping, std::string text, const Node& node) {
    mapping.expectKey = false;
    if (!mapping.keys.insert(text).second) {
      return parseError(node.at, "duplicate key");
    }
    // Entries are the top-level mapping's keys that are scalars.
    if (frames_.size() == 1 && node.kind == NodeKind::scalar) {
      mapping.entryOpen = true;
      document_.entries.push_back(Entry{node.scalar.value, node.at, Node{}});
    }
    return {};
  }

  // Keys that are lists or mappings are compared by a text written from
  // their nodes: a scalar as its length and value, an alias to a
  // collection by its anchor's number, brackets around collections.
  void appendKeyText(const WalkNode& seen) {
    const Node& node = seen.node;
    if (node.kind == NodeKind::scalar) {
      keyText_ += strprintf("%zu:", node.scalar.value.size()) + node.scalar.value;
    } else if (!seen.aliasKey.empty()) {
      keyText_ += seen.aliasKey;
    } else {
      keyText_ += node.kind == NodeKind::mapping ? '{' : '[';
    }
  }

  void anchor(std::string_view name, NodeKind kind, const Scalar& scalar) {
    if (name.empty()) {
      return;
    }
    // A later anchor of the same name replaces the earlier one.
    anchors_[std::string(name)] = Anchored{kind, scalar, ++anchorCount_};
  }

  std::string_view text_;
  Document document_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t anchorCount_ = 0;
  // The text of the key collections being read, and how many of them are
  // open (a key may hold a mapping with keys of its own).
  std::string keyText_;
  std::size_t keyDepth_ = 0;
};

}  // namespace

std::string located(Position at, std::string_view text) {
  return prefix(at) + std::string(text);
}

bool Scalar::null() const {
  return plain() &&
         (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
}

std::string Scalar::shown() const {
  switch (style) {
    case ScalarStyle::plain:
      return value;
    case ScalarStyle::singleQuoted:
      return "'" + value + "'";
    default:
      return "\"" + value + "\"";
  }
}

Result<Document> readDocument(std::string_view text) {
  // libyaml skips a leading byte-order mark only when it guesses the
  // encoding itself; with UTF-8 forced it would read the mark as a first
  // character and shift the first line's indentation.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return Walk(text).run();
}

}  // namespace vantry::yaml

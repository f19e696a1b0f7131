// The strict YAML reader: libyaml's event parser (parser.hpp) reads the text
// and a small walk over its events checks keys and aliases and collects the
// top level.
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

#include "error/strprintf.hpp"
#include "parser.hpp"

namespace vantry::yaml {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using detail::bytes;
using detail::Event;
using detail::parseError;
using detail::Parser;
using detail::positionOf;
using detail::styleOf;

std::string prefix(Position at) {
  return strprintf("%zu:%zu ", at.line, at.column);
}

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
    TRY(detail::refuseRawLineBreaks(text_));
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
      Entry& entry = document_.entries.back();
      (frames_.size() == 1 ? entry.value : entry.members.back().value) = node;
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
    // Entries are the top-level mapping's keys that are scalars, and their
    // members the keys that are scalars of a mapping that is such an
    // entry's value.
    if (node.kind != NodeKind::scalar || keyDepth_ > 0) {
      return {};
    }
    if (frames_.size() == 1) {
      mapping.entryOpen = true;
      document_.entries.push_back(Entry{node.scalar.value, node.at, Node{}});
    } else if (frames_.size() == 2 && !frames_[1].isKey && frames_[1].kind == NodeKind::mapping &&
               frames_[0].kind == NodeKind::mapping && !document_.entries.empty() &&
               document_.entries.back().value.at.line == frames_[1].at.line &&
               document_.entries.back().value.at.column == frames_[1].at.column) {
      mapping.entryOpen = true;
      document_.entries.back().members.push_back(Entry{node.scalar.value, node.at, Node{}});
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

// A strict reader of small YAML files, such as a configuration file.
//
// It reads the first document of a text and hands back its top-level keys
// with their values and positions. It is strict where YAML is loose: text
// that is not UTF-8, a raw U+0085, U+2028 or U+2029, a duplicate key at any
// depth, an undefined alias and lists or mappings nested deeper than
// kMaxDepth are refused. Nothing is ever expanded: an alias to a list or
// mapping is known by its kind alone, so a small file cannot make its
// reader allocate without bound.
//
// No types are resolved: a scalar is its text and the quoting style it was
// written in, and the caller decides what it means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vantry::yaml {

// How deep lists and mappings may nest. The limit stops a text that nests
// on and on at once, since libyaml's scan of deeply nested flow collections
// takes quadratic time.
inline constexpr std::size_t kMaxDepth = 64;

// A place in the text, 1-based, in characters.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// "line:column text", the form of every message about a place in the text.
std::string located(Position at, std::string_view text);

enum class NodeKind { scalar, list, mapping };

enum class ScalarStyle { plain, singleQuoted, doubleQuoted, literal, folded };

struct Scalar {
  std::string value;
  ScalarStyle style = ScalarStyle::plain;

  bool plain() const { return style == ScalarStyle::plain; }
  // YAML's null: nothing after the colon, or an unquoted ~, null, Null or
  // NULL.
  bool null() const;
  // The value as the text wrote it, quotes included, for messages.
  std::string shown() const;
};

// A node: a scalar with its value, or a list or mapping by its kind alone.
// An alias stands for what its anchor names, at the alias's own place.
struct Node {
  NodeKind kind = NodeKind::scalar;
  Scalar scalar;  // for a scalar
  Position at;
};

// A key of the top-level mapping that is a scalar, and its value.
struct Entry {
  std::string key;
  Position keyAt;
  Node value;
  // When the value is a mapping written out (not an alias): its keys that
  // are scalars, with their values, in the text's order; one level deep.
  std::vector<Entry> members{};
};

struct Document {
  // The top-level node; none when the text holds no document (it is empty
  // or only comments).
  std::optional<Node> root;
  // When the root is a mapping, its entries in the text's order. Keys that
  // are lists or mappings are checked for duplicates and left out.
  std::vector<Entry> entries;
};

// Reads the first document of `text`; what follows it is not read. A
// leading UTF-8 byte-order mark is skipped; the text is read as UTF-8
// whatever it starts with. The error has kind ErrorKind::parse and a
// message "line:column text", unless libyaml itself failed (no memory).
Result<Document> readDocument(std::string_view text);

}  // namespace vantry::yaml

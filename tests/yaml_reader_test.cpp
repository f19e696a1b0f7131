/*
 * Checks readDocument end to end: each test feeds it a literal YAML text and compares the
 * Document, or the error message, that comes back. The first test covers the entries of a root
 * mapping, the second covers roots that are absent, empty or a list, and the third covers texts
 * whose bytes are not valid UTF-8. Places count lines and columns from 1, so changing a text means
 * recounting the expected places by hand.
 */
#include "yaml/reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantry::yaml {
namespace {

// An entry as the test writes it: key, its place, and the value's kind,
// text, style and place.
struct WantEntry {
  std::string key;
  std::size_t keyLine, keyColumn;
  NodeKind kind;
  std::string value;
  ScalarStyle style;
  std::size_t line, column;
};

TEST(YamlReader, TopLevelEntriesWithTheirPlacesAndStyles) {
  const std::string text =
      "plain: 1\n"
      "'quoted': 'it''s'\n"
      "list: [a, b]\n"
      "map: &m {k: v}\n"
      "alias: *m\n"
      "? [collection, key]\n"
      ": left out\n"
      "block: |\n"
      "  two\n"
      "  lines\n"
      "anchored: &s \"x\"\n"
      "*s : again\n"
      "empty:\n";
  const Result<Document> doc = readDocument(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_TRUE(doc->root.has_value());
  EXPECT_EQ(doc->root->kind, NodeKind::mapping);
  // An anchored value is placed at its anchor: in "map: &m {k: v}" that is column 6, not the
  // brace. An alias takes the kind and text of what it refers to but keeps its own place, so "*m"
  // is a mapping at 5:8 and the key "*s" reads as "x" at 12:1. A missing value sits right after
  // the colon, at 13:7.
  const std::vector<WantEntry> want = {
      {"plain", 1, 1, NodeKind::scalar, "1", ScalarStyle::plain, 1, 8},
      {"quoted", 2, 1, NodeKind::scalar, "it's", ScalarStyle::singleQuoted, 2, 11},
      {"list", 3, 1, NodeKind::list, "", ScalarStyle::plain, 3, 7},
      {"map", 4, 1, NodeKind::mapping, "", ScalarStyle::plain, 4, 6},
      {"alias", 5, 1, NodeKind::mapping, "", ScalarStyle::plain, 5, 8},
      {"block", 8, 1, NodeKind::scalar, "two\nlines\n", ScalarStyle::literal, 8, 8},
      {"anchored", 11, 1, NodeKind::scalar, "x", ScalarStyle::doubleQuoted, 11, 11},
      {"x", 12, 1, NodeKind::scalar, "again", ScalarStyle::plain, 12, 6},
      {"empty", 13, 1, NodeKind::scalar, "", ScalarStyle::plain, 13, 7},
  };
  // This must stop the test on a mismatch, since the loop indexes both vectors by the same i.
  ASSERT_EQ(doc->entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Entry& got = doc->entries[i];
    const WantEntry& w = want[i];
    SCOPED_TRACE(w.key);
    EXPECT_EQ(got.key, w.key);
    EXPECT_EQ(got.keyAt.line, w.keyLine);
    EXPECT_EQ(got.keyAt.column, w.keyColumn);
    EXPECT_EQ(got.value.kind, w.kind);
    EXPECT_EQ(got.value.scalar.value, w.value);
    EXPECT_EQ(got.value.scalar.style, w.style);
    EXPECT_EQ(got.value.at.line, w.line);
    EXPECT_EQ(got.value.at.column, w.column);
  }
  // The empty text and plain style compared above would not by themselves show that a missing
  // value counts as null.
  EXPECT_TRUE(doc->entries.back().value.scalar.null());
}

TEST(YamlReader, RootOfDocumentsThatAreNoMapping) {
  for (const std::string text : {"", "# only a comment\n", "---\n...\n"}) {
    SCOPED_TRACE(text);
    const Result<Document> doc = readDocument(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    // "---" alone holds one empty scalar; no text holds no document.
    EXPECT_EQ(doc->root.has_value(), text.starts_with("---"));
    EXPECT_TRUE(doc->entries.empty());
  }
  // The blank line and the indent move the list to 2:3. The pair "a: 1" lies inside the list, so
  // it must not show up among the entries.
  const Result<Document> list = readDocument("\n  - a: 1\n");
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(list->root.has_value());
  EXPECT_EQ(list->root->kind, NodeKind::list);
  EXPECT_EQ(list->root->at.line, 2u);
  EXPECT_EQ(list->root->at.column, 3u);
  EXPECT_TRUE(list->entries.empty());
}

// libyaml names a bad byte by its offset; the message shows the place of
// the character it is in, however its lead byte misleads.
TEST(YamlReader, BadBytesAreShownAtTheirCharacter) {
  // Columns count characters, not bytes: in the third case the three bytes of the first character
  // fill column 4, so the broken sequence starts at column 5, and it is reported there although
  // the offending byte is its fourth. The "\r\n" case expects the pair to count as one line break,
  // giving 2:4.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: \xc0\x41\n", "1:4 invalid trailing UTF-8 octet"},
      {"a: \xc1\xbf\n", "1:4 invalid length of a UTF-8 sequence"},
      {"a: \xe2\x82\xac\xf5\x80\x80\x41\n", "1:5 invalid trailing UTF-8 octet"},
      {"a: \xf5\x80\x80\x80\n", "1:4 invalid Unicode character"},
      {"a: b\r\nc: \xed\xa0\x80\n", "2:4 invalid Unicode character"},
      {"a: b\n\xe2\x82", "2:1 incomplete UTF-8 octet sequence"},
      {"a: \xc3\xa9\x80\n", "1:5 invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Document> doc = readDocument(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vantry::yaml

// The members of a top-level mapping value: the keys a nested mapping such
// as `leds:` holds, one level deep.
#include <gtest/gtest.h>

#include "yaml/reader.hpp"

namespace vantry::yaml {
namespace {

TEST(YamlMembers, AMappingValueHandsOverItsScalarKeysOneLevelDeep) {
  const Result<Document> doc = readDocument(
      "leds:\n  ok: a\n  error: [x, y]\n  deep: {inner: 1}\n  [k]: v\n  offline: 'b'\n"
      "plain: 7\nlist: [1, {k: v}]\n");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->entries.size(), 3u);
  const Entry& leds = doc->entries[0];
  ASSERT_EQ(leds.members.size(), 4u);
  EXPECT_EQ(leds.members[0].key, "ok");
  EXPECT_EQ(leds.members[0].value.scalar.value, "a");
  EXPECT_EQ(leds.members[0].keyAt.line, 2u);
  EXPECT_EQ(leds.members[0].keyAt.column, 3u);
  EXPECT_EQ(leds.members[1].key, "error");
  EXPECT_EQ(leds.members[1].value.kind, NodeKind::list);
  EXPECT_EQ(leds.members[2].key, "deep");
  EXPECT_EQ(leds.members[2].value.kind, NodeKind::mapping);
  EXPECT_EQ(leds.members[3].key, "offline");
  EXPECT_EQ(leds.members[3].value.scalar.value, "b");
  EXPECT_EQ(leds.members[3].value.scalar.style, ScalarStyle::singleQuoted);
  // Nothing else has members: scalars, lists, and the mapping inside a list.
  EXPECT_TRUE(doc->entries[1].members.empty());
  EXPECT_TRUE(doc->entries[2].members.empty());
}

TEST(YamlMembers, AMappingKeyOrAnAliasHandsOverNone) {
  const Result<Document> doc = readDocument("? {a: 1}\n: {b: 2}\nbase: &m {c: 3}\nleds: *m\n");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->entries.size(), 2u);
  EXPECT_EQ(doc->entries[0].key, "base");
  ASSERT_EQ(doc->entries[0].members.size(), 1u);
  EXPECT_EQ(doc->entries[0].members[0].key, "c");
  EXPECT_EQ(doc->entries[1].key, "leds");
  EXPECT_EQ(doc->entries[1].value.kind, NodeKind::mapping);
  EXPECT_TRUE(doc->entries[1].members.empty());
}

}  // namespace
}  // namespace vantry::yaml

/*
 * Pins the exact bytes the JSON writer puts out, for single strings through a table of cases and
 * for whole objects of string members.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace vantry::json {
namespace {

std::string encoded(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

TEST(JsonWriter, EscapesExactly) {
  struct Case {
    // A std::string keeps the NUL byte of the control-character case, which a C string would end
    // at.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"0123", R"("0123")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.in), c.want) << c.in;
  }
}

TEST(JsonWriter, CompactObjectInOrder) {
  // Comparing the whole text makes member order, the lack of spaces and the leading zero of 042
  // count.
  EXPECT_EQ(stringObject({{"chip_code", "042"}, {"scanned_at", "2025-03-01T17:42:05Z"}}),
            R"({"chip_code":"042","scanned_at":"2025-03-01T17:42:05Z"})");
  // An empty value keeps its member.
  EXPECT_EQ(stringObject({{"chip_code", ""}}), R"({"chip_code":""})");
}

}  // namespace
}  // namespace vantry::json

#include "utf8/escape.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantry::utf8 {
namespace {

TEST(EscapeSequence, EndsWhereTheOneRuleSays) {
  struct Case {
    std::string text;
    std::size_t size;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"\x1b[1;38;5;46mX", 12, true},  // SGR
      {"\x1b[?25hX", 6, true},         // private parameters
      {"\x1b[1 qX", 5, true},          // an intermediate before the final byte
      {"\x1b]0;title\aX", 10, true},   // OSC to BEL
      {"\x1b]8;;u\x1b\\X", 8, true},   // OSC to ESC backslash
      {"\x1b"
       "7X",
       2, true},                   // two bytes
      {"\x1b(BX", 3, true},        // an intermediate, then the final byte
      {"\x1b[12\nX", 4, false},    // broken off by a control byte
      {"\x1b[12", 4, false},       // cut short by the end
      {"\x1b]0;title", 9, false},  // an unterminated string
      {"\x1b", 1, false},
  };
  for (const Case& c : cases) {
    const EscapeSequence seq = escapeSequence(c.text);
    EXPECT_EQ(seq.size, c.size) << testing::PrintToString(c.text);
    EXPECT_EQ(seq.complete, c.complete) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vantry::utf8

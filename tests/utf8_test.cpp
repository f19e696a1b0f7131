#include <utf8proc.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "utf8/ascii.hpp"
#include "utf8/properties.hpp"
#include "utf8/utf8.hpp"

namespace vantry::utf8 {
namespace {

// Every character's encoding decodes back to it, and its lead byte tells
// its length; a byte that leads nothing decodes as one invalid byte.
TEST(Utf8, LeadByteLengthAgreesWithDecoding) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    std::string s;
    append(s, cp);
    const Decoded d = decode(s, 0);
    ASSERT_EQ(d.cp, cp);
    ASSERT_EQ(d.size, s.size());
    ASSERT_EQ(sequenceLength(static_cast<unsigned char>(s[0])), s.size());
  }
  for (unsigned b = 0; b < 0x100; ++b) {
    SCOPED_TRACE(b);
    const std::string s(4, static_cast<char>(b));
    if (sequenceLength(static_cast<unsigned char>(b)) == 0) {
      EXPECT_EQ(decode(s, 0).cp, kInvalid);
      EXPECT_EQ(decode(s, 0).size, 1u);
    }
  }
  // Overlong forms, surrogates and what lies past U+10FFFF are refused
  // beyond the lead byte.
  for (const std::string_view bad :
       {"\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_EQ(decode(bad, 0).cp, kInvalid);
    EXPECT_EQ(decode(bad, 0).size, 1u);
  }
}

TEST(Utf8, ControlsAreCategoryCc) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(isControl(cp),
              utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CC)
        << static_cast<unsigned>(cp);
  }
}

TEST(Utf8, CaseIsFoldedForAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Location:", "lOCATION:", true},
      {"", "", true},
      {"abc", "abcd", false},
      // Neighbours of the letters differ by the case bit too.
      {"@[\\]^_", "`{|}~\x7f", false},
      // Letters beyond ASCII are compared as bytes.
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(startsWithNoCase("HTTP://door", "http://"));
  EXPECT_FALSE(startsWithNoCase("http:/", "http://"));
  EXPECT_FALSE(startsWithNoCase("https://door", "http://"));
}

}  // namespace
}  // namespace vantry::utf8

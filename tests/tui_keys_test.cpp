/*
 * Tests how bytes from a terminal become named keys, both in one read and cut into several.
 * decodeKeys treats its input as complete, while KeyDecoder holds back an unfinished sequence
 * until more bytes come through feed() or finish() settles it. The random test at the end ties the
 * two together: however the bytes are cut, the keys must be the same.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.hpp"

namespace vantry::tui {
namespace {

using namespace std::string_literals;

// The prefix keeps a pasted text apart from a typed key of the same name. The brackets around
// pastes in the expectations are part of the message's own text.
std::vector<std::string> texts(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (const KeyMsg& k : keys) {
    out.push_back(k.paste ? "paste:" + k.text : k.text);
  }
  return out;
}

struct Case {
  std::string bytes;
  std::vector<std::string> keys;
};

TEST(TuiKeysTest, DecodesOneReadIntoKeys) {
  // In sequences such as ESC [1;5A the second number is 1 plus shift 1, alt 2 and ctrl 4, so 5 is
  // ctrl and 3 is alt. What an end of input leaves open depends on how far it got: "ESC [" is
  // alt+[, but "ESC [12" gives nothing. A control byte inside a sequence ends it and still counts,
  // as in the row that gives only enter.
  const std::vector<Case> cases = {
      {"\r", {"enter"}},
      {"\n", {"ctrl+j"}},
      {"\x1b", {"esc"}},
      {"\x03", {"ctrl+c"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"backspace"}},
      {"\t", {"tab"}},
      {"\x01\x1a", {"ctrl+a", "ctrl+z"}},
      {"\0"s, {"ctrl+@"}},
      {"\x1c\x1f", {"ctrl+\\", "ctrl+_"}},
      {" ", {" "}},
      // A reader's whole chip code in one read: one message per digit.
      {"0012345\r", {"0", "0", "1", "2", "3", "4", "5", "enter"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOD\x1bOH\x1bOF", {"up", "left", "home", "end"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {"insert", "delete", "pgup", "pgdown"}},
      {"\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[24~", {"f1", "f4", "f5", "f6", "f12"}},
      {"\x1b[[A\x1b[[E", {"f1", "f5"}},  // the Linux console
      {"\x1b[1;5A\x1b[1;3B\x1b[1;2C\x1b[3;5~",
       {"ctrl+up", "alt+down", "shift+right", "ctrl+delete"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b"
       "a\x1b"
       "1\x1b\r\x1b\x03",
       {"alt+a", "alt+1", "alt+enter", "alt+ctrl+c"}},
      {"\x1b\x1b[A", {"alt+up"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"\x1b\x1bq", {"esc", "alt+q"}},
      {"\x1b[", {"alt+["}},
      {"\x1b[200~12\r34\x1b[201~", {"paste:[12\r34]"}},
      {"a\x1b[200~\x1b[201~b", {"a", "paste:[]", "b"}},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
      {"\xff"
       "a\xc3",
       {"\xef\xbf\xbd", "a", "\xef\xbf\xbd"}},
      {"\x1b\xc3\xa9", {"alt+\xc3\xa9"}},
      // Sequences we don't know are dropped whole; nothing of them leaks.
      {"\x1b[<0;12;5M1", {"1"}},
      {"\x1b[99~2\x1b[?1;2c3", {"2", "3"}},
      {"\x1b[I\x1b[O\x1b[201~\x1bOz4", {"4"}},
      {"\x1b[12", {}},
      {"\x1b[1\r", {"enter"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(decodeKeys(c.bytes)), c.keys) << "bytes: " << testing::PrintToString(c.bytes);
  }
}

TEST(TuiKeysTest, KeepsWhatOneReadLeavesUnfinished) {
  // One decoder serves the whole test, so each group must leave it empty for the next.
  KeyDecoder d;
  // The 1 comes out at once; only the ESC is held, since it may begin a sequence.
  EXPECT_TRUE(d.feed("1\x1b").size() == 1);
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(texts(d.feed("[")), std::vector<std::string>{});
  EXPECT_EQ(texts(d.feed("A2")), (std::vector<std::string>{"up", "2"}));
  EXPECT_FALSE(d.pending());

  EXPECT_EQ(texts(d.feed("\xe2\x82")), std::vector<std::string>{});
  EXPECT_EQ(texts(d.feed("\xac")), std::vector<std::string>{"\xe2\x82\xac"});

  EXPECT_EQ(texts(d.feed("\x1b[200~12")), std::vector<std::string>{});
  // An open paste has a wait of its own, apart from the one for a started sequence.
  EXPECT_EQ(d.wait(), KeyDecoder::kPasteWait);
  // The end marker is itself cut in two. Its first half must be held back and not end up in the
  // pasted text.
  EXPECT_EQ(texts(d.feed("34\x1b[20")), std::vector<std::string>{});
  EXPECT_EQ(texts(d.feed("1~5")), (std::vector<std::string>{"paste:[1234]", "5"}));

  // A lone ESC is the Escape key once its wait is over.
  EXPECT_EQ(texts(d.feed("\x1b")), std::vector<std::string>{});
  EXPECT_EQ(d.wait(), KeyDecoder::kSequenceWait);
  EXPECT_EQ(texts(d.finish()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.pending());
}

// However the bytes are cut into reads, the keys are those of one read.
TEST(TuiKeysTest, SplittingReadsChangesNothing) {
  // ESC and [ are repeated to make sequences more likely, and the bytes of multi-byte characters
  // are drawn singly, so broken UTF-8 comes up too.
  const std::string alphabet = "\x1b\x1b\x1b[[O~;0125A\r\x03\xc3\xa9\xe2\x82\xff<M";
  const std::string paste = "\x1b[200~x\x1b[201~";
  // The seed is fixed, so a failing round comes up again on the next run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) {
      // Pastes are put in whole, because single random bytes would hardly ever spell the start
      // marker.
      if (rng() % 16 == 0) {
        bytes += paste;
      } else {
        bytes += alphabet[rng() % alphabet.size()];
      }
    }
    const std::vector<KeyMsg> whole = decodeKeys(bytes);
    KeyDecoder d;
    std::vector<KeyMsg> pieces;
    for (std::size_t pos = 0; pos < bytes.size();) {
      // Reads are 1 to 4 bytes long. For the last one substr takes only what is left, and pos then
      // passes the end and stops the loop.
      const std::size_t n = 1 + rng() % 4;
      for (KeyMsg& k : d.feed(std::string_view(bytes).substr(pos, n))) {
        pieces.push_back(k);
      }
      pos += n;
    }
    // Without this, a sequence still open at the end, such as a last ESC, would be missing from
    // the pieces, while decodeKeys has already settled it.
    for (KeyMsg& k : d.finish()) {
      pieces.push_back(k);
    }
    ASSERT_EQ(texts(pieces), texts(whole)) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace vantry::tui

#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "termstyle/termstyle.hpp"
#include "tui/render.hpp"
#include "utf8/utf8.hpp"

namespace vantry::tui {
namespace {

std::vector<std::string> rowTexts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    out.push_back(r.text);
  }
  return out;
}

TEST(TuiRenderTest, CutsRowsAtTheWidthInCells) {
  struct Case {
    std::string row;
    int width;
    std::string text;
    int cells;
  };
  const std::vector<Case> cases = {
      {"abcdef", 4, "abcd", 4},
      {"abc", 4, "abc", 3},
      {"abcdef", 0, "abcdef", 6},  // width not known: nothing is cut
      // Escape sequences take no cells, and those after the cut still come
      // through, so a style is closed as the view meant it.
      {"\x1b[1;38;5;205mabcdef\x1b[0m", 3, "\x1b[1;38;5;205mabc\x1b[0m", 3},
      {"\x1b]0;title\x07xy", 1, "\x1b]0;title\x07x", 1},
      // Braille is one cell, CJK two; a wide character that would straddle
      // the edge is left out.
      {"\xe2\xa3\xbe x", 2, "\xe2\xa3\xbe ", 2},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5, "\xe6\x97\xa5\xe6\x9c\xac", 4},
      // Nothing visible comes after a character that did not fit, not even
      // a narrow one that would.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"
       "x",
       5, "\xe6\x97\xa5\xe6\x9c\xac", 4},
      {"e\xcc\x81", 1, "e\xcc\x81", 1},  // a combining mark stays with its letter
      // Invalid bytes show as U+FFFD; controls that would move the cursor go.
      {"a\xff"
       "b",
       3,
       "a\xef\xbf\xbd"
       "b",
       3},
      {"a\bb\rc\x1b", 10, "abc", 3},
      {"a\tb", 10, "a    b", 6},  // a tab is four spaces, wherever it stands
      {"abcde\tf", 20, "abcde    f", 10},
      {"ab\tc", 5, "ab   ", 5},
  };
  for (const Case& c : cases) {
    const std::vector<Row> rows = fitRows(c.row, c.width, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, c.text) << testing::PrintToString(c.row);
    EXPECT_EQ(rows[0].cells, c.cells) << testing::PrintToString(c.row);
  }
}

// A tab has one rule on its way to the screen: the styles write it as its
// spaces, and the renderer shows a tab the styles left alone as the same,
// in as many cells as the styles measured.
TEST(TuiRenderTest, ATabShowsAsTheStylesWriteIt) {
  const termstyle::Style plain;
  for (const char* text : {"\t", "a\tb", "abcde\tf", "\t\tx", "\xe6\x97\xa5\tx"}) {
    const std::string styled = plain.render(text, termstyle::ColorDepth::none);
    EXPECT_EQ(styled.find('\t'), std::string::npos) << text;
    const std::vector<Row> raw = fitRows(text, 0, 0);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw, fitRows(styled, 0, 0)) << text;
    EXPECT_EQ(static_cast<std::size_t>(raw[0].cells), termstyle::displayWidth(text)) << text;
    EXPECT_EQ(termstyle::displayWidth(styled), termstyle::displayWidth(text)) << text;
  }
}

TEST(TuiRenderTest, ShowsOnlyTheLastRowsThatFit) {
  EXPECT_EQ(rowTexts(fitRows("1\n2\n3\n4", 80, 2)), (std::vector<std::string>{"3", "4"}));
  // The newline that ends the last row makes one more, empty row.
  EXPECT_EQ(rowTexts(fitRows("a\nb\n", 80, 2)), (std::vector<std::string>{"b", ""}));
  EXPECT_EQ(rowTexts(fitRows("a\nb\n", 80, 3)), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(rowTexts(fitRows("a\nb", 80, 0)), (std::vector<std::string>{"a", "b"}));
}

TEST(TuiRenderTest, FrameDrawsFromTheTopLeftAndClearsWhatIsLeft) {
  // Short rows are cleared to their end, a full row is not (erasing at the
  // last column would take its character), and below the frame is cleared.
  EXPECT_EQ(frameBytes("ab\ncd", 3, 4), "\x1b[H\x1b[0mab\x1b[K\r\n\x1b[0mcd\x1b[K\r\n\x1b[J");
  EXPECT_EQ(frameBytes("abc\ncd", 2, 2), "\x1b[H\x1b[0mab\r\n\x1b[0mcd");
}

TEST(TuiRenderTest, RendererWritesOnlyWhatChanged) {
  Renderer r;
  EXPECT_EQ(r.frame("a\nb\nc", 10, 5), frameBytes("a\nb\nc", 10, 5));
  EXPECT_EQ(r.frame("a\nb\nc", 10, 5), std::nullopt);
  EXPECT_EQ(r.frame("a\nB", 10, 5), "\x1b[2;1H\x1b[0mB\x1b[K\x1b[3;1H\x1b[J");
  // After a resize the terminal may have lost what it showed.
  r.invalidate();
  EXPECT_EQ(r.frame("a\nB", 10, 5), frameBytes("a\nB", 10, 5));
  EXPECT_EQ(r.frame("a\nB", 12, 5), frameBytes("a\nB", 12, 5));
}

// A terminal emulator shows what the frames draw.
class Screen {
 public:
  Screen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols), vterm_free) {
    vterm_set_utf8(vt_.get(), 1);
    screen_ = vterm_obtain_screen(vt_.get());
    vterm_screen_reset(screen_, 1);
  }
  void write(const std::string& bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) {
      std::string line;
      for (int c = 0; c < cols_; ++c) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        if (cell.chars[0] == 0xFFFFFFFF) {
          continue;  // the right half of a wide character
        }
        utf8::append(line, cell.chars[0] == 0 ? U' ' : char32_t{cell.chars[0]});
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  int rows_;
  int cols_;
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt_;
  VTermScreen* screen_ = nullptr;
};

TEST(TuiRenderTest, TerminalShowsTheFrameOverThePreviousOne) {
  Screen screen(3, 6);
  screen.write(frameBytes("zero\none\ntwo\nthree-and-more\nfour", 6, 3));
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{"two   ", "three-", "four  "}));
  screen.write(frameBytes("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n\x1b[1mok\x1b[0m", 6, 3));
  EXPECT_EQ(screen.rows(),
            (std::vector<std::string>{"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "ok    ", "      "}));
  screen.write(frameBytes("123456\n", 6, 3));
  EXPECT_EQ(screen.rows(), (std::vector<std::string>{"123456", "      ", "      "}));
}

// Whatever the window showed before, drawing only the changed rows leaves
// it showing what a full frame would.
TEST(TuiRenderTest, ChangedRowsLookLikeAFullFrame) {
  const std::vector<std::string> pieces = {"", "ab", "abcdefghij", "\x1b[1mx\x1b[0m",
                                           "\xe6\x97\xa5z"};
  std::mt19937 rng(7);
  Screen incremental(4, 8);
  Renderer renderer;
  for (int round = 0; round < 200; ++round) {
    std::string view;
    const int rows = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < rows; ++i) {
      view += (i > 0 ? "\n" : "") + pieces[rng() % pieces.size()];
    }
    if (const auto bytes = renderer.frame(view, 8, 4)) {
      incremental.write(*bytes);
    }
    Screen fresh(4, 8);
    fresh.write(frameBytes(view, 8, 4));
    ASSERT_EQ(incremental.rows(), fresh.rows()) << testing::PrintToString(view);
  }
}

}  // namespace
}  // namespace vantry::tui

// The terminal screen: layout and content of every card.
#include <gtest/gtest.h>

#include "styles/styles.hpp"
#include "support/plain_text.hpp"
#include "support/recording_display.hpp"
#include "termstyle/termstyle.hpp"
#include "ui/block_letters.hpp"
#include "ui/ui.hpp"

namespace vantry {
namespace {

const KioskStyles& S() {
  return kioskStyles();
}

Model at(int width, int height) {
  Model m;
  m.width = width;
  m.height = height;
  return m;
}

std::string spaces(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

TEST(View, ReadyScreenIn80x24IsCentred) {
  const std::string want = std::string(9, '\n') +                                             //
                           spaces(29) + S().titleStyle.render("  Check-in Kiosk  ") + "\n" +  //
                           spaces(40) + "\n" +                                                //
                           spaces(32) + S().promptStyle.render("Scan your tag...") + "\n" +   //
                           spaces(40) + "\n" +                                                //
                           spaces(31) + S().footerStyle.render("Press Esc to quit") + "\n";
  EXPECT_EQ(at(80, 24).view(), want);
}

TEST(View, FooterCountsPendingScans) {
  Model m = at(80, 24);
  m.bufferCount = 3;
  const std::string footer = "Press Esc to quit | 3 scan(s) pending sync";
  EXPECT_NE(m.view().find(spaces(19) + S().footerStyle.render(footer) + "\n"), std::string::npos);
}

TEST(View, SpinnerLineIsMeasuredInCells) {
  Model m = at(80, 24);
  m.loading = true;
  const std::string line =
      S().spinnerStyle.render("\u28fe ") + " Processing scan...";  // 21 cells, 23 bytes
  EXPECT_NE(m.view().find("\n" + spaces(29) + line + "\n"), std::string::npos);
}

TEST(View, WithoutAWindowSizeTheBlockIsReturnedAsJoined) {
  Model m;
  m.input = "0042";
  EXPECT_EQ(m.view(), S().titleStyle.render("  Check-in Kiosk  ") + "\n\n" +
                          S().promptStyle.render("Reading: 0042") + "\n\n" +
                          S().footerStyle.render("Press Esc to quit"));
}

// The visible lines of each card, before centring.
std::vector<std::string> visibleLines(const Model& m) {
  Model unplaced = m;
  unplaced.width = 0;
  unplaced.height = 0;
  std::vector<std::string> lines;
  std::string text = stripAnsi(unplaced.view());
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();  // the fill of shorter lines
    }
    lines.push_back(line);
    if (nl == std::string::npos) {
      return lines;
    }
    start = nl + 1;
  }
}

TEST(View, ResultCards) {
  struct Case {
    Outcome result;
    std::vector<std::string> lines;
  };
  const std::string title = "Check-in Kiosk";
  const std::string footer = "Press Esc to quit";
  const Case cases[] = {
      {CheckinResponse{"checkin", "", "Ada", "Expo", false},
       {title, "", "CHECKED IN", "", "Ada", "Expo", "", footer}},
      {CheckinResponse{"checkout", "", "Ada", "Expo", false},
       {title, "", "CHECKED OUT", "", "Ada", "Expo", "", footer}},
      {CheckinResponse{"checkout", "", "Ada", "Expo", true},
       {title, "", "CHECKED OUT (Extended)", "", "Ada", "Expo", "", footer}},
      {CheckinResponse{"checkin", "", "", "", false},
       {title, "", "CHECKED IN", "", "", "", "", footer}},
      {CheckinResponse{"error", "Unknown tag", "", "", false},
       {title, "", "Unknown tag", "", footer}},
      {CheckinResponse{"CHECKIN", "", "Ada", "", false},
       {title, "", "Unexpected response", "", footer}},
      {CheckinResponse{}, {title, "", "Unexpected response", "", footer}},
      {Error("authentication failed (401)"),
       {title, "", "Connection Error", "", "authentication failed (401)", "", footer}},
      {Error("parsing response: line 1\nline 2"),
       {title, "", "Connection Error", "", "parsing response: line 1", "line 2", "", footer}},
      {Buffered{},
       {title, "", "SCAN BUFFERED (Offline)", "", "Will sync automatically when connection returns",
        "", footer}},
  };
  for (const auto& c : cases) {
    Model m;
    m.result = c.result;
    std::vector<std::string> got = visibleLines(m);
    for (auto& line : got) {
      // The title bar's padding cells.
      if (line.find("Check-in Kiosk") != std::string::npos) {
        line = "Check-in Kiosk";
      }
    }
    EXPECT_EQ(got, c.lines) << c.lines[2];
  }
}

TEST(View, ControlCharactersFromTheServerAreShownNotObeyed) {
  Model m;
  m.result = CheckinResponse{"checkin", "", "Ada\x1b[2J", "Expo\x07\xc2\x9b", false};
  const std::string view = m.view();
  EXPECT_NE(view.find(S().nameStyle.render("Ada\uFFFD[2J")), std::string::npos);
  EXPECT_NE(view.find(S().eventStyle.render("Expo\uFFFD\uFFFD")), std::string::npos);

  m.result = Error("unexpected response (200): \x1b]0;owned\x07");
  EXPECT_NE(m.view().find(S().errorStyle.render("unexpected response (200): \uFFFD]0;owned\uFFFD")),
            std::string::npos);
}

TEST(View, FormatCharactersFromTheServerAreReplaced) {
  Model m;
  // Right-to-left override, zero width space, left-to-right isolate, byte
  // order mark, soft hyphen, language tag.
  m.result = CheckinResponse{"checkin", "", "Ada\u202Egpj.exe\u200B\u2066x\uFEFF\u00AD\U000E0001",
                             "", false};
  EXPECT_NE(m.view().find(S().nameStyle.render("Ada\uFFFDgpj.exe\uFFFD\uFFFDx\uFFFD\uFFFD\uFFFD")),
            std::string::npos);
}

// Rows of the view as the terminal shows them: escapes dropped.
std::vector<std::string> rowsOf(const std::string& view) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (std::size_t nl; (nl = view.find('\n', start)) != std::string::npos; start = nl + 1) {
    rows.push_back(stripAnsi(view.substr(start, nl - start)));
  }
  rows.push_back(stripAnsi(view.substr(start)));
  return rows;
}

// Whatever the server sends, the card shows what fits the window: the title
// and the footer stay on screen, no row is wider than the window, and the
// screen text stays small however large the text.
TEST(View, ServerTextsAreClippedToTheWindow) {
  const std::string flood = std::string(200'000, 'A') + std::string(200'000, '\n');
  const std::string wide = std::string(50, 'x') + std::string(20, '\n') +
                           "\xe6\xbc\xa2\xe5\xad\x97" + std::string(300, 'y');
  std::string marks = "e";
  for (int i = 0; i < 100'000; ++i) {
    marks += "\xcc\x81";  // combining acute accent: no width at all
  }
  struct Case {
    std::string name;
    std::string text;
    int width, height;
    std::string firstLine;  // the text's first row as shown
  };
  const std::vector<Case> cases = {
      {"600 KB of A and line feeds, 80x24", flood, 80, 24, std::string(77, 'A') + "..."},
      {"600 KB of A and line feeds, no window size yet", flood, 0, 0, std::string(77, 'A') + "..."},
      {"600 KB of A and line feeds, 30x12", flood, 30, 12, std::string(27, 'A') + "..."},
      {"600 KB of A and line feeds, 2x3", flood, 2, 3, "AA"},
      {"wide characters", wide, 40, 30, std::string(37, 'x') + "..."},
      {"combining marks", marks, 80, 24, ""},
      {"one short line", "Unknown tag", 80, 24, "Unknown tag"},
      {"600 KB of A and line feeds, 160x48", flood, 160, 48, std::string(157, 'A') + "..."},
      {"600 KB of A and line feeds, 240x67", flood, 240, 67, std::string(237, 'A') + "..."},
      {"600 KB of A and line feeds, 100x30", flood, 100, 30, std::string(97, 'A') + "..."},
      {"one short line, 240x67", "Unknown tag", 240, 67, ""},
      // A tab takes the cells of the spaces it shows as: four.
      {"tabs, 20x24", "a\tb\tc\td\te\tf", 20, 24, "a    b    c    d..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = c.width > 0 ? c.width : 80;
    const int height = c.height > 0 ? c.height : 24;
    for (int card = 0; card < 3; ++card) {
      Model m;
      m.width = c.width;
      m.height = c.height;
      if (card == 0) {
        m.result = CheckinResponse{"error", c.text, "", "", false};
      } else if (card == 1) {
        m.result = Error("unexpected response (200): " + c.text);
      } else {
        m.result = CheckinResponse{"checkin", "", c.text, c.text, false};
      }
      const std::string view = m.view();
      EXPECT_LT(view.size(), static_cast<std::size_t>(width * height * 16)) << card;
      std::vector<std::string> rows = rowsOf(view);
      if (c.width > 0) {
        // The final newline's empty row is the one a full window loses; a
        // window lower than the card's own lines and one row of text gets
        // just that.
        const int cardRows = card == 0 ? 5 : card == 1 ? 7 : 8;
        ASSERT_LE(rows.size(), static_cast<std::size_t>(std::max(height, cardRows)) + 1) << card;
        EXPECT_EQ(rows.back(), "");
        rows.pop_back();
      }
      ASSERT_GE(rows.size(), 2u);
      EXPECT_NE(view.find("Check-in Kiosk"), std::string::npos) << card;
      EXPECT_NE(rows.back().find("Press Esc to quit"), std::string::npos) << card;
      for (const std::string& row : rows) {
        // Margins may reach past the window only where the window is
        // smaller than the title and footer themselves.
        std::string text = row.substr(std::min(row.find_first_not_of(' '), row.size()));
        EXPECT_LE(termstyle::displayWidth(text),
                  std::max<std::size_t>(static_cast<std::size_t>(width), 22))
            << card << ": " << text.substr(0, 100);
      }
      if (card == 0 && !c.firstLine.empty()) {
        EXPECT_NE(view.find(c.firstLine), std::string::npos) << card;
      }
    }
  }
}

// The row without the blanks at its end.
std::string trimmed(std::string row) {
  row.erase(std::min(row.size(), row.find_last_not_of(' ') + 1));
  return row;
}

bool isBlockRow(const std::string& row) {
  for (const char* glyph : {"\u2580", "\u2584", "\u2588"}) {
    if (row.find(glyph) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Where the window has room, the headline stands in block letters: the lines
// and the scale that fit four fifths of the width, each line centred by its
// cells, the name and the event below as in the classic card.
TEST(View, BlockHeadlines) {
  struct Case {
    Outcome result;
    int width, height;
    std::vector<std::string> lines;  // the headline's lines of block letters
    int scale;
    std::vector<std::string> below;  // the card's visible rows after the headline
  };
  const std::vector<std::string> person = {"", "Ada", "Expo", ""};
  const CheckinResponse checkin{"checkin", "", "Ada", "Expo", false};
  const CheckinResponse checkout{"checkout", "", "Ada", "Expo", false};
  const CheckinResponse extended{"checkout", "", "Ada", "Expo", true};
  const CheckinResponse refused{"error", "Unknown tag", "", "", false};
  const CheckinResponse unexpected{"CHECKIN", "", "Ada", "", false};
  const std::vector<std::string> buffered = {"", "Will sync automatically when connection returns",
                                             ""};
  const std::vector<std::string> failure = {"", "authentication failed (401)", ""};
  const Case cases[] = {
      {checkin, 160, 48, {"CHECKED IN"}, 1, person},
      {checkin, 240, 67, {"CHECKED IN"}, 2, person},
      {checkin, 100, 30, {"CHECKED IN"}, 1, person},
      {checkout, 160, 48, {"CHECKED OUT"}, 1, person},
      {checkout, 240, 67, {"CHECKED OUT"}, 2, person},
      // Whole, too wide for four fifths of 160 columns (though not for the
      // window); broken, within them.
      {extended, 160, 48, {"CHECKED OUT", "(Extended)"}, 1, person},
      {extended, 128, 48, {"CHECKED OUT", "(Extended)"}, 1, person},
      {extended, 240, 67, {"CHECKED OUT", "(Extended)"}, 2, person},
      {Buffered{}, 160, 48, {"SCAN BUFFERED", "(Offline)"}, 1, buffered},
      {Buffered{}, 240, 67, {"SCAN BUFFERED", "(Offline)"}, 2, buffered},
      {Buffered{}, 100, 30, {"SCAN BUFFERED", "(Offline)"}, 1, buffered},
      {Error("authentication failed (401)"), 160, 48, {"Connection Error"}, 1, failure},
      {Error("authentication failed (401)"), 240, 67, {"Connection", "Error"}, 2, failure},
      {refused, 160, 48, {"Unknown tag"}, 1, {""}},
      {refused, 240, 67, {"Unknown tag"}, 2, {""}},
      {unexpected, 160, 48, {"Unexpected", "response"}, 1, {""}},
      // Wider than four fifths of the window and not to be broken: unscaled,
      // with two cells left on each side at least.
      {CheckinResponse{"error", "Ask at the desk", "", "", false},
       120,
       30,
       {"Ask at the desk"},
       1,
       {""}},
      {unexpected, 240, 67, {"Unexpected", "response"}, 2, {""}},
      // Scaled down to what the height leaves.
      {checkin, 400, 30, {"CHECKED IN"}, 4, person},
      {CheckinResponse{"error", "OK", "", "", false}, 240, 67, {"OK"}, 13, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0] + " in " + std::to_string(c.width) + "x" + std::to_string(c.height));
    Model m = at(c.width, c.height);
    m.result = c.result;
    std::vector<std::string> want = {"Check-in Kiosk", ""};
    for (const std::string& line : c.lines) {
      if (line != c.lines.front()) {
        want.push_back("");
      }
      std::string whole;
      for (const std::string& part : c.lines) {
        whole += (whole.empty() ? "" : " ") + part;
      }
      const std::vector<std::string> rows =
          blockRows(line, c.scale, BlockGlyphs::halfBlocks, whole);
      ASSERT_GE(rows.size(), 5u);
      const std::size_t cells = blockPixelWidth(line) * static_cast<std::size_t>(c.scale);
      for (const std::string& row : rows) {
        want.push_back(trimmed(spaces((c.width - static_cast<int>(cells)) / 2) + row));
      }
    }
    want.insert(want.end(), c.below.begin(), c.below.end());
    want.push_back("Press Esc to quit");

    std::vector<std::string> got = rowsOf(m.view());
    ASSERT_EQ(got.back(), "");
    got.pop_back();
    ASSERT_LE(got.size(), static_cast<std::size_t>(c.height));
    while (!got.empty() && got.front().empty()) {
      got.erase(got.begin());
    }
    for (std::string& row : got) {
      row = trimmed(row);
      if (row.find("Check-in Kiosk") != std::string::npos) {
        row = "Check-in Kiosk";
      } else if (!row.empty() && !isBlockRow(row)) {
        row.erase(0, row.find_first_not_of(' '));  // ordinary text: centred by the classic rule
      }
    }
    EXPECT_EQ(got, want);
  }
}

// The block letters are in the headline's own colour.
TEST(View, BlockHeadlineIsStyled) {
  Model m = at(160, 48);
  m.result = CheckinResponse{"checkout", "", "Ada", "Expo", false};
  std::string rows;
  for (const std::string& row : blockRows("CHECKED OUT", 1, BlockGlyphs::halfBlocks)) {
    rows += (rows.empty() ? "" : "\n") + row;
  }
  const std::string styled = S().checkoutStyle.render(rows);
  const std::string view = m.view();
  // Each row after its margin, in the checkout colour.
  std::size_t from = 0;
  for (std::size_t nl = 0; nl != std::string::npos; from = nl + 1) {
    nl = styled.find('\n', from);
    const std::string row = styled.substr(from, nl == std::string::npos ? nl : nl - from);
    EXPECT_NE(view.find("\n" + spaces(42) + row + "\n"), std::string::npos) << row;
  }
  EXPECT_NE(view.find(S().nameStyle.render("Ada")), std::string::npos);
  EXPECT_NE(view.find(S().eventStyle.render("Expo")), std::string::npos);
}

// On the Linux console, whose fonts have no half blocks, the letters are
// drawn with full blocks, one pixel row per cell row.
TEST(View, FullBlocksOnTheLinuxConsole) {
  Model m = at(160, 48);
  m.halfBlocks = false;
  m.result = CheckinResponse{"checkin", "", "Ada", "Expo", false};
  const std::vector<std::string> want = blockRows("CHECKED IN", 1, BlockGlyphs::fullBlocks);
  ASSERT_EQ(want.size(), 9u);
  std::vector<std::string> block;
  for (const std::string& row : rowsOf(m.view())) {
    if (isBlockRow(row)) {
      block.push_back(row.substr(static_cast<std::size_t>((160 - 69) / 2)));
    }
  }
  EXPECT_EQ(block, want);
  EXPECT_EQ(m.view().find("\u2580"), std::string::npos);
  EXPECT_EQ(m.view().find("\u2584"), std::string::npos);
}

// A long name under a block headline is centred by its own cells, and one
// wider than the window is cut to it.
TEST(View, WideNameUnderABlockHeadlineIsCentred) {
  const struct {
    std::string name;
    std::string shown;
    int margin;
  } cases[] = {
      {std::string(150, 'N'), std::string(150, 'N'), 5},
      {"\xe5\xb1\xb1\xe7\x94\xb0 \xe8\x8a\xb1\xe5\xad\x90",
       "\xe5\xb1\xb1\xe7\x94\xb0 \xe8\x8a\xb1\xe5\xad\x90", (160 - 9) / 2},
      {std::string(300, 'N'), std::string(157, 'N') + "...", 0},
  };
  for (const auto& c : cases) {
    Model m = at(160, 48);
    m.result = CheckinResponse{"checkin", "", c.name, "Expo", false};
    const std::string view = m.view();
    EXPECT_NE(view.find("\u2588"), std::string::npos);
    EXPECT_NE(view.find("\n" + spaces(c.margin) + S().nameStyle.render(c.shown) + "\n"),
              std::string::npos)
        << c.shown;
  }
}

// Below the room's rule, or with a headline that no scale fits, every card
// is the classic one: the unplaced block of lines, centred as it always was.
TEST(View, WithoutRoomTheCardIsTheClassicOne) {
  const Outcome outcomes[] = {
      CheckinResponse{"checkin", "", "Ada", "Expo", false},
      CheckinResponse{"checkout", "", "Ada", "Expo", true},
      CheckinResponse{"error", "Unknown tag", "", "", false},
      CheckinResponse{},
      Error("authentication failed (401)"),
      Buffered{},
  };
  for (const Outcome& outcome : outcomes) {
    Model m = at(80, 24);
    m.result = outcome;
    Model unplaced = m;
    unplaced.width = 0;
    unplaced.height = 0;
    EXPECT_EQ(m.view(), placeCentered(unplaced.view(), 80, 24));
    for (const auto& [w, h] : {std::pair{99, 48}, std::pair{240, 29}}) {
      Model small = at(w, h);
      small.result = outcome;
      EXPECT_EQ(small.view().find("\u2588"), std::string::npos) << w << "x" << h;
    }
  }
  // The server's refusal in block letters only when it is one line that the
  // font draws (ASCII and Latin-1) and that fits.
  for (const std::string& message :
       {std::string("Unknown tag\nsee the desk"), std::string("C\xc5\x93ur ferm\xc3\xa9"),
        std::string(30, 'x'), std::string("")}) {
    Model m = at(160, 48);
    m.result = CheckinResponse{"error", message, "", "", false};
    EXPECT_EQ(m.view().find("\u2588"), std::string::npos) << message;
  }

  // Byte for byte, the 80x24 check-in card.
  Model m = at(80, 24);
  m.result = CheckinResponse{"checkin", "", "Ada", "Expo", false};
  const std::string want = std::string(8, '\n') +                                             //
                           spaces(29) + S().titleStyle.render("  Check-in Kiosk  ") + "\n" +  //
                           spaces(40) + "\n" +                                                //
                           spaces(35) + S().checkinStyle.render("CHECKED IN") + "\n" +        //
                           spaces(40) + "\n" +                                                //
                           spaces(38) + S().nameStyle.render("Ada") + "\n" +                  //
                           spaces(38) + S().eventStyle.render("Expo") + "\n" +                //
                           spaces(40) + "\n" +                                                //
                           spaces(31) + S().footerStyle.render("Press Esc to quit") + "\n";
  EXPECT_EQ(m.view(), want);
}

TEST(PlaceCentered, Margins) {
  EXPECT_EQ(placeCentered("ab\ncd", 0, 10), "ab\ncd");
  EXPECT_EQ(placeCentered("ab\ncd", 10, 0), "ab\ncd");
  EXPECT_EQ(placeCentered("ab\ncd", 6, 2), "  ab\n  cd\n");
  // Too small a window: no negative margins.
  EXPECT_EQ(placeCentered("abcdef\nx\ny", 3, 1), "abcdef\n x\n y\n");
}

// Lines stand centred by the cells they take, not by their bytes.
TEST(PlaceCentered, MeasuresCells) {
  const struct {
    std::string line;
    std::size_t cells;
  } cases[] = {
      {"Ada Lovelace", 12},
      {"J\xc3\xb6n", 3},
      {"Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m", 12},                 // precomposed accents, 15 bytes
      {"Zoe\xcc\x88", 3},                                        // e and a combining diaeresis
      {"\xe5\xb1\xb1\xe7\x94\xb0 \xe8\x8a\xb1\xe5\xad\x90", 9},  // two wide characters each side
      {"\x1b[1;91m\xe5\xb1\xb1\xe7\x94\xb0\x1b[0m", 4},          // styled: escapes take none
      {"a\xff", 2},  // an invalid byte shows as one U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string margin((24 - c.cells) / 2, ' ');
    EXPECT_EQ(placeCentered(c.line, 24, 1), margin + c.line + "\n");
  }
  // A block of lines that the styles padded to one width stays aligned.
  EXPECT_EQ(placeCentered("\xe5\xb1\xb1\xe7\x94\xb0\nAda \n", 10, 3),
            "   \xe5\xb1\xb1\xe7\x94\xb0\n   Ada \n     \n");
}

TEST(StripAnsi, DropsSequences) {
  EXPECT_EQ(stripAnsi("a\x1b[1;91mb\x1b[0m"), "ab");
  EXPECT_EQ(stripAnsi("x\x1b[12"), "x");
  EXPECT_EQ(stripAnsi("\x1b\x1b[0mz"), "z");
  EXPECT_EQ(stripAnsi("\xff"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace vantry

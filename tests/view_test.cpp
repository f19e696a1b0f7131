// The terminal screen: layout and content of every card.
#include <gtest/gtest.h>

#include "styles/styles.hpp"
#include "support/recording_display.hpp"
#include "termstyle/termstyle.hpp"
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

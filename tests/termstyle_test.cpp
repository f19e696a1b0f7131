/*
 * Tests how palette colours are reduced, how styled text is rendered and how the terminal's colour
 * depth is detected. The rendering tests pass the depth in and compare the exact bytes, so the
 * terminal they run in has no influence. The detection tests replace the environment and the
 * terminal check with functions in DetectInputs, for the same reason. The colours a style shows at
 * 16 colours follow from the palette reduction, so a change there shows up in both groups.
 */
#include "termstyle/termstyle.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "termstyle/palette.hpp"

namespace vantry::termstyle {
namespace {

// Opens an escape sequence; each expectation adds the codes and the closing m itself. R is the
// reset that ends every styled run.
const std::string E = "\x1b[";
const std::string R = "\x1b[0m";

// Renders as "1;91": 1 is bold, and bright colour 9 is 90 + (9 - 8).
Style boldRed() {
  return Style().bold().foreground(9);
}

// --- palette -------------------------------------------------------------

TEST(Palette, XtermCubeAndGreyRamp) {
  // The steps 1, 1 and 4 index the cube's levels 0, 95, 135, 175, 215, 255, which gives 95, 95,
  // 215.
  const Rgb cube = xtermRgb(62);  // 16 + 36*1 + 6*1 + 4
  EXPECT_EQ(cube.r, 95);
  EXPECT_EQ(cube.g, 95);
  EXPECT_EQ(cube.b, 215);
  // The grey ramp starts at 232 with 8 and climbs by 10, so 245 is 8 + 13 * 10 = 138.
  const Rgb grey = xtermRgb(245);
  EXPECT_EQ(grey.r, 138);
  EXPECT_EQ(grey.g, 138);
  EXPECT_EQ(grey.b, 138);
  // The last entries of the cube and of the ramp, where an index off by one would show.
  EXPECT_EQ(xtermRgb(231).r, 255);
  EXPECT_EQ(xtermRgb(255).b, 238);
}

TEST(Palette, HsluvOfKnownColours) {
  // The hue is in degrees, but saturation and lightness run from 0 to 1 here, not to 100 as HSLuv
  // is often written.
  const Hsluv red = toHsluv({255, 0, 0});
  EXPECT_NEAR(red.hue, 12.177, 1e-3);
  EXPECT_NEAR(red.saturation, 1.0, 1e-6);
  EXPECT_NEAR(red.lightness, 0.53237, 1e-4);
  const Hsluv blue = toHsluv({0, 0, 255});
  EXPECT_NEAR(blue.hue, 265.874, 1e-3);
  EXPECT_NEAR(blue.saturation, 1.0, 1e-6);
  const Hsluv white = toHsluv({255, 255, 255});
  EXPECT_NEAR(white.saturation, 0.0, 1e-9);
  EXPECT_NEAR(white.lightness, 1.0, 1e-9);
  const Hsluv grey = toHsluv({128, 128, 128});
  // A grey has no hue. It must read exactly 0, not the arbitrary angle that rounding noise would
  // give.
  EXPECT_EQ(grey.hue, 0.0);
  EXPECT_NEAR(grey.saturation, 0.0, 1e-6);
  const Hsluv black = toHsluv({0, 0, 0});
  // Black has no luminance, a point where the usual conversion would divide by zero, so it is
  // compared exactly.
  EXPECT_EQ(black.lightness, 0.0);
}

TEST(Palette, EveryNumberReducesToABasicColour) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int p = 0; p < 256; ++p) {
    const std::uint8_t basic = nearestBasicColor(static_cast<std::uint8_t>(p));
    EXPECT_LT(basic, 16) << "palette " << p;
    if (p < 16) {
      EXPECT_EQ(basic, p) << "a basic colour is its own nearest";
    }
  }
}

TEST(Palette, TheKioskColoursReduceAsDocumented) {
  // For example, 208 is the orange 255, 135, 0 and goes to bright red 9, while the greys 240 and
  // 245 both go to 8.
  const std::map<int, int> expected = {{62, 12},  {245, 8}, {208, 9},
                                       {226, 11}, {240, 8}, {205, 13}};
  for (const auto& [palette, basic] : expected) {
    EXPECT_EQ(nearestBasicColor(static_cast<std::uint8_t>(palette)), basic) << palette;
  }
}

// --- colour codes --------------------------------------------------------

struct CodeCase {
  int palette;
  const char* fg256;
  const char* bg256;
  // A null pointer here means that the row makes no claim about 16 colours, and those checks are
  // skipped.
  const char* fg16;
  const char* bg16;
};

TEST(StyleCodes, PaletteNumbersAtEachDepth) {
  // Colours 0 to 7 use 30 + n and 8 to 15 use 90 + (n - 8), even at 256 colours; from 16 on the
  // long form 38;5;n is needed. Background codes are 10 higher. At 16 colours, 62 first reduces to
  // 12 and so becomes 94 or 104.
  const CodeCase cases[] = {
      {0, "30", "40", "30", "40"},
      {7, "37", "47", "37", "47"},
      {8, "90", "100", "90", "100"},
      {15, "97", "107", "97", "107"},
      {16, "38;5;16", "48;5;16", "30", "40"},
      {62, "38;5;62", "48;5;62", "94", "104"},
      {255, "38;5;255", "48;5;255", nullptr, nullptr},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.palette);
    EXPECT_EQ(Style().foreground(c.palette).render("x", ColorDepth::ansi256),
              E + c.fg256 + "mx" + R);
    EXPECT_EQ(Style().background(c.palette).render("x", ColorDepth::ansi256),
              E + c.bg256 + "mx" + R);
    if (c.fg16 != nullptr) {
      EXPECT_EQ(Style().foreground(c.palette).render("x", ColorDepth::ansi16),
                E + c.fg16 + "mx" + R);
      EXPECT_EQ(Style().background(c.palette).render("x", ColorDepth::ansi16),
                E + c.bg16 + "mx" + R);
    }
  }
}

TEST(StyleCodes, FixedOrderBoldItalicForegroundBackground) {
  // Set in the opposite order to show the order is the style's, not the caller's.
  const Style s = Style().background(62).foreground(15).italic().bold();
  EXPECT_EQ(s.render("x", ColorDepth::ansi256), E + "1;3;97;48;5;62mx" + R);
  EXPECT_EQ(s.render("x", ColorDepth::ansi16), E + "1;3;97;104mx" + R);
}

TEST(StyleCodes, OutOfRangePaletteLeavesColourAbsent) {
  // 256 must not wrap to 0, which would add the code 30 for black. Below, -3 leaves a style with
  // nothing set, so no escape is written at all.
  EXPECT_EQ(Style().bold().foreground(256).render("x", ColorDepth::ansi256), E + "1mx" + R);
  EXPECT_EQ(Style().foreground(-3).render("x", ColorDepth::ansi256), "x");
}

TEST(StyleCodes, SwitchingPropertiesOffDropsTheirCodes) {
  // Italic is set and then taken back, so the result is "1;91" and not "1;3;91".
  EXPECT_EQ(Style().bold().italic().italic(false).foreground(9).render("x", ColorDepth::ansi256),
            E + "1;91mx" + R);
}

// --- rendering -----------------------------------------------------------

TEST(StyleRender, EmptyTextIsAnEmptyRun) {
  // Empty text still counts as one line, so its codes and reset are written around nothing, and it
  // takes no cells.
  EXPECT_EQ(boldRed().render("", ColorDepth::ansi256), E + "1;91m" + R);
  EXPECT_EQ(displayWidth(boldRed().render("", ColorDepth::ansi256)), 0u);
}

TEST(StyleRender, ShorterLinesAreFilledAfterTheReset) {
  // Lines are filled to the widest one, here 5 cells, so "abc" gets two spaces. They come after
  // the reset because without a background there is nothing to colour in them.
  EXPECT_EQ(boldRed().render("abc\ndefgh", ColorDepth::ansi256),
            E + "1;91mabc" + R + "  \n" + E + "1;91mdefgh" + R);
}

TEST(StyleRender, TabsAndLineEndings) {
  const Style s = boldRed();
  // A tab becomes four spaces wherever it stands. It does not run to the next tab stop, which
  // after one letter would be three spaces away.
  EXPECT_EQ(s.render("a\tb", ColorDepth::ansi256), E + "1;91ma    b" + R);
  EXPECT_EQ(s.render("one\r\ntwo", ColorDepth::ansi256),
            E + "1;91mone" + R + "\n" + E + "1;91mtwo" + R);
  // A lone carriage return is kept and takes no cell.
  EXPECT_EQ(s.render("a\rb\nabc", ColorDepth::ansi256),
            E + "1;91ma\rb" + R + " \n" + E + "1;91mabc" + R);
  // A lone line feed separates two empty lines, and each gets a run of its own.
  EXPECT_EQ(s.render("\n", ColorDepth::ansi256), E + "1;91m" + R + "\n" + E + "1;91m" + R);
}

TEST(StyleRender, FillMeasuresDisplayCells) {
  // "日本" takes four cells; "é" with a combining accent takes one.
  EXPECT_EQ(Style().render("\u65e5\u672c\nab\ne\u0301", ColorDepth::none),
            "\u65e5\u672c\nab  \ne\u0301   ");
  // Escape sequences take no cells, so only the a and the b count. A byte that is not valid UTF-8
  // counts as one cell.
  EXPECT_EQ(displayWidth("a\x1b[1;91mb\x1b[0m"), 2u);
  EXPECT_EQ(displayWidth("\xff"), 1u);
}

TEST(StyleRender, PaddingRunsCarryOnlyTheBackground) {
  // The padding order is top, right, bottom, left, so this is one cell on the right and two on the
  // left. The shorter line "c" ends with a separate fill run in the background colour, which
  // brings it to 2 + 1 + 1 + 1 = 5 cells, as many as the first line.
  const Style s = Style().bold().foreground(15).background(62).padding(0, 1, 0, 2);
  EXPECT_EQ(s.render("ab\nc", ColorDepth::ansi256),
            E + "48;5;62m  " + R + E + "1;97;48;5;62mab" + R + E + "48;5;62m " + R + "\n" + E +
                "48;5;62m  " + R + E + "1;97;48;5;62mc" + R + E + "48;5;62m " + R + E +
                "48;5;62m " + R);
}

TEST(StyleRender, PaddingWithoutBackgroundIsPlain) {
  const Style s = Style().foreground(9).padding(0, 1, 0, 3);
  EXPECT_EQ(s.render("x", ColorDepth::ansi256), "   " + E + "91mx" + R + " ");
}

TEST(StyleRender, TopAndBottomPaddingAddFilledRows) {
  const Style s = Style().background(4).padding(1, 0, 1, 0);
  // The filled rows are as wide as the text, two cells, and carry the background code 40 + 4 = 44.
  const std::string fill = E + "44m  " + R;
  EXPECT_EQ(s.render("ab", ColorDepth::ansi16), fill + "\n" + E + "44mab" + R + "\n" + fill);
}

TEST(StyleRender, NoColourWritesNoEscapeAtAll) {
  const Style s = Style().bold().italic().foreground(208).background(62).padding(1, 2, 0, 1);
  const std::string out = s.render("a\tb\r\nlonger line", ColorDepth::none);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // The widest line has 11 cells, and with 1 left and 2 right each row is 14. "a    b" has 6
  // cells, so it is followed by 5 of fill and 2 of padding.
  EXPECT_EQ(out, "              \n a    b       \n longer line  ");
}

TEST(StyleRender, StyleWithoutPropertiesLeavesTextPlain) {
  EXPECT_EQ(Style().render("plain", ColorDepth::ansi256), "plain");
}

// --- detection -----------------------------------------------------------

struct DetectCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool tty;
  ColorDepth want;
};

// Both functions refer to c instead of copying it, so the case must outlive the returned inputs.
DetectInputs inputsFor(const DetectCase& c) {
  DetectInputs in;
  in.getenv = [&c](std::string_view name) -> std::optional<std::string> {
    const auto it = c.env.find(std::string(name));
    // A variable that is missing gives nullopt, while one that is set but empty gives an empty
    // string. Detection has to see the difference between unset and empty for itself.
    if (it == c.env.end()) {
      return std::nullopt;
    }
    return it->second;
  };
  in.stdoutIsTerminal = [&c] { return c.tty; };
  return in;
}

TEST(Detect, RulesInOrder) {
  using D = ColorDepth;
  // NO_COLOR comes before everything, even force. CLICOLOR_FORCE counts when it is neither empty
  // nor "0"; it overrides CLICOLOR=0, CI and a redirected output, but a redirected output gets 16
  // colours even if TERM promises 256. COLORTERM is compared without regard to case, and the cloud
  // shell variable must be exactly "true".
  const DetectCase cases[] = {
      {"xterm", {{"TERM", "xterm"}}, true, D::none},
      {"xterm-256color", {{"TERM", "xterm-256color"}}, true, D::ansi256},
      {"linux console", {{"TERM", "linux"}}, true, D::ansi16},
      {"wezterm", {{"TERM", "wezterm"}}, true, D::ansi256},
      {"kitty", {{"TERM", "xterm-kitty"}}, true, D::ansi256},
      {"screen-256color", {{"TERM", "screen-256color"}}, true, D::ansi256},
      {"xterm-color", {{"TERM", "xterm-color"}}, true, D::ansi16},
      {"ansi", {{"TERM", "ansi"}}, true, D::ansi16},
      {"vt100", {{"TERM", "vt100"}}, true, D::none},
      {"dumb", {{"TERM", "dumb"}}, true, D::none},
      {"no TERM", {}, true, D::none},
      {"NO_COLOR wins", {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}}, true, D::none},
      {"NO_COLOR beats force", {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, D::none},
      {"empty NO_COLOR ignored", {{"NO_COLOR", ""}, {"TERM", "linux"}}, true, D::ansi16},
      {"CLICOLOR=0", {{"CLICOLOR", "0"}, {"TERM", "xterm-256color"}}, true, D::none},
      {"CLICOLOR=0 force=0",
       {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "0"}, {"TERM", "linux"}},
       true,
       D::none},
      {"CLICOLOR=0 force=''",
       {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", ""}, {"TERM", "linux"}},
       true,
       D::none},
      {"CLICOLOR=0 forced",
       {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "linux"}},
       true,
       D::ansi16},
      {"CLICOLOR=1", {{"CLICOLOR", "1"}, {"TERM", "linux"}}, true, D::ansi16},
      {"redirected", {{"TERM", "xterm-256color"}}, false, D::none},
      {"redirected forced",
       {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}},
       false,
       D::ansi16},
      {"forced keeps 256", {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}}, true, D::ansi256},
      {"force=0 is no force", {{"CLICOLOR_FORCE", "0"}}, false, D::none},
      {"CI", {{"CI", "true"}, {"TERM", "xterm-256color"}}, true, D::none},
      {"CI forced", {{"CI", "1"}, {"CLICOLOR_FORCE", "yes"}}, true, D::ansi16},
      {"empty CI ignored", {{"CI", ""}, {"TERM", "linux"}}, true, D::ansi16},
      {"cloud shell", {{"GOOGLE_CLOUD_SHELL", "true"}, {"TERM", "xterm"}}, true, D::ansi256},
      {"cloud shell other", {{"GOOGLE_CLOUD_SHELL", "1"}, {"TERM", "xterm"}}, true, D::none},
      {"COLORTERM truecolor", {{"COLORTERM", "truecolor"}, {"TERM", "xterm"}}, true, D::ansi256},
      {"COLORTERM 24BIT", {{"COLORTERM", "24BIT"}, {"TERM", "linux"}}, true, D::ansi256},
      {"COLORTERM Yes", {{"COLORTERM", "Yes"}}, true, D::ansi256},
      {"COLORTERM true", {{"COLORTERM", "true"}}, true, D::ansi256},
      {"COLORTERM other", {{"COLORTERM", "rxvt"}, {"TERM", "xterm"}}, true, D::none},
      {"COLORTERM redirected", {{"COLORTERM", "truecolor"}}, false, D::none},
  };
  for (const DetectCase& c : cases) {
    EXPECT_EQ(detectColorDepth(inputsFor(c)), c.want) << c.name;
  }
}

TEST(Detect, MissingSeamsReadAsUnsetAndNotATerminal) {
  // Neither function is set here, so detection must check for that before it calls them.
  EXPECT_EQ(detectColorDepth(DetectInputs{}), ColorDepth::none);
}

TEST(Detect, RunsOnceEvenFromTwoThreads) {
  std::atomic<int> calls{0};
  DetectInputs in;
  in.getenv = [&calls](std::string_view name) -> std::optional<std::string> {
    // Only the lookups of TERM are counted. Other variables may be read in any number without
    // upsetting the test.
    if (name == "TERM") {
      calls.fetch_add(1);
      return "linux";
    }
    return std::nullopt;
  };
  in.stdoutIsTerminal = [] { return true; };
  DepthOnce once;
  ColorDepth a = ColorDepth::none;
  ColorDepth b = ColorDepth::none;
  // Both threads share the one DepthOnce and may arrive together. a and b need no lock: each is
  // written by a single thread and read only after the joins.
  std::thread t1([&] { a = once.get(in); });
  std::thread t2([&] { b = once.get(in); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, ColorDepth::ansi16);
  EXPECT_EQ(b, ColorDepth::ansi16);
  EXPECT_EQ(calls.load(), 1);

  // Later changes of the inputs have no effect.
  DetectInputs other;
  // These inputs are empty and would be detected as none, so ansi16 can only be the result kept
  // from the first call.
  EXPECT_EQ(once.get(other), ColorDepth::ansi16);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vantry::termstyle

#include "styles/styles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantry {
namespace {

using termstyle::ColorDepth;
using termstyle::Style;

const std::string E = "\x1b[";
const std::string R = "\x1b[0m";

struct Opening {
  const char* name;
  Style KioskStyles::*style;
  const char* at256;
  const char* at16;
};

// The opening sequence of every kiosk style at both colour depths; the title's
// padding runs are checked separately below.
const Opening kOpenings[] = {
    {"title", &KioskStyles::titleStyle, "1;97;48;5;62", "1;97;104"},
    {"prompt", &KioskStyles::promptStyle, "3;38;5;245", "3;90"},
    {"checkin", &KioskStyles::checkinStyle, "1;92", "1;92"},
    {"checkout", &KioskStyles::checkoutStyle, "1;38;5;208", "1;91"},
    {"buffered", &KioskStyles::bufferedStyle, "1;38;5;226", "1;93"},
    {"error", &KioskStyles::errorStyle, "1;91", "1;91"},
    {"name", &KioskStyles::nameStyle, "1;97", "1;97"},
    {"event", &KioskStyles::eventStyle, "38;5;245", "90"},
    {"footer", &KioskStyles::footerStyle, "38;5;240", "90"},
    {"spinner", &KioskStyles::spinnerStyle, "38;5;205", "95"},
};

std::string titlePad(const char* bg) {
  return E + bg + "m  " + R;
}

TEST(KioskStyles, OpeningSequencesAtBothDepths) {
  const KioskStyles& styles = kioskStyles();
  for (const Opening& o : kOpenings) {
    SCOPED_TRACE(o.name);
    const Style& s = styles.*(o.style);
    const bool title = o.style == &KioskStyles::titleStyle;
    const std::string body256 = E + o.at256 + "mx" + R;
    const std::string body16 = E + o.at16 + "mx" + R;
    EXPECT_EQ(s.render("x", ColorDepth::ansi256),
              title ? titlePad("48;5;62") + body256 + titlePad("48;5;62") : body256);
    EXPECT_EQ(s.render("x", ColorDepth::ansi16),
              title ? titlePad("104") + body16 + titlePad("104") : body16);
    EXPECT_EQ(s.render("x", ColorDepth::none), title ? "  x  " : "x");
  }
}

TEST(KioskStyles, TitleBar) {
  const Style& title = kioskStyles().titleStyle;
  const std::string text = "  Check-in Kiosk  ";
  const std::string out = title.render(text, ColorDepth::ansi256);
  EXPECT_EQ(out, titlePad("48;5;62") + E + "1;97;48;5;62m" + text + R + titlePad("48;5;62"));
  EXPECT_EQ(termstyle::displayWidth(out), 22u);
  EXPECT_EQ(title.render(text, ColorDepth::none), "    Check-in Kiosk    ");
}

TEST(KioskStyles, MultiLineErrorTextIsFilledPlain) {
  EXPECT_EQ(kioskStyles().errorStyle.render("abc\ndefgh", ColorDepth::ansi256),
            E + "1;91mabc" + R + "  \n" + E + "1;91mdefgh" + R);
}

// Every frame reads the styles, on whatever thread draws it: threads that
// ask at once all get the one set, the one makeKioskStyles builds, and read
// it together without anyone writing to it (under TSan, a rebuild on a later
// call is a data race).
TEST(KioskStyles, BuiltOnceAndShared) {
  const KioskStyles fresh = makeKioskStyles();
  std::vector<std::string> want;
  for (const Opening& o : kOpenings) {
    want.push_back((fresh.*(o.style)).render("x", ColorDepth::ansi256));
  }
  constexpr int kThreads = 4;
  std::vector<const KioskStyles*> seen(kThreads, nullptr);
  std::vector<std::vector<std::string>> rendered(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&seen, &rendered, t] {
      for (int round = 0; round < 50; ++round) {
        const KioskStyles& styles = kioskStyles();
        seen[t] = &styles;
        rendered[t].clear();
        for (const Opening& o : kOpenings) {
          rendered[t].push_back((styles.*(o.style)).render("x", ColorDepth::ansi256));
        }
      }
    });
  }
  for (std::thread& r : readers) {
    r.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], &kioskStyles()) << "thread " << t;
    EXPECT_EQ(rendered[t], want) << "thread " << t;
  }
}

// The Linux console's fonts have no braille: there the spinner turns in
// ASCII, as wide as the dots so that the line does not move.
TEST(KioskStyles, SpinnerFramesByTerminal) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"linux", {"| ", "/ ", "- ", "\\ "}},
      {"xterm-256color",
       {"\u28fe ", "\u28fd ", "\u28fb ", "\u28bf ", "\u287f ", "\u28df ", "\u28ef ", "\u28f7 "}},
      {"",
       {"\u28fe ", "\u28fd ", "\u28fb ", "\u28bf ", "\u287f ", "\u28df ", "\u28ef ", "\u28f7 "}},
  };
  for (const auto& [term, frames] : cases) {
    tui::Spinner spinner = kioskSpinner(term);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      seen.push_back(spinner.frame());
      const tui::SpinnerTickMsg tick{tui::Clock::now(), spinner.id(), spinner.tag()};
      spinner = spinner.update<tui::SpinnerTickMsg>(tick).first;
    }
    EXPECT_EQ(seen, frames) << term;
    EXPECT_EQ(spinner.frame(), frames.front()) << term;  // and round again
    EXPECT_EQ(spinner.interval(), std::chrono::milliseconds(100)) << term;
  }
}

}  // namespace
}  // namespace vantry

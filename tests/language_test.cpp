// The attendee's texts in every language: the catalogues, their plural
// rules, and what the screen and the panel show with them.
#include <clocale>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "font/font.hpp"
#include "gettext/catalogue.hpp"
#include "gettext/plural.hpp"
#include "languages/languages.hpp"
#include "panel/frame.hpp"
#include "startup/startup.hpp"
#include "styles/styles.hpp"
#include "support/plain_text.hpp"
#include "termstyle/termstyle.hpp"
#include "ui/block_letters.hpp"
#include "ui/texts.hpp"
#include "ui/ui.hpp"
#include "utf8/utf8.hpp"

namespace vantry {
namespace {

// Checks the attendee's translated texts from the plural rule up to the finished screen and panel.
// The plural parser is tried alone first, then the catalogues in the build tree are looked up, and
// last the texts are put into Models and rendered. textsOf loads one language, and screens turns
// it into one named Model per card, which the language tests pass through view or panelPicture.
// The card names are the keys that join these models to the tables of expected texts and pictures,
// so a renamed card must change in those tables too.
const std::string kLocaleDir = std::string(VANTRY_BINARY_DIR) + "/locale";

// A failed lookup is recorded as a test failure, but the English texts are returned so that
// callers can dereference the result at once. ASSERT_TRUE would not compile here, since it returns
// without a value.
std::shared_ptr<const AttendeeTexts> textsOf(std::string_view language) {
  Result<std::shared_ptr<const AttendeeTexts>> texts =
      attendeeTexts(std::string(language), {kLocaleDir});
  EXPECT_TRUE(texts) << language << ": " << (texts ? "" : texts.error().message());
  return texts ? texts.value() : AttendeeTexts::english();
}

// The languages besides English.
std::vector<std::string> translated() {
  std::vector<std::string> out;
  for (std::string_view l : kLanguages) {
    // English is left out because it needs no catalogue, and because the checks for leftover
    // English would fail against English itself.
    if (l != "en") {
      out.emplace_back(l);
    }
  }
  return out;
}

// The panel's limit is in characters, so bytes will not do: the two bytes of an umlaut must count
// as one.
std::size_t characters(std::string_view s) {
  return font::glyphCount(s);
}

TEST(PluralRule, PicksTheFormOfEachCount) {
  // Worked through the three-form rule: 12 ends in 2, but 12%100 is neither below 10 nor at least
  // 20, so it takes form 2, while 122 leaves 22 and takes form 1. 111 ends in 1, but 111%100 is
  // 11, so it takes form 2 as well.
  const struct {
    const char* forms;
    std::vector<std::pair<unsigned long, unsigned long>> counts;  // count, form
  } cases[] = {
      {"nplurals=2; plural=(n != 1);", {{0, 1}, {1, 0}, {2, 1}, {101, 1}}},
      {"nplurals=2; plural=(n > 1);", {{0, 0}, {1, 0}, {2, 1}}},
      {"nplurals=1; plural=0;", {{0, 0}, {1, 0}, {7, 0}}},
      // Three forms by the last digits, with && || and ?: nested.
      {" nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || "
       "n%100>=20) ? 1 : 2);",
       {{1, 0}, {2, 1}, {5, 2}, {11, 2}, {12, 2}, {21, 0}, {22, 1}, {25, 2}, {111, 2}, {122, 1}}},
      // Precedence: * before +, + before <, ! binds tightest.
      {"nplurals=3; plural=n*2+1<5 ? !n : 2;", {{0, 1}, {1, 0}, {2, 2}}},
      // A form out of range, or a division by zero, falls back to form 0.
      {"nplurals=2; plural=n;", {{1, 1}, {5, 0}}},
      {"nplurals=2; plural=n/0 + n%0;", {{3, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forms);
    Result<gettext::PluralRule> rule = gettext::PluralRule::parse(c.forms);
    // A rule that failed to parse has no value to ask, so the test ends here instead of going on
    // to index.
    ASSERT_TRUE(rule) << rule.error().message();
    for (const auto& [n, form] : c.counts) {
      EXPECT_EQ(rule.value().index(n), form) << n;
    }
  }
  // The rule of a catalogue without one is English's.
  EXPECT_EQ(gettext::PluralRule().index(1), 0u);
  // Zero is a plural in English: 0 != 1 holds, which gives form 1.
  EXPECT_EQ(gettext::PluralRule().index(0), 1u);
}

// The strings fail for different reasons: a missing part, a form count of 0 or 9, an open bracket,
// a variable other than n, a ?: without its second half, leftover input, and a number too big for
// 64 bits. With nplurals=2 the test above accepts plural=n, so in the fourth string it is the 9
// that is refused.
TEST(PluralRule, RefusesWhatIsNoRule) {
  for (const char* forms :
       {"", "nplurals=2;", "nplurals=0; plural=0;", "nplurals=9; plural=n;",
        "nplurals=2; plural=(n != 1;", "nplurals=2; plural=m != 1;", "nplurals=2; plural=n ? 1;",
        "nplurals=2; plural=n != 1 1;", "nplurals=2; plural=99999999999999999999;"}) {
    EXPECT_FALSE(gettext::PluralRule::parse(forms)) << forms;
  }
  // Nesting deep enough to exhaust a stack is refused, not followed.
  EXPECT_FALSE(gettext::PluralRule::parse("nplurals=2; plural=" + std::string(100000, '(') + "n" +
                                          std::string(100000, ')') + ";"));
  // A run of ! nests without any bracket, so a depth limit that counted brackets alone would miss
  // it.
  EXPECT_FALSE(gettext::PluralRule::parse("nplurals=2; plural=" + std::string(100000, '!') + "n;"));
}

// Every catalogue of the build translates every text; the panel's fit its
// width and all have glyphs in the font.
TEST(Catalogues, TranslateEveryTextIntoWhatThePanelAndTheFontHold) {
  const std::vector<gettext::Message> messages = textMessages();
  for (const std::string& language : translated()) {
    SCOPED_TRACE(language);
    // Goes to lookUp directly, not through textsOf, because the list of untranslated texts and the
    // header are needed here, and a fallback to English would hide a missing catalogue.
    Result<gettext::Catalogue> c = gettext::lookUp(kLocaleDir, kTextDomain, language, messages);
    ASSERT_TRUE(c) << c.error().message();
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the texts that lack a translation.
    EXPECT_EQ(c.value().untranslated, std::vector<std::string>{});
    // Catches a catalogue filed under another language's directory, which would otherwise load
    // without complaint.
    EXPECT_NE(c.value().header.find("Language: " + language), std::string::npos);
    // The texts are built from this list next, so a list of the wrong length must stop the test
    // first.
    ASSERT_EQ(c.value().texts.size(), messages.size());

    const AttendeeTexts t = textsFrom(c.value());
    const PanelTexts& p = *t.panel;
    // Only the panel's fixed labels must fit whole on one line. Longer messages, such as the one
    // for a full queue, are wrapped by the panel and are compared in
    // PanelPicturesHoldTheTranslatedTexts.
    for (const std::string& s : {p.ready, p.loading, p.checkedIn, p.checkedOut, p.checkoutExtended,
                                 p.error, p.buffered, p.offline}) {
      EXPECT_LE(characters(s), oled::kMaxLen) << s;
    }
    for (const std::string& s :
         {t.title,           t.prompt,    t.reading,          t.loading,  t.checkedIn,
          t.checkedOut,      t.extended,  t.unexpected,       t.buffered, t.willSync,
          t.connectionError, t.queueFull, t.unreadableCode,   t.quit,     t.pendingSync(1),
          t.pendingSync(2),  p.ready,     p.checkoutExtended, p.buffered, p.offline}) {
      // The loop has no step of its own: i moves on by the size of the character just decoded, so
      // a two-byte letter is looked up once as one code point.
      for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        EXPECT_TRUE(font::hasGlyph(d.cp)) << s;
        i += d.size;
      }
    }
    EXPECT_NE(t.pendingSync(1), t.pendingSync(2));
  }
}

// The locale and the LANGUAGE variable belong to the whole process, so a lookup that left either
// changed would affect whatever runs after it. Both starting states are tried, LANGUAGE set and
// LANGUAGE absent.
TEST(Catalogues, LookupPutsTheLocaleAndLanguageBack) {
  // Kept as a string of its own, because a later setlocale call may overwrite the buffer that the
  // returned pointer refers to.
  const std::string locale = std::setlocale(LC_MESSAGES, nullptr);
  const char* before = std::getenv("LANGUAGE");
  // The value is copied before setenv runs, since changing the variable may invalidate the pointer
  // from getenv. An empty optional records that it was not set at all.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("LANGUAGE", "fr", 1);
  // German is asked for while LANGUAGE says French, so the language passed in must win over the
  // environment.
  const std::shared_ptr<const AttendeeTexts> de = textsOf("de");
  EXPECT_EQ(de->checkedIn, "EINGECHECKT");
  EXPECT_STREQ(std::getenv("LANGUAGE"), "fr");
  ::unsetenv("LANGUAGE");
  EXPECT_EQ(textsOf("nl")->checkedIn, "INGECHECKT");
  // A variable that was absent must be absent again, not left behind as an empty string.
  EXPECT_EQ(std::getenv("LANGUAGE"), nullptr);
  EXPECT_EQ(std::setlocale(LC_MESSAGES, nullptr), locale);
  // Gives the test run its own value back. If there was none, the unsetenv above has already left
  // things as they were.
  if (saved) {
    ::setenv("LANGUAGE", saved->c_str(), 1);
  }
}

TEST(Catalogues, AMissingCatalogueIsAnError) {
  Result<std::shared_ptr<const AttendeeTexts>> texts = attendeeTexts("de", {"/nonexistent"});
  ASSERT_FALSE(texts);
  // The whole message is compared, which fixes the path searched: directory, language,
  // LC_MESSAGES, then the domain's .mo file.
  EXPECT_EQ(texts.error().message(),
            "language de: no catalogue (looked for "
            "/nonexistent/de/LC_MESSAGES/vantry-checkin.mo)");
  // English needs none.
  EXPECT_EQ(attendeeTexts("en", {}).value(), AttendeeTexts::english());
}

TEST(Catalogues, PluralFormsFollowTheLanguage) {
  // The literal is split after \x9c because a hex escape swallows every hex digit that follows,
  // and the b of "bertragung" is one. The same split is needed wherever such a letter follows an
  // escape.
  EXPECT_EQ(textsOf("de")->pendingSync(1),
            "1 Scan wartet auf \xc3\x9c"
            "bertragung");
  EXPECT_EQ(textsOf("de")->pendingSync(2),
            "2 Scans warten auf \xc3\x9c"
            "bertragung");
  // French counts zero as one.
  EXPECT_EQ(textsOf("fr")->pendingSync(0), "0 scan en attente de synchronisation");
  EXPECT_EQ(textsOf("fr")->pendingSync(12), "12 scans en attente de synchronisation");
  // The English text has a single wording for its counts, so even 1 reads "scan(s)".
  EXPECT_EQ(AttendeeTexts::english()->pendingSync(1), "1 scan(s) pending sync");
}

// The screens of one language, as a test goes through them.
struct Screen {
  std::string name;
  Model model;
};

// Builds one Model per card, all with the given texts and size. Most cards come from setting
// fields directly; the two refusals are reached by sending keys through update, so their messages
// are the ones the program itself produces.
std::vector<Screen> screens(const std::shared_ptr<const AttendeeTexts>& texts, int w, int h) {
  Model base;
  base.width = w;
  base.height = h;
  base.texts = texts;
  // Each change is made to a fresh copy of base, so no card inherits a result or a count from the
  // one before it.
  const auto with = [&base](auto change) {
    Model m = base;
    change(m);
    return m;
  };
  // The card of a scan refused for a full queue, as update makes it.
  Model full = base;
  // With one scan already being sent, a newly typed code has to go to the waiting queue, which the
  // loop below fills to its limit.
  full.loading = true;
  full.sending = Scan{"1", {}};
  for (int i = 0; i < kMaxWaiting; ++i) {
    full.waiting.push_back(Scan{std::to_string(100 + i), {}});
  }
  // Types 999 and presses enter, a code that differs from the first queued ones, 100 and up. Only
  // the model is kept from each update; the other half of the pair is dropped.
  for (const char* key : {"9", "9", "9", "enter"}) {
    full = full.update(tui::KeyMsg{key}).first;
  }
  // The card of a code a reader set to hex typed.
  Model unreadable = base;
  // The code 0A1B holds letters, as a reader sending hex would type it, and enter is what makes
  // the model judge it.
  for (const char* key : {"0", "A", "1", "B", "enter"}) {
    unreadable = unreadable.update(tui::KeyMsg{key}).first;
  }

  return {
      {"ready", base},
      {"reading", with([](Model& m) { m.input = "0042"; })},
      {"loading", with([](Model& m) { m.loading = true; })},
      {"checkin", with([](Model& m) {
         m.result = CheckinResponse{"checkin", "", "Ada", "Expo", false};
       })},
      {"checkout", with([](Model& m) {
         m.result = CheckinResponse{"checkout", "", "Ada", "Expo", false};
       })},
      {"checkout extended", with([](Model& m) {
         m.result = CheckinResponse{"checkout", "", "Ada", "Expo", true};
       })},
      {"unexpected", with([](Model& m) {
         // A type that is neither checkin nor checkout leads to the card for an unexpected answer.
         m.result = CheckinResponse{"what", "", "", "", false};
       })},
      {"connection error", with([](Model& m) { m.result = Error("timed out"); })},
      {"buffered, 1 pending", with([](Model& m) {
         m.result = Buffered{};
         // Counts of 1 here and 2 on the next card bring out both plural forms in the quit line.
         m.bufferCount = 1;
       })},
      {"buffered, 2 pending", with([](Model& m) {
         m.result = Buffered{};
         m.bufferCount = 2;
       })},
      {"queue full", full},
      {"unreadable code", unreadable},
  };
}

// Splits at each newline and keeps empty pieces: "a\nb\n" gives "a", "b" and "". An empty string
// gives one empty piece, so the result is never empty and back() may be called on it.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(s.substr(at, nl - at));
  }
  out.push_back(s.substr(at));
  return out;
}

// What the attendee reads in English, none of which another language's
// screen may show.
std::vector<std::string> englishWords() {
  const AttendeeTexts& e = *AttendeeTexts::english();
  // The pending line contains a number, so instead of one whole text its telltale words "pending"
  // and "scan(s)" are listed, which match at any count.
  return {e.title,          e.prompt,     e.reading,  e.loading,  e.checkedIn,       e.checkedOut,
          e.extended,       e.unexpected, e.buffered, e.willSync, e.connectionError, e.queueFull,
          e.unreadableCode, e.quit,       "pending",  "scan(s)"};
}

TEST(Languages, EveryScreenFitsAndIsCentredIn80x24WithNoEnglishLeft) {
  for (const std::string& language : translated()) {
    const std::shared_ptr<const AttendeeTexts> texts = textsOf(language);
    for (const Screen& s : screens(texts, 80, 24)) {
      SCOPED_TRACE(language + ": " + s.name);
      const std::string view = s.model.view();
      const std::vector<std::string> rows = lines(view);
      // The final newline leaves one empty piece after the last row.
      ASSERT_LE(rows.size(), 25u);
      EXPECT_EQ(rows.back(), "");
      // Each line of the block stands in the middle by its cells.
      Model unplaced = s.model;
      // A size of zero makes view return the block without its placement, which gives the test the
      // exact lines to look for in the placed view.
      unplaced.width = 0;
      unplaced.height = 0;
      const std::vector<std::string> block = lines(unplaced.view());
      // Must hold before the subtraction below, which is unsigned and would wrap round, and before
      // rows is indexed with top + i.
      ASSERT_LE(block.size() + 1, rows.size());
      const std::size_t top = rows.size() - 1 - block.size();
      // The view is padded above but not below. A block of 10 lines gives 7 blank rows, 10 lines
      // and the final empty piece, 18 in all, so top is 18 - 1 - 10 = 7, which equals (24 - 10) /
      // 2.
      EXPECT_EQ(top, (24 - block.size()) / 2);
      int content = 0;
      for (std::size_t i = 0; i < block.size(); ++i) {
        const std::size_t cells = termstyle::displayWidth(block[i]);
        EXPECT_LE(cells, 80u) << stripAnsi(block[i]);
        // An odd remainder goes to the right: a line of 21 cells has 29 spaces before it, and the
        // division drops the half.
        EXPECT_EQ(rows[top + i], std::string((80 - cells) / 2, ' ') + block[i]);
        // Style codes are removed first, since a styled line of spaces would otherwise count as
        // content.
        content += stripAnsi(block[i]).find_first_not_of(' ') != std::string::npos ? 1 : 0;
      }
      // Without a minimum, a blank view would pass the width, centring and leftover English
      // checks.
      EXPECT_GE(content, 3);
      const std::string plain = stripAnsi(view);
      for (const std::string& english : englishWords()) {
        EXPECT_EQ(plain.find(english), std::string::npos) << english << " in\n" << plain;
      }
      EXPECT_NE(plain.find(texts->title), std::string::npos);
      EXPECT_NE(plain.find(texts->quit), std::string::npos);
    }
  }
}

TEST(Languages, CardsShowTheTranslatedTexts) {
  const std::shared_ptr<const AttendeeTexts> de = textsOf("de");
  const std::vector<Screen> all = screens(de, 80, 24);
  const auto plain = [&all](std::string_view name) {
    for (const Screen& s : all) {
      if (s.name == name) {
        return stripAnsi(s.model.view());
      }
    }
    // A name that matches no card gives an empty string, so a typing error in the table below
    // fails its text checks instead of passing unseen.
    return std::string();
  };
  // The German is written out here rather than taken from the loaded texts, so a text that lands
  // in the wrong field is noticed. "timed out" stays as it is because the error's own message is
  // shown untranslated.
  const struct {
    const char* screen;
    std::vector<std::string> texts;
  } cases[] = {
      {"ready", {"Check-in-Terminal", "Bitte Chip scannen...", "Esc zum Beenden"}},
      {"reading", {"Wird gelesen: 0042"}},
      {"loading", {"Scan wird verarbeitet..."}},
      {"checkin", {"EINGECHECKT", "Ada", "Expo"}},
      {"checkout", {"AUSGECHECKT", "Ada"}},
      {"checkout extended", {"AUSGECHECKT (Verl\xc3\xa4ngert)"}},
      {"unexpected", {"Unerwartete Antwort"}},
      {"connection error", {"Verbindungsfehler", "timed out"}},
      {"buffered, 1 pending",
       {"SCAN GESPEICHERT (Offline)",
        "Wird automatisch \xc3\xbc"
        "bertragen, sobald die Verbindung wieder steht",
        "Esc zum Beenden | 1 Scan wartet auf \xc3\x9c"
        "bertragung"}},
      {"buffered, 2 pending",
       {"Esc zum Beenden | 2 Scans warten auf \xc3\x9c"
        "bertragung"}},
      {"queue full", {"Zu viele Scans in der Warteschlange - bitte erneut scannen"}},
      {"unreadable code",
       {"Chip nicht lesbar: Leseger\xc3\xa4t muss Dezimalziffern senden - bitte erneut scannen"}},
  };
  for (const auto& c : cases) {
    const std::string shown = plain(c.screen);
    for (const std::string& text : c.texts) {
      EXPECT_NE(shown.find(text), std::string::npos) << c.screen << ": " << text << "\n" << shown;
    }
  }
}

TEST(Languages, HeadlinesAreBlockLettersIn160x48) {
  for (const std::string& language : translated()) {
    const std::shared_ptr<const AttendeeTexts> texts = textsOf(language);
    // A refusal is a sentence: it has no headline, and shows whole as text.
    const std::map<std::string, std::string> refusals = {
        {"queue full", texts->queueFull}, {"unreadable code", texts->unreadableCode}};
    for (const Screen& s : screens(texts, 160, 48)) {
      // The ready, reading and loading cards have no result, and so no headline to check.
      if (!s.model.result) {
        continue;
      }
      SCOPED_TRACE(language + ": " + s.name);
      const std::string view = s.model.view();
      const std::string plain = stripAnsi(view);
      for (const std::string& row : lines(view)) {
        EXPECT_LE(termstyle::displayWidth(row), 160u);
      }
      // 48 rows, plus the empty piece that lines returns after the final newline.
      EXPECT_LE(lines(view).size(), 49u);
      if (const auto refusal = refusals.find(s.name); refusal != refusals.end()) {
        EXPECT_NE(plain.find(refusal->second), std::string::npos) << plain;
        continue;
      }
      // Either the full block or the upper half block will do as proof of block letters, so the
      // test does not depend on which glyph set the view picked.
      EXPECT_TRUE(plain.find("\u2588") != std::string::npos ||
                  plain.find("\u2580") != std::string::npos)
          << plain;
      // The headline is not also there as text.
      for (const std::string& h : {texts->checkedIn, texts->checkedOut, texts->buffered,
                                   texts->unexpected, texts->connectionError}) {
        // Finding the words as plain text would mean the headline was drawn twice, or not enlarged
        // at all.
        EXPECT_EQ(plain.find(h), std::string::npos) << h;
      }
    }
  }
}

// The panel's pictures, drawn as the panel draws them.
oled::Frame drawn(std::vector<std::pair<int, std::string>> rows) {
  // Builds the expected picture from pairs of height and text, independently of panelPicture, so
  // comparing frames checks the position of each line as well as its words.
  oled::Frame img = oled::newFrame();
  for (const auto& [y, text] : rows) {
    oled::drawCentered(img, y, text);
  }
  return img;
}

TEST(Languages, PanelPicturesHoldTheTranslatedTexts) {
  std::map<std::string, oled::Frame> english;
  for (const Screen& s : screens(AttendeeTexts::english(), 80, 24)) {
    // Kept by card name, so that each translated picture can be compared with the English one for
    // the same card.
    english[s.name] = oled::frameOf(panelPicture(s.model));
  }
  // The cards that may look as in English: Spanish's panel word for an error
  // is English's, and a failure's text is the transport's own.
  const std::set<std::pair<std::string, std::string>> asInEnglish = {{"es", "connection error"}};
  for (const std::string& language : translated()) {
    const std::shared_ptr<const AttendeeTexts> texts = textsOf(language);
    const PanelTexts& p = *texts->panel;
    // The reading card is expected to look like the ready one, because the panel does not show the
    // digits typed so far.
    std::map<std::string, oled::Frame> want = {
        {"ready", drawn({{28, p.ready}})},
        {"reading", drawn({{28, p.ready}})},
        {"loading", drawn({{28, p.loading}})},
        {"checkin", drawn({{13, p.checkedIn}, {33, "Ada"}, {50, "Expo"}})},
        {"checkout", drawn({{13, p.checkedOut}, {33, "Ada"}, {50, "Expo"}})},
        {"checkout extended", drawn({{13, p.checkoutExtended}, {33, "Ada"}, {50, "Expo"}})},
        {"connection error", drawn({{13, p.error}, {33, "timed out"}})},
        {"buffered, 1 pending", drawn({{20, p.buffered}, {40, p.offline}})},
        {"buffered, 2 pending", drawn({{20, p.buffered}, {40, p.offline}})},
    };
    // The error lines are the panel's own cut of the text.
    for (const auto& [name, message] :
         {std::pair{"unexpected", texts->unexpected}, std::pair{"queue full", texts->queueFull},
          std::pair{"unreadable code", texts->unreadableCode}}) {
      const std::vector<std::string> cut = oled::wrapText(message, oled::kMaxLen);
      std::vector<std::pair<int, std::string>> rows = {{13, p.error}, {33, cut.at(0)}};
      // The panel has room for two lines of a message, at heights 33 and 47; a third piece or
      // later is not drawn.
      if (cut.size() > 1) {
        rows.emplace_back(47, cut[1]);
      }
      want[name] = drawn(rows);
    }
    for (const Screen& s : screens(texts, 80, 24)) {
      SCOPED_TRACE(language + ": " + s.name);
      // A card added to screens without an expected picture stops here by name, before at() would
      // throw.
      ASSERT_EQ(want.count(s.name), 1u);
      const oled::Frame shown = oled::frameOf(panelPicture(s.model));
      EXPECT_EQ(shown, want.at(s.name));
      // No English left: the picture is not the English card's.
      if (asInEnglish.count({language, s.name}) == 0) {
        EXPECT_NE(shown, english.at(s.name));
      }
    }
  }
  // German, spelt out: the panel's words and the umlaut's own glyph.
  const std::shared_ptr<const AttendeeTexts> german = textsOf("de");
  const PanelTexts& de = *german->panel;
  // The pictures above take their words from the same loaded texts as the model, so a few are also
  // compared with literals to show that the right translation was loaded.
  EXPECT_EQ(de.ready, "Chip scannen...");
  EXPECT_EQ(de.checkedIn, "EINGECHECKT");
  EXPECT_EQ(de.buffered, "SCAN GESPEICHERT");
  EXPECT_EQ(textsOf("es")->panel->offline, "(Sin conexi\xc3\xb3n)");
}

// Block letters draw Latin-1's letters with their marks.
TEST(Languages, BlockLettersDrawLatin1Letters) {
  for (const auto& [marked, plain] : {std::pair{"\xc3\x9c", "U"}, std::pair{"\xc3\xa4", "a"},
                                      std::pair{"\xc3\x89", "E"}, std::pair{"\xc3\xa7", "c"}}) {
    SCOPED_TRACE(plain);
    // Both letters are in the text that sets the height, so the marked and the plain one are drawn
    // with the same number of rows. The difference checked below then comes from the mark, not
    // from extra rows.
    const std::string frame = std::string(marked) + plain;
    const std::vector<std::string> rows = blockRows(marked, 1, BlockGlyphs::fullBlocks, frame);
    EXPECT_EQ(rows.size(), blockRowCount(frame, 1, BlockGlyphs::fullBlocks));
    EXPECT_NE(rows, blockRows(plain, 1, BlockGlyphs::fullBlocks, frame));
  }
}

TEST(ShowNames, FalseKeepsTheNameOffTheScreenAndThePanel) {
  for (const std::string& language : {std::string("en"), std::string("de")}) {
    // The small size shows the card as text and the large one in block letters, and the name must
    // stay away in both.
    for (const auto& [w, h] : {std::pair{80, 24}, std::pair{160, 48}}) {
      SCOPED_TRACE(language + " " + std::to_string(w));
      Model m;
      m.width = w;
      m.height = h;
      m.texts = textsOf(language);
      m.showNames = false;
      for (const bool extended : {false, true}) {
        for (const char* type : {"checkin", "checkout"}) {
          m.result = CheckinResponse{type, "", "Ada Lovelace", "Engines 2026", extended};
          const std::string plain = stripAnsi(m.view());
          EXPECT_EQ(plain.find("Ada"), std::string::npos) << plain;
          EXPECT_NE(plain.find("Engines 2026"), std::string::npos) << plain;
          const PanelPicture picture = panelPicture(m);
          EXPECT_EQ(picture.name, "");
          EXPECT_EQ(picture.event, "Engines 2026");
          const PanelTexts& p = *m.texts->panel;
          // The extended flag matters for a checkout only; a checkin that carries it still gets
          // the plain checked-in label.
          const std::string& label = std::string(type) == "checkin" ? p.checkedIn
                                     : extended                     ? p.checkoutExtended
                                                                    : p.checkedOut;
          // The event stays at height 50 and the name's place at 33 is left blank; the lines do
          // not close up.
          EXPECT_EQ(oled::frameOf(picture), drawn({{13, label}, {50, "Engines 2026"}}));
        }
      }
      // Shown, as by default, the name is there.
      m.showNames = true;
      // The same model is used again with the name allowed, which shows that the missing name
      // above was due to the setting and not to the card.
      m.result = CheckinResponse{"checkin", "", "Ada Lovelace", "Engines 2026", false};
      EXPECT_NE(stripAnsi(m.view()).find("Ada Lovelace"), std::string::npos);
      EXPECT_EQ(panelPicture(m).name, "Ada Lovelace");
    }
  }
}

}  // namespace
}  // namespace vantry

// The terminal screen: a pure function of the model.
#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "font/font.hpp"
#include "styles/styles.hpp"
#include "termstyle/termstyle.hpp"
#include "ui/block_letters.hpp"
#include "ui/ui.hpp"
#include "utf8/properties.hpp"
#include "utf8/utf8.hpp"

namespace vantry {

namespace {

// Where a text from the server may stand: so many lines of so many cells.
struct Room {
  std::size_t lines;
  std::size_t columns;
};

// Until the loop has reported the window, texts are bounded as for a
// classic terminal.
constexpr int kDefaultWidth = 80;
constexpr int kDefaultHeight = 24;

// Rows of the window left for the card's server texts, once the title, the
// footer, the blank lines, the card's other lines `fixed` and the row the
// final newline adds are taken off; at least one row.
std::size_t rowsLeft(const Model& m, int fixed) {
  const int height = m.height > 0 ? m.height : kDefaultHeight;
  return static_cast<std::size_t>(std::max(1, height - fixed - 1));
}

std::size_t columns(const Model& m) {
  return static_cast<std::size_t>(m.width > 0 ? m.width : kDefaultWidth);
}

constexpr std::string_view kCut = "...";

// Texts from the server (and failure texts, which may quote its answer) are
// shown, never obeyed: a control character would let an answer move the
// cursor, clear the screen or restyle the kiosk's terminal, and a format
// character (category Cf, U+202E among them) reorder or hide what is shown.
// Each one other than tab and the line breaks becomes U+FFFD.
//
// The text is cut to the room before it is styled, since styling pads every
// line to the widest: an answer of long lines and many line feeds would
// otherwise grow to gigabytes. A cut line or a dropped rest shows "...".
std::string shown(std::string_view text, Room room) {
  const bool markable = room.columns >= kCut.size();
  std::string out;
  for (std::size_t i = 0, line = 1;; ++line) {
    const std::size_t nl = std::min(text.find('\n', i), text.size());
    // On the last row of the room, any line after it is left out.
    bool cut = line == room.lines && nl < text.size();
    std::size_t cells = 0;
    const std::size_t start = out.size();
    std::size_t fits = start;  // where the line ends if "..." has to follow
    for (; i < nl;) {
      const utf8::Decoded d = utf8::decode(text, i);
      const char32_t cp = d.cp;
      const bool control = (utf8::isControl(cp) && cp != '\t' && cp != '\r') ||
                           (cp != utf8::kInvalid && utf8::isFormat(cp));
      const std::size_t width = cp == '\t'                        ? utf8::kTabCells
                                : cp == utf8::kInvalid || control ? 1
                                                                  : utf8::cellWidth(cp);
      // Characters of no width (combining marks) count by their bytes.
      if (cells + width > room.columns || out.size() - start + d.size > 8 * room.columns) {
        cut = true;
        break;
      }
      if (control) {
        utf8::append(out, utf8::kReplacement);
      } else {
        out.append(text.substr(i, d.size));  // invalid bytes stay: measured as U+FFFD anyway
      }
      cells += width;
      i += d.size;
      if (cells + kCut.size() <= room.columns) {
        fits = out.size();
      }
    }
    if (cut && markable) {
      out.resize(fits);
      out.append(kCut);
    }
    if (nl >= text.size() || line == room.lines) {
      return out;
    }
    out.push_back('\n');
    i = nl + 1;
  }
}

std::string footer(const AttendeeTexts& words, int bufferCount) {
  if (bufferCount <= 0) {
    return kioskStyles().footerStyle.render(words.quit);
  }
  return kioskStyles().footerStyle.render(words.quit + " | " + words.pendingSync(bufferCount));
}

// A headline that may take two lines in block letters: broken at the blank
// that leaves the longer line shortest ("SCAN BUFFERED" over "(Offline)").
std::vector<std::string_view> twoLines(std::string_view text) {
  std::vector<std::string_view> best;
  std::size_t widest = font::glyphCount(text);
  for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', at + 1)) {
    const std::string_view first = text.substr(0, at);
    const std::string_view second = text.substr(at + 1);
    const std::size_t w = std::max(font::glyphCount(first), font::glyphCount(second));
    if (w < widest) {
      widest = w;
      best = {first, second};
    }
  }
  return best;
}

// Every character has a glyph of its own in the font.
bool drawable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.cp == utf8::kInvalid || !font::hasGlyph(d.cp)) {
      return false;
    }
    i += d.size;
  }
  return true;
}

// A window has room for a headline in block letters from 100 columns and 30
// rows on (a board's console on a monitor is 128x48 or 240x67). Below that
// the card is the classic one of an 80x24 terminal, line for line.
constexpr int kBlockMinWidth = 100;
constexpr int kBlockMinHeight = 30;
// Cells the headline keeps free on each side when it is too wide for four
// fifths of the window even unscaled.
constexpr int kBlockMargin = 2;

// A headline in block letters: its text, the lines it is drawn in and their
// scale; scale 0 means no room, and the headline is one line of styled text
// as in a small window.
struct BlockHeadline {
  std::string_view text;
  std::vector<std::string_view> lines;
  int scale = 0;
  BlockGlyphs glyphs = BlockGlyphs::halfBlocks;

  // Cell rows of one line; every line has as many.
  std::size_t lineRows() const { return blockRowCount(text, scale, glyphs); }
  // Cell rows, the blank row between two lines included.
  std::size_t rows() const { return lines.size() * (lineRows() + 1) - 1; }
};

// The least a block headline is high, where it is drawn at all.
constexpr std::size_t kBlockMinRows = 5;

// How the headline `text` is drawn in block letters in m's window, either
// whole on one line or broken into `parts` (which joined by blanks make the
// text), whichever gets the larger letters, or else keeps within four fifths
// of the width; rowsBeside are the rows of the screen besides the headline,
// at their fewest. Scale 0 when the window is small, the font has no glyph
// for a character of the text or the letters don't fit.
BlockHeadline blockHeadline(const Model& m,
                            std::string_view text,
                            std::vector<std::string_view> parts,
                            int rowsBeside) {
  BlockHeadline best;
  best.glyphs = m.halfBlocks ? BlockGlyphs::halfBlocks : BlockGlyphs::fullBlocks;
  if (m.width < kBlockMinWidth || m.height < kBlockMinHeight || text.empty() ||
      text.size() > 2 * static_cast<std::size_t>(m.width)) {
    return best;
  }
  if (!drawable(text)) {
    return best;
  }
  const std::size_t budget = static_cast<std::size_t>(m.width) * 4 / 5;
  const std::size_t wide = static_cast<std::size_t>(m.width - 2 * kBlockMargin);
  // The final newline's row is the one a full window would lose.
  const std::size_t high = static_cast<std::size_t>(m.height - 1 - rowsBeside);

  std::vector<std::vector<std::string_view>> layouts = {{text}};
  if (parts.size() > 1) {
    layouts.push_back(std::move(parts));
  }
  bool bestWithin = false;
  const auto fits = [&](const BlockHeadline& h) {
    return h.rows() <= high && h.lineRows() >= kBlockMinRows;
  };
  for (const auto& lines : layouts) {
    std::size_t pixels = 0;
    for (std::string_view line : lines) {
      pixels = std::max(pixels, blockPixelWidth(line));
    }
    BlockHeadline h{text, lines, static_cast<int>(budget / pixels), best.glyphs};
    // Too wide for four fifths: unscaled, it may still take the window
    // less its margins.
    if (h.scale == 0 && pixels <= wide) {
      h.scale = 1;
    }
    // Each step of scale adds half a row at least.
    h.scale = std::min(h.scale, static_cast<int>(std::min<std::size_t>(2 * high, 1 << 16)));
    while (h.scale > 0 && !fits(h)) {
      --h.scale;
    }
    // The larger letters win; of equal ones, those within four fifths, and
    // then the single line.
    const bool within = static_cast<std::size_t>(h.scale) * pixels <= budget;
    if (h.scale > best.scale || (h.scale == best.scale && h.scale > 0 && within && !bestWithin)) {
      best = h;
      bestWithin = within;
    }
  }
  return best;
}

// The headline in its style: block letters, each line centred on its own,
// or one line of text.
std::string headline(const BlockHeadline& h, std::string_view text, const termstyle::Style& style) {
  if (h.scale == 0) {
    return style.render(text);
  }
  std::string out;
  for (std::string_view line : h.lines) {
    if (!out.empty()) {
      out += "\n\n";
    }
    std::string rows;
    for (const std::string& row : blockRows(line, h.scale, h.glyphs, h.text)) {
      if (!rows.empty()) {
        rows.push_back('\n');
      }
      rows += row;
    }
    out += style.render(rows);
  }
  return out;
}

// Rows that a block headline adds to the one line of a small window's.
int extraRows(const BlockHeadline& h) {
  return h.scale == 0 ? 0 : static_cast<int>(h.rows()) - 1;
}

// The card of a verdict. The screen's rows besides the headline: the title,
// the footer and the blank lines after the one and before the other, and the
// card's own.
std::string verdictCard(const Model& m, const CheckinResponse& r) {
  const KioskStyles& s = kioskStyles();
  const AttendeeTexts& words = *m.texts;
  std::string label;
  int extra = 0;
  switch (verdictKind(r)) {
    case VerdictKind::checkin: {
      const BlockHeadline h = blockHeadline(m, words.checkedIn, {}, 7);
      label = headline(h, words.checkedIn, s.checkinStyle);
      extra = extraRows(h);
      break;
    }
    case VerdictKind::checkout: {
      const std::string text =
          r.extended ? words.checkedOut + " " + words.extended : words.checkedOut;
      std::vector<std::string_view> parts;
      if (r.extended) {
        parts = twoLines(text);
      }
      const BlockHeadline h = blockHeadline(m, text, std::move(parts), 7);
      label = headline(h, text, s.checkoutStyle);
      extra = extraRows(h);
      break;
    }
    case VerdictKind::error: {
      // The server's refusal is its own headline when it is one short line.
      const BlockHeadline h = blockHeadline(m, r.message, {}, 4);
      if (h.scale > 0) {
        return headline(h, r.message, s.errorStyle);
      }
      return s.errorStyle.render(shown(r.message, {rowsLeft(m, 4), columns(m)}));
    }
    case VerdictKind::unexpected: {
      const BlockHeadline h = blockHeadline(m, words.unexpected, twoLines(words.unexpected), 4);
      return headline(h, words.unexpected, s.errorStyle);
    }
  }
  if (!m.showNames) {
    // The event alone below the verdict: the name stays off the screen.
    return label + "\n\n" +
           s.eventStyle.render(shown(r.eventTitle, {rowsLeft(m, 6 + extra), columns(m)}));
  }
  // The name and the event title share what is left.
  const std::size_t both = std::max<std::size_t>(2, rowsLeft(m, 6 + extra));
  const std::size_t nameRows = both / 2;
  return label + "\n\n" + s.nameStyle.render(shown(r.name, {nameRows, columns(m)})) + "\n" +
         s.eventStyle.render(shown(r.eventTitle, {both - nameRows, columns(m)}));
}

// The card of an outcome, below the title.
struct OutcomeCard {
  const Model& m;

  std::string operator()(const Buffered&) const {
    const KioskStyles& s = kioskStyles();
    const AttendeeTexts& words = *m.texts;
    const BlockHeadline h = blockHeadline(m, words.buffered, twoLines(words.buffered), 6);
    return headline(h, words.buffered, s.bufferedStyle) + "\n\n" +
           s.promptStyle.render(words.willSync);
  }
  std::string operator()(const Error& err) const {
    const KioskStyles& s = kioskStyles();
    const AttendeeTexts& words = *m.texts;
    const BlockHeadline h =
        blockHeadline(m, words.connectionError, twoLines(words.connectionError), 6);
    return headline(h, words.connectionError, s.errorStyle) + "\n\n" +
           s.errorStyle.render(shown(err.message(), {rowsLeft(m, 6 + extraRows(h)), columns(m)}));
  }
  std::string operator()(const CheckinResponse& r) const { return verdictCard(m, r); }
};

std::string content(const Model& m) {
  const KioskStyles& s = kioskStyles();
  const AttendeeTexts& words = *m.texts;
  const std::string title = s.titleStyle.render("  " + words.title + "  ");
  if (m.result) {
    return title + "\n\n" + std::visit(OutcomeCard{m}, *m.result);
  }
  if (m.loading) {
    return title + "\n\n" + s.spinnerStyle.render(m.spinner.frame()) + " " + words.loading;
  }
  const std::string prompt = m.input.empty() ? words.prompt : words.reading + " " + m.input;
  return title + "\n\n" + s.promptStyle.render(prompt);
}

}  // namespace

std::string Model::view() const {
  return placeCentered(content(*this) + "\n\n" + footer(*texts, bufferCount), width, height);
}

// Lines are measured in terminal cells, escape sequences left out, as the
// styles measure them when they pad a block: a wide character takes two, a
// combining mark none.
std::string placeCentered(const std::string& content, int width, int height) {
  if (width == 0 || height == 0) {
    return content;
  }
  std::vector<std::string_view> lines;
  std::string_view rest = content;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  const long long n = static_cast<long long>(lines.size());
  const long long top = (height - n) / 2;
  std::string out;
  out.reserve(content.size() + static_cast<std::size_t>(width) * lines.size());
  out.append(static_cast<std::size_t>(top > 0 ? top : 0), '\n');
  for (std::string_view line : lines) {
    const long long measure = static_cast<long long>(termstyle::displayWidth(line));
    const long long left = (width - measure) / 2;
    out.append(static_cast<std::size_t>(left > 0 ? left : 0), ' ');
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace vantry

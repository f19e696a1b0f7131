// The terminal screen: a pure function of the model.
#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "styles/styles.hpp"
#include "termstyle/termstyle.hpp"
#include "ui/ui.hpp"
#include "utf8/escape.hpp"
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
      const std::size_t width = cp == '\t'                        ? 8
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

std::string footer(int bufferCount) {
  if (bufferCount <= 0) {
    return kioskStyles().footerStyle.render("Press Esc to quit");
  }
  return kioskStyles().footerStyle.render(
      strprintf("Press Esc to quit | %d scan(s) pending sync", bufferCount));
}

// The card of a verdict.
std::string verdictCard(const Model& m, const CheckinResponse& r) {
  const KioskStyles& s = kioskStyles();
  std::string label;
  switch (verdictKind(r)) {
    case VerdictKind::checkin:
      label = s.checkinStyle.render("CHECKED IN");
      break;
    case VerdictKind::checkout:
      label = s.checkoutStyle.render(r.extended ? "CHECKED OUT (Extended)" : "CHECKED OUT");
      break;
    case VerdictKind::error:
      return s.errorStyle.render(shown(r.message, {rowsLeft(m, 4), columns(m)}));
    case VerdictKind::unexpected:
      return s.errorStyle.render("Unexpected response");
  }
  // The name and the event title share what is left.
  const std::size_t both = std::max<std::size_t>(2, rowsLeft(m, 6));
  const std::size_t nameRows = both / 2;
  return label + "\n\n" + s.nameStyle.render(shown(r.name, {nameRows, columns(m)})) + "\n" +
         s.eventStyle.render(shown(r.eventTitle, {both - nameRows, columns(m)}));
}

// The card of an outcome, below the title.
struct OutcomeCard {
  const Model& m;

  std::string operator()(const Buffered&) const {
    const KioskStyles& s = kioskStyles();
    return s.bufferedStyle.render("SCAN BUFFERED (Offline)") + "\n\n" +
           s.promptStyle.render("Will sync automatically when connection returns");
  }
  std::string operator()(const Error& err) const {
    const KioskStyles& s = kioskStyles();
    return s.errorStyle.render("Connection Error") + "\n\n" +
           s.errorStyle.render(shown(err.message(), {rowsLeft(m, 6), columns(m)}));
  }
  std::string operator()(const CheckinResponse& r) const { return verdictCard(m, r); }
};

std::string content(const Model& m) {
  const KioskStyles& s = kioskStyles();
  const std::string title = s.titleStyle.render("  Check-in Kiosk  ");
  if (m.result) {
    return title + "\n\n" + std::visit(OutcomeCard{m}, *m.result);
  }
  if (m.loading) {
    return title + "\n\n" + s.spinnerStyle.render(m.spinner.frame()) + " Processing scan...";
  }
  const std::string prompt = m.input.empty() ? "Scan your tag..." : "Reading: " + m.input;
  return title + "\n\n" + s.promptStyle.render(prompt);
}

}  // namespace

std::string Model::view() const {
  return placeCentered(content(*this) + "\n\n" + footer(bufferCount), width, height);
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

std::string stripAnsi(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += utf8::escapeSequence(std::string_view(s).substr(i)).size;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s, i);
    if (d.cp == utf8::kInvalid) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s, i, d.size);
    }
    i += d.size;
  }
  return out;
}

}  // namespace vantry

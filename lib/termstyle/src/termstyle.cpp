/*
 * Wraps text in SGR escape sequences and pads it into a rectangular block. The colour and
 * attribute setters rebuild the sequences for each depth at once, so render only picks a set by
 * depth and copies it. Render first expands tabs and CRLF, then sends a single line without
 * vertical padding straight to appendLine and everything else to renderBlock, which measures rows
 * with displayWidth to fill them to equal width. At depth none the escapes vanish, but tab
 * expansion, padding and fill still happen.
 */
#include "termstyle/termstyle.hpp"

#include <algorithm>
#include <vector>

#include "termstyle/palette.hpp"
#include "utf8/escape.hpp"
#include "utf8/properties.hpp"
#include "utf8/utf8.hpp"

namespace vantry::termstyle {
namespace {

constexpr std::string_view kEsc = "\x1b[";
constexpr std::string_view kReset = "\x1b[0m";

// Relies on the order of the ColorDepth enumerators, none being 0; sgr_ has one slot for each, so
// a new depth needs a larger array.
std::size_t depthIndex(ColorDepth depth) {
  return static_cast<std::size_t>(depth);
}

// Which side of a cell a colour paints.
enum class Layer { foreground, background };

// The code of a palette colour; below 16 always the basic form, above it the
// palette form at 256 colours or the nearest basic colour at 16.
std::string colorCode(int palette, Layer layer, ColorDepth depth) {
  int n = palette;
  // The reduced number is 0-15, so it falls into one of the basic forms below and never reaches
  // the palette form.
  if (n >= 16 && depth == ColorDepth::ansi16) {
    n = nearestBasicColor(static_cast<std::uint8_t>(n));
  }
  if (n < 8) {
    return std::to_string((layer == Layer::background ? 40 : 30) + n);
  }
  // The bright colours have their own code range: 9 gives 90 + 9 - 8 = 91 as foreground and 101 as
  // background.
  if (n < 16) {
    return std::to_string((layer == Layer::background ? 100 : 90) + n - 8);
  }
  return (layer == Layer::background ? "48;5;" : "38;5;") + std::to_string(n);
}

// No codes must give an empty string, not "ESC[m", which terminals take as a reset; callers also
// test for emptiness to decide whether a closing reset is due.
std::string sequence(const std::string& codes) {
  if (codes.empty()) {
    return {};
  }
  return std::string(kEsc) + codes + "m";
}

// Lets render skip the copy when normalise would change nothing.
bool needsNormalising(std::string_view text) {
  return text.find('\t') != std::string_view::npos || text.find("\r\n") != std::string_view::npos;
}

// Tabs become their spaces (utf8::kTabCells) and CRLF a bare newline; a lone
// CR stays.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t') {
      out.append(utf8::kTabCells, ' ');
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Each run of spaces opens and resets its own colour, so nothing leaks into what follows. With an
// empty open the spaces go out bare.
void appendSpaces(std::string& out, const std::string& open, std::size_t count) {
  if (count == 0) {
    return;
  }
  out += open;
  out.append(count, ' ');
  if (!open.empty()) {
    out += kReset;
  }
}

std::size_t clampCount(int n) {
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\x1b') {
      i += utf8::escapeSequence(text.substr(i)).size;
      continue;
    }
    // Printable ASCII takes one cell each, so the common case skips decoding.
    if (utf8::isPrintableAscii(static_cast<unsigned char>(c))) {
      ++width;
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.cp == utf8::kInvalid) {
      ++width;  // shown as one replacement character
    } else if (d.cp == '\t') {
      width += utf8::kTabCells;
    } else {
      width += utf8::cellWidth(d.cp);
    }
    i += d.size;
  }
  return width;
}

Style& Style::bold(bool on) {
  bold_ = on;
  rebuild();
  return *this;
}

Style& Style::italic(bool on) {
  italic_ = on;
  rebuild();
  return *this;
}

Style& Style::foreground(int palette) {
  fg_ = palette >= 0 && palette <= 255 ? palette : -1;
  rebuild();
  return *this;
}

Style& Style::background(int palette) {
  bg_ = palette >= 0 && palette <= 255 ? palette : -1;
  rebuild();
  return *this;
}

// No rebuild here: the stored sequences don't depend on padding, which is read at render time.
Style& Style::padding(int top, int right, int bottom, int left) {
  padTop_ = std::max(top, 0);
  padRight_ = std::max(right, 0);
  padBottom_ = std::max(bottom, 0);
  padLeft_ = std::max(left, 0);
  return *this;
}

// Every setter that changes a colour or attribute must call this, or render keeps using the old
// sequences. A default Style needs no call, as its empty strings already match having nothing set.
void Style::rebuild() {
  // Without colour nothing is emitted at all, bold and italic included.
  sgr_[depthIndex(ColorDepth::none)] = Sgr{};
  for (const ColorDepth depth : {ColorDepth::ansi16, ColorDepth::ansi256}) {
    std::string codes;
    const auto add = [&codes](const std::string& code) {
      if (!codes.empty()) {
        codes += ';';
      }
      codes += code;
    };
    if (bold_) {
      add("1");
    }
    if (italic_) {
      add("3");
    }
    if (fg_ >= 0) {
      add(colorCode(fg_, Layer::foreground, depth));
    }
    if (bg_ >= 0) {
      add(colorCode(bg_, Layer::background, depth));
    }
    Sgr& sgr = sgr_[depthIndex(depth)];
    sgr.open = sequence(codes);
    // Padding carries the background alone. Bold with foreground 1 and background 4 gives open
    // "ESC[1;31;44m" and padOpen "ESC[44m".
    sgr.padOpen = bg_ >= 0 ? sequence(colorCode(bg_, Layer::background, depth)) : std::string();
  }
}

void Style::appendLine(std::string& out, const Sgr& sgr, std::string_view line) const {
  appendSpaces(out, sgr.padOpen, clampCount(padLeft_));
  out += sgr.open;
  out += line;
  if (!sgr.open.empty()) {
    out += kReset;
  }
  appendSpaces(out, sgr.padOpen, clampCount(padRight_));
}

std::string Style::render(std::string_view text) const {
  return render(text, processColorDepth());
}

std::string Style::render(std::string_view text, ColorDepth depth) const {
  const Sgr& sgr = sgr_[depthIndex(depth)];
  std::string normalised;
  if (needsNormalising(text)) {
    normalised = normalise(text);
    // text now views normalised, which therefore has to live until the function returns.
    text = normalised;
  }
  // Bytes one line can add around its text: three opening sequences, three resets and the side
  // padding. It only sizes the reserve.
  const std::size_t perLine = sgr.open.size() + kReset.size() +
                              2 * (sgr.padOpen.size() + kReset.size()) + clampCount(padLeft_) +
                              clampCount(padRight_);

  // The common case, one line: nothing to measure.
  if (padTop_ == 0 && padBottom_ == 0 && text.find('\n') == std::string_view::npos) {
    std::string out;
    out.reserve(text.size() + perLine);
    appendLine(out, sgr, text);
    return out;
  }
  return renderBlock(text, sgr, perLine);
}

std::string Style::renderBlock(std::string_view text, const Sgr& sgr, std::size_t perLine) const {
  // Padding rows above and below are blank; every row is then filled with
  // spaces after its reset up to the widest, so the block stays rectangular.
  struct Row {
    std::string_view text;
    bool blank;
    std::size_t width;
  };
  // The rows are views into text, so nothing is copied until the output is built.
  std::vector<Row> rows;
  const std::size_t sides = clampCount(padLeft_) + clampCount(padRight_);
  rows.insert(rows.end(), clampCount(padTop_), Row{{}, true, 0});
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    // On the last line end is npos and the count is huge, which substr clamps to the rest of the
    // text. A trailing newline yields one more, empty row: "a\n" makes two.
    const std::string_view line = text.substr(start, end - start);
    rows.push_back(Row{line, false, displayWidth(line) + sides});
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  rows.insert(rows.end(), clampCount(padBottom_), Row{{}, true, 0});

  std::size_t widest = 0;
  for (const Row& row : rows) {
    // The widest row sets the block's width, so the subtraction in the fill below can't go under
    // zero.
    widest = std::max(widest, row.width);
  }
  std::string out;
  out.reserve(text.size() + rows.size() * (perLine + widest + 1));
  const bool fill = rows.size() > 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      out.push_back('\n');
    }
    if (!rows[i].blank) {
      appendLine(out, sgr, rows[i].text);
    }
    if (fill) {
      // With one cell of padding on each side, "ab" and "abcd" measure 4 and 6, so the first row
      // gets two more spaces. A blank row has width 0 and is painted across the full width here.
      appendSpaces(out, sgr.padOpen, widest - rows[i].width);
    }
  }
  return out;
}

}  // namespace vantry::termstyle

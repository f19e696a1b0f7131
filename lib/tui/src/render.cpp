#include "tui/render.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "utf8/escape.hpp"
#include "utf8/properties.hpp"
#include "utf8/utf8.hpp"

namespace vantry::tui {
namespace {

constexpr char kEsc = '\x1b';

bool printableAscii(char c) {
  return utf8::isPrintableAscii(static_cast<unsigned char>(c));
}

Row fitRow(std::string_view line, int width) {
  Row row;
  bool full = false;  // a character did not fit; nothing visible follows it
  for (std::size_t i = 0; i < line.size();) {
    if (printableAscii(line[i])) {
      // A run of printable ASCII, a cell a byte, taken whole: most of a row.
      std::size_t end = i + 1;
      while (end < line.size() && printableAscii(line[end])) {
        ++end;
      }
      std::size_t fits = full ? 0 : end - i;
      if (width > 0 &&
          static_cast<std::size_t>(row.cells) + fits > static_cast<std::size_t>(width)) {
        fits = static_cast<std::size_t>(width - row.cells);
        full = true;
      }
      row.text.append(line.substr(i, fits));
      row.cells += static_cast<int>(fits);
      i = end;
      continue;
    }
    if (line[i] == kEsc) {
      // One that is broken off, or that the row ends inside, is dropped:
      // written out, it would swallow the renderer's own sequences that
      // follow.
      const utf8::EscapeSequence seq = utf8::escapeSequence(line.substr(i));
      if (seq.complete) {
        row.text.append(line.substr(i, seq.size));
      }
      i += seq.size;
      continue;
    }
    const utf8::Decoded d = utf8::decode(line, i);
    const char32_t cp = d.cp == utf8::kInvalid ? utf8::kReplacement : d.cp;
    const std::size_t start = i;
    i += d.size;
    if (cp == '\t') {
      // A tab shows as its spaces, as the styles write it, so that a row
      // looks the same whether its text was styled or not and is cut where
      // it really ends.
      for (std::size_t n = utf8::kTabCells; n > 0 && !full; --n) {
        full = width > 0 && row.cells + 1 > width;
        if (!full) {
          row.text += ' ';
          ++row.cells;
        }
      }
      continue;
    }
    // Other control characters would move the cursor behind the renderer's
    // back (a carriage return, a backspace) or start a sequence of their own
    // (C1), so they are left out.
    if (utf8::isControl(cp)) {
      continue;
    }
    const int cells = static_cast<int>(utf8::cellWidth(cp));
    if (full || (width > 0 && row.cells + cells > width)) {
      full = true;
      continue;
    }
    if (d.cp == utf8::kInvalid) {
      utf8::append(row.text, utf8::kReplacement);
    } else {
      row.text.append(line.substr(start, d.size));
    }
    row.cells += cells;
  }
  return row;
}

}  // namespace

std::vector<Row> fitRows(std::string_view view, int width, int height) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = view.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(view.substr(start));
      break;
    }
    lines.push_back(view.substr(start, end - start));
    start = end + 1;
  }
  std::size_t first = 0;
  if (height > 0 && lines.size() > static_cast<std::size_t>(height)) {
    first = lines.size() - static_cast<std::size_t>(height);
  }
  std::vector<Row> rows;
  rows.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) {
    rows.push_back(fitRow(lines[i], width));
  }
  return rows;
}

namespace {

// One row, starting from the default style so that it looks the same
// whether it is drawn with the whole frame or on its own.
void appendRow(std::string& out, const Row& row, int width) {
  out += "\x1b[0m";
  out += row.text;
  // Erasing from the last column would take away the character written
  // there, so a full row is left as it is.
  if (width <= 0 || row.cells < width) {
    out += "\x1b[K";
  }
}

void appendMoveTo(std::string& out, std::size_t row) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ";1H";
}

std::string fullFrame(const std::vector<Row>& rows, int width, int height) {
  std::string out = "\x1b[H";  // home
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      out += "\r\n";
    }
    appendRow(out, rows[i], width);
  }
  if (height <= 0 || rows.size() < static_cast<std::size_t>(height)) {
    out += "\r\n\x1b[J";  // clear what an earlier, longer frame left below
  }
  return out;
}

// Only the rows that differ from what the window shows, each at its place.
std::string changedRows(const std::vector<Row>& shown, const std::vector<Row>& rows, int width) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i >= shown.size() || shown[i].text != rows[i].text) {
      appendMoveTo(out, i);
      appendRow(out, rows[i], width);
    }
  }
  if (rows.size() < shown.size()) {
    appendMoveTo(out, rows.size());
    out += "\x1b[J";
  }
  return out;
}

}  // namespace

std::string frameBytes(std::string_view view, int width, int height) {
  return fullFrame(fitRows(view, width, height), width, height);
}

std::optional<std::string> Renderer::frame(std::string_view view, int width, int height) {
  std::vector<Row> rows = fitRows(view, width, height);
  const bool sameWindow = shown_ && shown_->width == width && shown_->height == height;
  if (sameWindow && shown_->rows == rows) {
    return std::nullopt;
  }
  // Rows can be put in place only in a window of known size.
  std::string bytes = sameWindow && width > 0 && height > 0 ? changedRows(shown_->rows, rows, width)
                                                            : fullFrame(rows, width, height);
  shown_ = Shown{width, height, std::move(rows)};
  return bytes;
}

}  // namespace vantry::tui

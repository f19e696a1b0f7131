// The renderer: how a view's text reaches the terminal.
//
// A view is drawn from the top-left corner with "\n" between rows. A row
// wider than the window is cut at the window's width in cells (escape
// sequences take none), and when there are more rows than the window has,
// only the last ones are shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::tui {

struct Row {
  std::string text;  // what to write, escape sequences included
  int cells = 0;     // how many cells it covers
  bool operator==(const Row&) const = default;
};

// The rows of `view` that fit a window of width x height cells. A width or
// height of 0 or less means that side is unknown and nothing is cut there.
std::vector<Row> fitRows(std::string_view view, int width, int height);

// The bytes that draw `view` over whatever the window showed before. Each
// row starts in the default style.
std::string frameBytes(std::string_view view, int width, int height);

// Remembers what the window shows, so that a new frame rewrites only the
// rows that changed (a turning spinner is one row) and an unchanged frame
// is not written at all.
class Renderer {
 public:
  // The bytes to write for this view, or nothing when the window already
  // shows it.
  std::optional<std::string> frame(std::string_view view, int width, int height);
  // The window must be drawn again in full (it was resized, or overwritten).
  void invalidate() { shown_.reset(); }

 private:
  struct Shown {
    int width;
    int height;
    std::vector<Row> rows;
  };
  std::optional<Shown> shown_;
};

}  // namespace vantry::tui

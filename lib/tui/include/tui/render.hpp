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
};

// The rows of `view` that fit a window of width x height cells. A width or
// height of 0 or less means that side is unknown and nothing is cut there.
std::vector<Row> fitRows(std::string_view view, int width, int height);

// The bytes that draw `view` over whatever the window showed before.
std::string frameBytes(std::string_view view, int width, int height);

// Remembers the last frame so that an unchanged one is not written again.
class Renderer {
 public:
  // The bytes to write for this view, or nothing when the screen already
  // shows it.
  std::optional<std::string> frame(std::string_view view, int width, int height);
  // The screen must be drawn again in full (it was resized, or overwritten).
  void invalidate() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace vantry::tui

// SGR styling of terminal text at a detected colour depth.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::termstyle {

enum class ColorDepth { none, ansi16, ansi256 };

// Where detection reads its inputs; tests pass their own. A missing function
// reads as an unset variable or as "not a terminal".
struct DetectInputs {
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  std::function<bool()> stdoutIsTerminal;
};

ColorDepth detectColorDepth(const DetectInputs& in);

// The real environment (getenv) and whether standard output is a terminal.
DetectInputs processDetectInputs();

// Runs detection on the first call only, even when two threads race to it;
// every call returns that first answer.
class DepthOnce {
 public:
  ColorDepth get(const DetectInputs& in);

 private:
  std::once_flag once_;
  ColorDepth depth_ = ColorDepth::none;
};

// Detected once from the real environment and standard output, on first use.
ColorDepth processColorDepth();

// Terminal cells the text takes: each character its utf8proc width (none for
// a control character), a tab its spaces (utf8::kTabCells, as render writes
// it), an invalid byte one cell, and an escape sequence none,
// as far as utf8::escapeSequence takes it (a CSI through its final byte, a
// string sequence through its BEL or ESC \).
std::size_t displayWidth(std::string_view text);

class Style {
 public:
  Style() = default;

  Style& bold(bool on = true);
  Style& italic(bool on = true);
  // Palette numbers 0-255; anything else leaves the colour absent.
  Style& foreground(int palette);
  Style& background(int palette);
  // Negative counts are taken as zero.
  Style& padding(int top, int right, int bottom, int left);

  // At the process's colour depth.
  std::string render(std::string_view text) const;
  std::string render(std::string_view text, ColorDepth depth) const;

 private:
  // The escape sequences of one depth, built whenever a property changes so
  // that rendering only copies them.
  struct Sgr {
    std::string open;     // opens a line of text; empty when there is nothing to set
    std::string padOpen;  // opens padding and fill; empty without a background
  };

  void rebuild();
  void appendLine(std::string& out, const Sgr& sgr, std::string_view line) const;
  std::string renderBlock(std::string_view text, const Sgr& sgr, std::size_t perLine) const;

  bool bold_ = false;
  bool italic_ = false;
  int fg_ = -1;
  int bg_ = -1;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  std::array<Sgr, 3> sgr_;  // indexed by ColorDepth
};

}  // namespace vantry::termstyle

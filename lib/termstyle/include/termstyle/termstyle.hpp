// SGR styling of terminal text at a detected colour depth.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::termstyle {

enum class ColorDepth { none, ansi16, ansi256 };

// Where detection reads its inputs; tests pass their own.
struct DetectInputs {
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  std::function<bool()> stdoutIsTerminal;
};

ColorDepth detectColorDepth(const DetectInputs& in);
// Detected once from the real environment and standard output, on first use.
ColorDepth processColorDepth();

class Style {
 public:
  Style& bold(bool on = true);
  Style& italic(bool on = true);
  Style& foreground(int palette);
  Style& background(int palette);
  Style& padding(int top, int right, int bottom, int left);

  // At the process's colour depth.
  std::string render(std::string_view text) const;
  std::string render(std::string_view text, ColorDepth depth) const;

 private:
  bool bold_ = false;
  bool italic_ = false;
  int fg_ = -1;
  int bg_ = -1;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
};

}  // namespace vantry::termstyle

/*
 * Picks the colour depth for terminal output from environment variables and from whether standard
 * output is a terminal. detectColorDepth applies the user's overrides first, then takes what
 * terminalDepth finds, which falls back to byTerm when no earlier check decides. Inputs are read
 * only through the functions in DetectInputs. processColorDepth runs this on the real process and
 * keeps the first answer, so later changes to the environment go unnoticed.
 */
#include <unistd.h>

#include <cstdlib>

#include "termstyle/termstyle.hpp"

namespace vantry::termstyle {
namespace {

std::optional<std::string> lookup(const DetectInputs& in, std::string_view name) {
  if (!in.getenv) {
    return std::nullopt;
  }
  return in.getenv(name);
}

// A variable set to the empty string counts as unset, so "NO_COLOR=" does not turn colour off.
bool nonEmpty(const std::optional<std::string>& v) {
  return v.has_value() && !v->empty();
}

bool isTerminal(const DetectInputs& in) {
  return in.stdoutIsTerminal && in.stdoutIsTerminal();
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

ColorDepth byTerm(const std::string& term) {
  if (term == "linux") {
    return ColorDepth::ansi16;
  }
  if (term == "wezterm" || term == "xterm-kitty") {
    return ColorDepth::ansi256;
  }
  // Must come before the "color" test: "xterm-256color" contains both strings and would otherwise
  // drop to sixteen colours.
  if (term.find("256color") != std::string::npos) {
    return ColorDepth::ansi256;
  }
  if (term.find("color") != std::string::npos || term.find("ansi") != std::string::npos) {
    return ColorDepth::ansi16;
  }
  return ColorDepth::none;
}

// What the terminal itself supports, before any forcing.
ColorDepth terminalDepth(const DetectInputs& in) {
  if (nonEmpty(lookup(in, "CI")) || !isTerminal(in)) {
    return ColorDepth::none;
  }
  if (lookup(in, "GOOGLE_CLOUD_SHELL") == "true") {
    return ColorDepth::ansi256;
  }
  // A true-colour terminal gets the palette form: every colour we use is a
  // palette number anyway.
  const std::string colorterm = lowerAscii(lookup(in, "COLORTERM").value_or(""));
  if (colorterm == "yes" || colorterm == "true" || colorterm == "24bit" ||
      colorterm == "truecolor") {
    return ColorDepth::ansi256;
  }
  return byTerm(lookup(in, "TERM").value_or(""));
}

}  // namespace

ColorDepth detectColorDepth(const DetectInputs& in) {
  const std::optional<std::string> force = lookup(in, "CLICOLOR_FORCE");
  const bool forced = nonEmpty(force) && *force != "0";
  if (nonEmpty(lookup(in, "NO_COLOR"))) {
    return ColorDepth::none;
  }
  // CLICOLOR_FORCE outranks CLICOLOR=0 but not NO_COLOR, which has already returned.
  if (lookup(in, "CLICOLOR") == "0" && !forced) {
    return ColorDepth::none;
  }
  const ColorDepth depth = terminalDepth(in);
  // Forcing only lifts none to sixteen colours. With CLICOLOR_FORCE=1, piped output and
  // TERM=xterm-256color the result is ansi16, because terminalDepth gives up before it reads TERM.
  if (depth == ColorDepth::none && forced) {
    return ColorDepth::ansi16;
  }
  return depth;
}

DetectInputs processDetectInputs() {
  DetectInputs in;
  in.getenv = [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null byte, which std::getenv requires.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
  in.stdoutIsTerminal = [] { return isatty(STDOUT_FILENO) == 1; };
  return in;
}

ColorDepth DepthOnce::get(const DetectInputs& in) {
  std::call_once(once_, [&] { depth_ = detectColorDepth(in); });
  return depth_;
}

ColorDepth processColorDepth() {
  static const DetectInputs inputs = processDetectInputs();
  static DepthOnce once;
  return once.get(inputs);
}

}  // namespace vantry::termstyle

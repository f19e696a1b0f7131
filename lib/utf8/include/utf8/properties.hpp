// Unicode properties of single characters, as utf8proc knows them.
#pragma once

#include <utf8proc.h>

#include <cstddef>

namespace vantry::utf8 {

// Category Cc: the C0 controls, DEL and the C1 controls. Written out rather
// than looked up, since every byte of terminal and log text passes here.
inline constexpr bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Space to tilde: one cell each, no lookup needed; most of any screen.
inline constexpr bool isPrintableAscii(char32_t cp) {
  return cp >= 0x20 && cp < 0x7F;
}

// Category Cf: invisible characters that change how text around them is
// shown, such as U+202E RIGHT-TO-LEFT OVERRIDE or U+200B ZERO WIDTH SPACE.
inline bool isFormat(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

// Terminal cells the character takes: 0, 1 or 2.
inline std::size_t cellWidth(char32_t cp) {
  if (isPrintableAscii(cp)) {
    return 1;
  }
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w > 0 ? static_cast<std::size_t>(w) : 0;
}

// A tab shows on the screen as this many spaces, wherever it stands: the
// styles write it so, and whatever measures or cuts a line (the view, the
// styles' padding, the renderer) counts it alike, so the line ends where it
// was measured to end.
inline constexpr std::size_t kTabCells = 4;

}  // namespace vantry::utf8

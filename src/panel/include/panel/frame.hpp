// A picture drawn in memory, pixel for pixel as the panel shows it, before
// the driver decides what to send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "font/font.hpp"
#include "panel/picture.hpp"
#include "ssd1306/geometry.hpp"

namespace vantry::oled {

// Characters of a name, event or error line: as many glyphs as the panel's
// width holds.
inline constexpr std::size_t kMaxLen = ssd1306::kWidth / font::kAdvance;

// Row-major 8-bit grey values; 0 is dark, text is drawn with 255.
using Frame = std::array<std::uint8_t, ssd1306::kWidth * ssd1306::kHeight>;

Frame newFrame();
// Draws text with its baseline on row y from pen position x.
void drawText(Frame& img, int x, int y, std::string_view text);
// Centres by the glyphs drawn: one per character, one per byte that is not
// UTF-8.
void drawCentered(Frame& img, int y, std::string_view text);
// Characters are counted as the font draws them: a UTF-8 character, or one
// byte that starts none. A cut never falls inside a character.
//
// At most maxLen characters: a longer s becomes its first maxLen - 1
// characters and ".".
std::string truncate(std::string_view s, std::size_t maxLen);
// Consecutive pieces of maxLen characters, the last holding the rest.
std::vector<std::string> wrapText(std::string_view s, std::size_t maxLen);

// The picture as the panel shows it.
Frame frameOf(const PanelPicture& picture);

}  // namespace vantry::oled

// The OLED status display's seams and its pictures, drawn in memory before the
// panel driver decides what to send.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "display/display.hpp"
#include "error/error.hpp"
#include "i2c/i2c.hpp"

namespace vantry {

// What the OLED display takes from the host. The defaults are the production
// ones; tests point them at a temporary directory, a recording bus and a
// list of log lines.
struct DisplayHost {
  // Where the "i2c-N" bus devices live.
  std::string deviceDir = i2c::kDeviceDir;
  // Opens the bus device at a path.
  std::function<Result<std::unique_ptr<i2c::Bus>>(const std::string& path)> openBus =
      i2c::DevBus::open;
  // Writes one informational line to the event log; empty when there is no log.
  std::function<void(const std::string& line)> log;
  // How long the loading picture waits before it goes to the panel: an
  // answer by then (a server close by) overtakes it, and the verdict goes
  // out without waiting behind a picture nobody would have seen.
  std::chrono::milliseconds loadingHold{16};
};

// The panel's pictures, drawn in memory before the driver decides what to send.
namespace oled {

inline constexpr int kWidth = 128;
inline constexpr int kHeight = 64;
inline constexpr int kAdvance = 7;
inline constexpr std::size_t kMaxLen = 18;  // characters per name, event or error line

// Row-major 8-bit grey values; 0 is dark, text is drawn with 255.
using Frame = std::array<std::uint8_t, kWidth * kHeight>;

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

}  // namespace oled

}  // namespace vantry

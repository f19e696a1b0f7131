// The panel's size: the one place it is stated. Apart from the driver, so
// that what draws for the panel needs no bus.
#pragma once

namespace vantry::ssd1306 {

inline constexpr int kWidth = 128;
inline constexpr int kHeight = 64;
inline constexpr int kPages = kHeight / 8;  // of display memory, 8 rows each

}  // namespace vantry::ssd1306

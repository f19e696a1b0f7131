// The kiosk's text styles, built once and read-only afterwards.
#pragma once

#include <string_view>

#include "termstyle/termstyle.hpp"
#include "tui/spinner.hpp"

namespace vantry {

struct KioskStyles {
  termstyle::Style titleStyle;
  termstyle::Style promptStyle;
  termstyle::Style checkinStyle;
  termstyle::Style checkoutStyle;
  termstyle::Style bufferedStyle;
  termstyle::Style errorStyle;
  termstyle::Style nameStyle;
  termstyle::Style eventStyle;
  termstyle::Style footerStyle;
  termstyle::Style spinnerStyle;
};

// A fresh set of the styles; kioskStyles() keeps the one set of the run.
KioskStyles makeKioskStyles();
const KioskStyles& kioskStyles();

// The busy indicator for the terminal named by TERM: braille dots, or on the
// Linux console, whose fonts have no braille, a turning ASCII line.
tui::Spinner kioskSpinner(std::string_view term);

// Whether the terminal named by TERM shows the half blocks (U+2580, U+2584):
// X terminals and the like do, the Linux console's fonts don't.
bool hasHalfBlocks(std::string_view term);

}  // namespace vantry

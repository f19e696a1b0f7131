// The kiosk's text styles, built once and read-only afterwards.
#pragma once

#include "termstyle/termstyle.hpp"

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

}  // namespace vantry

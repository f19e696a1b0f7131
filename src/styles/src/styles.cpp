#include "styles/styles.hpp"

namespace vantry {

KioskStyles makeKioskStyles() {
  KioskStyles s;
  s.titleStyle.bold().foreground(15).background(62).padding(0, 2, 0, 2);
  s.promptStyle.italic().foreground(245);
  s.checkinStyle.bold().foreground(10);
  s.checkoutStyle.bold().foreground(208);
  s.bufferedStyle.bold().foreground(226);
  s.errorStyle.bold().foreground(9);
  s.nameStyle.bold().foreground(15);
  s.eventStyle.foreground(245);
  s.footerStyle.foreground(240);
  s.spinnerStyle.foreground(205);
  return s;
}

const KioskStyles& kioskStyles() {
  // Built on the first call, which startup makes before anything else of the
  // kiosk exists; read-only afterwards.
  static const KioskStyles styles = makeKioskStyles();
  return styles;
}

tui::Spinner kioskSpinner(std::string_view term) {
  return term == "linux" ? tui::Spinner::line() : tui::Spinner::dot();
}

bool hasHalfBlocks(std::string_view term) {
  return term != "linux";
}

}  // namespace vantry

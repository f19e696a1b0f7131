// A Display that remembers what it was given, in order.
#pragma once

#include <string>
#include <vector>

#include "display/display.hpp"

namespace vantry::testing {

// One line a call, for reading in a test's expectations: "ShowReady",
// "ShowLoading", "ShowBuffered", "ShowCheckin(name,event)",
// "ShowCheckout(name,event,extended?)", "ShowError(message)" or "Close".
inline std::string describe(const PanelPicture& picture) {
  switch (picture.kind) {
    case PanelPicture::Kind::ready:
      return "ShowReady";
    case PanelPicture::Kind::loading:
      return "ShowLoading";
    case PanelPicture::Kind::buffered:
      return "ShowBuffered";
    case PanelPicture::Kind::checkin:
      return "ShowCheckin(" + picture.name + "," + picture.event + ")";
    case PanelPicture::Kind::checkout:
      return "ShowCheckout(" + picture.name + "," + picture.event + "," +
             (picture.checkout == CheckoutKind::extended ? "true" : "false") + ")";
    case PanelPicture::Kind::error:
      return "ShowError(" + picture.message + ")";
  }
  return "?";
}

class RecordingDisplay final : public Display {
 public:
  std::vector<PanelPicture> pictures;  // every picture shown
  std::vector<std::string> calls;      // every call, described

  void show(const PanelPicture& picture) override {
    pictures.push_back(picture);
    calls.push_back(describe(picture));
  }
  void close() override { calls.push_back("Close"); }
};

}  // namespace vantry::testing

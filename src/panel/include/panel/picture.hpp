// What the status panel shows, as a value: the model names it, the display
// draws it.
#pragma once

#include <string>
#include <utility>

namespace vantry {

// Which checkout the server granted: the extended one is shown as such.
enum class CheckoutKind { plain, extended };

// The screen and its texts. Equal pictures are the same image on the panel.
struct PanelPicture {
  enum class Kind { ready, loading, buffered, checkin, checkout, error };
  Kind kind = Kind::ready;
  std::string name;
  std::string event;
  CheckoutKind checkout = CheckoutKind::plain;
  std::string message;  // of an error
  bool operator==(const PanelPicture&) const = default;

  static PanelPicture screen(Kind kind) { return {kind, {}, {}, CheckoutKind::plain, {}}; }
  static PanelPicture verdict(Kind kind,
                              std::string name,
                              std::string event,
                              CheckoutKind checkout = CheckoutKind::plain) {
    return {kind, std::move(name), std::move(event), checkout, {}};
  }
  static PanelPicture error(std::string message) {
    return {Kind::error, {}, {}, CheckoutKind::plain, std::move(message)};
  }
};

}  // namespace vantry

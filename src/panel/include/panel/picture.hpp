// What the status panel shows, as a value: the model names it, the display
// draws it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace vantry {

// How long a loading screen is kept back, on the terminal and on the panel
// alike: an answer by then (a server close by) replaces it before anyone
// would have seen it, and the verdict does not wait behind it.
inline constexpr std::chrono::milliseconds kLoadingHold{16};

// Which checkout the server granted: the extended one is shown as such.
enum class CheckoutKind { plain, extended };

// The panel's own words, in the attendee's language; each fits the panel's
// width (18 characters).
struct PanelTexts {
  std::string ready = "Scan your tag...";
  std::string loading = "Processing...";
  std::string checkedIn = "CHECKED IN";
  std::string checkedOut = "CHECKED OUT";
  std::string checkoutExtended = "CHECKOUT (Ext)";
  std::string error = "ERROR";
  std::string buffered = "SCAN BUFFERED";
  std::string offline = "(Offline)";
  bool operator==(const PanelTexts&) const = default;

  // The English words, shared by every picture that names no others.
  static const std::shared_ptr<const PanelTexts>& english();
};

// The screen and its texts. Equal pictures are the same image on the panel.
struct PanelPicture {
  enum class Kind { ready, loading, buffered, checkin, checkout, error };
  Kind kind = Kind::ready;
  std::string name;
  std::string event;
  CheckoutKind checkout = CheckoutKind::plain;
  std::string message;  // of an error
  // The words the panel draws around the server's texts.
  std::shared_ptr<const PanelTexts> texts = PanelTexts::english();

  bool operator==(const PanelPicture& o) const {
    return kind == o.kind && name == o.name && event == o.event && checkout == o.checkout &&
           message == o.message && (texts == o.texts || *texts == *o.texts);
  }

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
  // The same picture in other words.
  PanelPicture in(std::shared_ptr<const PanelTexts> words) && {
    texts = std::move(words);
    return std::move(*this);
  }
};

}  // namespace vantry

// A Display that remembers every call, as text, in order.
#pragma once

#include <string>
#include <vector>

#include "display/display.hpp"

namespace vantry::testing {

class RecordingDisplay final : public Display {
 public:
  std::vector<std::string> calls;

  void close() override { calls.push_back("Close"); }
  void ShowBuffered() override { calls.push_back("ShowBuffered"); }
  void ShowCheckin(const std::string& name, const std::string& event) override {
    calls.push_back("ShowCheckin(" + name + "," + event + ")");
  }
  void ShowCheckout(const std::string& name,
                    const std::string& event,
                    CheckoutKind checkout) override {
    calls.push_back("ShowCheckout(" + name + "," + event + "," +
                    (checkout == CheckoutKind::extended ? "true" : "false") + ")");
  }
  void ShowError(const std::string& msg) override { calls.push_back("ShowError(" + msg + ")"); }
  void ShowLoading() override { calls.push_back("ShowLoading"); }
  void ShowReady() override { calls.push_back("ShowReady"); }
};

}  // namespace vantry::testing

// Overloads for std::visit, one lambda per alternative: the model's update
// and the interpreter both dispatch on the kiosk's variants with it.
#pragma once

namespace vantry {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace vantry

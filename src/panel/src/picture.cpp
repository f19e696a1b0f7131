/*
 * Builds the English words on first use; later calls share them.
 */
#include "panel/picture.hpp"

namespace vantry {

const std::shared_ptr<const PanelTexts>& PanelTexts::english() {
  static const std::shared_ptr<const PanelTexts> words = std::make_shared<const PanelTexts>();
  return words;
}

}  // namespace vantry

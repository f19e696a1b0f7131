#include "ui.hpp"

namespace vantry {}  // namespace vantry

#include "config.hpp"

namespace vantry {}  // namespace vantry

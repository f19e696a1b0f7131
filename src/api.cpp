#include "api.hpp"

namespace vantry {}  // namespace vantry

#include "buffer.hpp"

namespace vantry {}  // namespace vantry

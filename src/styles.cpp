#include "styles.hpp"

namespace vantry {}  // namespace vantry

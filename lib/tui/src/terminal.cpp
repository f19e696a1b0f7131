// Not written yet.
namespace vantry {}

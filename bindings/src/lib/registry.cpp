#include "lib/registry.h"

namespace varlox::py {

// Declarations of the classes and functions defined elsewhere in the layer are
// added here as they are built, keeping the module's fixed order.

const std::vector<TypeEntry>& registered_types() {
  static const std::vector<TypeEntry> types = {};
  return types;
}

const std::vector<PyMethodDef*>& registered_functions() {
  static const std::vector<PyMethodDef*> fns = {};
  return fns;
}

}  // namespace varlox::py

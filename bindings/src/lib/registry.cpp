#include "lib/registry.h"

#include "derive/geo_py.h"
#include "lib/table_py.h"

namespace varlox::py {

// Declarations of the classes and functions defined elsewhere in the layer are
// added here as they are built, keeping the module's fixed order.

const std::vector<TypeEntry>& registered_types() {
  static const std::vector<TypeEntry> types = {
      {"Table", &table_type},
  };
  return types;
}

const std::vector<PyMethodDef*>& registered_functions() {
  static const std::vector<PyMethodDef*> fns = {
      derive_haversine_def(),
      derive_pair_candidates_def(),
      derive_closing_def(),
  };
  return fns;
}

}  // namespace varlox::py

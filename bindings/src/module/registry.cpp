#include "module/registry.h"

#include "derive_py/geo_py.h"
#include "expr_py/derive_py.h"
#include "module/run_py.h"
#include "session/result_py.h"
#include "session/session_py.h"
#include "table/table_py.h"

namespace varlox::py {

// Declarations of the classes and functions defined elsewhere in the layer are
// added here as they are built, keeping the module's fixed order.

const std::vector<TypeEntry>& registered_types() {
  static const std::vector<TypeEntry> types = {
      {"Session", &session_type},
      {"Result", &result_type},
      {"Table", &table_type},
  };
  return types;
}

const std::vector<PyMethodDef*>& registered_functions() {
  static const std::vector<PyMethodDef*> fns = {
      run_def(),
      certification_def(),
      expr::derive_with_columns_def(),
      expr::derive_filter_def(),
      derive_haversine_def(),
      derive_pair_candidates_def(),
      derive_closing_def(),
  };
  return fns;
}

}  // namespace varlox::py

// What the module registers, in registration order. Each class and function
// lives in its own file; this is the one list of them.
#pragma once

#include "py/py.h"

#include <vector>

namespace varlox::py {

struct TypeEntry {
  const char* name;
  PyObject* (*make)();  // returns a borrowed, per-process type object or null
};

// Classes in order: Session, Result, Table.
const std::vector<TypeEntry>& registered_types();

// Functions in order: run, certification, derive_with_columns, derive_filter,
// derive_haversine, derive_pair_candidates, derive_closing.
const std::vector<PyMethodDef*>& registered_functions();

}  // namespace varlox::py

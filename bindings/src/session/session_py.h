// The Python class `Session` (see session/session.h for what it holds).
#pragma once

#include "py/py.h"

namespace varlox::py {

// The class object (created once per process; borrowed). Null with a Python
// error set when creation fails.
PyObject* session_type();

}  // namespace varlox::py

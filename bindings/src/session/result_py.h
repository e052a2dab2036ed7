// The Python class `Result`: the outcome of one fire. Made only by
// `Session.fire` and `run`; read-only; independent of the session once made.
#pragma once

#include "py/py.h"
#include "session/session.h"

namespace varlox::py {

// The class object (created once per process; borrowed). Null with a Python
// error set when creation fails.
PyObject* result_type();

// A new Result owning `data`.
Ref make_result(ResultData data);

}  // namespace varlox::py

// Engine values as Python objects.
#pragma once

#include "py/py.h"
#include "store/value.h"

namespace varlox::py {

// int, float, str, bool, None, or decimal.Decimal built from the decimal's
// text at its own scale (so trailing zeros remain). Needs the interpreter
// lock; an import or construction error propagates as PyErrAlready.
Ref value_to_py(const store::Value& v);

}  // namespace varlox::py

// Engine values as Python objects.
#pragma once

#include "py/py.h"
#include "store/value.h"

namespace varlox::py {

// int, float, str, bool, None, or decimal.Decimal built from the decimal's
// text at its own scale (so trailing zeros remain). Needs the interpreter
// lock; an import or construction error propagates as PyErrAlready.
// `decimal_cls` holds decimal.Decimal once looked up: empty, it is looked up
// on first need and kept there for the caller's next values.
Ref value_to_py(const store::Value& v, Ref& decimal_cls);

// The same, looking decimal.Decimal up afresh (the decimal module is the
// caller's to replace or reload between calls).
Ref value_to_py(const store::Value& v);

}  // namespace varlox::py

// The module functions `run` (build a private session, fire it once, return
// the result) and `certification` (the build's certification stamps).
#pragma once

#include "py/py.h"

namespace varlox::py {

PyMethodDef* run_def();
PyMethodDef* certification_def();

}  // namespace varlox::py

// The module functions derive_haversine, derive_pair_candidates and
// derive_closing (definitions for the module's registration list).
#pragma once

#include "py/py.h"

namespace varlox::py {

PyMethodDef* derive_haversine_def();
PyMethodDef* derive_pair_candidates_def();
PyMethodDef* derive_closing_def();

}  // namespace varlox::py

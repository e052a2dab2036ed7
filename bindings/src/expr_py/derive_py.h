// The module functions derive_filter and derive_with_columns.
#pragma once

#include "py/py.h"

namespace varlox::expr {

PyMethodDef* derive_with_columns_def();
PyMethodDef* derive_filter_def();

}  // namespace varlox::expr

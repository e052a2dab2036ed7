// Justification reports of logically inserted facts as Python dicts.
#pragma once

#include "engine/engine.h"
#include "py/py.h"

namespace varlox::py {

// The dict `why` and `justifications` return for one justified fact: keys
// "handle", "fact" (the same handle), "type", "fields", "supports" (dicts
// with "rule", "tuple", "seq") and "stated_siblings", in that order.
Ref justification_to_py(const engine::JustificationView& view);

}  // namespace varlox::py

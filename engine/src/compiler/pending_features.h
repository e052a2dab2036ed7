// Load-time refusal of the constructs whose engine road is not built yet.
#pragma once

#include <cstddef>

namespace varlox::engine {

class Engine;

// Throws EngineError naming the first rule (from `first_new_rule` on) that
// needs a construct this engine cannot run yet.
void check_pending_features(const Engine& e, std::size_t first_new_rule);

}  // namespace varlox::engine

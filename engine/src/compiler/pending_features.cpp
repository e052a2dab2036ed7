// Load-time refusal of constructs whose engine road is not built yet, rule by
// rule. Multi-pattern rules, grouped not/exists and the update, modify and
// delete actions all run now, and so do accumulates with their windows,
// queries, event types and insertLogical: nothing is refused here.
#include "compiler/pending_features.h"

#include "engine/engine.h"

namespace varlox::engine {

void check_pending_features(const Engine&, std::size_t) {}

}  // namespace varlox::engine

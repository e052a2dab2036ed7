// Placeholders for the multi-pattern road (node-chain walk, rule terminal,
// update and delete propagation, the first-pick reorder). Rules that need it
// are refused at load with a clear message, so none of these is reached.
//
// When that road lands, delete this file: its real definitions replace the
// ones below, and `check_pending_features` becomes an empty function there.
#include "engine/engine.h"
#include "engine/pending_features.h"

namespace varlox::engine {

void check_pending_features(const Engine& e, std::size_t first_new_rule) {
  for (std::size_t r = first_new_rule; r < e.rules.size(); ++r) {
    const CompiledRule& rule = e.rules[r];
    if (rule.patterns.size() > 1)
      throw EngineError("rule " + rule.name() +
                        ": rules with more than one pattern are not yet available in this engine");
    for (const CompiledAction& a : rule.actions) {
      if (a.kind == CompiledAction::Kind::Update)
        throw EngineError("rule " + rule.name() + ": update and modify actions are not yet available in this engine");
      if (a.kind == CompiledAction::Kind::Delete)
        throw EngineError("rule " + rule.name() + ": delete and retract actions are not yet available in this engine");
    }
  }
}

void Engine::eval_chain_and_terminal(std::size_t, bool, uint64_t) {
  fault("multi-pattern evaluation reached before it is available");
}
void Engine::on_update(FactId, uint64_t, Origin) { fault("update propagation reached before it is available"); }
void Engine::on_delete_ex(FactId, Origin, bool) { fault("delete propagation reached before it is available"); }
void Engine::d359_termq_reorder(std::size_t) {}

}  // namespace varlox::engine

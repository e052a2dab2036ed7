// Outside operations on existing facts: update named fields, delete, tell a
// fact's type, and list the facts a result reports.
#include <algorithm>

#include "engine/engine.h"
#include "engine/fault_gate.h"
#include "store/fault.h"
#include "store/row_check.h"

namespace varlox::engine {

void Engine::update_fact(FactId fact, std::vector<std::pair<std::string, Value>> changes) {
  FaultGate gate(*this, "update");
  EvalErrorScope scope(eval_error);
  try {
    check(fact.v < store.facts.size(), "index out of range");
    if (!store.facts[fact.v].alive) throw EngineError("update of dead handle " + std::to_string(fact.v));
    const TypeId type = store.facts[fact.v].type;
    if (tms.logical_types.count(type))
      throw EngineError(
          "external update of a logically-inserted type is out of subset (D-076; the oracle raises a runtime error "
          "\xe2\x80\x94 tms_u1/u4)");
    const TypeSchema& schema = store.schemas.at(type.v);

    // Every change is checked before any is written: a refusal leaves the fact
    // as it was (a half-written update would never be propagated).
    std::vector<std::pair<uint32_t, Value>> writes;
    writes.reserve(changes.size());
    uint64_t mask = 0;
    for (auto& [name, value] : changes) {
      auto it = std::find_if(schema.fields.begin(), schema.fields.end(),
                           [&want = name](const auto& fd) { return fd.first == want; });
      if (it == schema.fields.end()) throw EngineError(schema.name + ": no field " + name);
      const auto idx = static_cast<uint32_t>(it - schema.fields.begin());
      if (store::Status st = store::convert_cell(schema, idx, value); !st) throw EngineError(st.error());
      if (store::Status st = store::check_null(schema, idx, value); !st) throw EngineError(st.error());
      writes.emplace_back(idx, std::move(value));
      mask |= uint64_t{1} << (idx & 63);
    }
    for (auto& [idx, v] : writes) {
      // Cannot refuse: the value was converted to the field's type and its
      // nullability checked above.
      if (auto st = store.set_value(fact, idx, std::move(v)); !st) fault("checked field write refused");
    }
    prop.fact_changed(fact, mask, std::nullopt);
    if (auto msg = take_eval_error()) throw EngineError(*msg);
  } catch (...) {
    gate.failed();
    throw;
  }
}

void Engine::delete_fact(FactId fact) {
  FaultGate gate(*this, "delete");
  EvalErrorScope scope(eval_error);
  try {
    check(fact.v < store.facts.size(), "index out of range");
    if (!store.facts[fact.v].alive) return;
    // (When truth maintenance absorbs the delete nothing changes.)
    prop.retract_outside(fact);
    if (auto msg = take_eval_error()) throw EngineError(*msg);
  } catch (...) {
    gate.failed();
    throw;
  }
}

std::optional<std::string> Engine::fact_type_name(FactId fact) const {
  check(fact.v < store.facts.size(), "index out of range");
  const store::FactRecord& r = store.facts[fact.v];
  if (!r.alive) return std::nullopt;
  return store.schemas.at(r.type.v).name;
}

std::vector<FactView> Engine::facts() const {
  std::vector<bool> excluded(store.schemas.size(), false);
  for (const char* b : kBuiltinTypes)
    if (auto t = store.type_id(b)) excluded[t->v] = true;
  for (TypeId t : query_row_types) excluded.at(t.v) = true;
  for (TypeId t : groupby_row_types) excluded.at(t.v) = true;
  std::vector<FactView> out;
  for (uint32_t i = 0; i < store.facts.size(); ++i) {
    const store::FactRecord& r = store.facts[i];
    if (!r.alive || excluded[r.type.v]) continue;
    if (i < fact_entry_point.size() && fact_entry_point[i] != 0) continue;
    out.push_back(store.render(FactId(i)));
  }
  return out;
}

}  // namespace varlox::engine

// The engine operations the session layer calls beyond insert and fire, each
// reached through one small wrapper. The engine is being completed while
// this layer ships: a wrapper uses the engine's operation when the engine
// declares it (checked at compile time), and otherwise throws
// `EngineOpMissing`, which reaches Python as NotImplementedError naming the
// operation. Once the engine provides an operation, its wrapper picks it up
// with no change here.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace varlox::py {

// An engine operation this build does not have yet.
class EngineOpMissing : public std::runtime_error {
 public:
  explicit EngineOpMissing(const std::string& op)
      : std::runtime_error("engine error: " + op + " is not yet available in this engine build") {}
};

using FieldPairs = std::vector<std::pair<std::string, store::Value>>;

template <class E = engine::Engine>
void engine_delete_fact(E& e, store::FactId f) {
  if constexpr (requires { e.delete_fact(f); }) {
    e.delete_fact(f);
  } else {
    throw EngineOpMissing("delete (Engine::delete_fact)");
  }
}

template <class E = engine::Engine>
void engine_update_fact(E& e, store::FactId f, FieldPairs fields) {
  if constexpr (requires { e.update_fact(f, std::move(fields)); }) {
    e.update_fact(f, std::move(fields));
  } else {
    throw EngineOpMissing("update (Engine::update_fact)");
  }
}

template <class E = engine::Engine>
void engine_advance(E& e, int64_t ms) {
  if constexpr (requires { e.advance(ms); }) {
    e.advance(ms);
  } else {
    throw EngineOpMissing("advance (Engine::advance)");
  }
}

// Views of the live facts of the first `ntypes` types (the session's declared
// types), in fact-id order. Uses the engine's own listing when it has one;
// otherwise reads the fact store: live facts of those types entered through
// the default entry point.
template <class E = engine::Engine>
std::vector<store::FactView> engine_live_views(const E& e, std::size_t ntypes) {
  std::vector<store::FactView> out;
  if constexpr (requires { { e.facts() } -> std::convertible_to<std::vector<store::FactView>>; }) {
    std::vector<store::FactView> all = e.facts();
    out.reserve(all.size());
    for (store::FactView& v : all) {
      auto t = e.store.type_id(v.type_name);
      if (t && t->v < ntypes) out.push_back(std::move(v));
    }
  } else {
    const auto& facts = e.store.facts;
    for (uint32_t i = 0; i < facts.size(); ++i) {
      const store::FactRecord& r = facts[i];
      if (!r.alive || r.type.v >= ntypes) continue;
      if (i < e.fact_entry_point.size() && e.fact_entry_point[i] != 0) continue;
      out.push_back(e.store.render(store::FactId(i)));
    }
  }
  return out;
}

// Marks, by fact id, the live facts of the first `ntypes` types (the same set
// as `engine_live_views`, without rendering them).
template <class E = engine::Engine>
std::vector<bool> engine_live_set(const E& e, std::size_t ntypes) {
  const auto& facts = e.store.facts;
  std::vector<bool> live(facts.size(), false);
  for (uint32_t i = 0; i < facts.size(); ++i) {
    const store::FactRecord& r = facts[i];
    if (!r.alive || r.type.v >= ntypes) continue;
    if (i < e.fact_entry_point.size() && e.fact_entry_point[i] != 0) continue;
    live[i] = true;
  }
  return live;
}

// The live facts of session type `t` (the same set `engine_live_views`
// reports for that type), in fact-id order.
template <class E = engine::Engine>
std::vector<store::FactId> engine_live_ids(const E& e, std::size_t t) {
  std::vector<store::FactId> out;
  const auto& ids = e.store.by_type[t];
  out.reserve(ids.size());
  for (store::FactId f : ids) {
    if (!e.store.facts[f.v].alive) continue;
    if (f.v < e.fact_entry_point.size() && e.fact_entry_point[f.v] != 0) continue;
    out.push_back(f);
  }
  return out;
}

}  // namespace varlox::py

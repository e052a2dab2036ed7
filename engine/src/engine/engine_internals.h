// The one way into an engine's components for white-box tests and the
// benchmarks: the engine's own surface is the session's (engine/engine.h),
// and a test that checks a component's state beside a whole engine, or a
// benchmark that times one part of a load, reaches it here, so that the
// surface stays what the session layer needs. The bindings never include
// this header (scripts/check_bindings_includes.py).
#pragma once

#include "engine/engine.h"

namespace varlox::engine {

struct EngineInternals {
  explicit EngineInternals(Engine& e)
      : prop(e.prop),
        tms(e.tms),
        store(e.store),
        event_clock(e.event_clock),
        shadows(e.shadows),
        agenda(e.agenda),
        accumulators(e.accumulators),
        rules(e.rules),
        queries(e.queries),
        query_row_types(e.query_row_types),
        groupby_row_types(e.groupby_row_types),
        entry_points(e.entry_points),
        entry_point_index(e.entry_point_index),
        fact_entry_point(e.fact_entry_point),
        event_inference(e.event_inference),
        initial_fact(e.initial_fact),
        in_fire_loop(e.in_fire_loop),
        e_(e) {}

  Propagator& prop;
  TruthMaintenance& tms;
  FactStore& store;
  EventClock& event_clock;
  ShadowSet& shadows;
  Agenda& agenda;
  Accumulators& accumulators;
  std::vector<CompiledRule>& rules;
  std::vector<queries::CompiledQuery>& queries;
  std::vector<TypeId>& query_row_types;
  std::vector<TypeId>& groupby_row_types;
  std::vector<std::string>& entry_points;
  std::unordered_map<std::string, uint32_t>& entry_point_index;
  std::vector<uint32_t>& fact_entry_point;
  EventInference& event_inference;
  std::optional<FactId>& initial_fact;
  bool& in_fire_loop;
  // What the rule compiler reads and writes of the engine.
  CompileTarget compile_target() { return e_.compile_target(); }
  // A fire an interrupt stopped between two firings, when no operation ran
  // since (the next fire goes on from it).
  const std::optional<Engine::SuspendedFire>& suspended() const { return e_.suspended_fire; }
  std::optional<std::string> fact_type_name(FactId fact) const { return e_.fact_type_name(fact); }

 private:
  Engine& e_;
};

inline EngineInternals internals(Engine& e) { return EngineInternals(e); }
// Tests read a const engine's components the same way (and write nothing).
inline EngineInternals internals(const Engine& e) { return EngineInternals(const_cast<Engine&>(e)); }

}  // namespace varlox::engine

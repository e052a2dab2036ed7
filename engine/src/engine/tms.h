// Truth-maintenance state read by rule evaluation, the agenda and the fire
// loop. The logical-insertion machinery itself (justifications, support,
// retraction cascades) builds on these fields; until it is present the
// rule loader refuses insertLogical, so the lists below stay empty and every
// hook that reads them is a no-op.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network/tuple.h"
#include "store/value.h"

namespace varlox::engine {

using network::Tuple;
using store::FactId;
using store::TypeId;

// A terminal delete deferred while a firing ran.
struct DeferredDel {
  Tuple tuple;
  uint32_t rule = 0;
  uint8_t flags = 0;
};

// A (fact, origin rule) change record.
using FactChange = std::pair<FactId, std::optional<std::size_t>>;

struct Tms {
  std::unordered_set<TypeId> logical_types;           // types inserted logically
  std::unordered_set<FactId> del_survive;             // retractions activations survive
  std::vector<std::pair<uint32_t, Tuple>> parked;     // parked activations
  std::vector<FactChange> s0_changes;                 // last evaluation's stage-0 changes
  std::vector<FactChange> not_changes;
  std::vector<FactChange> join_changes;
  std::vector<DeferredDel> deferred;                  // deferred terminal deletes
  std::vector<std::pair<uint32_t, Tuple>> exp_deferred;
  std::vector<uint32_t> parked_rules;                 // rules that parked their own activation (this fire)
  std::vector<FactId> expiring_facts;
  std::optional<std::pair<uint32_t, Tuple>> churn;
  std::optional<std::pair<uint32_t, Tuple>> running;  // the executing activation
  bool forced_eval = false;
  bool logical_seen = false;

  bool has_deferred_of(uint32_t rule) const {
    for (const auto& d : deferred)
      if (d.rule == rule) return true;
    return false;
  }
  bool has_exp_deferred_of(uint32_t rule) const {
    for (const auto& d : exp_deferred)
      if (d.first == rule) return true;
    return false;
  }
};

}  // namespace varlox::engine

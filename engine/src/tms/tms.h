// Truth-maintenance state of logical insertions.
//
// Facts of a type that some rule inserts logically are identified by value:
// an equality key (type, every field value). Per key the state records which
// activations justify it, which stated (ordinary) facts carry the same value
// and which logical fact currently stands for it. `ByAct` indexes the other
// way, from an activation to the keys it justifies, so that a retracted
// activation finds what it supported. Beside these live the work lists of
// the retraction cascade, of parked and deferred activations, and a few
// per-firing scratch lists that rule evaluation, the agenda and the fire loop
// fill and read.
//
// The operations that run over this state belong to the component that owns
// it, TruthMaintenance (tms/truth_maintenance.h, tms_*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "network/tuple.h"
#include "store/fact_store.h"
#include "store/value.h"

namespace varlox::engine {

using network::Tuple;
using network::TupleHash;
using store::FactId;
using store::TypeId;

// The key values of one fact: one per field, in schema order.
using TmsKeyVals = boost::container::small_vector<store::KeyVal, 2>;

// An equality key: the type and all field values.
struct EqKey {
  TypeId type;
  TmsKeyVals vals;
  friend bool operator==(const EqKey& a, const EqKey& b) { return a.type == b.type && a.vals == b.vals; }
};

struct EqKeyHash {
  std::size_t operator()(const EqKey& k) const noexcept {
    uint64_t h = store::hash_mix(0x7c3a9f1d2b4e6a85ull, k.type.v);
    for (const store::KeyVal& v : k.vals) h = store::hash_mix(h, v.hash());
    return h;
  }
};

// One justification of a key.
struct Justif {
  Tuple tuple;
  std::size_t rule = 0;
  uint64_t seq = 0;
};

// The state of one key.
struct EqKeyEntry {
  std::vector<Justif> justifs;             // in the order added; one per (rule, tuple)
  std::vector<FactId> stated;              // stated facts of this value, in noting order
  std::optional<std::vector<store::Value>> value;  // pending logical values (stated fact present)
  std::optional<FactId> materialised;      // the logical fact standing for the key
  bool had_justified = false;
};

// One slot of `ByAct`: an activation and the keys it justifies.
struct ActSlot {
  std::size_t rule = 0;
  Tuple tuple;
  std::vector<uint32_t> keys;  // in the order first justified
};

struct RuleTupleHash {
  std::size_t operator()(const std::pair<std::size_t, Tuple>& k) const noexcept {
    return store::hash_mix(TupleHash{}(k.second), k.first);
  }
};

// Index from activations to the keys they justify. Slots are not removed in
// place: dead slots stay until compaction, which runs only when at least 64
// slots exist and fewer than half are live.
struct ByAct {
  std::vector<std::optional<ActSlot>> slots;
  boost::unordered_flat_map<std::pair<std::size_t, Tuple>, std::size_t, RuleTupleHash> index;
  // Slot positions whose tuple holds the fact; not cleaned when a slot
  // dies, so readers skip dead positions.
  boost::unordered_flat_map<FactId, std::vector<std::size_t>, network::FactHash> by_fact;
  std::size_t live = 0;

  // The live slot's key list for (rule, tuple), if any.
  const std::vector<uint32_t>* get(std::size_t rule, const Tuple& tuple) const;
  // Kills the slot of (rule, tuple) and returns its keys; none without one.
  std::optional<std::vector<uint32_t>> remove(std::size_t rule, const Tuple& tuple);
  // Removes the key from every live slot; slots left without keys die.
  void sweep_key(uint32_t key);
  // Records that (rule, tuple) justifies `key`.
  void record(std::size_t rule, const Tuple& tuple, uint32_t key);
  void maybe_compact();
};

// A terminal delete deferred while a forced evaluation ran. Flag bits:
// 0x01 a stage-0 change of a tuple fact by the rule itself; 0x02 a not-node
// right change by the rule; 0x04 the activation is a stale inserter; 0x08 a
// join right change of a tuple fact by the rule; 0x10 see tms_defer_flags.
struct DeferredAct {
  Tuple tuple;
  uint32_t rule = 0;
  uint8_t flags = 0;
};
using DeferredDel = DeferredAct;

// A (fact, origin rule) change record.
using FactChange = std::pair<FactId, std::optional<std::size_t>>;

struct TmsState {
  // Present exactly while the cascade machine runs: the activations that the
  // deletions it propagates retract.
  std::optional<std::vector<std::pair<std::size_t, Tuple>>> cascade;
  std::vector<EqKey> keys;                                     // position = key id
  std::unordered_map<EqKey, uint32_t, EqKeyHash> key_ids;
  std::vector<std::optional<EqKeyEntry>> entries;              // by key id
  std::unordered_map<FactId, uint32_t> fact_key;
  ByAct by_act;
  std::unordered_set<TypeId> logical_types;           // types inserted logically (kept at reset)
  std::vector<FactId> pre_stated;                     // stated facts before the first insertLogical
  std::unordered_set<FactId> orphans;                 // stated facts released with their logical fact
  std::unordered_set<FactId> del_survive;             // retractions activations survive
  std::vector<FactId> materialized;                   // logical facts materialised by this firing
  std::vector<uint32_t> fired_keys;                   // keys justified by this firing
  std::vector<std::pair<uint32_t, Tuple>> parked;     // parked activations
  std::vector<DeferredAct> deferred;                  // deferred terminal deletes
  std::vector<std::pair<uint32_t, Tuple>> exp_deferred;
  std::vector<FactChange> s0_changes;                 // last evaluation's stage-0 changes
  std::vector<FactChange> not_changes;
  std::vector<std::pair<uint32_t, Tuple>> stale_inserters;
  std::vector<FactChange> join_changes;
  std::unordered_set<FactId> expiring_facts;          // expired events awaiting retraction
  std::optional<std::pair<uint32_t, Tuple>> running;  // the executing activation
  std::optional<std::pair<uint32_t, Tuple>> churn;
  std::vector<uint32_t> parked_rules;                 // rules that parked their own activation (this fire)
  uint64_t seq = 0;
  bool logical_seen = false;
  bool forced_eval = false;

  // The id of `key`, assigning the next one (with an absent entry) when new.
  uint32_t intern(const EqKey& key);
  // Makes the entry of `id` absent; the key and its id stay.
  static void kremove(std::vector<std::optional<EqKeyEntry>>& entries, uint32_t id);
  EqKeyEntry& entry(uint32_t id);  // a present entry (broken invariant otherwise)

  // Who releases a justification: the retraction cascade, or an activation
  // that did not renew the key in its latest firing.
  enum class ReleaseCaller : uint8_t { Cascade, Unrenewed };
  // Takes the justification of activation (rule, tuple) off each key of
  // `keys`, in order. Where it was the key's last one: a logical fact
  // standing for the key loses it and is returned, to be killed by the
  // caller (in key order); the key's stated facts become orphans; the entry
  // goes. A key without a logical fact loses its pending value instead, and
  // goes when no stated fact holds it. (The cascade does this even for a key
  // without a value and traces the orphans; the unrenewed release leaves a
  // valueless key alone.)
  std::vector<FactId> release_justifications(const std::vector<uint32_t>& keys, std::size_t rule, const Tuple& tuple,
                                             ReleaseCaller caller);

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
  bool is_expiring(FactId f) const { return expiring_facts.count(f) != 0; }
};

// Whether VARLO_TMS_DEBUG is on (read once per process).
bool tms_debug();
// Writes one truth-maintenance trace line (only when the switch is on).
// Callers test tms_debug() first, so that the line is built only when
// traced: some run once per retracted activation.
void tms_trace(const std::string& line);
// Debug form of a key: (TypeId(n), [I(1), S("a")]).
std::string tms_key_debug(const EqKey& key);

// Which fact an explicit delete really removes, and an optional
// re-insertion (type, values) the caller materialises after the delete.
struct RouteDecision {
  FactId fact;
  std::optional<std::pair<TypeId, std::vector<store::Value>>> reinsert;
};

// One justification as reported: rule name, tuple, sequence number.
struct SupportView {
  std::string rule;
  std::vector<FactId> tuple;
  uint64_t seq = 0;
};

// One justified (materialised logical) fact.
struct JustificationView {
  store::FactView fact;
  std::vector<SupportView> supports;    // ascending by seq
  std::vector<FactId> stated_siblings;  // live stated facts of the same value
  FactId id;
};

struct CompiledRule;

// Every justified fact, ordered by fact id, and one fact's entry (none when
// the fact is not justified); rules are named by their index in `rules`.
std::vector<JustificationView> justifications(const TmsState& tms, const store::FactStore& store,
                                              const std::vector<CompiledRule>& rules);
std::optional<JustificationView> why(const TmsState& tms, const store::FactStore& store,
                                    const std::vector<CompiledRule>& rules, FactId fact);

}  // namespace varlox::engine

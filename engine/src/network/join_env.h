// JoinEnv: everything the node code needs to know about compiled constraints
// and stored facts, behind one interface. The network knows nothing of
// patterns or columns; the engine implements this for one evaluation of one
// rule's network (the fact store, the rule's compiled form, the fire counter
// at that moment and the admit-expired flag).
//
// Node numbering: node i of a rule tests compiled pattern i + 1 (pattern 0
// feeds the chain's first input and has no node). Every operation takes the
// node index; an index beyond the rule's patterns, or a tuple position beyond
// the tuple, is a broken invariant and must raise the internal fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>

#include "network/tuple.h"
#include "store/interrupt.h"

namespace varlox::network {

class JoinEnv {
 public:
  // The engine's fire counter when the evaluation began; recorded per left
  // tuple by the nodes (`Node::left_env_counter`).
  uint64_t counter = 0;
  // When set, the insert phases also join facts that are expired.
  bool admit_expired = false;
  // When set, the evaluation is part of a fire that may be interrupted: the
  // nodes count their work on it (`tick`), and it may throw
  // FireInterrupted from there (store/interrupt.h).
  InterruptPoll* interrupt = nullptr;

  JoinEnv() = default;
  JoinEnv(uint64_t counter_, bool admit_expired_, InterruptPoll* interrupt_ = nullptr)
      : counter(counter_), admit_expired(admit_expired_), interrupt(interrupt_) {}
  virtual ~JoinEnv() = default;

  // Counts `units` of work (about one tested pair each).
  void tick(std::size_t units = 1) const {
    if (interrupt) interrupt->tick(static_cast<int32_t>(units < (1u << 20) ? units : (1u << 20)));
  }

  // The left tuple and the right fact satisfy every test of the pattern.
  virtual bool allowed(std::size_t node_idx, const Tuple& left, FactId right) const = 0;
  // `allowed` for a run of candidate pairs at once: left tuple i meets the
  // right facts rights[at[i]] .. rights[at[i + 1]], and ok[k] tells the
  // answer for pair k. Every pair is tested (and counted) whatever the
  // others' answers; a join asks for all of its pairs before it makes any
  // child, so nothing it does between two pairs may depend on a test. The
  // engine answers from the typed columns a test at a time over all pairs.
  // The right facts are in right memory (so each met the pattern's tests of
  // its own fields when it entered); `by_int_key`: each pair was found by
  // the exact integer value of the pattern's one-field equality key.
  virtual void allowed_runs(std::size_t node_idx, std::span<const Tuple* const> lefts,
                            std::span<const uint32_t> at, std::span<const FactId> rights, uint8_t* ok,
                            bool /*by_int_key*/) const {
    for (std::size_t i = 0; i < lefts.size(); ++i)
      for (uint32_t k = at[i]; k < at[i + 1]; ++k) ok[k] = allowed(node_idx, *lefts[i], rights[k]);
  }
  // A hint that key_of_left will soon be asked for this tuple: `stage` 0
  // loads what locates its values, stage 1 (asked later, once stage 0 had
  // time to land) the values themselves.
  virtual void prefetch_left_key(std::size_t node_idx, const Tuple& left, int stage) const {}
  // Whether `allowed_runs` may use its column kernels (off: pair by pair,
  // the road the kernels are checked against).
  bool pair_kernels = true;
  // The key a left tuple is indexed and probed by.
  virtual Key key_of_left(std::size_t node_idx, const Tuple& left) const = 0;
  // The key a right fact is indexed and probed by.
  virtual Key key_of_right(std::size_t node_idx, FactId right) const = 0;
  // Whether a cached key of a left tuple (right fact) is the one
  // key_of_left (key_of_right) would give now; false whenever that is not
  // known cheaply. True counts as one unit of work, as the key's making.
  virtual bool key_still_left(std::size_t node_idx, const Tuple& left, const Key& cached) const { return false; }
  virtual bool key_still_right(std::size_t node_idx, FactId right, const Key& cached) const { return false; }
  // As `allowed`, without the test the node's range index already applied.
  virtual bool allowed_ce(std::size_t node_idx, const Tuple& left, FactId right) const = 0;
  // When a not-node child for this tuple becomes due; absent: due at once.
  virtual std::optional<uint64_t> not_fire_time(std::size_t node_idx, const Tuple& left) const = 0;
  // Whether a not/exists node may keep a blocker across a left update.
  virtual bool left_update_optimization(std::size_t node_idx) const = 0;

  // What the nodes read beside the tests: whether a fact is in the fact
  // store's expired set, and how many compiled patterns the rule has.
  virtual bool is_expired(FactId f) const = 0;
  virtual std::size_t pattern_count() const = 0;

  // `is_expired` as the nodes ask it, for every candidate pair: an empty
  // expired set handed over by the environment (the common case) answers
  // without the virtual call.
  bool expired(FactId f) const {
    if (expired_set && expired_set->empty()) [[likely]]
      return false;
    return is_expired(f);
  }
  // Whether an evaluation passes a fact, or a tuple holding one, over as
  // gone: an expired event matches nothing, unless the evaluation admits
  // expired facts (a due timer's).
  bool gone(FactId f) const { return !admit_expired && expired(f); }
  bool holds_gone(const Tuple& t) const {
    if (admit_expired) return false;
    for (FactId f : t)
      if (expired(f)) return true;
    return false;
  }

 protected:
  // The fact store's expired set, when `is_expired` is exactly membership
  // in it; read live, so a change to the set is seen at once.
  const std::unordered_set<FactId>* expired_set = nullptr;
};

}  // namespace varlox::network

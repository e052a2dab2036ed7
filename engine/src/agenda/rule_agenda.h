// A rule's agenda record: the flags the agenda and the link bookkeeping read
// of every rule on every step, the rule's activation queue, and the sequence
// numbers its queued tuples keep.
//
// The records are stored as the base of each rule's network record (RuleNet,
// propagate/network_records.h), so one rule's flags, queue and network state
// sit together; the agenda reads them through a RuleAgendaTable, which knows
// the array's address and element size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "agenda/activation.h"
#include "agenda/agenda_index.h"

namespace varlox::engine {

// The rules whose agenda flags changed since the link bookkeeping last
// visited them, each listed once (`queued` per rule); the engine's targeted
// link pass visits them (see MatchNetwork::begin_change_link_pass).
struct FlagSink {
  std::vector<uint8_t> queued;
  std::vector<uint32_t> queue;
};

// One of a rule's agenda flags: reads as a bool; every change is reported to
// the rule's flag sink, once one is attached.
template <int K>
class RuleFlag {
 public:
  RuleFlag() = default;
  RuleFlag(const RuleFlag&) = default;
  RuleFlag& operator=(const RuleFlag& o) { return *this = o.v_; }
  inline RuleFlag& operator=(bool b);
  operator bool() const { return v_; }

 private:
  bool v_ = false;
};

// The part of a rule's state the agenda and the link bookkeeping read for
// every rule on every step: the flags share a cache line.
struct RuleNetHead {
  std::size_t lia0 = 0;  // alpha site of pattern 0
  int32_t top_salience = 0;
  RuleFlag<0> dirty;
  // `attention` and `eager_mark` make the agenda look at the rule: turning
  // either on also marks the rule in the agenda index (agenda_index.h).
  RuleFlag<1> attention;
  bool linked = false;
  RuleFlag<2> pending_eval;
  RuleFlag<3> eager_mark;
  bool picked = false;
  // The rule's only staged input is its stage-0 list (it has no nodes and
  // no node hands it terminal input), so the dirty test reads nothing else
  // (set with the network's link index).
  bool s0_only = false;
  uint32_t self = 0;                // the rule's index (set with `sink` or `agenda`)
  FlagSink* sink = nullptr;         // where flag changes are reported
  AgendaIndex* agenda = nullptr;    // marked when attention or eager_mark turns on
  // Flagged as a link pass leaves a dirty linked rule: due for evaluation,
  // with the agenda's attention, and not by an eager mark.
  bool flagged_for_eval() const { return dirty && pending_eval && attention && !eager_mark; }
  void watch_agenda(AgendaIndex* index, uint32_t rule) {
    agenda = index;
    self = rule;
  }
  void flag_changed() {
    if (sink && self < sink->queued.size() && !sink->queued[self]) {
      sink->queued[self] = 1;
      sink->queue.push_back(self);
    }
  }
};
static_assert(std::is_standard_layout_v<RuleNetHead>);

template <int K>
inline RuleFlag<K>& RuleFlag<K>::operator=(bool b) {
  if (v_ == b) return *this;
  v_ = b;
  constexpr std::size_t offsets[] = {offsetof(RuleNetHead, dirty), offsetof(RuleNetHead, attention),
                                     offsetof(RuleNetHead, pending_eval), offsetof(RuleNetHead, eager_mark)};
  auto* head = reinterpret_cast<RuleNetHead*>(reinterpret_cast<char*>(this) - offsets[K]);
  if constexpr (K == 1 || K == 3) {
    if (b && head->agenda) head->agenda->mark(head->self);
  }
  head->flag_changed();
  return *this;
}

// The hash of the sequence-number table: a plain fold of the ids, which
// the table's own mixing spreads. Its tuples come from the terminal, most of
// them never hashed (the network's tuple hash would cost a full mixing step
// per id on every activation queued).
struct ActSeqHash {
  std::size_t operator()(const Tuple& t) const noexcept {
    uint64_t h = t.size();
    for (const store::FactId f : t) h = h * 0x9e3779b97f4a7c15ull + f.v;
    return static_cast<std::size_t>(h);
  }
};

// The flags, then the activation queue right after them: a firing reads both.
struct RuleAgenda : RuleNetHead {
  ActQueue acts;
  // The sequence number of each queued tuple of a rule with dynamic
  // salience (kept while its entry lives).
  boost::unordered_flat_map<Tuple, uint64_t, ActSeqHash> act_seq_of;
};

// The rules' agenda records, read in place inside the array of records they
// are the base of. Valid until that array is rebuilt; the engine attaches
// the new one each time it rebuilds it (Propagator::build).
class RuleAgendaTable {
 public:
  template <class Rec, class Alloc>
  void attach(std::vector<Rec, Alloc>& recs) {
    static_assert(std::is_base_of_v<RuleAgenda, Rec>);
    base_ = recs.empty() ? nullptr : reinterpret_cast<char*>(static_cast<RuleAgenda*>(recs.data()));
    stride_ = sizeof(Rec);
    size_ = recs.size();
  }
  RuleAgenda& operator[](std::size_t r) const { return *reinterpret_cast<RuleAgenda*>(base_ + r * stride_); }
  std::size_t size() const { return size_; }

 private:
  char* base_ = nullptr;
  std::size_t stride_ = 0;
  std::size_t size_ = 0;
};

}  // namespace varlox::engine

// The engine's view of the shared matching network: alpha sites (one per
// distinct first-pattern key), shared nodes (one per distinct key prefix,
// each holding a network::Node), and the per-rule network state (stage-0
// windows, chain, terminal) built on the rule's agenda record (flags and
// activation queue, agenda/rule_agenda.h); the shadow evaluators live in the
// engine's ShadowSet (events/shadow_set.h).
//
// Built by MatchNetwork::build (network.h) in rule order; node and site
// indices are fixed by the order in which keys and prefixes first appear, so
// a rebuild from the same rules gives the same indices.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "agenda/activation.h"
#include "agenda/agenda_index.h"
#include "agenda/rule_agenda.h"
#include "propagate/member_set.h"
#include "network/node.h"
#include "network/staged.h"
#include "network/tuple.h"
#include "store/value.h"

namespace varlox::engine {

using network::FactHash;
using network::FactStaged;
using network::TupleStaged;
using store::FactId;
using store::TypeId;

// Index of a rule in `Engine::rules` (rule order).
using RuleIdx = uint32_t;

using FactSet = boost::unordered_flat_set<FactId, FactHash>;
using TupleSet = boost::unordered_flat_set<Tuple, TupleHash>;

// Origin of a staged change: the index of the rule whose action caused it,
// or none for an outside change (the network's position hint field).
using Origin = network::Pos;

// A link out of a shared node.
struct Subscriber {
  enum class Tag : uint8_t { NextNode = 0, Terminal = 1, SubnetLink = 2 };
  Tag tag = Tag::NextNode;
  std::size_t index = 0;  // node index (NextNode, SubnetLink) or rule index (Terminal)
};

// One alpha site: the facts that pass the first pattern of its creating rule.
struct AlphaSite {
  MemberSet members;
  std::vector<std::size_t> node_subs;  // shared nodes at position 1 fed by this site
  std::vector<RuleIdx> net_subs;       // one-pattern rules reading this site
  RuleIdx rule = 0;                    // creating rule
  uint32_t pos = 0;                    // always 0
};

// One node of the match network, shared by every rule whose patterns agree
// (by pattern key) up to and including the node's position; `rule` and
// `pos` name the rule that created it.
struct SharedNode {
  network::Node node;
  FactSet admitted;      // facts admitted at the node's pattern
  FactStaged first_left; // pending left input of a chain's first node, in fact form (restore on)
  std::vector<Subscriber> subscribers;
  TupleStaged in_left;   // sub-network results
  // Grouped not/exists nodes: the outer tuples present (with multiplicity;
  // only membership is ever asked), the sub-network results per outer tuple
  // in arrival order, and the outer tuples the node currently passes.
  boost::unordered_flat_map<Tuple, uint32_t, TupleHash> subnet_lefts;
  boost::unordered_flat_map<Tuple, std::vector<Tuple>, TupleHash> subnet_matches;
  TupleSet subnet_passing;
  std::optional<uint64_t> left_mask;
  RuleIdx rule = 0;      // creating rule
  uint32_t pos = 0;      // creating pattern position
  uint32_t group_first_pos = 0;
  bool blocker_arrived = false;
};

// Asks for the lines of a node's nine staged lists ahead of a scan: the
// nodes are large, and a scan over them waits on memory otherwise.
inline void prefetch_staged_lists(const SharedNode& t) {
  auto ask = [](const void* a) { __builtin_prefetch(static_cast<const char*>(a) + 32); };
  ask(&t.first_left.ins);
  ask(&t.first_left.del);
  ask(&t.first_left.upd);
  ask(&t.node.staged_left.ins);
  ask(&t.node.staged_left.del);
  ask(&t.node.staged_left.upd);
  ask(&t.node.staged_right.ins);
  ask(&t.node.staged_right.del);
  ask(&t.node.staged_right.upd);
}

// The stage-0 input of a single-pattern rule: the changes staged for it
// since its last evaluation, as one list in staging order cut into windows
// (a window is closed after every outside change and every action; the
// evaluation takes the windows oldest first and, within each, its deletes,
// then its updates, then its inserts, each in staging order).
//
// Staging keeps the net change per fact: at most one live insert or update
// and at most one live delete of a fact across all windows. A delete
// withdraws a still pending insert instead of being staged; an update or an
// insert of a fact with a pending insert or update stages nothing. A
// withdrawn entry stays in the list as a tombstone until the evaluation.
//
// The per-fact index is made only when first needed: while the list holds
// nothing but inserts of ever larger fact ids (new facts arriving in id
// order, the common case), no fact can have a second entry, so the inserts
// are only appended.
class S0Stage {
 public:
  enum class Op : uint8_t { Ins = 0, Upd = 1, Del = 2 };
  struct Entry {
    FactId fact;
    uint32_t origin1 = 0;  // origin rule index + 1; 0 for an outside change
    Op op = Op::Ins;
    bool live = true;
    Origin origin() const { return origin1 ? Origin(origin1 - 1) : Origin(); }
  };

  // A live insert or update of the fact is staged.
  bool pending(FactId f) const {
    ensure_index();
    auto it = index_.find(f);
    return it != index_.end() && it->second.iu != kNil;
  }
  // Stages an insert into the open window unless one is pending.
  void add_ins(FactId f, Origin origin);
  // Stages an update into the open window unless an insert or update is
  // pending or the open window holds a delete of the fact.
  void add_upd(FactId f, Origin origin);
  // Stages a delete (withdrawing a pending insert instead).
  void add_del(FactId f, Origin origin);
  // Opens a fresh window when the open one holds a live entry.
  void close_window() {
    if (open_live_ == 0) return;
    marks_.push_back(static_cast<uint32_t>(entries_.size()));
    open_live_ = 0;
  }
  // Back to a single empty window (memory kept for reuse).
  void clear();

  bool empty() const { return live_ == 0; }
  // Every entry is a live insert, in ascending fact-id order (no per-fact
  // index was needed yet): the windows then add nothing to staging order.
  bool inserts_only() const { return !indexed_; }
  std::size_t live_count() const { return live_; }
  // Counts every list going from empty to holding a live entry (any list of
  // any engine: it only tells a reader that some list may have filled).
  static inline std::atomic<uint64_t> fill_events{0};
  std::size_t window_count() const { return marks_.size() + 1; }

  // An entry taken out of the list for a while, with its window.
  struct Held {
    uint32_t window = 0;
    Entry entry;
  };
  // Takes out every live delete and, in window w, the live updates after
  // the first max(0, live updates of w - upd_before[w]) (upd_before[w] is 0
  // past its end), in list order; they stay as tombstones.
  std::vector<Held> take_held(const std::vector<uint64_t>& upd_before);
  // Puts taken entries back at the end of their window (the last window
  // when theirs is gone), in the given order. An entry whose fact already
  // has a live entry of its kind (delete, or insert/update) is dropped.
  void put_back(std::vector<Held> held);
  using Entries = std::vector<Entry>;
  const Entries& entries() const { return entries_; }
  // Calls fn(begin, end) with the entry range of each window, oldest first.
  template <class Fn>
  void for_each_window(Fn&& fn) const {
    std::size_t begin = 0;
    for (uint32_t m : marks_) {
      fn(begin, static_cast<std::size_t>(m));
      begin = m;
    }
    fn(begin, entries_.size());
  }

 private:
  static constexpr uint32_t kNil = UINT32_MAX;
  struct Live {
    uint32_t iu = kNil;   // the live insert or update entry
    uint32_t del = kNil;  // the live delete entry
  };
  uint32_t open_begin() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(FactId f, Origin origin, Op op, Live& at);
  void append(FactId f, Origin origin, Op op);
  void kill(uint32_t i);
  // Makes the per-fact index of the live entries, unless it is kept.
  void ensure_index() const {
    if (!indexed_) build_index();
  }
  void build_index() const;

  // The counts come first: emptiness is asked of every rule's list on
  // every staging.
  std::size_t live_ = 0;
  std::size_t open_live_ = 0;
  // Fact -> its live entries (`index_`); kept once `indexed_`, else made on
  // demand (every entry is then a live insert, in ascending fact-id order).
  mutable bool indexed_ = false;
  Entries entries_;
  std::vector<uint32_t> marks_;  // first entry of each window after the first
  mutable boost::unordered_flat_map<FactId, Live, FactHash> index_;
};

// Per-rule network state, after the rule's agenda record (the agenda reads
// that part in place, through Agenda::index_rules).
//
// A fire over a large rule base visits thousands of records one after
// another, so what a firing of a one-pattern rule reads comes first (the
// flags, the front of the queue, then the stage-0 list) and the records
// start on cache-line boundaries: that part spans the same few lines in
// every record. The terminal's state, which such rules never read, is last.
struct alignas(64) RuleNet : RuleAgenda {
  S0Stage s0;  // stage-0 windows of a single-pattern rule
  std::vector<std::size_t> node_at;    // node of each pattern position 1..n-1
  TupleStaged term;                    // terminal input
  TupleSet term_tuples;
  boost::unordered_flat_map<Tuple, FactId, TupleHash> movable;
  // A due timer released a child into a node of the chain since the rule's
  // last evaluation: the evaluation admits expired facts, as that of the
  // rule that took the child out of the shared node did.
  bool timer_woken = false;

  // Appends a fresh window when the last one holds a live entry; an empty
  // last window stays open.
  void s0_close_window() { s0.close_window(); }
  // Stages the delete of a fact into the stage-0 windows (a still pending
  // insert is withdrawn instead).
  void s0_add_del(FactId fact, Origin origin) { s0.add_del(fact, origin); }
  // Folds a shared node's output delta into this rule's terminal, which
  // another rule's evaluation did not fill itself.
  void peer_merge_term(const TupleStaged& delta);
};

// True when a staged set holds a live insert, update or delete entry or a
// cancelled one.
template <class S>
inline bool staged_nonempty(const S& s) {
  return !s.ins.empty() || !s.upd.empty() || !s.del.empty() || !s.cancelled.empty();
}

}  // namespace varlox::engine

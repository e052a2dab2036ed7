// The engine's view of the shared matching network: alpha sites (one per
// distinct first-pattern key), shared nodes (one per distinct key prefix,
// each holding a network::Node), and the per-rule network state (stage-0
// windows, chain, terminal, activation queue, flags, shadow evaluators).
//
// Built by Engine::build_network in rule order; node and site indices are
// fixed by the order in which keys and prefixes first appear, so a rebuild
// from the same rules gives the same indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "engine/acc_ctx.h"
#include "engine/activation.h"
#include "engine/shadows.h"
#include "network/node.h"
#include "network/staged.h"
#include "network/tuple.h"
#include "store/value.h"

namespace varlox::engine {

using network::FactHash;
using network::FactStaged;
using network::TupleStaged;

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
  FactSet members;
  std::vector<std::size_t> node_subs;  // shared nodes at position 1 fed by this site
  std::vector<RuleIdx> net_subs;       // one-pattern rules reading this site
  RuleIdx rule = 0;                    // creating rule
  uint32_t pos = 0;                    // always 0
};

// One shared node.
struct TrieNode {
  network::Node node;
  FactSet admitted;      // facts admitted at the node's pattern
  FactSet windowed_out;  // passed the alpha test but not the time window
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
  // Accumulate and groupby nodes: the aggregation of each left tuple, the
  // left tuples each source fact contributes to (in contribution order), and
  // the length window's admissions, oldest first.
  boost::unordered_flat_map<Tuple, AccCtx, TupleHash> acc_ctxs;
  boost::unordered_flat_map<FactId, std::vector<Tuple>, FactHash> fact_tuples;
  std::deque<FactId> len_fifo;
  FactSet len_members;
  RuleIdx rule = 0;      // creating rule
  uint32_t pos = 0;      // creating pattern position
  uint32_t group_first_pos = 0;
  bool blocker_arrived = false;
};

// Per-rule network state.
struct RuleNet {
  std::vector<FactStaged> s0_windows;  // stage-0 windows, last one open
  FactSet s0_facts;
  std::vector<std::size_t> node_at;    // node of each pattern position 1..n-1
  TupleStaged term;                    // terminal input
  TupleSet term_tuples;
  boost::unordered_flat_map<Tuple, FactId, TupleHash> movable;
  ActQueue acts;
  boost::unordered_flat_map<Tuple, uint64_t, TupleHash> act_seq_of;
  std::optional<BfShadow> bf;
  std::optional<ExShadow> ex;
  std::optional<PnShadow> pn;
  std::optional<PxShadow> px;
  std::size_t lia0 = 0;    // alpha site of pattern 0
  uint64_t dirty_stamp = 0;
  int32_t top_salience = 0;
  bool dirty = false;
  bool attention = false;
  bool linked = false;
  bool pending_eval = false;
  bool eager_mark = false;
  bool picked = false;

  // Appends a fresh window when the last one holds anything (a live entry or
  // a cancelled one); an empty last window stays open.
  void s0_close_window();
  // Stages the delete of a fact into the stage-0 windows (a still pending
  // insert is withdrawn instead).
  void s0_add_del(FactId fact, Origin origin);
  // Folds a shared node's output delta into this rule's terminal, which
  // another rule's evaluation did not fill itself.
  void peer_merge_term(const TupleStaged& delta);
};

// A deferred not-node child waiting for the clock.
struct TimerEntry {
  Origin origin;
  Tuple tuple;
  std::size_t node = 0;
  uint64_t seq = 0;
};

// True when a staged set holds a live insert, update or delete entry or a
// cancelled one.
template <class S>
inline bool staged_nonempty(const S& s) {
  return !s.ins.empty() || !s.upd.empty() || !s.del.empty() || !s.cancelled.empty();
}

}  // namespace varlox::engine

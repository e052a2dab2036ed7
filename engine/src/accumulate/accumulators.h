// The accumulate component: the accumulate and groupby nodes' aggregations,
// the length and time windows at their entrance, and the accumulate work
// queued until the next insert or fire. It owns all of that state; the
// network nodes it evaluates, their admitted sets and the link bookkeeping
// stay with the network and are reached through `AccHost` (acc_host.h) or
// handed in per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "accumulate/acc_ctx.h"
#include "accumulate/acc_host.h"
#include "compiler/compiled_rule.h"
#include "compiler/program.h"
#include "network/join_env.h"
#include "network/staged.h"
#include "network/tuple.h"
#include "store/fact_store.h"
#include "store/value.h"

namespace varlox::engine {

using network::FactStaged;
using network::Tuple;
using network::TupleHash;
using network::TupleStaged;

// A queued accumulate work item: an update with its changed-field mask, or a
// delete (kind 1).
struct AccWork {
  uint8_t kind = 0;  // 0 update, 1 delete
  uint64_t mask = 0;
};

// The accumulate state of one shared node, beside the node's own memories.
struct AccNodeState {
  // The aggregation of each left tuple of an accumulate node.
  boost::unordered_flat_map<Tuple, AccCtx, TupleHash> ctxs;
  // The left tuples each source fact contributes to, in contribution order.
  boost::unordered_flat_map<FactId, std::vector<Tuple>, network::FactHash> fact_tuples;
  // The length window's admissions, oldest first, and the same as a set.
  std::deque<FactId> len_fifo;
  FactSet len_members;
  // Facts that pass the pattern's field tests but that a window (or the
  // expiry of an event) put out or kept out of the node.
  FactSet windowed_out;
};

class Accumulators {
 public:
  // `events` and `clock` are the engine's declared event types and pseudo
  // clock, read by the time windows.
  Accumulators(store::FactStore& store, const std::vector<CompiledRule>& rules,
               const std::unordered_map<TypeId, EventDecl>& events, const int64_t& clock, AccHost& host)
      : store_(store), rules_(rules), events_(events), clock_(clock), host_(host) {}
  Accumulators(const Accumulators&) = delete;
  Accumulators& operator=(const Accumulators&) = delete;

  // Forgets every aggregation, window and queued item.
  void reset();

  // ---- Node evaluation (acc_node.cpp, acc_groupby.cpp) ----
  // Evaluates accumulate node `n` (`at`) with its staged deltas; `env`
  // answers the tests of the node's creating rule and `prev` is the node's
  // earlier output not yet consumed downstream. Returns the output delta.
  TupleStaged eval_acc_node(std::size_t n, const AccNodeView& at, const network::JoinEnv& env, TupleStaged left,
                            FactStaged right, TupleStaged& prev);
  // The same for a groupby node; the rows take the row type of rule
  // `rule`, the one under evaluation.
  TupleStaged eval_groupby_node(std::size_t n, const AccNodeView& at, std::size_t rule, const network::JoinEnv& env,
                                TupleStaged left, FactStaged right, TupleStaged& prev);

  // The facts behind a live aggregation result with their contributions;
  // null for any other fact.
  const std::vector<std::pair<FactId, Value>>* sources(FactId fact) const;

  // The members of each collect result and the values of each collectList
  // and collectSet result, as the firing records show them.
  std::unordered_map<FactId, std::vector<FactId>> collection_members;
  std::unordered_map<FactId, std::vector<Value>> collection_values;

  // ---- Window entrance (acc_window.cpp) ----
  // Whether the time window of pattern `p` still holds the fact (true
  // without a time window).
  bool window_time_admits(const CompiledPattern& p, FactId fact) const;
  // Enters the fact into node `n`'s length window (pattern `p`), evicting
  // the oldest when full.
  void window_length_admit(std::size_t n, const CompiledPattern& p, FactId fact);
  // Puts an admitted fact out of node `n` and stages its removal.
  void stage_removal(std::size_t n, FactId fact);
  // Carries an update of a fact into a windowed accumulate node's entrance.
  void window_on_update(std::size_t n, FactId fact, uint64_t mask, network::Pos pos,
                        std::vector<bool>& linked_before);

  // An expired event (the fire has not retracted it yet) enters no
  // accumulate node: it is gone for every pattern.
  bool expired(FactId fact) const { return !store_.expired.empty() && store_.expired.contains(fact); }
  // Whether a window or an expiry put the fact out of node `n`.
  bool windowed_out(std::size_t n, FactId fact) const {
    return n < nodes_.size() && nodes_[n].windowed_out.contains(fact);
  }
  // How many facts a window or an expiry keeps out of node `n`.
  std::size_t windowed_out_count(std::size_t n) const { return n < nodes_.size() ? nodes_[n].windowed_out.size() : 0; }
  // Records that the fact passed node `n`'s field tests but its window
  // keeps it out.
  void put_out(std::size_t n, FactId fact) { node(n).windowed_out.insert(fact); }
  // Forgets that the fact was put out of node `n` (it is deleted).
  void forget_out(std::size_t n, FactId fact) {
    if (n < nodes_.size() && !nodes_[n].windowed_out.empty()) nodes_[n].windowed_out.erase(fact);
  }

  // ---- Queued work (acc_window.cpp) ----
  // Whether an update of a fact read by pattern `p` (of the fact's type),
  // staged by `origin`, waits on the queue: an outside update of a fact a
  // windowed accumulate reads, or of an event any accumulate reads.
  bool queues_update(const CompiledPattern& p, network::Pos origin) const {
    return !origin && p.acc && (p.acc->window_ms || p.acc->window_len || events_.count(p.type_id));
  }
  // An outside update of a fact a windowed accumulate reads (or an event any
  // accumulate reads), or the accumulate side of an event's retraction,
  // waits here until the next insert or fire.
  void queue_update(FactId fact, uint64_t mask) { pending_.emplace_back(fact, AccWork{0, mask}); }
  void queue_delete(FactId fact) { pending_.emplace_back(fact, AccWork{1, 0}); }
  // Applies the queued work in queue order.
  void drain_pending();

 private:
  // Node `n`'s state, made on first use. A deque: growing it keeps the
  // references to the other nodes' states valid.
  AccNodeState& node(std::size_t n) {
    if (n >= nodes_.size()) nodes_.resize(n + 1);
    return nodes_[n];
  }
  const CompiledPattern& pattern_of(const AccNodeView& at) const { return rules_.at(at.rule).patterns.at(at.pos); }
  // Adds a matching source fact to (takes it out of) the aggregation of
  // left tuple `t` of a node whose state is `s`.
  void add_match(AccNodeState& s, AccFunc f, const Tuple& t, FactId fact, Value value);
  void remove_match(AccNodeState& s, AccFunc f, const Tuple& t, FactId fact);

  // One evaluation of an accumulate node (acc_node.cpp).
  struct AccEval;

  store::FactStore& store_;
  const std::vector<CompiledRule>& rules_;
  const std::unordered_map<TypeId, EventDecl>& events_;
  const int64_t& clock_;
  AccHost& host_;

  std::deque<AccNodeState> nodes_;
  // Result fact of an aggregation -> the (source, contribution) pairs behind
  // its current value.
  std::unordered_map<FactId, std::vector<std::pair<FactId, Value>>> records_;
  // Groupby group tables by shared-node index.
  std::unordered_map<std::size_t, GbTable> gb_tables_;
  std::vector<std::pair<FactId, AccWork>> pending_;
};

}  // namespace varlox::engine

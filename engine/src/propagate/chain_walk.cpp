// Lazy evaluation of a rule with several patterns: walk its chain of shared
// nodes in order, evaluate each node that has staged work, and deliver the
// node's output to every subscriber (the next node of a chain, a rule's
// terminal, a grouped not/exists node). Shared nodes serve every rule that
// shares them: the first subscriber gets the output appended to its pending
// input, the others get it merged in as peers.
#include <algorithm>
#include <utility>

#include "propagate/propagator.h"
#include "propagate/join_env_impl.h"
#include "network/node.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// True when a staged set holds nothing at all, not even a tombstone or a
// touched key: taking it out would leave it as it is.
template <class S>
bool pristine(const S& s) {
  return s.ins.slots.empty() && s.upd.slots.empty() && s.del.slots.empty() && s.cancelled.empty() &&
         s.upd_as_ins.empty() && s.restore_pos.empty() && s.touched.empty();
}

// Takes a staged input out of its holder, leaving an empty one with the same
// restore flag. Most holders of a chain are empty at every evaluation: those
// stay where they are instead of being moved out and rebuilt.
template <class S>
S take_staged(S& s) {
  if (pristine(s)) {
    S out;
    out.restore = s.restore;
    s.all_live_touched = false;
    s.settled = false;
    return out;
  }
  S out = std::move(s);
  s = S();
  s.restore = out.restore;
  return out;
}

// The pattern-0 facts of a chain's first node as one-fact tuples, list by
// list in the same order, origin and phase kept.
TupleStaged facts_as_tuples(const FactStaged& fl) {
  TupleStaged out;
  auto conv = [](const FactStaged::List& from, TupleStaged::List& to) {
    from.for_each([&](const auto& e) {
      to.push_back(network::StagedEntry<Tuple>{network::one_fact(e.key), e.pos, e.phase});
    });
  };
  conv(fl.ins, out.ins);
  conv(fl.upd, out.upd);
  conv(fl.del, out.del);
  return out;
}

// The pattern-0 updates and deletes of a chain's first node (no insert)
// filed straight into an untouched left input, as merging their conversion
// into it would: deletes then updates, each list in its order, every key
// touched and the set settled. That holds while each key is staged once
// (as the staging operations leave it); on a key met twice the input is
// emptied again and false returned, for the caller to merge.
bool fold_changes_into_blank(const FactStaged& from, TupleStaged& to) {
  if (from.del.empty() && from.upd.empty()) return false;
  bool once = true;
  to.settled = true;
  to.all_live_touched = false;
  // A delete is filed as `add_del` files it (phase 0), an update as it came.
  auto file = [&](const FactStaged::List& src, TupleStaged::List& dst, bool del) {
    src.for_each([&](const network::StagedEntry<FactId>& e) {
      if (!once) return;
      Tuple t = network::one_fact(e.key);
      if (!to.touched.insert(t).second) {
        once = false;
        return;
      }
      dst.push_back(network::StagedEntry<Tuple>{std::move(t), e.pos, del ? network::Phase::Main : e.phase});
    });
  };
  file(from.del, to.del, true);
  file(from.upd, to.upd, false);
  if (once) return true;
  const bool restore = to.restore;
  to.clear();
  to.restore = restore;
  return false;
}

// True when nothing at all is pending in a staged set: no entry (live or
// withdrawn) in its lists and no side record that a merge would carry.
template <class S>
bool lists_blank(const S& s) {
  return s.ins.live_count() == 0 && s.upd.live_count() == 0 && s.del.live_count() == 0 && s.cancelled.empty() &&
         s.upd_as_ins.empty() && s.restore_pos.empty();
}

// `Staged::append_into_pending(prev, delta)` without copying the delta entry
// by entry when nothing is pending: the delta's lists become the result as
// they stand (same live order). The result keeps the pending side's restore
// flag and no withdrawn inserts, as the append does; `touched` must name
// every live key, so the delta's live keys are declared touched (they join
// its set when the set is next read; keys that are not live anywhere may stay
// in it: every staging operation treats such a key as it treats an untouched
// one).
TupleStaged append_delivered(TupleStaged prev, TupleStaged delta) {
  if (!lists_blank(prev)) return TupleStaged::append_into_pending(std::move(prev), std::move(delta));
  delta.touch_all_live();
  delta.cancelled.clear();
  delta.restore_pos.clear();
  delta.restore = prev.restore;
  return delta;
}

// The first subscriber's holder gets `trg` appended to its pending input
// `prev`, as `append_delivered` does. `prev` is either a set taken out of
// the holder or the holder itself (read in place by the evaluation): then
// the hand-over moves nothing when nothing was pending, the holder and
// `trg` trading their contents. `trg` is left to be cleared by the caller.
[[gnu::hot]]
void hand_over(TupleStaged& holder, TupleStaged& prev, TupleStaged& trg) {
  if (&holder != &prev) {
    holder = append_delivered(std::move(prev), std::move(trg));
    return;
  }
  if (!lists_blank(holder)) {
    holder = TupleStaged::append_into_pending(std::move(holder), std::move(trg));
    return;
  }
  // The holder holds nothing pending: it takes over the lists and side
  // records of `trg` that hold something (those blank on both sides stay,
  // buffers and all). Its withdrawn inserts and restore positions stay
  // empty and its restore flag stays its own. Its `touched` stays too: every
  // live key now counts as touched, and a key it held that is not live now
  // is staged as an untouched one.
  if (!(trg.ins.blank() && holder.ins.blank())) holder.ins.swap(trg.ins);
  if (!(trg.upd.blank() && holder.upd.blank())) holder.upd.swap(trg.upd);
  if (!(trg.del.blank() && holder.del.blank())) holder.del.swap(trg.del);
  if (!trg.upd_as_ins.empty()) holder.upd_as_ins.swap(trg.upd_as_ins);
  holder.touch_all_live();
}

// Empties a scratch set of the engine into a fresh one (the restore flag
// too: a hand-over may have traded it in).
template <class S>
void reset_scratch(S& s) {
  s.clear();
  s.restore = false;
}

// Holds the chain walk's scratch sets for one node evaluation: refuses to be
// taken twice (an evaluation that re-entered the walk would share them) and
// empties them, buffers kept, when the evaluation ends or unwinds (but for
// an evaluation abandoned on an interrupt: reset empties them then).
class ScratchLease {
 public:
  ScratchLease(WalkScratch& walk, const InterruptPoll& interrupt) : walk_(walk), interrupt_(interrupt) {
    check(!walk.busy, "node evaluation re-entered");
    walk.busy = true;
  }
  ~ScratchLease() {
    if (!interrupt_.abandoning()) {
      reset_scratch(walk_.trg);
      reset_scratch(walk_.prev);
    }
    walk_.busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

 private:
  WalkScratch& walk_;
  const InterruptPoll& interrupt_;
};

// Empties a node's staged input, buffers kept, once the node is done with
// it, also when its evaluation unwinds (but for an evaluation abandoned on
// an interrupt: reset rebuilds the node).
template <class S>
class ClearOnExit {
 public:
  ClearOnExit(S& s, const InterruptPoll& interrupt) : s_(s), interrupt_(interrupt) {}
  ~ClearOnExit() {
    if (!interrupt_.abandoning()) s_.clear();
  }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  S& s_;
  const InterruptPoll& interrupt_;
};

// A holder read in place as a node's pending output `prev`, made what
// `take_staged` would have handed out: an untouched holder loses its
// flags, as a fresh set has none.
template <class S>
void prepare_in_place(S& s) {
  if (pristine(s)) {
    s.all_live_touched = false;
    s.settled = false;
  }
}

bool subnet_kind(network::Kind k) { return k == network::Kind::SubnetNot || k == network::Kind::SubnetExists; }

// The wave reorder applies to a not node whose one subscriber is a grouped
// CE and whose output is a batch of three-fact update-phase inserts.
bool wave_shape(const SharedNode& T, const TupleStaged& trg) {
  if (T.node.kind != network::Kind::Not || T.node.has_temporal) return false;
  if (T.subscribers.size() != 1 || T.subscribers[0].tag != Subscriber::Tag::SubnetLink) return false;
  if (!trg.upd.empty() || !trg.del.empty() || !trg.cancelled.empty()) return false;
  if (trg.ins.live_count() < 2) return false;
  bool ok = true;
  trg.ins.for_each([&](const network::StagedEntry<Tuple>& e) {
    if (e.phase != network::Phase::Update || e.key.size() != 3) ok = false;
  });
  return ok;
}

// A node the bulk teardown may take: a plain join, not or exists node with
// nothing held back for later (timers, event flush output).
bool plain_node(const SharedNode& T) {
  const network::Kind k = T.node.kind;
  if (k != network::Kind::Join && k != network::Kind::Not && k != network::Kind::Exists) return false;
  return !T.node.has_temporal && T.node.released_not.empty() && T.node.deferred_not.empty() &&
         T.node.flush_out.empty();
}

// Right-input work that a node with no left tuple only files away: inserts
// and updates, no delete (a right delete kills its children before the left
// deletes do, in another order).
bool right_work_fileable(const FactStaged& s) {
  return s.del.empty() && s.cancelled.empty() && s.upd_as_ins.empty() && s.restore_pos.empty();
}

// Nothing is staged on the node's left inputs and its right input holds
// only work it files away.
bool inputs_blank(const SharedNode& T) {
  return lists_blank(T.first_left) && lists_blank(T.node.staged_left) && lists_blank(T.in_left) &&
         right_work_fileable(T.node.staged_right);
}

// A child on its way out of a bulk teardown, with the origin of the delete
// that takes it.
using Doomed = WalkScratch::DoomedChild;

// The children of `in` in the order a node's delete phase kills them: left
// tuple by left tuple in input order, each one's children in list order.
// With `backward` the input order is `in` read from its end (the kill order
// of the node before, whose deletes went to the front of its output one by
// one). The tuples carry their hashes, so the table slots of the tuples a few
// steps ahead are loaded while these are looked up: a long run misses the
// cache on nearly every one, and the misses then overlap.
void children_in_kill_order(const network::Node& node, const std::vector<Doomed>& in, bool backward,
                            std::vector<Doomed>& out) {
  out.clear();
  constexpr std::size_t kAhead = 8;
  const std::size_t n = in.size();
  const Doomed* first = in.data();
  const std::ptrdiff_t step = backward ? -1 : 1;
  const Doomed* d = backward ? first + n - 1 : first;
  for (std::size_t k = 0; k < n; ++k, d += step) {
    if (k + kAhead < n) node.left_tab.prefetch(*d[step * static_cast<std::ptrdiff_t>(kAhead)].tuple);
    const network::ChildList* l = node.children_of_left(*d->tuple);
    if (!l) continue;
    const network::Pos pos = d->pos;
    for (network::ChildIdx c = l->head; c != network::kNoChild; c = node.children[c].lnext)
      out.push_back(Doomed{&node.children[c].tuple, pos});
  }
}

// A shared temporal join keeps the children the eager flush made for the
// fire loop to hand to its terminals: they have not reached the terminals
// yet. A later change of such a child folds into the kept insert as it
// would into a pending one: a delete withdraws it, an update leaves it an
// insert (made from the fact's current values when it is handed over).
void fold_into_flush_out(network::Node& node, TupleStaged& trg) {
  std::vector<network::StagedEntry<Tuple>>& kept = node.flush_out;
  auto kept_at = [&](const Tuple& t) {
    return std::find_if(kept.begin(), kept.end(), [&](const network::StagedEntry<Tuple>& e) { return e.key == t; });
  };
  std::vector<Tuple> hit;
  trg.del.for_each([&](const network::StagedEntry<Tuple>& e) {
    if (kept_at(e.key) != kept.end()) hit.push_back(e.key);
  });
  for (const Tuple& t : hit) {
    trg.del.remove_first_by_key(t);
    kept.erase(kept_at(t));
  }
  hit.clear();
  trg.upd.for_each([&](const network::StagedEntry<Tuple>& e) {
    if (kept_at(e.key) != kept.end()) hit.push_back(e.key);
  });
  for (const Tuple& t : hit) trg.upd.remove_first_by_key(t);
}

}  // namespace

// True when the deletes of rule r's terminal tuples, staged into its
// blank terminal input and consumed right away, would change nothing: no
// activation or sequence number of the rule is left to withdraw, none
// survives a retraction, and truth maintenance has nothing to do for them.
bool Propagator::terminal_ignores_deletes(std::size_t r) const {
  const RuleNet& net = network.rule_nets[r];
  return net.acts.empty() && net.act_seq_of.empty() && lists_blank(net.term) && tms.del_survive.empty() &&
         tms.gone_does_nothing();
}

// When the deletes reaching a chain node take its whole left side (the one
// tuple at the head of the chain went), every tuple below it in the chain
// goes too. The run of nodes that would only pass those deletes on is torn
// down in bulk, and only its last node stages its children's deletes, in
// exactly the order the node-by-node walk would have staged them: each node
// kills the children of its input deletes in input order and stages each
// delete at the front of its output, which the next node reads front to back.
// Returns the chain index of the run's last node, or `i` when no run of two
// nodes or more applies (the caller then evaluates node `i` as usual).
[[gnu::hot]]
std::size_t Propagator::bulk_teardown(std::size_t r, const std::vector<std::size_t>& chain, std::size_t i,
                                  const TupleStaged& left, FactStaged& staged_right, bool timers_due) {
  SharedNode& head = network.nodes.at(chain[i]);
  if (!plain_node(head) || !right_work_fileable(staged_right) || !lists_blank(head.in_left)) return i;
  if (!left.ins.empty() || !left.upd.empty() || !left.cancelled.empty() || !left.upd_as_ins.empty() ||
      !left.restore_pos.empty())
    return i;
  if (left.del.live_count() != head.node.left_side_size() || env::trace()) return i;
  if (!head.node.left_side_is(left.del)) return i;

  // The run: from the head, each node whose one subscriber is the next node
  // of the chain, and that next node holds exactly its children (nothing
  // is pending between them), so all of it goes; a node that would not be
  // reached (no children) ends the run. Each node's children are the
  // children of its whole left side, so their number tells the next node's
  // left side. Returns the run's last node.
  auto run_end = [&](auto&& children_out) {
    std::size_t m = i;
    for (;;) {
      const SharedNode& T = network.nodes.at(chain[m]);
      const std::size_t killed = children_out(m);
      if (m + 1 >= chain.size() || T.subscribers.size() != 1) return m;
      const Subscriber& s = T.subscribers[0];
      if (s.tag != Subscriber::Tag::NextNode || s.index != chain[m + 1]) return m;
      const SharedNode& next = network.nodes.at(chain[m + 1]);
      if (killed == 0 || !plain_node(next) || !inputs_blank(next) || next.node.left_side_size() != killed) return m;
      ++m;
    }
  };

  // When the run's deletes end in rule r's terminal, which does nothing
  // with them, or the run ends at a node with no children (it stages no
  // delete), which children go and in which order is never read: the run
  // is found by counting children only, and stages nothing.
  const SharedNode& tail = network.nodes.at(chain.back());
  const bool ends_in_terminal = tail.subscribers.size() == 1 &&
                                tail.subscribers[0].tag == Subscriber::Tag::Terminal &&
                                tail.subscribers[0].index == r && terminal_ignores_deletes(r);
  std::size_t m = i;
  bool silent = false;
  if (ends_in_terminal) {
    std::size_t last_killed = 0;
    m = run_end([&](std::size_t k) { return last_killed = network.nodes.at(chain[k]).node.live_children(); });
    silent = last_killed == 0 || m + 1 == chain.size();
  }
  // The two lists of doomed children are the engine's, kept between calls.
  std::vector<Doomed>& in = walk.doomed_in;
  std::vector<Doomed>& killed = walk.doomed_out;
  if (!silent) {
    in.clear();
    in.reserve(left.del.live_count());
    left.del.for_each([&](const network::StagedEntry<Tuple>& e) { in.push_back(Doomed{&e.key, e.pos}); });
    // Each node reads the kill order of the node before from its end.
    bool backward = false;
    m = run_end([&](std::size_t k) {
      if (k != i) {
        in.swap(killed);
        backward = true;
      }
      children_in_kill_order(network.nodes.at(chain[k]).node, in, backward, killed);
      return killed.size();
    });
  }
  if (m == i) return i;

  // The run's last node stages its children's deletes as its own delete
  // phase would; its output is then delivered as usual. As in the walk, the
  // output is built in the scratch set and the first subscriber's pending
  // input is read in place.
  SharedNode& last = network.nodes.at(chain[m]);
  ScratchLease lease(walk, interrupt);
  TupleStaged& trg = walk.trg;
  TupleStaged* holder = &walk.prev;
  if (!last.subscribers.empty()) {
    const Subscriber& s0 = last.subscribers[0];
    if (s0.tag == Subscriber::Tag::NextNode)
      holder = &network.nodes.at(s0.index).node.staged_left;
    else if (s0.tag == Subscriber::Tag::Terminal)
      holder = &network.rule_nets.at(s0.index).term;
  }
  TupleStaged& prev = *holder;
  prepare_in_place(prev);
  if (silent) {
    // Nothing to stage.
  } else if (prev.ins.empty() && prev.upd.empty()) {
    // Each delete would go to the front of a fresh output, untouched before
    // (the children are distinct): the list is the kill order reversed, and
    // every key of it is touched.
    trg.del.reserve(killed.size());
    for (auto it = killed.rbegin(); it != killed.rend(); ++it)
      trg.del.push_back(network::StagedEntry<Tuple>{*it->tuple, it->pos, network::Phase::Main});
    trg.touch_all_live();
  } else {
    network::Out out{trg, prev};
    for (const Doomed& d : killed) out.child_del(*d.tuple, d.pos);
  }
  for (std::size_t k = i; k <= m; ++k) {
    SharedNode& T = network.nodes.at(chain[k]);
    T.node.recycle_children();
    T.node.wipe_left_side();
    T.blocker_arrived = false;
    // Right inserts and updates staged on the node are filed into its right
    // memory as its evaluation would after the deletes: with no left tuple
    // left they make no child.
    // Read in place and emptied once filed (the head's own input is
    // emptied by the caller).
    FactStaged& right = k == i ? staged_right : T.node.staged_right;
    ClearOnExit<FactStaged> consumed(right, interrupt);
    prepare_in_place(right);
    if (!staged_nonempty(right)) continue;
    if (k != i) {
      if (T.node.kind == network::Kind::Not) {
        right.ins.for_each([&](const auto& e) { tms.not_changes.emplace_back(e.key, e.pos); });
        right.upd.for_each([&](const auto& e) { tms.not_changes.emplace_back(e.key, e.pos); });
      } else {
        right.upd.for_each([&](const auto& e) { tms.join_changes.emplace_back(e.key, e.pos); });
      }
    }
    TupleStaged& none_left = walk.none_left;
    TupleStaged& none_trg = walk.none_trg;
    reset_scratch(none_left);
    reset_scratch(none_trg);
    reset_scratch(walk.none_prev);
    none_left.restore = T.node.staged_left.restore;
    JoinEnvImpl env(store, rules[T.rule], fire_epoch, timers_due, &interrupt);
    network::do_node(env, T.pos - 1, T.node, std::move(none_left), std::move(right),
                     network::Out{none_trg, walk.none_prev});
    check(!staged_nonempty(none_trg) && T.node.deferred_not.empty(), "bulk teardown left a child behind");
  }
  deliver_output(chain[m], trg, prev, false);
  return m;
}

// Delivers a node's output to its subscribers. The first subscriber gets
// `trg` appended to its pending input `prev` (with `swap_first`, its insert
// phase runs reversed first); the others get the output as it came from the
// node, so they are served first and the first one last, when `trg` may be
// moved and changed.
[[gnu::hot]]
void Propagator::deliver_output(std::size_t n, TupleStaged& trg, TupleStaged& prev, bool swap_first) {
  SharedNode& T = network.nodes.at(n);
  const std::size_t nsubs = T.subscribers.size();
  const bool trg_nonempty = staged_nonempty(trg);
  for (std::size_t step = 0; step < nsubs; ++step) {
    const std::size_t k = step + 1 < nsubs ? step + 1 : 0;
    const Subscriber s = T.subscribers[k];
    switch (s.tag) {
      case Subscriber::Tag::SubnetLink: {
        TupleStaged& in = network.nodes.at(s.index).in_left;
        trg.del.for_each([&](const auto& e) { in.add_del(e.key, e.pos); });
        for (const auto& e : trg.cancelled) in.add_del(e.key, e.pos);
        // An insert listed in `upd_as_ins` is an update, restaged as an
        // insert only because the first subscriber still holds the insert
        // unconsumed. The group node may have taken that insert already: it
        // gets the update (which leaves an insert still pending in its own
        // input as it is), or a later delete of the result would merely
        // withdraw the insert and leave the result among its matches.
        const std::vector<Tuple>& restaged = trg.upd_as_ins;
        TupleSet restaged_set;
        if (restaged.size() > 8) restaged_set.insert(restaged.begin(), restaged.end());
        auto was_update = [&](const Tuple& t) {
          if (restaged.size() > 8) return restaged_set.contains(t);
          return std::find(restaged.begin(), restaged.end(), t) != restaged.end();
        };
        trg.ins.for_each([&](const auto& e) {
          if (was_update(e.key))
            in.add_update(e.key, e.pos, network::Phase::Update);
          else
            in.add_insert(e.key, e.pos, network::Phase::Main);
        });
        trg.upd.for_each([&](const auto& e) { in.add_update(e.key, e.pos, network::Phase::Update); });
        break;
      }
      case Subscriber::Tag::NextNode: {
        network::Node& next = network.nodes.at(s.index).node;
        if (k == 0) {
          if (swap_first) trg.swap_ins_phase_blocks();
          hand_over(next.staged_left, prev, trg);
        } else if (trg_nonempty) {
          // During an eager flush the peer's older left deletes are held
          // out of its input: an insert of a tuple whose delete is held
          // must not be taken for the memory entry that delete removes.
          if (!flush_hold.active)
            next.peer_merge_left(trg);
          else
            next.peer_merge_left(trg, flush_hold.held_left.at(s.index).del);
        }
        break;
      }
      case Subscriber::Tag::Terminal: {
        RuleNet& q = network.rule_nets.at(s.index);
        if (k == 0) {
          if (swap_first) trg.swap_ins_phase_blocks();
          hand_over(q.term, prev, trg);
        } else if (trg_nonempty) {
          q.peer_merge_term(trg);
        }
        break;
      }
    }
  }
}

[[gnu::hot]]
void Propagator::eval_chain_and_terminal(std::size_t r, bool no_loop, uint64_t source_rule) {
  check(r < network.rule_nets.size(), "rule index out of range");
  // `nodes` and `rule_nets` are not resized during an evaluation, so
  // references into them stay valid.
  const std::vector<std::size_t>& chain = network.rule_nets[r].node_at;

  // A released child may have left a shared node in another rule's
  // evaluation already: the rule's own mark tells.
  bool timers_due = std::exchange(network.rule_nets[r].timer_woken, false);
  for (std::size_t n : chain)
    if (!network.nodes.at(n).node.released_not.empty()) timers_due = true;

  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::size_t n = chain[i];
    SharedNode& T = network.nodes.at(n);
    check(T.rule < rules.size() && T.pos < rules[T.rule].patterns.size(), "node pattern out of range");
    const network::Kind kind = T.node.kind;

    if (i == 0) {
      tms.s0_changes.clear();
      tms.not_changes.clear();
      tms.join_changes.clear();
    }
    // The node's inputs are read where they are staged and emptied (their
    // buffers kept) once the node is done with them; most nodes of a chain
    // have nothing staged and are passed over at once.
    FactStaged& first_left = T.first_left;
    TupleStaged& left = T.node.staged_left;
    FactStaged& staged_right = T.node.staged_right;
    if (!staged_nonempty(first_left) && !staged_nonempty(left) && !staged_nonempty(staged_right) &&
        !(subnet_kind(kind) && staged_nonempty(T.in_left)) && T.node.released_not.empty()) {
      first_left.clear();
      left.clear();
      staged_right.clear();
      continue;
    }
    // A query call answers from the facts as they stand when the agenda
    // brings the rule up to date, as a lazy evaluation would. An eager
    // flush runs right after one change, before the rest of the batch (or
    // the rest of a firing's actions) has changed the queried facts: its
    // answers could be stale by the fire. So the flush leaves the call's
    // input staged, and the rest of the chain and the terminal with it;
    // the rule stays dirty and the agenda evaluates it before it chooses.
    if (kind == network::Kind::Query && flush_hold.active) return;

    if (staged_nonempty(first_left)) {
      first_left.upd.for_each([&](const auto& e) { tms.s0_changes.emplace_back(e.key, e.pos); });
      first_left.del.for_each([&](const auto& e) { tms.s0_changes.emplace_back(e.key, e.pos); });
      if (pristine(left) && !first_left.ins.empty() && first_left.upd.empty() && first_left.del.empty()) {
        // Only inserts, into an untouched input: the merge would give its
        // inserts in order, each key once, all touched, and nothing else.
        if (first_left.ins.live_count() == 1 || (first_left.all_live_touched && !first_left.settled)) {
          // The keys are distinct: one key is, and so are the keys of a set
          // whose entries in `touched` are all owed (each was staged by an
          // operation that vouched it was live nowhere in the set, as the
          // priming does for every fact it stages). Their entries in
          // `touched` stay owed until something reads the set.
          left.settled = false;
          left.all_live_touched = true;
          left.ins.reserve(first_left.ins.live_count());
          first_left.ins.for_each([&](const auto& e) {
            left.ins.push_back(network::StagedEntry<Tuple>{network::one_fact(e.key), e.pos, e.phase});
          });
        } else {
          left.settled = true;
          left.all_live_touched = false;
          left.ins.reserve(first_left.ins.live_count());
          first_left.ins.for_each([&](const auto& e) {
            Tuple t = network::one_fact(e.key);
            if (left.touched.insert(t).second)
              left.ins.push_back(network::StagedEntry<Tuple>{std::move(t), e.pos, e.phase});
          });
        }
      } else if (pristine(left) && first_left.ins.empty() && fold_changes_into_blank(first_left, left)) {
        // Updates and deletes into an untouched input, filed in place.
      } else {
        TupleStaged converted = facts_as_tuples(first_left);
        // Folding an empty delta into the pending input leaves it as it is.
        if (!lists_blank(converted))
          left = TupleStaged::merge_into_pending(std::move(left), std::move(converted));
      }
    }
    first_left.clear();
    // During an eager flush, the changes that reached the node fold into
    // the entries the flush holds out of it.
    if (flush_hold.active) reconcile_held_left(n);

    // False when an outside change reached the right input as a late insert.
    bool fresh_right = true;
    staged_right.ins.for_each([&](const auto& e) {
      if (!e.pos && e.phase == network::Phase::RightInsert) fresh_right = false;
    });

    if (kind == network::Kind::Not || kind == network::Kind::SubnetNot) {
      staged_right.ins.for_each([&](const auto& e) { tms.not_changes.emplace_back(e.key, e.pos); });
      staged_right.upd.for_each([&](const auto& e) { tms.not_changes.emplace_back(e.key, e.pos); });
      staged_right.del.for_each([&](const auto& e) { tms.not_changes.emplace_back(e.key, e.pos); });
    } else {
      staged_right.upd.for_each([&](const auto& e) { tms.join_changes.emplace_back(e.key, e.pos); });
      staged_right.del.for_each([&](const auto& e) { tms.join_changes.emplace_back(e.key, e.pos); });
    }

    if (!staged_nonempty(left) && !staged_nonempty(staged_right) &&
        !(subnet_kind(kind) && staged_nonempty(T.in_left)) && T.node.released_not.empty()) {
      left.clear();
      staged_right.clear();
      continue;
    }

    if (std::size_t m = bulk_teardown(r, chain, i, left, staged_right, timers_due); m != i) {
      left.clear();
      staged_right.clear();
      i = m;
      continue;
    }

    // The first subscriber's pending input, which the node's output is
    // appended to.
    TupleStaged* holder = nullptr;
    if (!T.subscribers.empty()) {
      const Subscriber& s0 = T.subscribers[0];
      if (s0.tag == Subscriber::Tag::NextNode)
        holder = &network.nodes.at(s0.index).node.staged_left;
      else if (s0.tag == Subscriber::Tag::Terminal)
        holder = &network.rule_nets.at(s0.index).term;
    }

    if (kind == network::Kind::Join || kind == network::Kind::Not || kind == network::Kind::Exists) {
      // A plain node's evaluation touches nothing but the node and its
      // output, so its inputs and the pending output are used in place and
      // the output is built in the engine's scratch set.
      ScratchLease lease(walk, interrupt);
      // Once the node is done (or the evaluation unwinds), its inputs are
      // consumed.
      ClearOnExit<TupleStaged> left_done(left, interrupt);
      ClearOnExit<FactStaged> right_done(staged_right, interrupt);
      TupleStaged& trg = walk.trg;
      TupleStaged& prev = holder ? *holder : walk.prev;
      prepare_in_place(left);
      prepare_in_place(staged_right);
      if (holder) prepare_in_place(prev);
      // A not or exists node passes at most its left inserts on, each
      // staged through the output's touched set: sized once instead of
      // rehashing as it grows.
      if (kind != network::Kind::Join && left.ins.live_count() >= 16) {
        trg.touched.reserve(left.ins.live_count());
        trg.ins.reserve(left.ins.live_count());
      }
      JoinEnvImpl env(store, rules[T.rule], fire_epoch, timers_due, &interrupt);
      env.pair_kernels = pair_kernels;
      network::do_node(env, T.pos - 1, T.node, std::move(left), std::move(staged_right), network::Out{trg, prev});
      after_node_eval(n, kind, fresh_right, trg, prev);
      continue;
    }

    // Other kinds evaluate engine-side and may reach back into the network:
    // they get their inputs and pending output taken out of the holders.
    TupleStaged taken_left = take_staged(left);
    FactStaged taken_right = take_staged(staged_right);
    TupleStaged prev;
    if (holder) prev = take_staged(*holder);
    TupleStaged trg;
    switch (kind) {
      case network::Kind::SubnetNot:
      case network::Kind::SubnetExists:
        eval_subnet_node(n, std::move(taken_left), network::Out{trg, prev});
        break;
      case network::Kind::Acc: {
        const CompiledPattern& P = rules[T.rule].patterns[T.pos];
        const AccNodeView at{T.node, T.admitted, T.rule, T.pos};
        // Expired facts have left the accumulate already; under a due timer
        // the flag keeps a released tuple's expired event from counting facts
        // inserted after it expired.
        JoinEnvImpl env(store, rules[T.rule], fire_epoch, timers_due);
        trg = P.acc && P.acc->key_field
                  ? accumulators.eval_groupby_node(n, at, r, env, std::move(taken_left), std::move(taken_right), prev)
                  : accumulators.eval_acc_node(n, at, env, std::move(taken_left), std::move(taken_right), prev);
        break;
      }
      case network::Kind::Query:
        // A parked query error ends the whole evaluation here.
        if (!host_.eval_query_node(n, std::move(taken_left), trg)) return;
        break;
      default:
        fault("node kind out of range");
    }
    after_node_eval(n, kind, fresh_right, trg, prev);
  }

  rule_terminal(r, no_loop, source_rule, timers_due);
}

// What follows a node's evaluation: timers of deferred not-children, the
// wave reorder, and the delivery of the output to the subscribers.
[[gnu::hot]]
void Propagator::after_node_eval(std::size_t n, network::Kind kind, bool fresh_right, TupleStaged& trg,
                             TupleStaged& prev) {
  SharedNode& T = network.nodes.at(n);
  T.blocker_arrived = false;

  if (!T.node.deferred_not.empty()) {
    std::vector<network::DeferredNot> deferred = std::move(T.node.deferred_not);
    T.node.deferred_not.clear();
    for (network::DeferredNot& d : deferred) {
      event_clock.add_timer(static_cast<int64_t>(d.fire_time), d.pos, std::move(d.tuple), n);
    }
  }

  if (wave_shape(T, trg)) reorder_not_output_by_wave(n, trg);
  if (!T.node.flush_out.empty()) fold_into_flush_out(T.node, trg);

  const std::size_t nsubs = T.subscribers.size();
  // The first subscriber gets `trg` appended to its pending input; with
  // more subscribers its insert phase runs are reversed when the new
  // inserts came from an outside late right insert into a plain join. The
  // others get the output as it came from the node, so they are served
  // first and the first one last, when `trg` may be moved and changed.
  bool swap_first = false;
  if (nsubs > 1 && kind == network::Kind::Join && !T.node.has_temporal && !trg.ins.empty() && !fresh_right) {
    bool any_origin = false;
    trg.ins.for_each([&](const auto& e) {
      if (e.pos) any_origin = true;
    });
    swap_first = !any_origin;
  }
  deliver_output(n, trg, prev, swap_first);
}

}  // namespace varlox::engine

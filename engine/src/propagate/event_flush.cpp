// Eager evaluation. With event types declared, every single change after
// priming is pushed through the network at once (flush_event_changes), so that
// activations appear in the order of the changes that caused them; what was
// pending before the change is held out of the evaluation and put back
// afterwards, behind what the evaluation left. Separately, the agenda brings
// the no-loop and dynamic-salience rules up to date ahead of its choice
// (eager_flush).
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "propagate/propagator.h"
#include "propagate/join_env_impl.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

using TupleEntry = network::StagedEntry<Tuple>;
using FactEntry = network::StagedEntry<FactId>;

bool flush_debug() {
  static const bool on = env::is_set("VARLO_FLUSH_DEBUG");
  return on;
}

void print(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

std::size_t newer(std::size_t current, uint64_t at_snapshot) {
  return current > at_snapshot ? current - static_cast<std::size_t>(at_snapshot) : 0;
}

template <class E>
std::vector<E> to_vec(std::deque<E>&& d) {
  return std::vector<E>(std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
}

// Takes out of `list` the entries pending at the snapshot (`at_snapshot`
// of them then), in order, leaving the newer ones at its front. Most lists
// hold nothing older, and then nothing is split (nor allocated).
template <class L>
auto take_older(L& list, uint64_t at_snapshot) {
  const std::size_t live = list.live_count();
  using Entry = typename L::Entry;
  if (live == newer(live, at_snapshot)) return std::vector<Entry>();
  return to_vec(list.split_off(newer(live, at_snapshot)));
}

template <class L>
bool any_phase(const L& list, network::Phase a, network::Phase b) {
  bool found = false;
  list.for_each([&](const auto& e) { found |= e.phase == a || e.phase == b; });
  return found;
}
template <class L>
bool any_phase(const L& list, network::Phase a) {
  return any_phase(list, a, a);
}

// Moves back into `input` the held deletes whose key `input` still has
// pending as an insert.
template <class E, class S>
void release_held_deletes(std::vector<E>& held, S& input) {
  if (held.empty() || input.ins.empty()) return;
  std::vector<E> keep;
  for (E& e : held) {
    if (input.ins.contains(e.key)) input.del.push_back(std::move(e));
    else keep.push_back(std::move(e));
  }
  held = std::move(keep);
}

}  // namespace

// The state one flush carries from phase to phase.
//
// The flush works on the nodes that hold staged work when it starts (and
// every temporal node), among those it may have to touch (see
// flush_note_changes: the nodes the change reached, those of the rules it
// touched, and a few always). A node whose nine staged lists are all empty
// then received nothing from the change, and holds nothing older: it is not
// changed, no phase takes anything out of it or puts anything back, and an
// evaluation that stages into it later in the flush reads nothing the flush
// keeps for it. Of the others, a parked node (flush_hold_pending) is only
// looked at. The rules evaluated are those listing a changed node or whose
// stage-0 list grew; those queued again, those listing a node given held
// entries back. Under VARLO_LINK_CHECK each flush compares these sets with
// a walk over every node and rule.
struct FlushPass {
  // The type of the fact the change stored or changed (none: several).
  std::optional<TypeId> changed_type;
  // Per visited node: what the flush holds out of the evaluation.
  struct Held {
    std::vector<FactEntry> del_fl;
    std::vector<FactEntry> del_sr;
    std::vector<FactEntry> ins_r;
    std::vector<FactEntry> upd_r;
    std::vector<FactEntry> ins_f;
    // An unconstrained not node's mark of a blocker the node has not seen
    // yet, as it stood when the right inserts were held.
    bool blocker_arrived = false;
    bool stashed = false;
    std::vector<FactEntry> stash_r;
    std::vector<FactEntry> stash_f;
  };

  std::size_t N = 0;
  // The nodes visited, ascending: those holding staged work (or a tombstone
  // a drain would clear) and the temporal nodes.
  std::vector<uint32_t> busy;
  // By place in `busy`: its counts at the snapshot; it received new input
  // since; it may be parked (see flush_hold_pending). (Whether more than one
  // rule lists a node is in FlushHold::shape.)
  std::vector<StageSnapshot::NodeCounts> counts;
  std::vector<uint8_t> changed, parkable;
  // The places in `busy` of the nodes the flush holds entries of (all but
  // the parked ones), ascending, and what it holds of each.
  std::vector<uint32_t> visit;
  std::vector<Held> held;
  // The rules with live stage-0 entries when the flush holds them,
  // ascending, and what it holds of each.
  std::vector<uint32_t> s0_rules;
  std::vector<std::vector<S0Stage::Held>> held_s0;
  std::vector<uint32_t> evaluated;  // rules, ascending
  std::vector<std::size_t> restored;  // nodes given held entries back
  // Under VARLO_LINK_CHECK: the right inserts of the parked nodes, to find
  // them as they were once the restore is done.
  std::vector<std::pair<uint32_t, FactEntry>> parked_check;
  // Under VARLO_LINK_CHECK: the nodes holding staged work the flush left
  // out, ascending.
  std::vector<uint32_t> skipped;
  std::vector<StageSnapshot::NodeCounts> full_counts;
};

namespace {

bool node_busy(const SharedNode& T) {
  const network::Node& node = T.node;
  return node.has_temporal || !T.first_left.ins.empty() || !T.first_left.del.empty() || !T.first_left.upd.empty() ||
         !node.staged_left.ins.empty() || !node.staged_left.del.empty() || !node.staged_left.upd.empty() ||
         !node.staged_right.ins.empty() || !node.staged_right.del.empty() || !node.staged_right.upd.empty() ||
         !node.staged_right.ins.blank() || !node.staged_right.upd.blank();
}

bool node_changed(const SharedNode& T, const uint64_t* c) {
  return T.first_left.ins.live_count() > c[0] || T.node.staged_left.ins.live_count() > c[1] ||
         T.node.staged_right.ins.live_count() > c[2] || T.first_left.upd.live_count() > c[6] ||
         T.node.staged_left.upd.live_count() > c[7] || T.node.staged_right.upd.live_count() > c[8];
}

// A join node without temporal tests whose only staged work is right
// inserts (what flush_hold_pending may leave in place). Every live key of a
// right input is touched: each way into the list (the staging operations,
// the flush's restore, a drain that keeps some) notes its key, or the list
// came whole from one whose keys were (checked of each parked node under
// VARLO_LINK_CHECK: the restore touches the keys it puts back).
bool all_right_touched(const SharedNode& T) {
  const network::FactStaged& right = T.node.staged_right;
  if (right.all_live_touched) return true;
  bool all = true;
  right.ins.for_each([&](const FactEntry& e) { all = all && right.touched.contains(e.key); });
  return all;
}

bool parkable(const SharedNode& T) {
  const network::Node& node = T.node;
  if (node.kind != network::Kind::Join || node.has_temporal || node.staged_right.ins.empty()) return false;
  if (!T.first_left.ins.empty() || !T.first_left.del.empty() || !T.first_left.upd.empty() ||
      !node.staged_left.ins.empty() || !node.staged_left.del.empty() || !node.staged_left.upd.empty() ||
      !node.staged_right.del.empty() || !node.staged_right.upd.empty())
    return false;
  return true;
}

[[noreturn]] void link_check_fail(const std::string& what) {
  std::fprintf(stderr, "VARLO_LINK_CHECK: eager flush: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void Propagator::flush_event_changes(StageSnapshot snap, bool after_action, std::optional<TypeId> changed_type) {
  if (network.recording()) network.end_record(snap.busy, snap.counts);
  if (!event_clock.any_declared() || !primed_) return;
  if (rule_flags.size() != rules.size()) {
    rule_flags.assign(rules.size(), 0);
    flush_hold.unflagged_build = UINT64_MAX;
  }
  if (after_action) network.close_s0_windows();
  check(snap.node_total >= network.nodes.size() && snap.rule_total >= rules.size(),
        "staging snapshot shorter than the network");

  FlushPass p;
  p.N = network.nodes.size();
  p.changed_type = changed_type;
  check(!flush_hold.active, "eager flush re-entered");
  flush_note_changes(snap, p);

  // Hold out what was pending at the snapshot. The held lists are kept in
  // flush_hold (not on the stack) because the evaluation reads them
  // (reconcile_held_left), and are cleared on every way out.
  if (flush_hold.held_left.size() != p.N) {
    flush_hold.held_left.clear();
    flush_hold.held_left.resize(p.N);
  }
  flush_hold.active = true;
  // The held lists and the marks of the changed nodes go on every way out.
  struct ClearHeld {
    FlushHold& h;
    const FlushPass& p;
    ~ClearHeld() {
      for (const uint32_t i : p.visit)
        if (p.busy[i] < h.held_left.size()) h.held_left[p.busy[i]] = FlushHold::HeldLeft{};
      for (const uint32_t n : p.busy)
        if (n < h.changed_mark.size()) h.changed_mark[n] = 0;
      h.active = false;
    }
  } clear_held{flush_hold, p};
  for (std::size_t i = 0; i < p.busy.size(); ++i)
    if (p.changed[i]) flush_hold.changed_mark[p.busy[i]] = 1;
  flush_hold_pending(snap, p);

  // Retractions of logical facts whose support the evaluation withdraws wait
  // until the held entries are back (TruthMaintenance::terminal_gone).
  flush_hold.gone_acts.emplace();
  struct DropGone {
    std::optional<std::vector<FlushHold::GoneAct>>& v;
    ~DropGone() { v.reset(); }
  } drop_gone{flush_hold.gone_acts};

  // The evaluation sees only the change: what was pending before it is out,
  // so the activations it queues come in the order of the changes.
  flush_evaluate_touched(snap, p);
  // The temporal nodes are flushed after the evaluation and before the held
  // entries return, so that what they pass on is the change alone.
  flush_temporal_nodes(p);
  // The held entries go back behind what the evaluation left: they were
  // staged before the change but come after it.
  flush_restore_held(p);
  // Only now, with the held entries back, the withdrawn support may retract
  // its logical facts: their deletes then meet the restored entries.
  tms.run_held_gone();
  // Link state is read after those retractions, which may unlink rules.
  flush_requeue_restored(p);
}

// Which nodes the flush works on, which of them received new input since
// the snapshot or may be parked, and (once per build) the network's shape.
void Propagator::flush_note_changes(const StageSnapshot& snap, FlushPass& p) {
  const std::size_t N = p.N;
  FlushHold::Shape& shape = flush_hold.shape;
  if (shape.build != network.build_serial || shape.shared.size() != N) {
    const std::vector<uint32_t>& node_start = network.node_rule_start;
    const std::vector<uint32_t>& node_rules = network.node_rule_list;
    shape.rule_start.assign(1, 0);
    shape.rule_nodes.clear();
    for (const RuleNet& net : network.rule_nets) {
      for (std::size_t n : net.node_at) shape.rule_nodes.push_back(static_cast<uint32_t>(n));
      shape.rule_start.push_back(static_cast<uint32_t>(shape.rule_nodes.size()));
    }
    shape.shared.assign(N, 0);
    for (std::size_t n = 0; n < N; ++n) shape.shared[n] = node_start[n + 1] - node_start[n] > 1;
    shape.member = subnet_members();
    // A rule with a not/exists pattern, or one of a family of more rules,
    // may be evaluated during the flush beside the touched rules (by the
    // truth maintenance or the event clock): no node of such a rule is
    // parked.
    std::unordered_map<uint64_t, uint32_t> family_size;
    for (std::size_t r = 0; r < rules.size(); ++r) ++family_size[r < rule_family.size() ? rule_family[r] : UINT64_MAX - r];
    std::vector<uint8_t> alone(rules.size(), 1);
    for (std::size_t r = 0; r < rules.size(); ++r) {
      if (r >= rule_family.size() || family_size[rule_family[r]] > 1) alone[r] = 0;
      for (const CompiledPattern& pat : rules[r].patterns)
        if (pat.kind == CeKind::Not || pat.kind == CeKind::Exists) alone[r] = 0;
    }
    shape.parkable.assign(N, 1);
    for (std::size_t n = 0; n < N; ++n)
      for (uint32_t k = node_start[n]; k < node_start[n + 1]; ++k)
        if (node_rules[k] >= alone.size() || !alone[node_rules[k]]) shape.parkable[n] = 0;
    shape.timed_feed.assign(N, 1);
    for (std::size_t r = 0; r < rules.size(); ++r) {
      const std::vector<CompiledPattern>& pats = rules[r].patterns;
      const std::vector<std::size_t>& at = network.rule_nets[r].node_at;
      // Node at[i] is pattern i + 1's: those before the last timed not feed it.
      std::size_t last = 0;
      for (std::size_t i = 0; i < at.size() && i + 1 < pats.size(); ++i)
        if (not_waits_on_timer(pats[i + 1])) last = i + 1;
      for (std::size_t i = 0; i < at.size(); ++i)
        if (i + 1 >= last) shape.timed_feed.at(at[i]) = 0;
    }
    // The nodes looked at always: every node of a rule that may be
    // evaluated untouched (or shares a node with one: its evaluation
    // delivers there), the members of grouped not/exists, the nodes before
    // a timed not, the nodes after a temporal node, and every node but a
    // join without temporal tests (its kind decides what the flush holds of
    // it, and how it puts it back).
    std::vector<uint8_t> always(N, 0);
    for (std::size_t n = 0; n < N; ++n) {
      const network::Node& node = network.nodes[n].node;
      if (shape.member[n] || shape.timed_feed[n] || node.has_temporal || node.kind != network::Kind::Join)
        always[n] = 1;
      // A temporal node may pass its inserts on to the next node
      // (flush_temporal_nodes).
      if (node.has_temporal)
        for (const Subscriber& s : network.nodes[n].subscribers)
          if (s.tag != Subscriber::Tag::Terminal && s.index < N) always[s.index] = 1;
      if (shape.parkable[n]) continue;
      for (uint32_t k = node_start[n]; k < node_start[n + 1]; ++k) {
        const uint32_t r = node_rules[k];
        for (uint32_t q = shape.rule_start[r]; q < shape.rule_start[r + 1]; ++q) always[shape.rule_nodes[q]] = 1;
      }
    }
    shape.always.clear();
    for (uint32_t n = 0; n < N; ++n)
      if (always[n]) shape.always.push_back(n);
    shape.build = network.build_serial;
    // The flag is the node's shape: set once for every node, it stays.
    for (std::size_t n = 0; n < N; ++n) network.nodes[n].node.batch_seq_oldest_first = shape.shared[n];
    flush_hold.changed_mark.assign(N, 0);
    flush_hold.node_mark.assign(N, 0);
  }
  // The nodes the flush may work on: those the change reached (the staging
  // record), those looked at always, and every node of the rules the change
  // touched (listing a node it gave new input) or of the rules sharing a
  // node with those (the touched rules' evaluation delivers there). Every
  // other node holds what it held at the snapshot, and no rule listing it
  // is evaluated: the flush would take its entries out and put them back
  // as they were, and queue its linked rules again, which already are.
  // Under VARLO_LINK_CHECK each flush checks those nodes against a walk
  // over every node.
  std::vector<uint32_t> cand;
  {
    std::vector<uint8_t>& mark = flush_hold.node_mark;
    std::vector<uint8_t>& rmark = flush_hold.rule_mark;
    if (rmark.size() != rules.size()) rmark.assign(rules.size(), 0);
    auto add = [&](uint32_t n) {
      if (mark[n]) return;
      mark[n] = 1;
      cand.push_back(n);
    };
    std::vector<uint32_t> hit;
    auto hit_rule = [&](uint32_t r) {
      if (rmark[r]) return;
      rmark[r] = 1;
      hit.push_back(r);
    };
    for (std::size_t i = 0; i < snap.busy.size(); ++i) {
      const uint32_t n = snap.busy[i];
      add(n);
      if (!node_changed(network.nodes[n], snap.counts[i].c)) continue;
      for (uint32_t k = network.node_rule_start[n]; k < network.node_rule_start[n + 1]; ++k)
        hit_rule(network.node_rule_list[k]);
    }
    const std::size_t touched = hit.size();
    for (std::size_t h = 0; h < touched; ++h) {
      const uint32_t r = hit[h];
      for (uint32_t q = shape.rule_start[r]; q < shape.rule_start[r + 1]; ++q) {
        const uint32_t n = shape.rule_nodes[q];
        for (uint32_t k = network.node_rule_start[n]; k < network.node_rule_start[n + 1]; ++k)
          hit_rule(network.node_rule_list[k]);
      }
    }
    for (const uint32_t r : hit) {
      rmark[r] = 0;
      for (uint32_t q = shape.rule_start[r]; q < shape.rule_start[r + 1]; ++q) add(shape.rule_nodes[q]);
    }
    for (const uint32_t n : shape.always) add(n);
    for (const uint32_t n : cand) mark[n] = 0;
    std::sort(cand.begin(), cand.end());
  }
  std::size_t j = 0;  // into snap.busy
  for (const uint32_t n : cand) {
    const SharedNode& T = network.nodes[n];
    if (!node_busy(T)) continue;
    while (j < snap.busy.size() && snap.busy[j] < n) ++j;
    // A node the change did not reach holds what it held then.
    const StageSnapshot::NodeCounts c =
        j < snap.busy.size() && snap.busy[j] == n ? snap.counts[j] : MatchNetwork::node_counts(T);
    const bool changed = node_changed(T, c.c);
    p.busy.push_back(n);
    p.counts.push_back(c);
    p.changed.push_back(changed ? 1 : 0);
    p.parkable.push_back(!changed && shape.parkable[n] && !shape.member[n] && parkable(T) ? 1 : 0);
  }
  const std::size_t B = p.busy.size();
  if (snap.full) {
    // Every node visited has the counts the full snapshot took. Every node
    // left out holds what it held then; one that holds something is a join
    // without temporal tests that no rule the change touched lists, and
    // taken out and put back its lists would come back as they are. Its
    // rules are checked once the flush is done (flush_requeue_restored).
    std::size_t i = 0;
    std::vector<uint8_t> mark(N, 0);
    for (std::size_t b = 0; b < B; ++b) mark[p.busy[b]] = p.changed[b];
    for (uint32_t n = 0; n < N; ++n) {
      const SharedNode& T = network.nodes[n];
      const uint64_t* full = snap.full->nodes.at(n).c;
      if (i < B && p.busy[i] == n) {
        if (!std::equal(full, full + 9, p.counts[i].c)) link_check_fail("node " + std::to_string(n) + " miscounted");
        ++i;
        continue;
      }
      const auto now = MatchNetwork::node_counts(T);
      const bool recorded = std::binary_search(snap.busy.begin(), snap.busy.end(), n);
      if (!recorded && !std::equal(full, full + 9, now.c))
        link_check_fail("node " + std::to_string(n) + " staged into but not recorded");
      if (!node_busy(T)) continue;
      const network::Node& node = T.node;
      if (node.kind != network::Kind::Join || node.has_temporal || !flush_hold.shape.parkable[n] ||
          flush_hold.shape.member[n] || flush_hold.shape.timed_feed[n])
        link_check_fail("node " + std::to_string(n) + " with staged work left out");
      for (uint32_t k = network.node_rule_start[n]; k < network.node_rule_start[n + 1]; ++k) {
        const uint32_t r = network.node_rule_list[k];
        for (std::size_t m : network.rule_nets[r].node_at)
          if (mark.at(m)) link_check_fail("node " + std::to_string(n) + " of a touched rule left out");
      }
      // Put back, the left inserts would drop a pending update of their
      // key, and the left deletes of a key pending as an insert would go
      // ahead of the others (flush_restore_held).
      const network::TupleStaged& left = node.staged_left;
      bool upd_dropped = false, dels_moved = false, other_del = false;
      left.ins.for_each([&](const TupleEntry& e) { upd_dropped = upd_dropped || left.upd.contains(e.key); });
      left.del.for_each([&](const TupleEntry& e) {
        const bool again = left.ins.contains(e.key);
        dels_moved = dels_moved || (again && other_del);
        other_del = other_del || !again;
      });
      if (upd_dropped || dels_moved)
        link_check_fail("node " + std::to_string(n) + " left out would not come back as it is");
      p.skipped.push_back(n);
    }
    p.full_counts = snap.full->nodes;
  }
}

// Takes out of the nodes and stage-0 windows what was pending at the
// snapshot (what a node keeps depends on its kind).
void Propagator::flush_hold_pending(const StageSnapshot& snap, FlushPass& p) {
  using Held = FlushPass::Held;
  const std::size_t B = p.busy.size();
  const std::vector<uint8_t>& shared = flush_hold.shape.shared;
  const std::vector<uint8_t>& member = flush_hold.shape.member;
  p.held.reserve(B);
  // A join node parked beside rules that wait: what the flush would hold of
  // it is only right inserts staged before the change, each key touched
  // (`parkable`), and no rule listing it is evaluated now (each is evaluated
  // only when touched, see FlushHold::Shape::parkable, and none lists a
  // changed node; a rule with nodes has no stage-0 list). Drained and put
  // back, its list would come back as it was (the evaluation stages nothing
  // into a right input), so it is left in place. Under VARLO_LINK_CHECK the
  // flush checks that its list is as it was once the held entries are back.
  const FlushHold::Shape& shape = flush_hold.shape;
  auto node_parked = [&](std::size_t i) {
    if (!p.parkable[i]) return false;
    const uint32_t n = p.busy[i];
    for (uint32_t k = network.node_rule_start[n]; k < network.node_rule_start[n + 1]; ++k) {
      const uint32_t r = network.node_rule_list[k];
      for (uint32_t q = shape.rule_start[r]; q < shape.rule_start[r + 1]; ++q)
        if (flush_hold.changed_mark[shape.rule_nodes[q]]) return false;
    }
    return true;
  };
  // Whether node i's owner is linked (read once; the holding changes no
  // link state).
  std::vector<int8_t> owner_linked(B, -1);
  auto owner_linked_at = [&](std::size_t i) {
    if (owner_linked[i] < 0) owner_linked[i] = network.rule_linked(network.nodes[p.busy[i]].rule) ? 1 : 0;
    return owner_linked[i] == 1;
  };
  // A join node without temporal tests lets its staged inputs through
  // (holds nothing back) when a change of a type its rule watches under a
  // not/exists leaves a right insert it staged to be replayed (phases 4 and
  // 5) and linked its rule, which some flush before found linked.
  auto join_passes = [&](std::size_t i) {
    const SharedNode& T = network.nodes[p.busy[i]];
    const CompiledRule& owner = rules.at(T.rule);
    // Only a rule with a not/exists pattern is ever flagged (the snapshot
    // lists those flagged, with their link state then).
    auto f = std::lower_bound(snap.flagged.begin(), snap.flagged.end(), static_cast<uint32_t>(T.rule));
    const bool listed = f != snap.flagged.end() && *f == T.rule;
    const bool linked_at_snap = listed && snap.flagged_linked[static_cast<std::size_t>(f - snap.flagged.begin())];
    if (snap.full) {
      const bool full_flag = T.rule < snap.full->rule_flags.size() && snap.full->rule_flags[T.rule] == 1;
      if (full_flag != listed || (listed && linked_at_snap != snap.full->linked.at(T.rule)))
        link_check_fail("rule " + std::to_string(T.rule) + " flag or link state misread");
    }
    bool pass = listed;
    if (pass) {
      bool watches = false;
      if (p.changed_type) {
        for (const CompiledPattern& pat : owner.patterns)
          if ((pat.kind == CeKind::Not || pat.kind == CeKind::Exists) && pat.type_id == *p.changed_type) watches = true;
      }
      pass = watches;
    }
    pass = pass && any_phase(T.node.staged_right.ins, network::Phase::UnlinkedFact, network::Phase::UnlinkedEvent);
    return pass && !linked_at_snap && owner_linked_at(i);
  };
  for (std::size_t i = 0; i < B; ++i) {
    const uint32_t n = p.busy[i];
    if (node_parked(i)) {
      // Held and put back unchanged: only its rules are queued again, as
      // the restore would queue them.
      if (!join_passes(i)) p.restored.push_back(n);
      if (snap.full) {
        if (!all_right_touched(network.nodes[n]))
          link_check_fail("parked node " + std::to_string(n) + " holds an untouched right insert");
        network.nodes[n].node.staged_right.ins.for_each([&](const FactEntry& e) { p.parked_check.push_back({n, e}); });
      }
      continue;
    }
    p.visit.push_back(static_cast<uint32_t>(i));
    p.held.emplace_back();
    // A grouped not/exists passes an outer tuple on the number of results
    // its sub-network holds for it, so the sub-network's nodes hold nothing
    // back: a result that went through while one staged before it waited
    // would change that number for a moment (a last result seen to go
    // before the next one came, or a result seen to come whose fact was
    // already deleted), and the group would send its tuple again.
    if (member[n]) continue;
    // A node before a not whose tuples wait on a timer holds nothing back
    // either: its tuples must reach the not with the change that completes
    // them, for the not to arm their timers (or find them blocked) then, as
    // it does for a tuple that comes to it straight. Held back, they would
    // reach it only at the fire, their events maybe expired by then (and
    // the timer lost) or a blocker come meanwhile. What they pass on waits
    // on the timers, so nothing comes out ahead of the change.
    if (shape.timed_feed[n]) continue;
    SharedNode& T = network.nodes[n];
    network::Node& node = T.node;
    Held& h = p.held.back();
    const uint64_t* c = p.counts[i].c;
    h.del_fl = take_older(T.first_left.del, c[3]);
    const std::size_t k =
        node.has_temporal ? T.first_left.ins.live_count() : newer(T.first_left.ins.live_count(), c[0]);
    if (k > 0 && !h.del_fl.empty()) {
      // A fact deleted before the change and inserted again by it: its
      // delete goes through with the new insert.
      std::vector<FactId> fresh;
      std::size_t j = 0;
      T.first_left.ins.for_each([&](const FactEntry& e) {
        if (j++ < k) fresh.push_back(e.key);
      });
      std::vector<FactEntry> keep;
      for (FactEntry& e : h.del_fl) {
        if (std::find(fresh.begin(), fresh.end(), e.key) != fresh.end()) T.first_left.del.push_back(std::move(e));
        else keep.push_back(std::move(e));
      }
      h.del_fl = std::move(keep);
    }
    FlushHold::HeldLeft& hl = flush_hold.held_left[n];
    hl.del = take_older(node.staged_left.del, c[4]);
    // A temporal not or exists node takes the right deletes staged before
    // the change along with it. Held back, a deleted fact would still stand
    // in right memory and block a tuple the change brings, and such a node
    // passes nothing on when a blocker leaves: the tuple would stay out for
    // good. Letting them through reorders nothing, since their evaluation
    // stages no insert (it only withdraws exists children).
    const bool temporal_ce =
        node.has_temporal && (node.kind == network::Kind::Not || node.kind == network::Kind::Exists);
    if (!temporal_ce) h.del_sr = take_older(node.staged_right.del, c[5]);

    auto hold_join_inserts = [&] {
      h.ins_r = node.staged_right.ins.drain();
      h.ins_f = take_older(T.first_left.ins, c[0]);
      hl.ins = take_older(node.staged_left.ins, c[1]);
    };
    const CompiledRule& owner = rules.at(T.rule);
    switch (node.kind) {
      case network::Kind::Not:
      case network::Kind::Exists:
        if (!event_clock.declared(owner.patterns.at(T.pos).type_id)) {
          // The node's right input is held whole: its inserts, and its
          // updates with them. Any fact may block a tuple, so an update
          // seen without the inserts staged before it could leave a tuple
          // without a blocker for a moment (an exists child deleted and
          // made again) although the change never did.
          h.ins_r = node.staged_right.ins.drain();
          h.upd_r = node.staged_right.upd.drain();
          h.blocker_arrived = T.blocker_arrived;
        }
        break;
      case network::Kind::Join:
        if (!node.has_temporal) {
          if (!join_passes(i)) hold_join_inserts();
        } else {
          const bool quiet = T.first_left.upd.empty() && T.first_left.del.empty() && node.staged_left.upd.empty() &&
                             node.staged_left.del.empty() && node.staged_right.upd.empty() &&
                             node.staged_right.del.empty();
          const bool terminals_only =
              !T.subscribers.empty() && std::all_of(T.subscribers.begin(), T.subscribers.end(), [](const Subscriber& s) {
                return s.tag == Subscriber::Tag::Terminal;
              });
          if (shared[n] && quiet && h.del_fl.empty() && hl.del.empty() && h.del_sr.empty() &&
              !any_phase(node.staged_right.ins, network::Phase::RightInsert) && terminals_only) {
            h.stashed = true;
            h.stash_r = node.staged_right.ins.drain();
            h.stash_f = T.first_left.ins.drain();
            hl.stash = node.staged_left.ins.drain();
          } else if (shared[n] && owner_linked_at(i)) {
            h.ins_r = node.staged_right.ins.drain();
            h.ins_f = T.first_left.ins.drain();
            hl.ins = node.staged_left.ins.drain();
          }
        }
        break;
      default:
        break;
    }
    // A held delete of a key that is still pending as an insert (one the
    // node evaluates now) was staged before that insert: the fact or tuple
    // left and came back. It goes through with the insert, ahead of it;
    // held back it would follow the insert, and remove what came back (a
    // node would keep the key twice, or an aggregation count it twice, or
    // keep a left tuple's old aggregation for its new insert).
    release_held_deletes(h.del_fl, T.first_left);
    release_held_deletes(hl.del, node.staged_left);
    release_held_deletes(h.del_sr, node.staged_right);
  }

  // Stage-0 windows: hold the old updates and every delete. A list without
  // live entries holds nothing back.
  static const std::vector<uint64_t> kNoCounts;
  auto hold_s0 = [&](uint32_t r) {
    S0Stage& s0 = network.rule_nets[r].s0;
    if (s0.empty()) return;
    const std::size_t at = snap.s0_at(r);
    p.s0_rules.push_back(r);
    p.held_s0.push_back(s0.take_held(at == SIZE_MAX ? kNoCounts : snap.window_updates[at]));
  };
  if (const std::vector<uint32_t>* cands = network.live_s0_rules()) {
    std::vector<uint32_t> rs = *cands;
    std::sort(rs.begin(), rs.end());
    for (uint32_t r : rs) hold_s0(r);
  } else {
    for (uint32_t r = 0; r < network.rule_nets.size(); ++r) hold_s0(r);
  }
  if (snap.full) {
    for (uint32_t r = 0; r < network.rule_nets.size(); ++r) {
      const bool listed = std::binary_search(p.s0_rules.begin(), p.s0_rules.end(), r);
      const std::size_t at = snap.s0_at(r);
      const uint64_t total = at == SIZE_MAX ? 0 : snap.window_totals[at];
      if (total != snap.full->window_totals.at(r) || (!listed && !network.rule_nets[r].s0.empty()))
        link_check_fail("rule " + std::to_string(r) + " stage-0 list left out");
    }
  }
}

// Evaluates the touched rules that want the agenda's attention, then puts
// the held stage-0 entries back.
void Propagator::flush_evaluate_touched(const StageSnapshot& snap, FlushPass& p) {
  auto s0_grew = [&](uint32_t r) {
    const std::size_t at = snap.s0_at(r);
    return network.rule_nets[r].s0.live_count() > (at == SIZE_MAX ? 0 : snap.window_totals[at]);
  };
  // The touched rules: those listing a changed node, and those whose
  // stage-0 list grew (it has live entries now).
  const std::vector<uint8_t>& mark = flush_hold.changed_mark;
  std::vector<uint32_t> touched;
  for (std::size_t i = 0; i < p.busy.size(); ++i) {
    if (!p.changed[i]) continue;
    const uint32_t n = p.busy[i];
    for (uint32_t k = network.node_rule_start[n]; k < network.node_rule_start[n + 1]; ++k) touched.push_back(network.node_rule_list[k]);
  }
  auto add_s0 = [&](uint32_t r) {
    if (s0_grew(r)) touched.push_back(r);
  };
  if (const std::vector<uint32_t>* cands = network.live_s0_rules()) {
    for (uint32_t r : *cands) add_s0(r);
  } else {
    for (uint32_t r = 0; r < network.rule_nets.size(); ++r) add_s0(r);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  auto is_touched = [&](uint32_t r) {
    bool t = s0_grew(r);
    for (std::size_t n : network.rule_nets[r].node_at) t = t || mark.at(n);
    return t;
  };
  if (snap.full) {
    // The walk over every rule finds the same rules touched.
    for (uint32_t r = 0; r < rules.size(); ++r) {
      bool t = network.rule_nets[r].s0.live_count() > snap.full->window_totals.at(r);
      for (std::size_t n : network.rule_nets[r].node_at) t = t || mark.at(n);
      if (t != std::binary_search(touched.begin(), touched.end(), r))
        link_check_fail("rule " + std::to_string(r) + " touched set differs");
    }
  }
  auto visit = [&](uint32_t r, bool t) {
    RuleNet& net = network.rule_nets[r];
    if (flush_debug() && (net.attention || t))
      print("flush: r" + std::to_string(r) + " queued=" + (net.attention ? "true" : "false") +
            " touched=" + (t ? "true" : "false") + "\n");
    if (net.attention && t) {
      dbg_eval("flush", r);
      net.pending_eval = false;
      tms.forced_eval = false;
      evaluate_rule_inner(r, false);
      tms.forced_eval = false;
      p.evaluated.push_back(r);
    }
  };
  if (flush_debug()) {
    // The trace names the untouched rules that want attention too.
    for (uint32_t r = 0; r < rules.size(); ++r) visit(r, is_touched(r));
  } else {
    // Asked again in turn, as an evaluation before may have changed it.
    for (const uint32_t r : touched) visit(r, is_touched(r));
  }

  // Put the held stage-0 entries back.
  for (std::size_t i = 0; i < p.s0_rules.size(); ++i)
    network.rule_nets[p.s0_rules[i]].s0.put_back(std::move(p.held_s0[i]));
}

// Temporal nodes: flush stashed shared joins once, keeping their output
// for the fire loop; flush or drain the others where that is safe.
void Propagator::flush_temporal_nodes(FlushPass& p) {
  using Held = FlushPass::Held;
  const std::vector<uint8_t>& shared = flush_hold.shape.shared;
  auto& held = p.held;
  for (std::size_t v = 0; v < p.visit.size(); ++v) {
    const uint32_t n = p.busy[p.visit[v]];
    SharedNode& T = network.nodes[n];
    network::Node& node = T.node;
    if (!node.has_temporal) continue;
    JoinEnvImpl env(store, rules.at(T.rule), fire_epoch, false);
    const std::size_t idx = T.pos - 1;
    Held& h = held[v];
    if (h.stashed) {
      node.staged_right.ins = decltype(node.staged_right.ins)::from(std::move(h.stash_r));
      // What reached the node's left input meanwhile was folded into the
      // stash; inserts the node has not consumed are flushed with it.
      reconcile_held_left(n);
      node.staged_left.ins.extend(std::move(flush_hold.held_left[n].stash));
      std::vector<TupleEntry> lefts;
      lefts.reserve(h.stash_f.size());
      for (FactEntry& e : h.stash_f) lefts.push_back(TupleEntry{network::one_fact(e.key), e.pos, e.phase});
      TupleStaged out;
      node.flush_ins_delta(env, idx, std::move(lefts), out);
      if (node.flush_out.empty() && !out.ins.empty()) network.flush_out_nodes.push_back(static_cast<uint32_t>(n));
      out.ins.for_each([&](const TupleEntry& e) { node.flush_out.push_back(e); });
      continue;
    }
    if (node.kind == network::Kind::Exists) continue;
    const bool sr_ins = !node.staged_right.ins.empty();
    const bool left_ins = !node.staged_left.ins.empty() || !T.first_left.ins.empty();
    if (!sr_ins && !left_ins) continue;
    const bool no_upd = T.first_left.upd.empty() && node.staged_left.upd.empty() && node.staged_right.upd.empty();
    const bool quiet = no_upd && T.first_left.del.empty() && node.staged_left.del.empty() && node.staged_right.del.empty();
    bool to_successor = node.kind == network::Kind::Join && !shared[n] && quiet && !(sr_ins && left_ins) &&
                        !any_phase(node.staged_right.ins, network::Phase::RightInsert) && T.subscribers.size() == 1 &&
                        T.subscribers[0].tag != Subscriber::Tag::SubnetLink;
    if (to_successor && T.subscribers[0].tag == Subscriber::Tag::Terminal && (!sr_ins || !node.lefts.empty())) {
      bool right_alive = false;
      for (const network::RightEntry& re : node.rights)
        if (store.facts.at(re.fact.v).alive) right_alive = true;
      to_successor = left_ins && !right_alive;
    }
    if (to_successor) {
      std::vector<TupleEntry> lefts;
      for (FactEntry& e : T.first_left.ins.drain())
        lefts.push_back(TupleEntry{network::one_fact(e.key), e.pos, e.phase});
      TupleStaged out;
      node.flush_ins_delta(env, idx, std::move(lefts), out);
      if (staged_nonempty(out)) {
        const Subscriber& s = T.subscribers[0];
        if (s.tag == Subscriber::Tag::NextNode) {
          TupleStaged& into = network.nodes.at(s.index).node.staged_left;
          const bool restore = into.restore;
          into = TupleStaged::append_into_pending(std::move(into), std::move(out));
          into.restore = restore;
        } else if (s.tag == Subscriber::Tag::Terminal) {
          TupleStaged& into = network.rule_nets.at(s.index).term;
          const bool restore = into.restore;
          into = TupleStaged::append_into_pending(std::move(into), std::move(out));
          into.restore = restore;
        } else {
          fault("internal error: entered unreachable code: cascade never targets a subnetwork sink");
        }
      }
    } else if ((sr_ins || !node.staged_left.ins.empty()) && no_upd) {
      node.self_drain_delta(env, idx);
    }
  }
}

// Puts the held inserts and deletes back behind what the evaluation left.
// The inserts go back first, to every node: the second pass then folds each
// node's held left deletes against its inputs as they now stand
// (reconcile_held_left), so a delete of a tuple that came back goes through
// with that insert, ahead of it.
void Propagator::flush_restore_held(FlushPass& p) {
  using Held = FlushPass::Held;
  auto& held = p.held;
  std::vector<std::size_t>& restored = p.restored;
  for (std::size_t v = 0; v < p.visit.size(); ++v) {
    const uint32_t n = p.busy[p.visit[v]];
    Held& h = held[v];
    FlushHold::HeldLeft& hl = flush_hold.held_left[n];
    if (h.ins_r.empty() && h.upd_r.empty() && h.ins_f.empty() && hl.ins.empty()) continue;
    restored.push_back(n);
    reconcile_held_left(n);
    SharedNode& T = network.nodes[n];
    // The held blockers are still to come: the node's evaluation above
    // did not see them.
    if (!h.ins_r.empty() && h.blocker_arrived) T.blocker_arrived = true;
    for (const FactEntry& e : h.ins_r) T.node.staged_right.touched.insert(e.key);
    T.node.staged_right.ins.extend(std::move(h.ins_r));
    for (FactEntry& e : h.upd_r) {
      T.node.staged_right.touched.insert(e.key);
      T.node.staged_right.upd.push_back(std::move(e));
    }
    for (const FactEntry& e : h.ins_f) T.first_left.touched.insert(e.key);
    T.first_left.ins.extend(std::move(h.ins_f));
    for (const TupleEntry& e : hl.ins) T.node.staged_left.touched.insert(e.key);
    T.node.staged_left.ins.extend(std::move(hl.ins));
  }
  for (std::size_t v = 0; v < p.visit.size(); ++v) {
    const uint32_t n = p.busy[p.visit[v]];
    Held& h = held[v];
    FlushHold::HeldLeft& hl = flush_hold.held_left[n];
    reconcile_held_left(n);
    if (h.del_fl.empty() && hl.del.empty() && h.del_sr.empty()) continue;
    restored.push_back(n);
    SharedNode& T = network.nodes[n];
    for (FactEntry& e : h.del_fl) {
      T.first_left.touched.insert(e.key);
      T.first_left.del.push_back(std::move(e));
    }
    for (FactEntry& e : h.del_sr) {
      T.node.staged_right.touched.insert(e.key);
      T.node.staged_right.del.push_back(std::move(e));
    }
    for (const TupleEntry& e : hl.del) T.node.staged_left.touched.insert(e.key);
    T.node.staged_left.del.extend(std::move(hl.del));
  }
  // The parked nodes' right inserts are as they were.
  for (std::size_t k = 0; k < p.parked_check.size();) {
    const uint32_t n = p.parked_check[k].first;
    std::vector<FactEntry> now;
    network.nodes[n].node.staged_right.ins.for_each([&](const FactEntry& e) { now.push_back(e); });
    std::size_t j = 0;
    for (; k < p.parked_check.size() && p.parked_check[k].first == n; ++k, ++j)
      if (j >= now.size() || !(now[j] == p.parked_check[k].second))
        link_check_fail("parked node " + std::to_string(n) + " was staged into");
    if (j != now.size()) link_check_fail("parked node " + std::to_string(n) + " was staged into");
  }
  // Nor were the nodes left out (what truth maintenance retracts next may
  // stage into them, as into any node).
  for (const uint32_t n : p.skipped) {
    const auto now = MatchNetwork::node_counts(network.nodes[n]);
    const uint64_t* full = p.full_counts.at(n).c;
    if (!std::equal(full, full + 9, now.c)) link_check_fail("node " + std::to_string(n) + " left out was staged into");
  }
}

// Rules whose nodes got held entries back are queued again (or keep their
// dirty mark); every linked rule is marked for the next pass.
void Propagator::flush_requeue_restored(FlushPass& p) {
  const auto& evaluated = p.evaluated;
  const auto& restored = p.restored;
  // The rules listing a restored node, in rule order.
  std::vector<uint32_t> hit;
  std::vector<uint8_t>& seen = flush_hold.rule_mark;
  if (seen.size() != rules.size()) seen.assign(rules.size(), 0);
  for (std::size_t n : restored)
    for (uint32_t k = network.node_rule_start[n]; k < network.node_rule_start[n + 1]; ++k) {
      const uint32_t r = network.node_rule_list[k];
      if (!seen[r]) {
        seen[r] = 1;
        hit.push_back(r);
      }
    }
  for (const uint32_t r : hit) seen[r] = 0;
  // One rule's visit reads nothing another's writes; the order is only the
  // trace's.
  if (flush_debug() || network.link_check_wanted()) std::sort(hit.begin(), hit.end());
  if (network.link_check_wanted()) {
    std::vector<uint8_t> is_restored(network.nodes.size(), 0);
    for (std::size_t n : restored) is_restored.at(n) = 1;
    for (uint32_t r = 0; r < rules.size(); ++r) {
      bool h = false;
      for (std::size_t n : network.rule_nets[r].node_at) h = h || is_restored[n];
      if (h != std::binary_search(hit.begin(), hit.end(), r))
        link_check_fail("rule " + std::to_string(r) + " restored set differs");
    }
  }
  // No rule listing a parked node was evaluated.
  for (const auto& [n, e] : p.parked_check)
    for (uint32_t k = network.node_rule_start[n]; k < network.node_rule_start[n + 1]; ++k)
      if (std::binary_search(evaluated.begin(), evaluated.end(), network.node_rule_list[k]))
        link_check_fail("rule " + std::to_string(network.node_rule_list[k]) + " of parked node " + std::to_string(n) +
                        " evaluated");
  for (const uint32_t r : hit) {
    RuleNet& net = network.rule_nets[r];
    if (!network.rule_linked(r)) {
      // An unlinked rule is not queued again, but one evaluated above
      // had its dirty mark taken while these entries were held: it keeps
      // it, so the agenda evaluates them before it fires the rule (its
      // pending deletes may withdraw what the evaluation queued).
      if (std::binary_search(evaluated.begin(), evaluated.end(), r)) {
        net.dirty = true;
      }
      continue;
    }
    if (flush_debug()) print("flush: REQUEUE r" + std::to_string(r) + "\n");
    net.attention = true;
    net.dirty = true;
  }
  // The nodes left out are as they were, and the rules listing them were
  // not evaluated; those linked are queued already, as the restore would
  // queue them.
  for (const uint32_t n : p.skipped) {
    const uint64_t* full = p.full_counts.at(n).c;
    // Only tombstones: the flush would hold nothing of it, nor queue its rules.
    if (std::all_of(full, full + 9, [](uint64_t c) { return c == 0; })) continue;
    for (uint32_t k = network.node_rule_start[n]; k < network.node_rule_start[n + 1]; ++k) {
      const uint32_t r = network.node_rule_list[k];
      const RuleNet& net = network.rule_nets[r];
      if (std::binary_search(evaluated.begin(), evaluated.end(), r))
        link_check_fail("rule " + std::to_string(r) + " of node " + std::to_string(n) + " left out evaluated");
      if (network.rule_linked(r) && !(net.attention && net.dirty))
        link_check_fail("rule " + std::to_string(r) + " of node " + std::to_string(n) + " left out not queued");
    }
  }
  // Every linked rule is flagged for the next flushes; only the flags of
  // the rules with a not/exists pattern are ever read.
  // A flag once set stays: only the rules not flagged yet are asked.
  std::vector<uint32_t>& unflagged = flush_hold.unflagged;
  if (flush_hold.unflagged_build != network.build_serial) {
    unflagged.clear();
    for (const uint32_t r : network.watch_rules())
      if (rule_flags[r] != 1) unflagged.push_back(r);
    flush_hold.unflagged_build = network.build_serial;
  }
  std::size_t keep = 0;
  for (const uint32_t r : unflagged) {
    if (network.rule_linked(r)) rule_flags[r] = 1;
    else unflagged[keep++] = r;
  }
  unflagged.resize(keep);
}

// The held entries stay out of the node's list, so the staging operations
// that would have folded a later change into them never met them. A change
// that reached the node's left input since is folded here as they would
// have folded it: a delete withdraws a held insert, an update of a held
// insert leaves it an insert, and a new insert of a held insert's tuple
// takes its place; a held delete of a tuple inserted again goes through
// with that insert, ahead of it.
void Propagator::reconcile_held_left(std::size_t n) {
  FlushHold::HeldLeft& h = flush_hold.held_left[n];
  if (h.ins.empty() && h.del.empty() && h.stash.empty()) return;
  TupleStaged& left = network.nodes[n].node.staged_left;
  if (!h.del.empty() && !left.ins.empty()) {
    std::vector<TupleEntry> keep;
    for (TupleEntry& e : h.del) {
      if (left.ins.contains(e.key)) {
        left.touched.insert(e.key);
        left.del.push_back(std::move(e));
      } else {
        keep.push_back(std::move(e));
      }
    }
    h.del = std::move(keep);
  }
  auto fold = [&](std::vector<TupleEntry>& held) {
    if (held.empty() || (left.del.empty() && left.upd.empty() && left.ins.empty())) return;
    std::vector<TupleEntry> keep;
    for (TupleEntry& e : held) {
      if (!left.del.empty() && left.del.remove_first_by_key(e.key)) continue;
      if (!left.upd.empty()) left.upd.remove_first_by_key(e.key);
      if (!left.ins.empty() && left.ins.contains(e.key)) continue;
      keep.push_back(std::move(e));
    }
    held = std::move(keep);
  };
  fold(h.ins);
  fold(h.stash);
}

// Per node: whether some rule has it as a member of a grouped not/exists.
std::vector<uint8_t> Propagator::subnet_members() const {
  std::vector<uint8_t> member(network.nodes.size(), 0);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const std::vector<CompiledPattern>& pats = rules[r].patterns;
    const std::vector<std::size_t>& at = network.rule_nets[r].node_at;
    for (std::size_t i = 0; i < at.size() && i + 1 < pats.size(); ++i)
      if (pats[i + 1].role.kind == SubRole::Kind::Member) member.at(at[i]) = 1;
  }
  return member;
}

// The fire loop hands the output the flush held back (stashed shared
// temporal joins) to the terminals of its nodes.
void Propagator::deliver_flush_out() {
  std::vector<SharedNode>& nodes = network.nodes;
  // In node order, as a walk over every node would hand it over.
  std::vector<uint32_t> held = std::move(network.flush_out_nodes);
  network.flush_out_nodes.clear();
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  for (const uint32_t n : held) {
    if (n >= nodes.size() || nodes[n].node.flush_out.empty()) continue;
    std::vector<network::StagedEntry<Tuple>> taken = std::move(nodes[n].node.flush_out);
    nodes[n].node.flush_out.clear();
    TupleStaged delta;
    for (auto& en : taken) {
      delta.touched.insert(en.key);
      delta.ins.push_back(std::move(en));
    }
    const auto& subs = nodes[n].subscribers;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (subs[i].tag != Subscriber::Tag::Terminal) continue;
      RuleNet& q = network.rule_nets.at(subs[i].index);
      if (i == 0) {
        const bool restore = q.term.restore;
        q.term = TupleStaged::append_into_pending(std::move(q.term), delta.clone());
        q.term.restore = restore;
      } else {
        q.peer_merge_term(delta);
      }
      q.dirty = true;
      q.attention = true;
    }
  }
}

// ---- Timed nots ahead of an expiry ----------------------------------------

// A timer that came due before its tuple's events expired still fires, but
// only a tuple that reached the not while they were live armed one. The
// flush brings a tuple there with the change that completes it, except
// through a node shared with a rule without the timed not: that node holds
// back what was staged before the change, and the tuples made of it would
// meet the not only at the fire, their events gone. So before an advance
// expires live events, the rules with a timed not that match such an event
// on a positive pattern and have work staged are evaluated. What comes out
// of the not waits on the timers.
void Propagator::reach_timed_nots(const std::vector<TypeId>& types) {
  if (!primed_) return;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const RuleNet& net = network.rule_nets[r];
    if (!net.attention || !net.dirty) continue;
    bool timed = false, holds = false;
    for (const CompiledPattern& pat : rules[r].patterns) {
      timed = timed || not_waits_on_timer(pat);
      holds = holds || (pat.kind == CeKind::Positive &&
                        std::find(types.begin(), types.end(), pat.type_id) != types.end());
    }
    if (!timed || !holds) continue;
    dbg_eval("timed-not", r);
    evaluate_unforced(r, false);
  }
}

// ---- Eager evaluation of the no-loop and dynamic-salience rules -----------

// The rules that read a fact truth maintenance materialized during the
// flush, and have changes staged, are evaluated at once (forced).
void Propagator::eager_materialized() {
  std::vector<FactId> materialized = std::move(tms.materialized);
  tms.materialized.clear();
  for (FactId f : materialized) {
    if (!store.facts.at(f.v).alive) continue;
    for (std::size_t r = 0; r < rules.size(); ++r) {
      const CompiledRule& rule = rules[r];
      bool hit = false;
      for (std::size_t p = 0; p < rule.patterns.size() && !hit; ++p) {
        if (rule.patterns[p].role.kind == SubRole::Kind::Member) continue;
        hit = network.alpha_passes_fields(r, p, f);
      }
      if (!hit || !network.rule_nets[r].dirty) continue;
      dbg_eval("unstage-force", r);
      network.rule_nets[r].pending_eval = false;
      tms.forced_eval = true;
      evaluate_rule_inner(r, true);
      tms.forced_eval = false;
    }
  }
}

[[gnu::hot]]
void Propagator::eager_flush() {
  const std::string main = "MAIN";
  auto in_focus_stack = [&](std::size_t r) {
    const std::string& g = rules[r].agenda_group();
    if (g == main) return true;
    return std::find(agenda.focus_stack.begin(), agenda.focus_stack.end(), g) != agenda.focus_stack.end();
  };
  auto reachable = [&](std::size_t r) {
    const CompiledRule& rule = rules[r];
    for (std::size_t p = 0; p < rule.patterns.size(); ++p) {
      const CompiledPattern& pat = rule.patterns[p];
      if (pat.kind == CeKind::Not && pat.role.kind != SubRole::Kind::Marker) continue;
      if (!network.pos_linked(r, p)) return in_focus_stack(r);
    }
    return true;
  };
  auto unforced = [&](std::size_t r) {
    network.rule_nets[r].pending_eval = false;
    tms.forced_eval = rules[r].salience.is_static;
    evaluate_rule_inner(r, false);
    tms.forced_eval = false;
  };

  // Only the eligible rules are visited (agenda.eager_order lists them in agenda
  // order), so the flush costs nothing for the others.
  for (const uint32_t r : agenda.eager_order) {
    const bool d = !rules[r].salience.is_static;
    tms.flush_drain(r, d, "flush-pre");
    if (!reachable(r)) {
      tms.flush_drain(r, d, "flush-mid");
      continue;
    }
    dbg_eval("eager", r);
    unforced(r);
    if (tms.flush_drain(r, d, "flush-mid")) unforced(r);
  }

  for (const uint32_t r : agenda.eager_order) {
    const bool d = !rules[r].salience.is_static;
    if (reachable(r)) {
      if (tms.flush_drain(r, d, "flush-post")) unforced(r);
    } else {
      tms.flush_drain(r, d, "flush-post");
    }
    RuleNet& net = network.rule_nets[r];
    if (net.attention && net.acts.empty() && !net.dirty) {
      net.attention = false;
      const std::string& g = rules[r].agenda_group();
      if (g != main && g != (agenda.focus_stack.empty() ? main : agenda.focus_stack.back())) net.eager_mark = true;
    }
  }

  if (!tms.materialized.empty()) [[unlikely]] eager_materialized();
}

}  // namespace varlox::engine

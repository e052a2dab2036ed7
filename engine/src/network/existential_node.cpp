// Not and exists nodes. A left tuple is blocked when some fact of right
// memory satisfies the pattern with it; the node records exactly one such
// fact, its blocker. A not node passes a tuple on while it is unblocked, an
// exists node while it is blocked; the child tuple is the left tuple itself.
//
// Between evaluations every tuple that reached the node and was not deleted
// is either in `lefts` (unblocked) or blocked by a fact that is in `rights`,
// never both. Within an evaluation a tuple pending as a left update may be in
// neither for a while; the left-update phase places each such tuple.
#include <algorithm>
#include <cstdio>

#include "network/trace_text.h"
#include "network/node.h"
#include "store/env.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::network {

namespace {

using TEntry = StagedEntry<Tuple>;
using FEntry = StagedEntry<FactId>;

void trace_out(const std::string& s) { std::fputs(s.c_str(), stderr); }

[[gnu::hot]]
void block(Node& n, const Tuple& L, FactId f) {
  n.blocker_of[L] = f;
  auto& v = n.blocked[f];
  v.insert(v.begin(), L);
}

void unlink(Node& n, const Tuple& L, FactId b) {
  n.blocker_of.erase(L);
  auto it = n.blocked.find(b);
  if (it != n.blocked.end()) std::erase(it->second, L);
}

// The node's scans, counted as work for an interrupt: a comparison index
// reads and sorts the whole memory it scans, another index probes it once.
std::vector<FactId> counted_scan_rights(const JoinEnv& env, const Node& node, const Key& probe) {
  env.tick(node.index_op < kIndexNone ? node.rights.size() : 1);
  return node.scan_rights(probe);
}
std::vector<Tuple> counted_scan_lefts(const JoinEnv& env, const Node& node, const Key& probe) {
  env.tick(node.index_op < kIndexNone ? node.lefts.size() : 1);
  return node.scan_lefts(probe);
}

// An expired event (the clock passed its expiry; the fire has not retracted
// it yet) is gone for a not or exists pattern as for a join (`env.gone`):
// it blocks no tuple, and a tuple holding one is kept in left memory but
// passes nothing on.
std::optional<FactId> blocker(const Node& n, const Tuple& L) {
  auto it = n.blocker_of.find(L);
  if (it == n.blocker_of.end()) return std::nullopt;
  return it->second;
}

// The first fact of a comparison index's `node.scan_rights(probe)` that
// `ok` accepts: from the right memory's order index, which walks the
// candidates nearest first and stops there, or, where it cannot serve the
// probe, from the sorted scan.
// Out of line, as is find_blocker's walk: the node evaluation's hot loop
// stays as compact as it is without comparison indexes.
template <class Ok>
[[gnu::noinline]] std::optional<FactId> first_compared_right(const JoinEnv& env, const Node& node, const Key& probe, Ok&& ok) {
  std::optional<FactId> found;
  std::size_t walked = 0;
  auto counted = [&](FactId g) {
    ++walked;
    return ok(g);
  };
  if (node.first_right_in_order(probe, counted, &found)) {
    env.tick(walked + 1);
    return found;
  }
  for (FactId g : counted_scan_rights(env, node, probe))
    if (ok(g)) return g;
  return std::nullopt;
}

// The first fact of `node.scan_rights(probe)` that blocks `L`, found without
// building the candidate list (equality and unindexed memories: the list is
// right memory's own order; comparison indexes: the order index).
std::optional<FactId> first_blocker(const JoinEnv& env, std::size_t idx, const Node& node, const Tuple& L,
                                    const Key& probe) {
  auto blocks = [&](FactId g) { return !env.gone(g) && env.allowed_ce(idx, L, g); };
  if (node.index_op < kIndexNone) return first_compared_right(env, node, probe, blocks);
  return node.first_right_matching_key(probe, blocks);
}

// find_blocker over the order index: the same two passes as the scan, from
// the start on, then (the start seen) the candidates before it, or (the
// start not a candidate) all of them. None when the index cannot serve.
template <class Blocks>
[[gnu::noinline]] std::optional<std::optional<FactId>> find_blocker_in_order(const JoinEnv& env, const Node& node,
                                                                            const Key& probe,
                                                                            std::optional<FactId> start,
                                                                            Blocks&& blocks) {
  bool at_start = !start;
  std::optional<FactId> found;
  std::size_t walked = 0;
  auto from_start = [&](FactId g) {
    ++walked;
    if (!at_start) {
      if (g != *start) return false;
      at_start = true;
    }
    return blocks(g);
  };
  if (!node.first_right_in_order(probe, from_start, &found)) return std::nullopt;
  if (!found && start) {
    const bool seen = at_start;
    bool reached = false;
    auto before_start = [&](FactId g) {
      ++walked;
      if (seen && g == *start) return reached = true;
      return blocks(g);
    };
    node.first_right_in_order(probe, before_start, &found);
    if (reached) found = std::nullopt;
  }
  env.tick(walked + 1);
  return found;
}

// Kills the tuple's live child (if any) and reports its removal.
void kill_ce_child(Node& n, Out& out, const Tuple& L, Pos pos) {
  if (auto c = n.ce_child_of(L)) {
    Tuple t = n.kill_child(*c);
    out.child_del(t, pos);
  }
}

// The admission of a temporal exists node for a batch of inserts only: left
// tuples and right facts are admitted interleaved in ascending fact-id order.
void exists_flush_admit(const JoinEnv& env, std::size_t idx, Node& node, TupleStaged& sl, FactStaged& sr, Out& out,
                        bool trace) {
  struct Ev {
    uint32_t key;
    bool right;
    std::vector<std::pair<Tuple, Pos>> group;
    FactId fact;
    Pos pos;
  };
  std::vector<Ev> evs;
  sl.ins.for_each([&](const TEntry& e) {
    uint32_t m = 0;
    for (FactId f : e.key) m = std::max(m, f.v);
    for (auto& ev : evs) {
      if (ev.key == m) {
        ev.group.emplace_back(e.key, e.pos);
        return;
      }
    }
    evs.push_back(Ev{m, false, {{e.key, e.pos}}, FactId(), std::nullopt});
  });
  sr.ins.for_each([&](const FEntry& e) { evs.push_back(Ev{e.key.v, true, {}, e.key, e.pos}); });
  varlox::stable_sort(evs, [](const Ev& a, const Ev& b) { return a.key < b.key; });
  uint64_t counter = env.counter;
  std::vector<std::pair<Tuple, Pos>> out_list;
  for (const Ev& ev : evs) {
    if (ev.right) {
      Key k = env.key_of_right(idx, ev.fact);
      node.rights.push_back(RightEntry{ev.fact, k});
      if (env.gone(ev.fact)) continue;
      std::vector<Tuple> newly;
      for (const Tuple& L : counted_scan_lefts(env, node, k)) {
        if (env.holds_gone(L)) continue;
        if (!env.allowed_ce(idx, L, ev.fact)) continue;
        block(node, L, ev.fact);
        node.remove_left(L);
        newly.push_back(L);
      }
      for (auto it = newly.rbegin(); it != newly.rend(); ++it) out_list.emplace_back(node.create_ce_child(*it), ev.pos);
    } else {
      std::vector<std::pair<Tuple, Pos>> group_blocked;
      for (const auto& [L, pos] : ev.group) {
        node.ensure_left_seq(L);
        node.left_env_counter[L] = counter;
        Key k = env.key_of_left(idx, L);
        std::optional<FactId> found;
        if (!env.holds_gone(L)) found = first_blocker(env, idx, node, L, k);
        if (!found) {
          node.lefts.push_back(LeftEntry{L, std::move(k)});
        } else {
          block(node, L, *found);
          group_blocked.emplace_back(L, pos);
        }
      }
      for (auto it = group_blocked.rbegin(); it != group_blocked.rend(); ++it)
        out_list.emplace_back(node.create_ce_child(it->first), it->second);
    }
  }
  for (auto it = out_list.rbegin(); it != out_list.rend(); ++it) out.trg.add_insert(it->first, it->second, Phase::Main);
  if (trace)
    trace_out("  [flush_admit] trg ins=" + dbg::list(out.trg.ins) + " blocked=" + dbg::blocked(node) + "\n");
}

}  // namespace

std::optional<FactId> Node::find_blocker(const JoinEnv& env, std::size_t node_idx, const Tuple& tuple,
                                         std::optional<FactId> start, const FactStaged& sr) const {
  Key probe = env.key_of_left(node_idx, tuple);
  auto blocks = [&](FactId f) {
    if (sr.del.contains(f) && !sr.ins.contains(f)) return false;
    return !env.gone(f) && env.allowed_ce(node_idx, tuple, f);
  };
  if (index_op < kIndexNone) {
    if (auto found = find_blocker_in_order(env, *this, probe, start, blocks)) return *found;
  }
  std::vector<FactId> cands = counted_scan_rights(env, *this, probe);
  std::size_t from = 0;
  if (start) {
    auto it = std::find(cands.begin(), cands.end(), *start);
    if (it != cands.end()) from = static_cast<std::size_t>(it - cands.begin());
  }
  for (std::size_t i = from; i < cands.size(); ++i)
    if (blocks(cands[i])) return cands[i];
  // The start only saves work: the facts before it need not have failed
  // the tuple. A blocker may sit behind a fact that blocked the tuple first
  // (a right insert blocks before an updated fact earlier in memory joins),
  // and a left update that keeps its blocker was never tested against the
  // facts before it. Missing them would unblock a blocked tuple.
  for (std::size_t i = 0; i < from; ++i)
    if (blocks(cands[i])) return cands[i];
  return std::nullopt;
}

void not_emit_or_defer(const JoinEnv& env, std::size_t node_idx, Node& node, const Tuple& tuple, Pos pos,
                       Phase phase, TupleStaged& trg) {
  if (node.has_temporal) {
    if (auto t = env.not_fire_time(node_idx, tuple)) {
      node.deferred_not.push_back(DeferredNot{pos, tuple, *t});
      return;
    }
  }
  trg.add_insert(node.create_ce_child(tuple), pos, phase);
}

namespace {

// The fact nearest after the entry at raw position `p` in memory order (or,
// failing that, nearest before it) that may block the same tuples: any
// entry on a node without an index, one whose key matches `k` on an
// equality-keyed node, none on another. The value index, when the node has
// built it, lists the entries that may match the key in memory order, so
// the neighbours are found there instead of by a walk over every entry in
// between (it is not built for this alone: keeping it costs every later
// change of the memory). Out of line: only updates that miss every field of
// a not node's pattern ask for it.
[[gnu::noinline]] std::optional<FactId> blocker_beside(const RightMemory& rights, std::size_t p, const Key& k,
                                                       uint8_t index_op) {
  auto next_live = [&](std::size_t from, bool fwd, auto ok) -> std::optional<FactId> {
    for (auto i = fwd ? rights.next_raw(from) : rights.prev_raw(from); i;
         i = fwd ? rights.next_raw(*i) : rights.prev_raw(*i))
      if (ok(rights.raw(*i))) return rights.raw(*i).fact;
    return std::nullopt;
  };
  auto nearest = [&](auto ok) {
    std::optional<FactId> h = next_live(p, true, ok);
    return h ? h : next_live(p, false, ok);
  };
  if (index_op == kIndexNone) return nearest([](const RightEntry&) { return true; });
  if (index_op != kIndexEqKey || !k) return std::nullopt;
  auto match = [&](const RightEntry& e) { return e.key && Node::keys_match(*e.key, *k); };
  std::optional<std::span<const uint32_t>> same;
  if (rights.value_indexed()) same = rights.positions_by_value(*k);
  if (!same) return nearest(match);
  auto at = std::find(same->begin(), same->end(), static_cast<uint32_t>(p));
  if (at == same->end()) return nearest(match);
  for (auto i = at + 1; i != same->end(); ++i)
    if (match(rights.raw(*i))) return rights.raw(*i).fact;
  for (auto i = at; i != same->begin();)
    if (--i; match(rights.raw(*i))) return rights.raw(*i).fact;
  return std::nullopt;
}

}  // namespace

void Node::not_mask_miss_re_add(const JoinEnv& env, std::size_t node_idx, FactId fact) {
  auto p = rights.first_raw(fact);
  if (!p) return;
  auto bit = blocked.find(fact);
  bool had = bit != blocked.end() && !bit->second.empty();
  std::optional<FactId> hint;
  if (had) hint = blocker_beside(rights, *p, rights.raw(*p).key, index_op);
  // The update missed every field of the pattern, the key's among them:
  // the entry moves to the end with its key.
  rights.move_first_to_back(fact, [] { return Key(); }, true, nullptr, [](const Key&) { return true; });
  if (!had) return;
  std::vector<Tuple> seq = std::move(blocked.find(fact)->second);
  blocked.erase(fact);
  for (const Tuple& t : seq) blocker_of.erase(t);
  FactStaged none;
  for (const Tuple& t : seq) {
    std::optional<FactId> b = find_blocker(env, node_idx, t, hint, none);
    // The update left every listened field alone, so the fact still blocks
    // the tuple; should the search find nothing (a hint past every
    // qualifying candidate), the fact itself stays the blocker so that the
    // tuple is never left in neither memory.
    if (!b) b = fact;
    blocker_of[t] = *b;
    auto& v = blocked[*b];
    v.insert(v.begin(), t);
  }
}

[[gnu::hot]]
void do_existential_node(const JoinEnv& env, std::size_t idx, Node& node, TupleStaged&& sl, FactStaged&& sr,
                         Out out) {
  bool trace = env::trace();
  bool exists = node.kind == Kind::Exists;
  if (trace) {
    trace_out("do_exist[" + std::to_string(idx) + ":" + kind_name(node.kind) + "] sl(ins=" + dbg::list(sl.ins) +
              " upd=" + dbg::list(sl.upd) + " del=" + dbg::list(sl.del) + ") sr(ins=" + dbg::list(sr.ins) +
              " upd=" + dbg::list(sr.upd) + " del=" + dbg::list(sr.del) + ")\n");
  }
  // Nothing live in the output or pending downstream as the evaluation
  // begins (as the join node's check).
  const bool trg_fresh = out.trg.ins.live_count() == 0 && out.trg.upd.live_count() == 0 &&
                         out.trg.del.live_count() == 0 && !out.trg.restore && out.prev.ins.live_count() == 0 &&
                         out.prev.upd.live_count() == 0;
  // Phase 1: admission path.
  if (exists && node.has_temporal && sl.upd.empty() && sl.del.empty() && sr.upd.empty() && sr.del.empty()) {
    exists_flush_admit(env, idx, node, sl, sr, out, trace);
    return;
  }
  auto place_unblocked = [&](const Tuple& L, Pos pos) {
    // L has no blocker left: back to left memory, then the child change.
    node.lefts.push_back(LeftEntry{L, env.key_of_left(idx, L)});
    if (exists) {
      kill_ce_child(node, out, L, pos);
    } else if (!node.has_temporal) {
      out.trg.add_insert(node.create_ce_child(L), pos, Phase::Update);
    }
  };

  // Phase 2: left deletes.
  for (const TEntry* e : sl.del.live_range()) {
    const Tuple& L = e->key;
    std::optional<FactId> b = blocker(node, L);
    node.blocker_of.erase(L);
    if (!b) {
      node.remove_left(L);
      if (!exists) kill_ce_child(node, out, L, e->pos);
    } else {
      unlink(node, L, *b);
      if (exists) kill_ce_child(node, out, L, e->pos);
    }
  }
  // Phase 3: left updates, detach.
  auto lupd = sl.upd.live_range();
  for (const TEntry* e : lupd) node.remove_left(e->key);
  // Phase 4: left updates, re-place.
  for (const TEntry* e : lupd) {
    const Tuple& L = e->key;
    if (auto b = blocker(node, L)) {
      if (sr.upd.contains(*b) || sr.del.contains(*b)) unlink(node, L, *b);
    } else {
      node.lefts.push_back(LeftEntry{L, env.key_of_left(idx, L)});
    }
  }
  // Phase 5: right updates, detach.
  auto rupd = sr.upd.live_range();
  if (!rupd.empty()) {
    std::vector<RightEntry> set_aside;
    bool hinted = true;
    if (node.index_op != kIndexNone) {
      for (const FEntry* e : sr.del.live_range())
        if (auto r = node.rights.take_first(e->key)) set_aside.push_back(std::move(*r));
      hinted = node.index_op == kIndexEqKey;
    }
    std::vector<FactId> updated;
    for (const FEntry* e : rupd) {
      FactId f = e->key;
      auto p = node.rights.first_raw(f);
      if (!p) continue;
      Key k = node.rights.raw(*p).key;
      auto bit = node.blocked.find(f);
      if (bit != node.blocked.end() && !bit->second.empty()) {
        if (hinted) {
          auto eligible = [&](const RightEntry& r) {
            if (sr.del.contains(r.fact) || sr.upd.contains(r.fact)) return false;
            if (node.index_op == kIndexEqKey) return r.key && k && Node::keys_match(*r.key, *k);
            return true;
          };
          std::optional<FactId> h;
          // The nearest eligible neighbour in memory order: after the fact,
          // else before it.
          for (auto i = node.rights.next_raw(*p); i && !h; i = node.rights.next_raw(*i))
            if (eligible(node.rights.raw(*i))) h = node.rights.raw(*i).fact;
          for (auto i = node.rights.prev_raw(*p); i && !h; i = node.rights.prev_raw(*i))
            if (eligible(node.rights.raw(*i))) h = node.rights.raw(*i).fact;
          node.upd_hints[f] = h ? std::make_pair(true, *h) : std::make_pair(false, FactId());
        }
        std::vector<Tuple> orphans = std::move(bit->second);
        node.blocked.erase(bit);
        for (const Tuple& t : orphans) node.blocker_of.erase(t);
        node.upd_orphans[f] = std::move(orphans);
      }
      node.rights.take_raw(*p);
      updated.push_back(f);
    }
    for (FactId f : updated) node.rights.push_back(RightEntry{f, env.key_of_right(idx, f)});
    for (auto& r : set_aside) node.rights.push_back(std::move(r));
  }
  // Phase 6: right inserts.
  auto right_join = [&](FactId f, const Key& k, Pos pos, Phase phase) {
    if (node.lefts.empty()) return;
    for (const Tuple& L : counted_scan_lefts(env, node, k)) {
      // (Blocking a not tuple withdraws its child, which goes all the same.)
      if (sl.upd.contains(L) || (exists && env.holds_gone(L))) continue;
      if (!env.allowed_ce(idx, L, f)) continue;
      // A candidate is a tuple of left memory, so it has no blocker yet.
      block(node, L, f);
      node.remove_left(L);
      if (exists)
        out.trg.add_insert(node.create_ce_child(L), pos, phase);
      else
        kill_ce_child(node, out, L, pos);
    }
  };
  for (const FEntry* e : sr_ins_iter(sr)) {
    node.rights.push_back(RightEntry{e->key, env.key_of_right(idx, e->key)});
    if (env.gone(e->key)) continue;
    // The join below changes left memory only: the entry just stored stays put.
    right_join(e->key, node.rights.raw(node.rights.raw_size() - 1).key, e->pos, Phase::RightInsert);
  }
  // Phase 7: right updates, join and re-home.
  bool hint_off = node.index_op <= 5;
  for (const FEntry* e : rupd) {
    FactId f = e->key;
    // A fact that is not in right memory (its update came without an insert)
    // blocks nothing: only facts of right memory may become blockers.
    const Key* kp = node.right_key(f);
    if (kp && !env.gone(f)) right_join(f, *kp, e->pos, Phase::Update);
    auto oit = node.upd_orphans.find(f);
    if (oit == node.upd_orphans.end()) continue;
    std::vector<Tuple> orphans = std::move(oit->second);
    node.upd_orphans.erase(oit);
    auto hit = node.upd_hints.find(f);
    std::optional<std::pair<bool, FactId>> hint;
    if (hit != node.upd_hints.end()) {
      hint = hit->second;
      node.upd_hints.erase(hit);
    }
    if (orphans.empty()) continue;
    if (!hint || !hint->first) hint_off = true;
    std::optional<FactId> start;
    if (!hint_off) start = hint->second;
    for (const Tuple& L : orphans) {
      if (sl.upd.contains(L)) {
        block(node, L, f);
        continue;
      }
      if (auto b = node.find_blocker(env, idx, L, start, sr))
        block(node, L, *b);
      else
        place_unblocked(L, e->pos);
    }
  }
  node.upd_hints.clear();
  // Phase 8: right deletes.
  for (const FEntry* e : sr.del.live_range()) {
    FactId f = e->key;
    node.remove_right(f);
    std::vector<Tuple> seq;
    if (auto it = node.blocked.find(f); it != node.blocked.end()) {
      seq = std::move(it->second);
      node.blocked.erase(it);
    }
    for (const Tuple& L : seq) {
      node.blocker_of.erase(L);
      if (sl.upd.contains(L)) continue;
      if (auto b = node.find_blocker(env, idx, L, std::nullopt, sr))
        block(node, L, *b);
      else
        place_unblocked(L, e->pos);
    }
  }
  // Phase 9.
  bool lu = env.left_update_optimization(idx);
  // Phase 10: left updates.
  for (const TEntry* e : lupd) {
    const Tuple& L = e->key;
    Pos pos = e->pos;
    Key nk = env.key_of_left(idx, L);
    bool search = true;
    if (auto b = blocker(node, L)) {
      bool may_stay;
      if (node.index_op == kIndexNone) {
        may_stay = true;
      } else {
        const Key* bkp = node.right_key(*b);
        const Key* bk = bkp && *bkp ? bkp : nullptr;
        if (node.index_op == kIndexEqKey) {
          may_stay = bk && nk && Node::keys_match(**bk, *nk);
        } else {
          may_stay = false;
          std::optional<FactId> front = first_compared_right(env, node, nk, [](FactId) { return true; });
          if (front && bk) {
            const Key* ck = node.right_key(*front);
            may_stay = ck && *ck && **ck == **bk;
          }
        }
      }
      if (may_stay && lu && env.allowed_ce(idx, L, *b)) {
        search = false;
      } else {
        unlink(node, L, *b);
      }
    } else {
      node.remove_left(L);
    }
    if (search) {
      auto blocks = [&](FactId f) { return !env.gone(f) && env.allowed_ce(idx, L, f); };
      std::optional<FactId> f = node.index_op < kIndexNone ? first_compared_right(env, node, nk, blocks)
                                                           : node.first_right_matching_key(nk, blocks);
      if (f) block(node, L, *f);
    }
    bool is_blocked = blocker(node, L).has_value();
    std::optional<ChildIdx> c = node.ce_child_of(L);
    if (exists) {
      if (is_blocked) {
        if (c)
          out.child_upd(node.child(*c).tuple, pos, Phase::Update);
        else
          out.trg.add_insert(node.create_ce_child(L), pos, Phase::Update);
      } else {
        node.lefts.push_back(LeftEntry{L, nk});
        if (c) {
          Tuple t = node.kill_child(*c);
          out.child_del(t, pos);
        }
      }
    } else {
      if (is_blocked) {
        if (c) {
          Tuple t = node.kill_child(*c);
          out.child_del(t, pos);
        }
      } else if (c) {
        out.child_upd(node.child(*c).tuple, pos, Phase::Update);
        node.lefts.push_back(LeftEntry{L, nk});
      } else {
        node.lefts.push_back(LeftEntry{L, nk});
        not_emit_or_defer(env, idx, node, L, pos, Phase::Update, out.trg);
      }
    }
  }
  // Phase 11: left inserts. A not node whose output held nothing live as
  // the evaluation began, and whose earlier phases staged no insert or
  // update (no left or right update, no right delete), passes each tuple
  // with no child yet as a key live in neither list of its output: it goes
  // in without a look-up.
  const bool ins_fresh = !exists && !node.has_temporal && trg_fresh && sl.upd.empty() && sr.upd.empty() &&
                         sr.del.empty();
  for (const TEntry* e : sl.ins.live_range()) {
    const Tuple& L = e->key;
    // The key is built straight into the entry that may enter left memory.
    LeftEntry le{L, env.key_of_left(idx, L)};
    const bool left_gone = env.holds_gone(L);
    std::optional<FactId> f = left_gone ? std::nullopt : first_blocker(env, idx, node, L, le.key);
    if (!f) {
      node.lefts.push_back(std::move(le));
      if (left_gone) continue;
      if (ins_fresh) {
        bool unique = false;
        Tuple c = node.create_ce_child(L, &unique);
        if (unique)
          out.trg.add_new_insert(std::move(c), e->pos, Phase::Main);
        else
          out.trg.add_insert(std::move(c), e->pos, Phase::Main);
      } else if (!exists) {
        not_emit_or_defer(env, idx, node, L, e->pos, Phase::Main, out.trg);
      }
      continue;
    }
    block(node, L, *f);
    if (exists) {
      Pos pos = e->pos;
      if (!pos) {
        bool found = false;
        sr.ins.for_each([&](const FEntry& r) {
          if (!found && r.key == *f) {
            pos = r.pos;
            found = true;
          }
        });
        if (!found) {
          sr.upd.for_each([&](const FEntry& r) {
            if (!found && r.key == *f) {
              pos = r.pos;
              found = true;
            }
          });
        }
      }
      out.trg.add_insert(node.create_ce_child(L), pos, Phase::Main);
    }
  }
  // Phase 12: released deferred children.
  if (!node.released_not.empty()) {
    std::vector<ReleasedNot> rel = std::exchange(node.released_not, {});
    for (const ReleasedNot& r : rel) {
      if (node.lefts.contains(r.tuple) && !node.ce_child_of(r.tuple))
        out.trg.add_insert(node.create_ce_child(r.tuple), r.pos, Phase::Main);
    }
  }
  // Phase 13.
  if (trace) {
    trace_out("  trg ins=" + dbg::list(out.trg.ins) + " upd=" + dbg::list(out.trg.upd) + " del=" +
              dbg::list(out.trg.del) + "\n  rights=" + dbg::rights(node.rights) + " lefts=" + dbg::lefts(node.lefts) +
              " blocked=" + dbg::blocked(node) + "\n");
  }
}

}  // namespace varlox::network

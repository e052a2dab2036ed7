// Join node evaluation. One call consumes everything staged on both inputs
// since the last evaluation and emits the changes of the node's children.
// The order of the phases, the walk directions, the sort keys, the front or
// back placement, the position hints and the phase tags below all decide the
// engine's activation order:
//
//   trace, right deletes, left deletes, temporal hand-off, left-update child
//   snapshot, update phase, insert phase, final pass over late right
//   inserts (Phase::RightInsert), closing trace.
//
// Phase tags of the output: Update for the update phase, RightInsert for
// children of a right insert, Main for children of a left insert and for
// deletes.
#include <cstdio>
#include <limits>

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

std::optional<ChildIdx> first_live(const Node&, const ChildList* list) {
  if (!list || list->head == kNoChild) return std::nullopt;
  return list->head;
}

ChildIds live_of(const Node& node, const ChildList* list) { return node.list_ids(list); }

template <class Map, class K>
const ChildList* list_of(const Map& m, const K& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// The update joins walk an updated fact's (or tuple's) children in list
// order beside its partners in memory order, taking the next child as the
// pair's when it is. The two orders agree except where a batch joined its
// partners in another order than memory's (a late right insert pairs with
// the newest left tuples first): there a partner's child can stand further
// on in the list. It is the pair's child all the same, updated or removed
// in place; a second child of one pair would send the tuple downstream
// twice. Where the orders agree the walk never looks further on.
class LaterChildren {
 public:
  using Map = boost::unordered_flat_map<uint32_t, std::size_t>;
  explicit LaterChildren(std::size_t n) : n_(n) {}
  // The first position from i on whose child was not taken further on.
  std::size_t skip_done(std::size_t i) const {
    while (i < done_.size() && done_[i]) ++i;
    return i;
  }
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // The position after i of the first child keyed `key` (a left id or a
  // fact id), not yet taken (kNone: none); `build` makes the key map on
  // first use.
  template <class Build>
  std::size_t find(std::size_t i, uint32_t key, Build&& build) {
    if (!map_) map_ = build();
    auto it = map_->find(key);
    if (it == map_->end() || it->second <= i || (it->second < done_.size() && done_[it->second])) return kNone;
    return it->second;
  }
  void mark(std::size_t j) {
    if (done_.size() < n_) done_.resize(n_, 0);
    done_[j] = 1;
  }

 private:
  std::size_t n_;
  std::vector<uint8_t> done_;
  std::optional<Map> map_;
};

template <class T>
using Few = boost::container::small_vector<T, 8>;

// The tuples updated on the left in one batch, asked about by the
// right-update join: a few are compared one by one, more are hashed.
class UpdatedTuples {
 public:
  void fill(const Few<const TEntry*>& lupd) {
    if (lupd.size() <= 8) {
      for (const TEntry* e : lupd) few_.push_back(&e->key);
      return;
    }
    many_.emplace();
    for (const TEntry* e : lupd) many_->insert(e->key);
  }
  bool contains(const Tuple& t) const {
    if (many_) return many_->contains(t);
    for (const Tuple* x : few_)
      if (*x == t) return true;
    return false;
  }

 private:
  Few<const Tuple*> few_;
  std::optional<boost::unordered_flat_set<Tuple, TupleHash>> many_;
};

inline constexpr std::size_t kNoRight = std::numeric_limits<std::size_t>::max();

// A left-updated tuple as the memory refresh left it.
struct LeftSeen {
  std::size_t pos;    // raw position of its new memory entry
  LeftId id;          // its left table id (kNoLeft: none)
  uint64_t releases;  // the table's release count when `id` was read
};

struct JoinEval {
  const JoinEnv& env;
  std::size_t idx;
  Node& node;
  TupleStaged& sl;
  FactStaged& sr;
  Out out;
  bool trace;

  bool tuple_blocked(const Tuple& t) const { return env.holds_gone(t); }
  bool fact_blocked(FactId f) const { return env.gone(f); }

  // A child no live twin shares a tuple with is, in an output that began
  // empty, live in neither its inserts nor its updates (a killed child's
  // tuple leaves both): it is staged without a look-up.
  void make_child(const Tuple& l, FactId f, Pos pos, Phase phase) {
    make_child_of(node.left_tab.intern(l), f, pos, phase);
  }
  [[gnu::hot]] void make_child_of(LeftId l, FactId f, Pos pos, Phase phase) {
    bool unique = false;
    Tuple c = node.create_child_of(l, f, std::nullopt, std::nullopt, out.trg_fresh ? &unique : nullptr);
    if (unique)
      out.trg.add_new_insert(std::move(c), pos, phase);
    else
      out.trg.add_insert(std::move(c), pos, phase);
  }

  // Kills every live child of a list (a copy is walked) and reports it.
  void kill_all(const ChildList* list, Pos pos) {
    if (!list) return;
    for (ChildIdx c : node.list_ids(list)) {
      if (node.child(c).dead) continue;
      Tuple t = node.kill_child(c);
      out.child_del(t, pos);
    }
  }

  void deletes() {
    for (const FEntry* e : sr.del.live_range()) {
      node.remove_right(e->key);
      kill_all(list_of(node.children_by_right, e->key), e->pos);
    }
    for (const TEntry* e : sl.del.live_range()) {
      node.remove_left(e->key);
      kill_all(node.left_list(e->key), e->pos);
    }
  }

  bool temporal_path() const { return node.has_temporal && node.index_op != kIndexEqKey; }
  // Whether a fact in right memory may pair with a left tuple keyed `lkey`.
  bool right_pairs(const Key& lkey, FactId f) const {
    if (node.index_op != kIndexEqKey) return true;
    const Key* rk = node.right_key(f);
    return rk && node.keys_pair(lkey, *rk);
  }
  // Whether a tuple and a fact, both in memory, may pair.
  bool mem_pairs(const Tuple& l, FactId f) const {
    if (node.index_op != kIndexEqKey) return true;
    const Key* lk = node.left_key(l);
    return lk && right_pairs(*lk, f);
  }

  // ---- update phase ----

  [[gnu::hot]] void update_phase(const std::vector<std::pair<Tuple, ChildIds>>& snapshot) {
    // Sub-step 1: right-update memory refresh (oldest first on temporal nodes).
    // A batch of updates is mostly a handful of entries: the lists of this
    // phase stay on the stack up to 8.
    Few<const FEntry*> rupd;
    sr.upd.live_into(rupd);
    const std::size_t nr = rupd.size();
    // The right-update join reads each fact's cached key through the
    // position of its first entry (right memory does not change until then;
    // kNoRight: the fact has no entry).
    Few<std::size_t> rpos(nr, kNoRight);
    // Each fact's child list, found once for this step and the join (see
    // the join's loop for when it stays valid).
    Few<const ChildList*> rlists(nr, nullptr);
    for (std::size_t k = 0; k < nr; ++k) {
      const std::size_t at = node.has_temporal ? nr - 1 - k : k;
      const FEntry* e = rupd[at];
      FactId f = e->key;
      if (node.rights.move_first_to_back(f, [&] { return env.key_of_right(idx, f); }, false, &rpos[at],
                                         [&](const Key& k) { return env.key_still_right(idx, f, k); })) {
        if (node.has_temporal) {
          uint8_t op = e->phase == Phase::FirstPatternUpdate ? 1 : 0;
          node.right_log.emplace_back(f, op);
          if (op == 1) node.epoch_touched.insert(f);
        }
      }
      // Moving a child within its left list leaves the right-list links
      // being walked alone: no snapshot of the list is needed.
      rlists[at] = list_of(node.children_by_right, f);
      if (const ChildList* l = rlists[at]) node.for_each_in(*l, [&](ChildIdx c) {
          if (!node.child(c).dead) node.re_add_left(c);
        });
    }

    // Sub-step 2: left-update memory refresh. Every entry of an updated
    // tuple leaves memory (found through the memory's key index rather than
    // by a walk over all of memory); the set of updated tuples is only
    // needed by the right-update join.
    Few<const TEntry*> lupd;
    sl.upd.live_into(lupd);
    UpdatedTuples S;
    if (!rupd.empty()) S.fill(lupd);
    // A handful of tuples, each with one entry and each once in the batch
    // (the usual case), move to the end one by one in batch order: the same
    // order as taking them all out and pushing them back in batch order.
    // The moves are tried first; a tuple with no entry or several sends the
    // whole batch the long way, where taking every entry out also takes
    // back the moves made so far. An entry keeps its position as it moves.
    Few<std::size_t> moved_to;
    bool one_by_one = lupd.size() <= 8;
    for (std::size_t k = 0; one_by_one && k < lupd.size(); ++k) {
      const Tuple& L = lupd[k]->key;
      for (std::size_t j = 0; one_by_one && j < k; ++j) one_by_one = !(lupd[j]->key == L);
      one_by_one = one_by_one && node.lefts.move_only_to_back(L, [&] { return env.key_of_left(idx, L); },
                                                              [&](const Key& k) { return env.key_still_left(idx, L, k); });
      if (one_by_one) moved_to.push_back(node.lefts.last_raw());
    }
    if (!one_by_one)
      for (const TEntry* e : lupd) node.lefts.take_all(e->key);
    // What the left-update join needs of each tuple is found here once: the
    // memory position of its new entry (left memory loses nothing until the
    // join) and its id in the left table.
    Few<LeftSeen> seen;
    for (std::size_t k = 0; k < lupd.size(); ++k) {
      const Tuple& L = lupd[k]->key;
      if (!one_by_one) node.lefts.push_back(LeftEntry{L, env.key_of_left(idx, L)});
      std::optional<LeftId> id = node.left_tab.find(L);
      seen.push_back(LeftSeen{one_by_one ? moved_to[k] : node.lefts.last_raw(), id ? *id : kNoLeft,
                              node.left_tab.releases()});
      if (id) node.for_each_in(node.left_tab.info(*id).list, [&](ChildIdx c) {
          if (!node.child(c).dead && node.child(c).right) node.re_add_right(c);
        });
      if (node.has_temporal) node.refresh_left_seq(L);
    }
    if (one_by_one && node.lefts.compact())
      for (std::size_t k = 0; k < lupd.size(); ++k) seen[k].pos = *node.lefts.first_raw(lupd[k]->key);

    // Sub-step 3: right-update join. Left memory does not change here, so
    // from 16 updates on its candidates come from an equality index built
    // once (same tuples, same order as the scan).
    std::optional<EqIdx> lidx;
    if (rupd.size() >= 16 && !temporal_path()) lidx = node.build_lefts_eq_idx();
    // The lists found in sub-step 1 stay where they are while no fact gets
    // its first list (nothing else adds to or removes from the lists' map,
    // and only an addition can move them).
    const std::size_t nlists = node.children_by_right.size();
    for (std::size_t k = 0; k < nr; ++k) {
      const ChildList* fl = node.children_by_right.size() == nlists ? rlists[k]
                                                                     : list_of(node.children_by_right, rupd[k]->key);
      right_update_join(*rupd[k], rpos[k] == kNoRight ? nullptr : &node.rights.raw(rpos[k]).key, fl, S, lidx);
    }

    // Sub-step 4: left-update join. From 16 updates on, the memories are
    // looked up through an equality index built once; the results are the
    // same as the scans'.
    std::optional<EqIdx> eq;
    if (lupd.size() >= 16) eq = node.build_rights_eq_idx();
    for (std::size_t k = 0; k < lupd.size(); ++k) left_update_join(*lupd[k], seen[k], snapshot, eq);
  }

  // `rk`: the fact's cached key (null: the fact has no memory entry);
  // `flist`: its child list (null: none).
  void right_update_join(const FEntry& e, const Key* rk, const ChildList* flist, const UpdatedTuples& S,
                         const std::optional<EqIdx>& lidx) {
    FactId f = e.key;
    Pos pos = e.pos;
    if (node.lefts.empty()) return;
    if (temporal_path()) {
      // In the memory order of the children's left tuples.
      std::vector<std::pair<uint64_t, ChildIdx>> pairs;
      for (ChildIdx c : live_of(node, list_of(node.children_by_right, f))) {
        auto p = node.lefts.first_raw(node.child(c).left());
        pairs.emplace_back(p ? node.lefts.order_of(*p) : std::numeric_limits<uint64_t>::max(), c);
      }
      varlox::stable_sort(pairs, [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [p, c] : pairs) {
        Tuple t = node.child(c).tuple;
        out.child_upd(t, pos, Phase::Update);
        node.re_add_left(c);
      }
      return;
    }
    static const Key kNoKey;
    const Key& rkey = rk ? *rk : kNoKey;  // right memory does not change below
    Few<Tuple> cands;
    std::optional<std::span<const std::size_t>> hits;
    if (lidx) hits = lidx->positions(rkey);
    if (hits) {
      for (std::size_t p : *hits) cands.push_back(node.lefts.raw(p).tuple);
    } else {
      node.each_left_matching_key(rkey, [&](const Tuple& t) { cands.push_back(t); });
    }
    // `flist` is read before any child is made below (making one may move
    // the lists of the right facts).
    std::optional<ChildIdx> first = first_live(node, flist);
    if (node.index_op == kIndexEqKey && first) {
      // The table's copy of the left tuple carries its hash.
      const Key* lk = node.left_key(node.left_tab.tuple(node.child(*first).left_id));
      bool keep = lk && *lk && rkey && Node::keys_match(**lk, *rkey) && !cands.empty();
      if (!keep) {
        kill_all(flist, pos);
        first.reset();
      }
    }
    if (trace) {
      trace_out("  rupd f=" + dbg::fact(f) + " rkey=" + dbg::key(rkey) + " bucket=" + dbg::tuples(std::vector<Tuple>(cands.begin(), cands.end())) +
                " first_child=" + (first ? "Some(" + std::to_string(*first) + ")" : std::string("None")) + "\n");
    }
    if (cands.empty()) return;
    if (first) {
      ChildIds live = live_of(node, flist);
      LaterChildren later(live.size());
      std::size_t i = 0;
      for (const Tuple& L : cands) {
        if (S.contains(L)) continue;
        i = later.skip_done(i);
        std::optional<ChildIdx> cur;
        if (i < live.size()) cur = live[i];
        bool cur_is_l = cur && node.child(*cur).left_is(L);
        // The pair's child further on in the list, when the list does not
        // follow memory order here.
        std::size_t at = LaterChildren::kNone;
        if (cur && !cur_is_l) {
          if (std::optional<LeftId> id = node.left_tab.find(L)) at = later.find(i, *id, [&] {
            LaterChildren::Map m;
            for (std::size_t j = 0; j < live.size(); ++j) m.emplace(node.child(live[j]).left_id, j);
            return m;
          });
          if (at != LaterChildren::kNone && !node.child(live[at]).left_is(L)) at = LaterChildren::kNone;
        }
        const bool has_child = cur_is_l || at != LaterChildren::kNone;
        if (env.allowed(idx, L, f)) {
          if (has_child) {
            ChildIdx c = cur_is_l ? *cur : live[at];
            Tuple t = node.child(c).tuple;
            out.child_upd(t, pos, Phase::Update);
            node.re_add_left(c);
            if (cur_is_l) ++i;
            else later.mark(at);
          } else if (!tuple_blocked(L) && !fact_blocked(f)) {
            // (A new pair holding an expired event is none: it is gone.)
            Tuple c = node.create_child(L, f, std::nullopt, cur);
            out.trg.add_insert(std::move(c), pos, Phase::Update);
          }
        } else if (has_child) {
          Tuple t = node.kill_child(cur_is_l ? *cur : live[at]);
          out.child_del(t, pos);
          if (cur_is_l) ++i;
          else later.mark(at);
        }
      }
      return;
    }
    for (const Tuple& L : cands) {
      if (S.contains(L)) continue;
      if (!tuple_blocked(L) && !fact_blocked(f) && env.allowed(idx, L, f)) make_child(L, f, pos, Phase::Update);
    }
  }

  // The left list of a tuple, through the id seen at the refresh while no
  // table entry has been dropped since.
  const ChildList* left_list_seen(const Tuple& L, const LeftSeen& s) const {
    if (s.releases != node.left_tab.releases()) return node.left_list(L);
    return s.id == kNoLeft ? nullptr : &node.left_tab.info(s.id).list;
  }

  void left_update_join(const TEntry& e, const LeftSeen& seen, const std::vector<std::pair<Tuple, ChildIds>>& snapshot,
                        const std::optional<EqIdx>& eq) {
    const Tuple& L = e.key;
    Pos pos = e.pos;
    // The entry pushed at the refresh: every entry of the tuple in memory
    // was pushed there, with the same key.
    const Key* lk = nullptr;
    if (node.lefts.raw_live(seen.pos) && node.lefts.raw(seen.pos).tuple == L)
      lk = &node.lefts.raw(seen.pos).key;
    else
      lk = node.left_key(L);
    if (!lk) return;
    if (temporal_path()) {
      const ChildIds* snap = nullptr;
      for (const auto& [t, list] : snapshot) {
        if (t == L) {
          snap = &list;
          break;
        }
      }
      if (!snap) return;
      for (ChildIdx c : *snap) {
        if (node.child(c).dead) continue;
        Tuple C = node.child(c).tuple;
        if (out.prev.ins.remove_first_by_key(C)) {
          out.trg.upd_as_ins.push_back(C);
          out.trg.add_insert(C, pos, Phase::Update);
        } else {
          out.prev.upd.remove_first_by_key(C);
          out.trg.upd.remove_first_by_key(C);
          if (!out.trg.ins.contains(C) && !out.trg.del.contains(C)) {
            out.trg.touched.insert(C);
            out.trg.upd.push_front(TEntry{C, pos, Phase::Update});
          }
        }
        node.re_add_right(c);
      }
      return;
    }
    const Key& lkey = *lk;  // left memory does not change below
    Few<FactId> cands;
    std::optional<std::span<const std::size_t>> hits;
    if (eq) hits = eq->positions(lkey);
    if (hits) {
      for (std::size_t p : *hits) cands.push_back(node.rights.raw(p).fact);
    } else {
      node.first_right_matching_key(lkey, [&](FactId f) {
        cands.push_back(f);
        return false;
      });
    }
    if (node.index_op == kIndexEqKey) {
      // Walked in place: the walk reads each next child before the one at
      // hand may leave the list.
      if (const ChildList* l = left_list_seen(L, seen)) {
        node.for_each_in(*l, [&](ChildIdx c) {
          if (node.child(c).dead) return;
          if (!node.child(c).right) fault("join child has a right parent");
          const Key* rk = node.right_key(*node.child(c).right);
          bool keep = lkey && rk && *rk && Node::keys_match(**rk, *lkey) && !cands.empty();
          if (!keep) {
            Tuple t = node.kill_child(c);
            out.child_del(t, pos);
          }
        });
      }
    }
    if (cands.empty()) return;
    ChildIds live = live_of(node, left_list_seen(L, seen));
    if (!live.empty()) {
      LaterChildren later(live.size());
      std::size_t i = 0;
      for (FactId F : cands) {
        i = later.skip_done(i);
        std::optional<ChildIdx> cur;
        if (i < live.size()) cur = live[i];
        bool cur_is_f = cur && node.child(*cur).right == F;
        std::size_t at = LaterChildren::kNone;
        if (cur && !cur_is_f) {
          at = later.find(i, F.v, [&] {
            LaterChildren::Map m;
            for (std::size_t j = 0; j < live.size(); ++j)
              if (node.child(live[j]).right) m.emplace(node.child(live[j]).right->v, j);
            return m;
          });
          if (at != LaterChildren::kNone && node.child(live[at]).right != F) at = LaterChildren::kNone;
        }
        const bool has_child = cur_is_f || at != LaterChildren::kNone;
        if (env.allowed(idx, L, F)) {
          if (has_child) {
            ChildIdx c = cur_is_f ? *cur : live[at];
            Tuple t = node.child(c).tuple;
            out.child_upd(t, pos, Phase::Update);
            node.re_add_right(c);
            if (cur_is_f) ++i;
            else later.mark(at);
          } else if (!tuple_blocked(L) && !fact_blocked(F)) {
            Tuple c = node.create_child(L, F, cur, std::nullopt);
            out.trg.add_insert(std::move(c), pos, Phase::Update);
          }
        } else if (has_child) {
          Tuple t = node.kill_child(cur_is_f ? *cur : live[at]);
          out.child_del(t, pos);
          if (cur_is_f) ++i;
          else later.mark(at);
        }
      }
      return;
    }
    if (tuple_blocked(L)) return;
    for (FactId F : cands)
      if (!fact_blocked(F) && env.allowed(idx, L, F)) make_child(L, F, pos, Phase::Update);
  }

  // ---- insert phase ----

  uint64_t left_stamp(const Tuple& t) const {
    auto it = node.left_arrival.find(t);
    return it == node.left_arrival.end() ? 0 : it->second;
  }

  void temporal_inserts() {
    std::vector<FactId> snap;
    snap.reserve(node.rights.size());
    for (const auto& r : node.rights) snap.push_back(r.fact);
    auto lins = sl.ins.live();
    std::vector<FactId> lfacts, rfacts;
    bool all_single = true;
    for (const TEntry* e : lins) {
      if (e->key.size() == 1)
        lfacts.push_back(e->key[0]);
      else
        all_single = false;
    }
    sr.ins.for_each([&](const FEntry& e) {
      if (e.phase != Phase::RightInsert) rfacts.push_back(e.key);
    });
    if (!lfacts.empty() && all_single) {
      std::vector<FactId> a = lfacts, b = rfacts;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a == b) return same_batch(lins, snap);
    }
    if (node.batch_seq_oldest_first) {
      for (auto it = lins.rbegin(); it != lins.rend(); ++it) node.ensure_left_seq((*it)->key);
    } else {
      for (const TEntry* e : lins) node.ensure_left_seq(e->key);
    }
    std::vector<Key> lkeys;
    lkeys.reserve(lins.size());
    for (const TEntry* e : lins) {
      node.left_env_counter[e->key] = env.counter;
      lkeys.push_back(env.key_of_left(idx, e->key));
      node.lefts.push_back(LeftEntry{e->key, lkeys.back()});
    }
    for (const FEntry* e : sr_ins_iter(sr)) {
      if (e->phase == Phase::RightInsert) continue;
      FactId F = e->key;
      node.rights.push_back(RightEntry{F, env.key_of_right(idx, F)});
      const Key& rkey = node.rights.raw(node.rights.raw_size() - 1).key;
      auto ra = node.right_arrival.find(F);
      uint64_t s = ra == node.right_arrival.end() ? 0 : ra->second;
      std::vector<Tuple> a, b;
      for (const auto& le : node.lefts) {
        if (!node.keys_pair(le.key, rkey)) continue;
        auto it = node.left_arrival.find(le.tuple);
        if (it != node.left_arrival.end() && it->second > s)
          a.push_back(le.tuple);
        else
          b.push_back(le.tuple);
      }
      auto by_stamp_seq = [&](const Tuple& x, const Tuple& y) {
        uint64_t sx = left_stamp(x), sy = left_stamp(y);
        if (sx != sy) return sx < sy;
        return node.left_seq(x) < node.left_seq(y);
      };
      varlox::stable_sort(a, by_stamp_seq);
      varlox::stable_sort(b, by_stamp_seq);
      for (auto* g : {&a, &b})
        for (const Tuple& T : *g) {
          if (tuple_blocked(T)) continue;
          if (env.allowed(idx, T, F)) make_child(T, F, e->pos, Phase::RightInsert);
        }
    }
    boost::unordered_flat_set<FactId, FactHash> in_snap(snap.begin(), snap.end());
    for (std::size_t li = 0; li < lins.size(); ++li) {
      const TEntry* e = lins[li];
      const Tuple& L = e->key;
      std::optional<std::vector<FactId>> view;
      if (L.size() == 1) view = node.scan_rights_view(L[0]);
      std::vector<FactId> partners;
      if (view) {
        for (FactId f : *view)
          if (in_snap.contains(f)) partners.push_back(f);
      } else {
        partners = snap;
      }
      for (FactId F : partners) {
        if (fact_blocked(F) || !right_pairs(lkeys[li], F)) continue;
        if (env.allowed(idx, L, F)) make_child(L, F, e->pos, Phase::Main);
      }
    }
  }

  // Both patterns of a self-join see the same new batch: every pair of the
  // batch is considered once, all children carry the front insert's pos.
  void same_batch(const std::vector<const TEntry*>& lins, const std::vector<FactId>& snap) {
    std::size_t n = lins.size();
    std::vector<Tuple> old_lefts;
    for (const auto& le : node.lefts) old_lefts.push_back(le.tuple);
    varlox::stable_sort(old_lefts,
                        [&](const Tuple& a, const Tuple& b) { return node.left_seq(a) < node.left_seq(b); });
    for (std::size_t k = n; k-- > 0;) {
      node.ensure_left_seq(lins[k]->key);
      node.left_env_counter[lins[k]->key] = env.counter;
    }
    for (std::size_t k = n; k-- > 0;) node.lefts.push_back(LeftEntry{lins[k]->key, env.key_of_left(idx, lins[k]->key)});
    Pos P = lins[0]->pos;
    for (std::size_t k = n; k-- > 0;) {
      FactId f = lins[k]->key[0];
      node.rights.push_back(RightEntry{f, env.key_of_right(idx, f)});
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Tuple& Li = lins[i]->key;
      FactId Fi = Li[0];
      for (std::size_t k = n; k-- > i + 1;) {
        const Tuple& T = lins[k]->key;
        if (!tuple_blocked(T) && mem_pairs(T, Fi) && env.allowed(idx, T, Fi)) make_child(T, Fi, P, Phase::RightInsert);
      }
      for (const Tuple& T : old_lefts)
        if (!tuple_blocked(T) && mem_pairs(T, Fi) && env.allowed(idx, T, Fi)) make_child(T, Fi, P, Phase::RightInsert);
      if (!fact_blocked(Fi) && mem_pairs(Li, Fi) && env.allowed(idx, Li, Fi)) make_child(Li, Fi, P, Phase::RightInsert);
      for (std::size_t k = n; k-- > i + 1;) {
        FactId F = lins[k]->key[0];
        if (!fact_blocked(F) && mem_pairs(Li, F) && env.allowed(idx, Li, F)) make_child(Li, F, P, Phase::Main);
      }
      for (FactId F : snap)
        if (!fact_blocked(F) && mem_pairs(Li, F) && env.allowed(idx, Li, F)) make_child(Li, F, P, Phase::Main);
      if (const ChildList* l = node.left_list(Li)) {
        for (ChildIdx c : node.list_ids(l)) {
          if (!node.child(c).dead && node.child(c).right == Fi) {
            node.re_add_left(c);
            break;
          }
        }
      }
    }
  }

  // Joins a left tuple of the insert batch with the right facts matching
  // its key, in `rights_matching_key` order. Right memory does not change
  // while the insert pass joins left tuples, so the facts are walked where
  // they stand instead of being copied into a list per tuple.
  void join_rights_of(const Tuple& L, LeftId lid, const Key& key, Pos pos) {
    node.first_right_matching_key(key, [&](FactId F) {
      if (!fact_blocked(F) && env.allowed(idx, L, F)) make_child_of(lid, F, pos, Phase::Main);
      return false;
    });
  }

  // Whether each candidate pair of an insert batch passes the node's tests
  // (the pairs of left tuple li are cand_facts[cand_at[li] .. cand_at[li +
  // 1])), asked of the environment in one call. None when a tuple or fact
  // of the batch is passed over as gone: the pairs are then tested one by
  // one, and only those of live facts, as a test may record an error.
  std::optional<std::vector<uint8_t>> pair_tests(const std::vector<const TEntry*>& lins,
                                                 const std::vector<uint32_t>& cand_at,
                                                 const std::vector<FactId>& cand_facts, bool by_int_key) const {
    for (const TEntry* e : lins)
      if (tuple_blocked(e->key)) return std::nullopt;
    for (FactId f : cand_facts)
      if (fact_blocked(f)) return std::nullopt;
    std::vector<const Tuple*> tuples(lins.size());
    for (std::size_t li = 0; li < lins.size(); ++li) tuples[li] = &lins[li]->key;
    std::vector<uint8_t> ok(cand_facts.size());
    env.allowed_runs(idx, tuples, cand_at, cand_facts, ok.data(), by_int_key);
    return ok;
  }

  // Returns true when the main pass took every staged right insert.
  [[gnu::hot]] bool plain_inserts() {
    // Nothing staged to insert (an update batch): nothing to join.
    if (sr.ins.empty() && sl.ins.empty()) return false;
    auto all = sr.ins.live();
    std::vector<const FEntry*> R;
    bool took_all = false;
    bool has45 = false, has1_nopos = false;
    for (const FEntry* e : all) {
      has45 |= e->phase == Phase::UnlinkedFact || e->phase == Phase::UnlinkedEvent;
      has1_nopos |= e->phase == Phase::RightInsert && !e->pos;
    }
    if (has45) {
      for (const FEntry* e : all)
        if (e->phase == Phase::UnlinkedFact) R.push_back(e);
      for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)->phase == Phase::UnlinkedEvent || (*it)->phase == Phase::Main) R.push_back(*it);
    } else if (node.multi_term_priming && has1_nopos) {
      R = all;
      took_all = true;
    } else {
      for (const FEntry* e : all)
        if (e->phase != Phase::RightInsert) R.push_back(e);
    }
    std::optional<EqIdx> lidx;
    if (R.size() >= 16 && node.lefts.size() >= 64 && node.index_op == kIndexEqKey) lidx = node.build_lefts_eq_idx();
    node.rights.reserve(R.size());
    for (const FEntry* e : R) {
      FactId F = e->key;
      node.rights.push_back(RightEntry{F, env.key_of_right(idx, F)});
      if (fact_blocked(F) || node.lefts.empty()) continue;
      const Key& rkey = node.rights.raw(node.rights.raw_size() - 1).key;
      std::optional<std::span<const std::size_t>> hits;
      if (lidx) hits = lidx->positions(rkey);
      std::vector<Tuple> cands;
      if (hits) {
        for (std::size_t p : *hits) cands.push_back(node.lefts.raw(p).tuple);
      } else {
        cands = node.lefts_matching_key(rkey);
      }
      for (const Tuple& T : cands) {
        if (tuple_blocked(T)) continue;
        if (env.allowed(idx, T, F)) make_child(T, F, e->pos, Phase::RightInsert);
      }
    }
    auto lins = sl.ins.live();
    node.left_tab.reserve(lins.size());
    // The numbering walks the batch oldest first; the ids it returns spare
    // the children of each tuple another look-up.
    std::vector<LeftId> lids(lins.size());
    // The table's slots of the tuples a few steps ahead are loaded while
    // these are numbered: a large batch misses the cache on nearly every
    // one, and the misses then overlap.
    constexpr std::size_t kAheadIntern = 8;
    for (std::size_t k = lins.size(); k-- > 0;) {
      if ((k & 255) == 0) env.tick(256);
      if (k >= kAheadIntern) node.left_tab.prefetch(lins[k - kAheadIntern]->key);
      lids[k] = node.ensure_left_seq(lins[k]->key);
    }
    std::optional<EqIdx> ridx;
    if (lins.size() >= 16 && node.rights.size() >= 64) ridx = node.build_rights_eq_idx();
    // With an index the batch's pair count is known up front: the children
    // and the output are sized once instead of growing pair by pair. The
    // batch enters left memory first (nothing below reads left memory), so
    // each key is computed once, straight into its entry; then the
    // candidates of every left tuple are gathered (right memory does not
    // change in this pass): the look-ups of successive tuples are
    // independent there and overlap, instead of each stalling the join of
    // its tuple. Tuple li's facts are cand_facts[cand_at[li] ..
    // cand_at[li + 1]); a tuple the index cannot answer for scans memory
    // below (cand_scan[li]).
    node.lefts.reserve(lins.size());
    if (ridx) {
      const std::size_t base = node.lefts.raw_size();
      // The cells of the keys lie far apart in a large batch: each tuple's
      // are located a stretch ahead and loaded half a stretch ahead.
      constexpr std::size_t kAheadKey = 16;
      for (std::size_t li = 0; li < lins.size(); ++li) {
        if (li + kAheadKey < lins.size()) env.prefetch_left_key(idx, lins[li + kAheadKey]->key, 0);
        if (li + kAheadKey / 2 < lins.size()) env.prefetch_left_key(idx, lins[li + kAheadKey / 2]->key, 1);
        node.lefts.push_back(LeftEntry{lins[li]->key, env.key_of_left(idx, lins[li]->key)});
      }
      std::vector<uint32_t> cand_at;
      std::vector<uint8_t> cand_scan;
      std::vector<FactId> cand_facts;
      std::vector<std::size_t> cand_pos;
      cand_at.reserve(lins.size() + 1);
      cand_scan.reserve(lins.size());
      cand_pos.reserve(lins.size());
      for (std::size_t li = 0; li < lins.size(); ++li) {
        if ((li & 255) == 255) env.tick(256);
        auto hits = ridx->positions(node.lefts.raw(base + li).key);
        cand_at.push_back(static_cast<uint32_t>(cand_pos.size()));
        cand_scan.push_back(!hits);
        if (!hits) continue;
        check(cand_pos.size() + hits->size() < 0xFFFFFFFFull, "join candidates out of range");
        cand_pos.insert(cand_pos.end(), hits->begin(), hits->end());
      }
      cand_at.push_back(static_cast<uint32_t>(cand_pos.size()));
      // The facts behind the positions lie scattered over right memory:
      // their entries are loaded a stretch ahead.
      constexpr std::size_t kAheadPos = 16;
      cand_facts.resize(cand_pos.size());
      for (std::size_t k = 0; k < cand_pos.size(); ++k) {
        if ((k & 255) == 255) env.tick(256);
        if (k + kAheadPos < cand_pos.size()) node.rights.prefetch_raw(cand_pos[k + kAheadPos]);
        cand_facts[k] = node.rights.raw(cand_pos[k]).fact;
      }
      std::vector<std::size_t>().swap(cand_pos);
      // The tests of every candidate pair, answered at once.
      const std::optional<std::vector<uint8_t>> cand_ok = pair_tests(lins, cand_at, cand_facts, ridx->kind == 0);
      node.reserve_children(cand_facts.size());
      out.trg.reserve_ins(cand_facts.size());
      // Making a child reads the right fact's child list and links after
      // its last child: both lie far apart from one child to the next. They
      // are looked up a block of candidates ahead, so that the misses of a
      // block overlap instead of stalling each child in turn.
      constexpr std::size_t kAhead = 8;
      std::size_t touched_to = 0;
      auto touch_ahead = [&](std::size_t k) {
        if (k + kAhead < touched_to) return;
        const std::size_t to = std::min(cand_facts.size(), k + 2 * kAhead);
        for (std::size_t j = std::max(touched_to, k); j < to; ++j) {
          auto it = node.children_by_right.find(cand_facts[j]);
          if (it != node.children_by_right.end() && it->second.tail < node.children.size())
            __builtin_prefetch(node.children.data() + it->second.tail, 1);
        }
        touched_to = std::max(touched_to, to);
      };
      for (std::size_t li = 0; li < lins.size(); ++li) {
        const TEntry* e = lins[li];
        const Tuple& L = e->key;
        if (tuple_blocked(L)) continue;
        if (!cand_scan[li]) {
          for (std::size_t k = cand_at[li]; k < cand_at[li + 1]; ++k) {
            touch_ahead(k);
            FactId F = cand_facts[k];
            if (cand_ok ? (*cand_ok)[k] != 0 : !fact_blocked(F) && env.allowed(idx, L, F))
              make_child_of(lids[li], F, e->pos, Phase::Main);
          }
        } else {
          join_rights_of(L, lids[li], node.lefts.raw(base + li).key, e->pos);
        }
      }
      return took_all;
    }
    for (std::size_t li = 0; li < lins.size(); ++li) {
      const TEntry* e = lins[li];
      const Tuple& L = e->key;
      node.lefts.push_back(LeftEntry{L, env.key_of_left(idx, L)});
      if (tuple_blocked(L)) continue;
      join_rights_of(L, lids[li], node.lefts.raw(node.lefts.raw_size() - 1).key, e->pos);
    }
    return took_all;
  }

  // Late right inserts (Phase::RightInsert) meet the whole left memory, newest left
  // tuple first. When the main pass already took every staged right insert
  // none is joined again: a fact is never stored or joined twice.
  void final_pass(bool took_all) {
    if (took_all || sr.ins.empty()) return;
    for (const FEntry* e : sr_ins_iter(sr)) {
      if (e->phase != Phase::RightInsert) continue;
      FactId F = e->key;
      node.rights.push_back(RightEntry{F, env.key_of_right(idx, F)});
      std::vector<Tuple> cands = node.lefts_matching_key(node.rights.raw(node.rights.raw_size() - 1).key);
      varlox::stable_sort(cands, [&](const Tuple& a, const Tuple& b) { return node.left_seq(a) > node.left_seq(b); });
      for (const Tuple& T : cands)
        if (env.allowed(idx, T, F)) make_child(T, F, e->pos, Phase::RightInsert);
    }
  }

  void closing_trace() {
    std::string s = "  trg ins=" + dbg::list(out.trg.ins) + " upd=" + dbg::list(out.trg.upd) +
                    " del=" + dbg::list(out.trg.del) + "\n";
    s += "  rights=" + dbg::rights(node.rights) + " lefts=" + dbg::lefts(node.lefts) + "\n";
    for (const auto& [f, list] : node.children_by_right) {
      std::vector<Tuple> alive;
      for (ChildIdx c : node.list_ids(&list))
        if (!node.child(c).dead) alive.push_back(node.child(c).tuple);
      s += "  post by_right[" + dbg::fact(f) + "] alive=" + dbg::tuples(alive) + "\n";
    }
    trace_out(s);
  }
};

}  // namespace

[[gnu::hot]]
void do_join_node(const JoinEnv& env, std::size_t node_idx, Node& node, TupleStaged&& staged_left,
                  FactStaged&& staged_right, Out out) {
  bool trace = env::trace();
  // With nothing pending downstream either, a killed child's tuple always
  // leaves the output's inserts and updates.
  out.trg_fresh = out.trg.ins.live_count() == 0 && out.trg.upd.live_count() == 0 &&
                  out.trg.del.live_count() == 0 && !out.trg.restore && out.prev.ins.live_count() == 0 &&
                  out.prev.upd.live_count() == 0;
  JoinEval ev{env, node_idx, node, staged_left, staged_right, out, trace};
  if (trace) {
    trace_out("do_node[" + std::to_string(node_idx) + "] sl(ins=" + dbg::list(staged_left.ins) +
              " upd=" + dbg::list(staged_left.upd) + " del=" + dbg::list(staged_left.del) +
              ") sr(ins=" + dbg::list(staged_right.ins) + " upd=" + dbg::list(staged_right.upd) +
              " del=" + dbg::list(staged_right.del) + ")\n");
  }
  ev.deletes();
  if (node.has_temporal && node.index_op != kIndexEqKey && env.pattern_count() == 2 &&
      (!staged_right.upd.empty() || !staged_left.upd.empty())) {
    temporal_upd_replay(env, node_idx, node, staged_left, staged_right, out.trg, out.prev);
    if (trace) {
      trace_out("  (replay) trg ins=" + dbg::list(out.trg.ins) + " upd=" + dbg::list(out.trg.upd) +
                " del=" + dbg::list(out.trg.del) + "\n  rights=" + dbg::rights(node.rights) +
                " lefts=" + dbg::lefts(node.lefts) + "\n");
    }
    return;
  }
  std::vector<std::pair<Tuple, ChildIds>> snapshot;
  if (ev.temporal_path()) {
    staged_left.upd.for_each([&](const StagedEntry<Tuple>& e) {
      snapshot.emplace_back(e.key, node.list_ids(node.left_list(e.key)));
    });
  }
  ev.update_phase(snapshot);
  bool took_all = false;
  if (node.has_temporal)
    ev.temporal_inserts();
  else
    took_all = ev.plain_inserts();
  ev.final_pass(took_all);
  if (trace) ev.closing_trace();
}

}  // namespace varlox::network

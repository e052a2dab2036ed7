// Node: the state of one shared network node (a join, not or exists test of
// one rule pattern against the tuples that reach it from the patterns before
// it): the left and right memories with their cached keys, every child the
// node ever passed downstream with indexes from left tuple and right fact,
// the blocker bookkeeping of not/exists nodes, the epoch record of temporal
// nodes, and the flags the engine sets.
//
// `network::do_node` is the single entry point through which the engine has
// a node evaluated: it consumes both staged inputs and writes the node's
// output changes through an `Out`.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "network/join_env.h"
#include "network/left_table.h"
#include "store/fault.h"
#include "network/memory.h"
#include "network/grow.h"
#include "network/staged.h"
#include "network/tuple.h"
#include "network/value_ops.h"

namespace varlox::network {

enum class Kind : uint8_t { Join = 0, Not = 1, Exists = 2, Acc = 3, Query = 4, SubnetNot = 5, SubnetExists = 6 };

// The debug name of a kind ("Join", "Not", ...).
const char* kind_name(Kind k);

// `Node::index_op` values besides the comparison operator codes 0..5
// (Eq, Ne, Lt, Le, Gt, Ge).
inline constexpr uint8_t kIndexNone = 6;
inline constexpr uint8_t kIndexEqKey = 7;

// A right fact or none, in the four bytes of a fact id: no stored fact has
// the id `kNoFact`. The part of `std::optional<FactId>` children use.
class RightFact {
 public:
  constexpr RightFact() noexcept = default;
  constexpr RightFact(std::nullopt_t) noexcept {}
  constexpr RightFact(FactId f) noexcept : f_(f) {}
  constexpr explicit operator bool() const noexcept { return f_ != store::kNoFact; }
  constexpr bool has_value() const noexcept { return f_ != store::kNoFact; }
  constexpr const FactId& operator*() const noexcept { return f_; }
  constexpr const FactId* operator->() const noexcept { return &f_; }
  constexpr void reset() noexcept { f_ = store::kNoFact; }
  friend constexpr bool operator==(RightFact a, RightFact b) noexcept { return a.f_ == b.f_; }
  friend constexpr bool operator==(RightFact a, FactId b) noexcept { return a.f_ == b; }

 private:
  FactId f_ = store::kNoFact;
};

// A child the node passed downstream. The left tuple it came from is the
// child's tuple without its last fact (join children) or the tuple itself
// (not/exists children), so it is not stored apart. Every node keeps one
// per tuple it passed on, so the record is packed into 56 bytes.
struct Child {
  Tuple tuple;      // the tuple sent downstream
  RightFact right;  // the right fact (absent for not/exists children)
  LeftId left_id : 31 = kNoLeft;  // the left tuple's entry in `Node::left_tab`
  uint32_t dead : 1 = 0;          // killed children leave their lists at once
  // Neighbours in the child list of the left tuple and of the right fact.
  ChildIdx lprev = kNoChild, lnext = kNoChild, rprev = kNoChild, rnext = kNoChild;

  std::size_t left_size() const { return right ? tuple.size() - 1 : tuple.size(); }
  // The left tuple it came from.
  Tuple left() const { return Tuple(tuple.begin(), tuple.begin() + static_cast<std::ptrdiff_t>(left_size())); }
  std::span<const FactId> left_view() const { return {tuple.data(), left_size()}; }
  bool left_is(const Tuple& l) const {
    return l.size() == left_size() && std::equal(l.begin(), l.end(), tuple.begin());
  }
};

static_assert(sizeof(Child) == 56);

struct LeftEntry {
  Tuple tuple;
  Key key;
  const Tuple& id() const { return tuple; }
};
struct RightEntry {
  FactId fact;
  Key key;
  const FactId& id() const { return fact; }
};

using LeftMemory = Memory<LeftEntry, Tuple, TupleHash>;
using RightMemory = Memory<RightEntry, FactId, FactHash>;

struct DeferredNot {
  Pos pos;
  Tuple tuple;
  uint64_t fire_time = 0;
};
struct ReleasedNot {
  Tuple tuple;
  Pos pos;
};
struct RightMove {
  FactId fact;
  bool flag = false;
  uint64_t stamp = 0;
};
struct LeftMove {
  Tuple tuple;
  uint64_t stamp = 0;
};

// A snapshot of a child list's indexes.
using ChildIds = boost::container::small_vector<ChildIdx, 8>;

// The output sink of one node evaluation: `trg` is the delta being built,
// `prev` the node's earlier output that downstream has not consumed yet (a
// change to a child still pending there is folded in place).
struct Out {
  TupleStaged& trg;
  TupleStaged& prev;
  // Set by the evaluation when `trg` held nothing as it began: every key
  // live in it then came from this evaluation's staging operations.
  bool trg_fresh = false;

  // A child leaves: withdrawn from `prev` when its insert is still pending
  // there (and listed in trg.cancelled), otherwise staged as a delete.
  void child_del(const Tuple& child, Pos pos);
  // A child changed: a still-pending insert in `prev` is restaged as an
  // insert (listed in trg.upd_as_ins), otherwise an update is staged.
  void child_upd(const Tuple& child, Pos pos, Phase phase);
};

// Hash index over right (or left) memory for one batch: key value to the
// memory positions holding it, in memory order. Built only when every keyed entry
// has a single integer, string or boolean value, so the look-up is exact.
struct EqIdx {
  // Text and boolean keys; integer keys live in `ints` (the common case,
  // looked up without building a KeyVal).
  boost::unordered_flat_map<store::KeyVal, std::vector<std::size_t>, store::KeyValHash> map;
  boost::unordered_flat_map<int64_t, boost::container::small_vector<std::size_t, 2>> ints;
  uint8_t kind = 3;  // 0 integer, 1 string, 2 boolean, 3 no keyed entry

  // Positions for a probe (in memory order); absent means the caller scans
  // all of memory. The span stays valid while the index lives.
  std::optional<std::span<const std::size_t>> positions(const Key& probe) const;
  // Builds the index over a memory (nothing when it does not qualify).
  // Positions are the memory's raw positions.
  template <class Mem>
  static std::optional<EqIdx> build(const Mem& mem) {
    EqIdx idx;
    for (auto it = mem.begin(); it != mem.end(); ++it) {
      std::size_t i = it.raw();
      const Key& k = it->key;
      if (!k) continue;
      if (k->size() != 1) return std::nullopt;
      const Value& v = (*k)[0];
      uint8_t kind;
      if (v.is_i64()) kind = 0;
      else if (v.is_str()) kind = 1;
      else if (v.is_bool()) kind = 2;
      else return std::nullopt;
      if (idx.kind != 3 && idx.kind != kind) return std::nullopt;
      idx.kind = kind;
      if (kind == 0)
        idx.ints[v.as_i64()].push_back(i);
      else
        idx.map[store::KeyVal::from(v)].push_back(i);
    }
    return idx;
  }
};

class Node {
 public:
  LeftMemory lefts;
  RightMemory rights;
  TupleStaged staged_left;
  FactStaged staged_right;
  std::vector<Child> children;
  // Indexes of dead children, free for reuse. Indexes freed during an
  // evaluation wait in `pending_free` until the next one starts, so that no
  // index a caller may still hold in a snapshot is handed to a new child
  // while that caller runs.
  std::vector<ChildIdx> free_children;
  // The dead slots [wiped_next, wiped_end) a wipe left, taken in ascending
  // order once `free_children` is used up.
  ChildIdx wiped_next = 0;
  ChildIdx wiped_end = 0;
  std::vector<ChildIdx> pending_free;
  // Left tuples with a sequence number or children: their numbers and
  // child lists by id.
  LeftTable left_tab;
  boost::unordered_flat_map<FactId, ChildList, FactHash> children_by_right;
  boost::unordered_flat_map<FactId, std::vector<Tuple>, FactHash> blocked;
  boost::unordered_flat_map<Tuple, FactId, TupleHash> blocker_of;
  boost::unordered_flat_map<FactId, std::vector<Tuple>, FactHash> upd_orphans;
  boost::unordered_flat_map<FactId, std::pair<bool, FactId>, FactHash> upd_hints;
  boost::unordered_flat_map<Tuple, uint64_t, TupleHash> left_env_counter;
  boost::unordered_flat_map<Tuple, uint64_t, TupleHash> left_arrival;
  boost::unordered_flat_map<FactId, uint64_t, FactHash> right_arrival;
  std::vector<DeferredNot> deferred_not;
  std::vector<ReleasedNot> released_not;
  std::vector<FactId> epoch_rights;
  std::vector<std::pair<FactId, uint8_t>> right_log;
  boost::unordered_flat_set<FactId, FactHash> epoch_touched;
  std::vector<RightMove> right_moves;  // "right update log"
  std::vector<LeftMove> left_moves;    // "left update log"
  uint64_t next_left_seq = 1;
  uint64_t epoch = 0;
  bool has_temporal = false;
  bool batch_seq_oldest_first = false;  // set by the eager flush ("shared")
  bool multi_term_priming = false;      // set at the first fire ("fan_out")
  bool peer_node = false;               // set by the fire loop ("peer_fed")
  Kind kind = Kind::Join;
  uint8_t index_op = kIndexNone;

  // The right list a child was last linked into: a run of children of one
  // right fact (every left tuple meeting the one fact of a pattern) finds
  // it without a look-up. Entries of `children_by_right` are never removed,
  // so the pointer holds while the map's size is the one recorded (only an
  // insertion can move its entries). A copied or moved node starts without.
  struct RightListHint {
    FactId fact;
    ChildList* list = nullptr;
    std::size_t map_size = 0;
    RightListHint() = default;
    RightListHint(const RightListHint&) noexcept {}
    RightListHint& operator=(const RightListHint&) noexcept {
      list = nullptr;
      return *this;
    }
  };
  RightListHint right_hint;
  // The child list of a right fact, made when it has none.
  ChildList& right_list_of(FactId right) {
    if (right_hint.list && right_hint.fact == right && right_hint.map_size == children_by_right.size())
      return *right_hint.list;
    ChildList& r = children_by_right.try_emplace(right).first->second;
    r.right_side = true;
    right_hint.fact = right;
    right_hint.list = &r;
    right_hint.map_size = children_by_right.size();
    return r;
  }

  // Engine-side bookkeeping kept on the node; the evaluations never read it.
  boost::unordered_flat_map<Tuple, uint64_t, TupleHash> left_upd_stamps;
  boost::unordered_flat_map<FactId, uint64_t, FactHash> right_upd_stamps;
  std::vector<StagedEntry<Tuple>> flush_out;

  // A fresh node of `kind`, its memories indexed by `index_op`.
  static Node make(uint8_t index_op, Kind kind, bool has_temporal);

  // ---- children ----
  // Room for n more children (a batch whose pair count is known).
  void reserve_children(std::size_t n) {
    const std::size_t spare = free_children.size() + (wiped_end - wiped_next);
    std::size_t fresh = n > spare ? n - spare : 0;
    grow_vec(children, fresh);
  }
  // Makes the indexes freed since the last call available for reuse (at the
  // start of every evaluation).
  void recycle_children();
  // Live children.
  std::size_t live_children() const;
  // The indexes of a list front to back (none for a null list).
  ChildIds list_ids(const ChildList* list) const;
  template <class F>
  void for_each_in(const ChildList& list, F&& f) const {
    for (ChildIdx i = list.head; i != kNoChild;) {
      ChildIdx next = list.right_side ? children[i].rnext : children[i].lnext;
      f(i);
      i = next;
    }
  }
  // With `unique`, also tells whether no other live child has the same
  // tuple (false when that is not known cheaply).
  Tuple create_child(const Tuple& left, FactId right, std::optional<ChildIdx> before_left,
                     std::optional<ChildIdx> before_right, bool* unique = nullptr);
  // As above for a left tuple already in `left_tab`.
  Tuple create_child_of(LeftId left, FactId right, std::optional<ChildIdx> before_left,
                        std::optional<ChildIdx> before_right, bool* unique = nullptr);
  // The child list of a left tuple (null: none made yet).
  const ChildList* left_list(std::span<const FactId> left) const;
  const ChildList* left_list(const Tuple& left) const {
    auto id = left_tab.find(left);
    return id ? &left_tab.info(*id).list : nullptr;
  }
  // Live children of a left tuple.
  std::size_t left_children(const Tuple& left) const {
    const ChildList* l = left_list(left);
    return l ? l->size() : 0;
  }
  std::size_t left_children(std::span<const FactId> left) const {
    const ChildList* l = left_list(left);
    return l ? l->size() : 0;
  }
  Tuple kill_child(std::size_t i);
  void re_add_left(std::size_t i);
  void re_add_right(std::size_t i);
  // not/exists: a child whose tuple is the left tuple itself. With `unique`,
  // also tells whether the tuple had no live child before.
  Tuple create_ce_child(const Tuple& tuple, bool* unique = nullptr);
  std::optional<ChildIdx> ce_child_of(const Tuple& tuple) const;
  ChildIdx new_child_slot(Child c);
  // A slot for a new child: a freed one, a wiped one (both holding a dead
  // child) or a new one at the end. The caller sets every field of it.
  ChildIdx take_child_slot() {
    if (!free_children.empty()) {
      const ChildIdx idx = free_children.back();
      free_children.pop_back();
      return idx;
    }
    if (wiped_next != wiped_end) return wiped_next++;
    check(children.size() < kNoChild, "child index out of range");
    const auto idx = static_cast<ChildIdx>(children.size());
    children.emplace_back();
    return idx;
  }
  // Links a child at the end of a list.
  void link_back(ChildList& list, ChildIdx i) {
    if (list.right_side)
      link_back_on<true>(list, i);
    else
      link_back_on<false>(list, i);
  }
  // As link_back for a list known to be a right list (or a left one).
  template <bool kRight>
  void link_back_on(ChildList& list, ChildIdx i) {
    Child& c = children[i];
    ++list.count;
    (kRight ? c.rprev : c.lprev) = list.tail;
    (kRight ? c.rnext : c.lnext) = kNoChild;
    if (list.tail != kNoChild) {
      Child& t = children[list.tail];
      (kRight ? t.rnext : t.lnext) = i;
    } else {
      list.head = i;
    }
    list.tail = i;
  }
  void link_before(ChildList& list, ChildIdx i, std::optional<ChildIdx> before);
  void unlink_child(ChildList& list, ChildIdx i);
  const Child& child(std::size_t i) const {
    check(i < children.size(), "child index out of range");
    return children[i];
  }

  // ---- memory edits ----
  void remove_left(const Tuple& t);
  void remove_right(FactId f);
  void re_add_left_tuple(const Tuple& t, Key key);
  void re_add_right_tuple(FactId f, Key key);
  void re_add_right_fact(FactId f, Key key);
  // As re_add_right_fact for a change that misses every field of the
  // node's pattern: the cached key (read from those fields) stays, and an
  // entry of an equality-indexed join that is alone with its key stays
  // where it is (see join_node.cpp).
  void re_add_right_fact_unread(FactId f);
  // Cached key of the first memory entry of a tuple / fact (null: no entry).
  const Key* left_key(const Tuple& t) const;
  const Key* right_key(FactId f) const;

  // ---- left sequence numbers ----
  uint64_t left_seq(const Tuple& t) const;
  void refresh_left_seq(const Tuple& t);
  // Gives the tuple a number only when it has none; returns its id.
  LeftId ensure_left_seq(const Tuple& t);

  // ---- scans ----
  std::vector<Tuple> scan_lefts(const Key& probe) const;
  std::vector<FactId> scan_rights(const Key& probe) const;
  std::vector<Tuple> lefts_matching_key(const Key& probe) const;
  // The tuples of lefts_matching_key, in its order, handed to `f`.
  template <class F>
  void each_left_matching_key(const Key& probe, F&& f) const {
    if (index_op == kIndexEqKey) {
      if (!probe) return;
      if (auto hits = lefts.positions_by_value(*probe)) {
        for (uint32_t p : *hits) {
          const LeftEntry& e = lefts.raw(p);
          if (e.key && keys_match(*e.key, *probe)) f(e.tuple);
        }
        return;
      }
    }
    for (const auto& e : lefts) {
      if (index_op == kIndexEqKey && !(probe && e.key && keys_match(*e.key, *probe))) continue;
      f(e.tuple);
    }
  }
  std::vector<FactId> rights_matching_key(const Key& probe) const;
  // The facts of rights_matching_key, in its order, handed to `stop` one by
  // one without building the list; returns the first one `stop` accepts.
  template <class F>
  [[gnu::hot]] std::optional<FactId> first_right_matching_key(const Key& probe, F&& stop) const {
    if (index_op == kIndexEqKey) {
      if (!probe) return std::nullopt;
      if (auto hits = rights.positions_by_value(*probe)) {
        for (uint32_t p : *hits) {
          const RightEntry& e = rights.raw(p);
          if (e.key && keys_match(*e.key, *probe) && stop(e.fact)) return e.fact;
        }
        return std::nullopt;
      }
    }
    for (const auto& e : rights) {
      if (index_op == kIndexEqKey && !(probe && e.key && keys_match(*e.key, *probe))) continue;
      if (stop(e.fact)) return e.fact;
    }
    return std::nullopt;
  }
  // For a comparison index: the facts of scan_rights(probe), in its order
  // (nearest value first, ties in memory order), handed to `stop` one by
  // one from the right memory's order index, without building or sorting
  // the candidate list; `*result` is the first one `stop` accepts. False
  // when the order index cannot serve the probe (a cached value or the
  // probe of another kind than integer and double): scan then.
  template <class F>
  bool first_right_in_order(const Key& probe, F&& stop, std::optional<FactId>* result) const;
  // Whether two cached keys may pair on this node. An equality-keyed node
  // pairs only entries whose keys match, whatever path makes the pair: the
  // update join takes a right fact's children to share its key. A key can
  // trail its fact's values (an update folded into a delete the eager flush
  // holds back), so the test of the values alone does not make the pair.
  bool keys_pair(const Key& left, const Key& right) const {
    return index_op != kIndexEqKey || (left && right && keys_match(*left, *right));
  }
  static std::weak_ordering value_ord(const Value& a, const Value& b);
  // The common key, one integer on each side, is compared inline.
  static bool keys_match(const KeyVals& cached, const KeyVals& probe) {
    if (cached.size() == 1 && probe.size() == 1)
      if (const int64_t* x = cached[0].if_i64())
        if (const int64_t* y = probe[0].if_i64()) return *x == *y;
    return keys_match_any(cached, probe);
  }
  static bool keys_match_any(const KeyVals& cached, const KeyVals& probe);
  std::optional<EqIdx> build_rights_eq_idx() const;
  std::optional<EqIdx> build_lefts_eq_idx() const;

  // ---- not/exists ----
  std::optional<FactId> find_blocker(const JoinEnv& env, std::size_t node_idx, const Tuple& tuple,
                                     std::optional<FactId> start, const FactStaged& staged_right) const;
  void not_mask_miss_re_add(const JoinEnv& env, std::size_t node_idx, FactId fact);

  // ---- epochs (temporal nodes) ----
  void epoch_reset(uint64_t epoch);
  std::optional<std::vector<FactId>> scan_rights_view(FactId fact) const;

  // ---- bulk teardown (bulk_wipe.cpp) ----
  // The left tuples the node holds: in left memory or blocked.
  std::size_t left_side_size() const { return lefts.size() + blocker_of.size(); }
  // True when the live entries of `dels` are the node's whole left side,
  // each tuple once.
  bool left_side_is(const TupleList& dels) const;
  // The live children of a left tuple, in list order (null when none).
  const ChildList* children_of_left(const Tuple& left) const { return left_list(left); }
  // Deletes the whole left side at once: the node is left exactly as the
  // deletes of every left tuple would leave it (every child killed, left
  // memory and blocker records empty, emptied right lists kept), with its
  // tables keeping their capacity. Reports nothing: the caller stages the
  // children's deletes.
  void wipe_left_side();

  // ---- flush and peer merge ----
  void flush_ins_delta(const JoinEnv& env, std::size_t node_idx, std::vector<StagedEntry<Tuple>> lefts_in,
                       TupleStaged& trg);
  void self_drain_delta(const JoinEnv& env, std::size_t node_idx);
  void drain_staged_rights_to_memory_if(const JoinEnv& env, std::size_t node_idx, std::optional<FactId> except,
                                        const std::function<bool(FactId)>& pred);
  // Merges a shared node's output into this peer's pending left input.
  // `held_del` are pending left deletes kept out of the input for now (by
  // the eager flush); they count as pending.
  void peer_merge_left(const TupleStaged& delta, std::span<const StagedEntry<Tuple>> held_del = {});
};

// Evaluates a Join, Not or Exists node: consumes both staged inputs, updates
// the node and writes its output into `out`. Other kinds evaluate engine-side
// and raise the internal fault. The inputs are taken by reference: the
// evaluation reads them in place and the caller discards (or clears for
// reuse) what is left of them afterwards.
void do_node(const JoinEnv& env, std::size_t node_idx, Node& node, TupleStaged&& staged_left,
             FactStaged&& staged_right, Out out);
void do_join_node(const JoinEnv& env, std::size_t node_idx, Node& node, TupleStaged&& staged_left,
                  FactStaged&& staged_right, Out out);
void do_existential_node(const JoinEnv& env, std::size_t node_idx, Node& node, TupleStaged&& staged_left,
                         FactStaged&& staged_right, Out out);
// Replays the staged inserts, updates and pending moves of a two-pattern
// temporal join in arrival order.
void temporal_upd_replay(const JoinEnv& env, std::size_t node_idx, Node& node, const TupleStaged& staged_left,
                         const FactStaged& staged_right, TupleStaged& trg, TupleStaged& prev);
// Emits a not-node child now, or defers it to its fire time.
void not_emit_or_defer(const JoinEnv& env, std::size_t node_idx, Node& node, const Tuple& tuple, Pos pos,
                       Phase phase, TupleStaged& trg);
// The live staged right inserts in walking order: newest first, or oldest
// first when VARLO_JSR is "tail" (see env::switches), walked in place.
FactList::LiveRange sr_ins_iter(const FactStaged& staged_right);

// The order of scan_rights for a comparison index `v op probe` (v a right
// fact's cached value): ascending from the probe under Gt/Ge, otherwise
// descending towards the lowest value, ties in memory order either way.
// With every listed value an integer, the probe compares as scan_rights
// brings it to them: a double truncated (toward zero, saturating).
template <class F>
bool Node::first_right_in_order(const Key& probe, F&& stop, std::optional<FactId>* result) const {
  *result = std::nullopt;
  if (!probe || probe->empty()) return true;
  const Value& p = (*probe)[0];
  int64_t pv;
  if (const int64_t* i = p.if_i64())
    pv = *i;
  else if (p.is_f64())
    pv = trunc_sat(p.as_f64());
  else if (p.is_null())
    return true;  // a null compares with nothing
  else
    return false;
  const RightMemory::OrderIndex* idx = rights.by_order();
  if (!idx) return false;
  using OK = RightMemory::OrderKey;
  auto visit = [&](RightMemory::OrderIndex::const_iterator lo, RightMemory::OrderIndex::const_iterator hi) {
    for (auto it = lo; it != hi; ++it) {
      FactId f = rights.raw(it->slot).fact;
      if (stop(f)) {
        *result = f;
        return true;
      }
    }
    return false;
  };
  const uint8_t op = index_op;
  if (op == 4 || op == 5) {  // Gt, Ge: ascending from the probe
    auto lo = op == 4 ? idx->upper_bound(OK{pv, UINT64_MAX, 0}) : idx->lower_bound(OK{pv, 0, 0});
    visit(lo, idx->end());
    return true;
  }
  // Eq, Ne, Lt, Le: the groups of equal values from the highest down, each
  // group in memory order.
  auto hi = op == 2 ? idx->lower_bound(OK{pv, 0, 0}) : op == 1 ? idx->end() : idx->upper_bound(OK{pv, UINT64_MAX, 0});
  auto floor = op == 0 ? idx->lower_bound(OK{pv, 0, 0}) : idx->begin();
  while (hi != floor) {
    const int64_t v = std::prev(hi)->value;
    auto lo = idx->lower_bound(OK{v, 0, 0});
    if (!(op == 1 && v == pv) && visit(lo, hi)) return true;
    hi = lo;
  }
  return true;
}

}  // namespace varlox::network

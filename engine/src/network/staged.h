// Staged: one batch of pending changes for one side of a node (inserts,
// updates, deletes) with the side records of the staging rules. The staging
// operations cancel and de-duplicate so that a node sees the net change of
// the batch, newest first; in restore mode a withdrawn insert that is staged
// again goes back to the live position it had.
//
// `touched` holds every key staged through this set; a key that is not in it
// is staged without looking at the lists (lists filled by bulk conversion may
// therefore hold a key twice). A touched key that is live in no list is
// staged exactly as an untouched one, so only the live keys' membership
// matters; that lets a set whose live keys are all touched leave them out of
// `touched` until something asks (`all_live_touched`): a node's output on its
// way to the next node is usually consumed without ever being asked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "network/staged_list.h"
#include "network/grow.h"

namespace varlox::network {

// The keys staged through a set. Only membership is ever read, and a key is
// never taken out but by a clear. A batch mostly stages a handful of keys:
// up to kFew are kept in a short array and searched in order (no hashing,
// and emptied by resetting a count); from then on they all live in the hash
// set until the next clear, so a non-empty hash set marks that state.
template <class T, class Hash>
class TouchedSet {
 public:
  static constexpr std::size_t kFew = 8;
  struct Inserted {
    bool second;  // the key was not yet in the set
  };

  [[gnu::hot]] Inserted insert(const T& k) {
    if (many_.empty()) {
      for (const T& x : few_)
        if (x == k) return {false};
      if (few_.size() < kFew) {
        few_.push_back(k);
        return {true};
      }
      grow_map(many_, std::max(few_.size() + 1, want_));
      for (const T& x : few_) many_.insert(x);
      few_.clear();
    }
    return {many_.insert(k).second};
  }
  bool contains(const T& k) const {
    if (!many_.empty()) return many_.contains(k);
    for (const T& x : few_)
      if (x == k) return true;
    return false;
  }
  bool empty() const noexcept { return few_.empty() && many_.empty(); }
  std::size_t size() const noexcept { return few_.size() + many_.size(); }
  // Room for n keys in all, made when the keys outgrow the short array:
  // a batch whose keys all go in unasked (`add_new_insert`) then allocates
  // nothing, and a table made only to be empty would be kept by whichever
  // set it travels to.
  void reserve(std::size_t n) {
    if (n > kFew) {
      if (many_.empty())
        want_ = std::max(want_, n);
      else
        many_.reserve(n);
    }
  }
  // Room for n more keys (see grow_map).
  void grow(std::size_t n) {
    if (size() + n > kFew) grow_map(many_, few_.size() + n);
  }
  // Empties the set. The hash set is wiped as clear_table does, except that
  // after a run of clears that find it far bigger than its use it is
  // dropped (`sparse_clears` counts the run).
  void clear(uint8_t& sparse_clears) noexcept {
    few_.clear();
    want_ = 0;
    if (many_.empty()) return;
    const std::size_t cap = many_.bucket_count();
    if (cap > 64 && many_.size() * 8 < cap) {
      if (++sparse_clears >= 32) {
        sparse_clears = 0;
        many_ = boost::unordered_flat_set<T, Hash>();
        return;
      }
    } else {
      sparse_clears = 0;
    }
    clear_table(many_);
  }
  // Forgets room asked for ahead (an empty set has nothing else to clear).
  void drop_room() noexcept { want_ = 0; }
  void swap(TouchedSet& o) noexcept {
    few_.swap(o.few_);
    many_.swap(o.many_);
    std::swap(want_, o.want_);
  }

 private:
  std::vector<T> few_;
  boost::unordered_flat_set<T, Hash> many_;
  std::size_t want_ = 0;  // room asked for ahead of the hash set
};

template <class T, class Hash = NetHash<T>>
struct Staged {
  using List = StagedList<T, Hash>;
  using Entry = StagedEntry<T>;

  List ins;
  List upd;
  List del;
  std::vector<Entry> cancelled;  // inserts withdrawn from an unconsumed output
  std::vector<T> upd_as_ins;     // updates restaged as inserts (still pending downstream)
  bool restore = false;
  std::vector<std::pair<T, std::size_t>> restore_pos;
  // Written freely; read only through the staging operations (or after
  // `settle_touched`), which first add the live keys it may still lack.
  TouchedSet<T, Hash> touched;
  // Every live key of the lists counts as touched whether or not `touched`
  // holds it yet. Whoever sets it vouches that no live key was staged around
  // the staging operations without being touched.
  bool all_live_touched = false;
  // Once settled, a set keeps `touched` complete: settling again would walk
  // the lists again.
  bool settled = false;
  // Clears in a row that found `touched` far bigger than its use (see clear).
  uint8_t sparse_clears = 0;

  void settle_touched() {
    settled = true;
    if (!all_live_touched) return;
    all_live_touched = false;
    touched.grow(ins.live_count() + upd.live_count() + del.live_count());
    auto note = [&](const Entry& e) { touched.insert(e.key); };
    ins.for_each(note);
    upd.for_each(note);
    del.for_each(note);
  }

  // Every live key counts as touched (without walking the lists now).
  void touch_all_live() { all_live_touched = true; }

  bool is_touched(const T& k) {
    settle_touched();
    return touched.contains(k);
  }

  // Room for n more staged inserts.
  void reserve_ins(std::size_t n) {
    ins.reserve(n);
    if (settled) touched.grow(n);
  }

  // `add_insert` for a key the caller knows is live in neither `ins` nor
  // `upd`, in a set whose live keys are all touched: it goes to the front,
  // and its entry in `touched` is owed until something reads the set.
  void add_new_insert(T key, Pos pos, Phase phase) {
    if (settled || restore) return add_insert(std::move(key), pos, phase);
    all_live_touched = true;
    ins.push_front(Entry{std::move(key), pos, phase});
  }

  // Stages, one after the other, keys the caller knows were never staged
  // through this set and are pairwise distinct (the facts a first fire
  // primes, each reaching a node once): as `add_insert` of each. While the
  // set holds nothing but such keys (none was live before, or every live key
  // counts as touched already) their entries in `touched` are owed as in
  // `add_new_insert`, which saves a hash insert per key. Restore mode does
  // not stand in the way: a key never staged has no place to go back to,
  // and the withdrawn keys that have one stay in `touched`.
  template <class Keys>
  void add_fresh_inserts(const Keys& keys, Pos pos, Phase phase) {
    const bool owed =
        !settled && (all_live_touched || (ins.empty() && upd.empty() && del.empty() && touched.empty()));
    if (!owed) {
      for (const auto& k : keys) add_insert(T(k), pos, phase);
      return;
    }
    all_live_touched = true;
    for (const auto& k : keys) ins.push_front(Entry{T(k), pos, phase});
  }

  // Stages an insert at the front. A key already pending as an insert or an
  // update stays as it is; in restore mode a key whose insert a delete of
  // this batch withdrew goes back to the live position it had.
  void add_insert(T key, Pos pos, Phase phase) {
    settle_touched();
    if (touched.insert(key).second) {
      ins.push_front(Entry{std::move(key), pos, phase});
      return;
    }
    if (upd.contains(key) || ins.contains(key)) return;
    if (restore) {
      for (auto it = restore_pos.begin(); it != restore_pos.end(); ++it) {
        if (it->first == key) {
          std::size_t p = it->second;
          restore_pos.erase(it);
          ins.insert_at_live(p, Entry{std::move(key), pos, phase});
          return;
        }
      }
    }
    ins.push_front(Entry{std::move(key), pos, phase});
  }

  // Stages an update at the front, unless the key is already pending
  // (as an insert, an update or a delete).
  void add_update(T key, Pos pos, Phase phase) {
    settle_touched();
    if (!touched.insert(key).second) {
      if (ins.contains(key) || upd.contains(key) || del.contains(key)) return;
    }
    upd.push_front(Entry{std::move(key), pos, phase});
  }

  // `add_update` at the back, tagged Update.
  void add_update_back(T key, Pos pos) {
    settle_touched();
    if (is_touched(key)) {
      if (ins.contains(key) || upd.contains(key) || del.contains(key)) return;
    } else {
      touched.insert(key);
    }
    upd.push_back(Entry{std::move(key), pos, Phase::Update});
  }

  bool remove_upd(const T& key) { return upd.remove_first_by_key(key).has_value(); }

  [[gnu::hot]] void add_del(T key, Pos pos) {
    settle_touched();
    if (touched.insert(key).second) {
      del.push_front(Entry{std::move(key), pos, Phase::Main});
      return;
    }
    if (!restore) {
      if (ins.remove_first_by_key(key)) return;
    } else if (ins.contains(key)) {
      std::optional<std::size_t> p = ins.live_index_of(key);
      ins.remove_first_by_key(key);
      restore_pos.emplace_back(std::move(key), *p);
      return;
    }
    upd.remove_first_by_key(key);
    if (del.contains(key)) return;
    del.push_front(Entry{std::move(key), pos, Phase::Main});
  }

  // Folds a newer delta into an older, unconsumed set: the result is what a
  // single set would have held. The delta's side records are discarded.
  static Staged merge_into_pending(Staged pending, Staged delta) {
    pending.settle_touched();
    auto dels = delta.del.live_copy();
    for (auto it = dels.rbegin(); it != dels.rend(); ++it) pending.add_del(it->key, it->pos);
    // `delta` is not changed below: its update entries are walked in place.
    boost::container::small_vector<const Entry*, 8> upds;
    delta.upd.live_into(upds);
    for (auto it = upds.rbegin(); it != upds.rend(); ++it) {
      const Entry& u = **it;
      if (auto pend = pending.ins.remove_first_by_key(u.key)) {
        pending.ins.push_front(std::move(*pend));
        continue;
      }
      pending.upd.remove_first_by_key(u.key);
      if (pending.del.contains(u.key)) continue;
      pending.touched.insert(u.key);
      pending.upd.push_front(u);
    }
    // No new inserts leave the pending ones as they stand.
    if (delta.ins.empty()) return pending;
    boost::unordered_flat_set<T, Hash> seen;
    pending.ins.for_each([&](const Entry& e) { seen.insert(e.key); });
    List fresh;
    for (auto& e : delta.ins.drain()) {
      if (!seen.insert(e.key).second) continue;
      pending.touched.insert(e.key);
      fresh.push_back(std::move(e));
    }
    for (auto& e : pending.ins.drain()) fresh.push_back(std::move(e));
    pending.ins = std::move(fresh);
    return pending;
  }

  // Appends a delta to a pending set without de-duplication or cancellation.
  static Staged append_into_pending(Staged pending, Staged delta) {
    delta.ins.for_each([&](const Entry& e) { pending.touched.insert(e.key); });
    delta.del.for_each([&](const Entry& e) { pending.touched.insert(e.key); });
    delta.upd.for_each([&](const Entry& e) { pending.touched.insert(e.key); });
    for (auto& e : delta.ins.drain()) pending.ins.push_back(std::move(e));
    for (auto& e : delta.del.drain()) pending.del.push_back(std::move(e));
    for (auto& e : delta.upd.drain()) pending.upd.push_back(std::move(e));
    for (auto& k : delta.upd_as_ins) pending.upd_as_ins.push_back(std::move(k));
    return pending;
  }

  // Reverses the order of the maximal runs of equal phase in `ins`, each run
  // keeping its own order.
  void swap_ins_phase_blocks() {
    if (ins.live_count() <= 1) return;
    std::vector<Entry> all = ins.drain();
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [begin, end)
    for (std::size_t i = 0; i < all.size();) {
      std::size_t j = i + 1;
      while (j < all.size() && all[j].phase == all[i].phase) ++j;
      runs.emplace_back(i, j);
      i = j;
    }
    for (auto r = runs.rbegin(); r != runs.rend(); ++r)
      for (std::size_t i = r->first; i < r->second; ++i) ins.push_back(std::move(all[i]));
  }

  Staged clone() const { return *this; }

  // Empties the set as a fresh one would be, the restore flag kept, with
  // its buffers kept for the next batch (see kKeepRoom).
  [[gnu::hot]] void clear() noexcept {
    all_live_touched = false;
    settled = false;
    // Most sets a chain walk empties after each node held nothing.
    if (ins.blank() && upd.blank() && del.blank() && cancelled.empty() && upd_as_ins.empty() &&
        restore_pos.empty() && touched.empty()) {
      touched.drop_room();
      return;
    }
    clear_filled();
  }

  // `clear` of a set that holds something, out of line: the test above is
  // what most callers pay.
  [[gnu::noinline]] void clear_filled() noexcept {
    ins.clear();
    upd.clear();
    del.clear();
    clear_vec(cancelled);
    clear_vec(upd_as_ins);
    clear_vec(restore_pos);
    clear_touched();
    all_live_touched = false;
    settled = false;
  }

  // Wiping a hashed `touched` costs its whole capacity. A set reused for
  // small batches after a large one would pay for the large one at every
  // clear: after a run of clears that find it far bigger than its use it is
  // dropped, and the next batch starts a small one. A set that alternates
  // large and small batches keeps its room.
  void clear_touched() noexcept { touched.clear(sparse_clears); }

  void swap(Staged& o) noexcept {
    ins.swap(o.ins);
    upd.swap(o.upd);
    del.swap(o.del);
    cancelled.swap(o.cancelled);
    upd_as_ins.swap(o.upd_as_ins);
    std::swap(restore, o.restore);
    restore_pos.swap(o.restore_pos);
    touched.swap(o.touched);
    std::swap(all_live_touched, o.all_live_touched);
    std::swap(settled, o.settled);
    std::swap(sparse_clears, o.sparse_clears);
  }
};

using TupleStaged = Staged<Tuple>;
using FactStaged = Staged<FactId>;
using TupleList = StagedList<Tuple>;
using FactList = StagedList<FactId>;

}  // namespace varlox::network

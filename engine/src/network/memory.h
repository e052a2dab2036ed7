// Memory: a node's left or right memory, an ordered sequence of (tuple or
// fact, cached key) entries. Order is memory order (arrival, with moves to the
// end), and it decides candidate order, so removal must not disturb it.
//
// Entries are appended to `slots` and stay in their slot: memory order is a
// list linked through the slots, so moving an entry to the end (an update)
// relinks it where it stands instead of copying it and leaving a dead slot
// behind. A removal marks the slot dead; dead slots are dropped in bulk once
// more than half of at least 64 slots are dead. A per-key index gives the
// live slots of each tuple or fact in memory order, so finding and removing
// the first entry of a key is a hash look-up instead of a linear search.
//
// The per-key index is built on the first look-up by key and kept up to date
// from then on: a memory that is only appended to and scanned (a node being
// primed with a large batch) never pays for it.
//
// An order index (integer first key values, for comparison indexes) is
// built the same way: on the first ordered look-up, kept up to date from
// then on, so memories that are never searched by order pay one test per
// change.
//
// Raw positions (slot indexes) are valid until the next removal (which may
// compact). They follow memory order only while no entry has moved: readers
// that need the order of two positions compare `order_of` (a stamp taken
// whenever an entry reaches the end), and walk neighbours with
// `next_raw` / `prev_raw`. Entries pushed one after another get consecutive
// positions. The lists of positions the indexes hand out are in memory
// order. Iteration visits live entries in memory order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "store/fault.h"
#include "network/grow.h"
#include "network/hash_slots.h"
#include "network/paged.h"
#include "network/tuple.h"

namespace varlox::network {

template <class E, class K, class H>
class Memory {
 public:
  using Entry = E;

  class const_iterator {
   public:
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    using reference = const E&;
    using pointer = const E*;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    const_iterator(const Memory* m, std::size_t i) : m_(m), i_(i) {}
    reference operator*() const { return m_->slots_[i_]; }
    pointer operator->() const { return &m_->slots_[i_]; }
    const_iterator& operator++() {
      i_ = m_->links_[i_].next;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    std::size_t raw() const { return i_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const Memory* m_ = nullptr;
    std::size_t i_ = kNil;
  };

  const_iterator begin() const { return const_iterator(this, head_); }
  const_iterator end() const { return const_iterator(this, kNil); }

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Taken by reference: an entry (with its key of up to three values) is
  // moved once, straight into its slot.
  [[gnu::hot]] void push_back(E&& e) {
    check(slots_.size() < 0xFFFFFFFFull, "memory position out of range");
    auto id = static_cast<uint32_t>(slots_.size());
    if (vindexed_) vlink(e, id);
    if (indexed_) link(H()(key_of(e)), id);
    slots_.push_back(std::move(e));
    links_.push_back(Link{tail_, kNil, ++clock_});
    if (tail_ != kNil)
      links_[tail_].next = id;
    else
      head_ = id;
    tail_ = id;
    ++live_;
    if (oindexed_) olink(id);
  }
  void push_back(const E& e) { push_back(E(e)); }

  void reserve(std::size_t n) {
    slots_.reserve_more(n);
    grow_vec(links_, n);
  }

  // The key keeper of a move that always builds the key afresh.
  struct NoKeep {
    bool operator()(const Key&) const { return false; }
  };

  // Moves the first entry of a key to the end of memory order, its cached
  // key replaced by `make_key()`, as taking it out and pushing it back
  // would, without unhashing and rehashing it: its places in the key index
  // and, when its key value did not change, in the value index are moved
  // where they stand. False (and `make_key` not called) when the key has no
  // entry. The entry keeps its raw position (the last in memory order is
  // `last_raw()`), so no position read earlier changes; `compact` is kept
  // for callers that still ask for a compaction afterwards. `first`, when
  // given, receives the raw position of the key's first entry after the move
  // (the moved one unless the key has others).
  // `keep(cached)`, when given, answers true only when `make_key()` would
  // give the same key again: the key is then not built.
  template <class MakeKey, class KeepKey = NoKeep>
  bool move_first_to_back(const K& k, MakeKey&& make_key, bool compact = true, std::size_t* first = nullptr,
                          KeepKey&& keep = {}) {
    return move_to_back<false>(k, make_key, keep, compact, first);
  }
  // As move_first_to_back for a key with exactly one entry: false (nothing
  // moved, `make_key` not called) when the key has none or several.
  template <class MakeKey, class KeepKey = NoKeep>
  bool move_only_to_back(const K& k, MakeKey&& make_key, KeepKey&& keep = {}) {
    return move_to_back<true>(k, make_key, keep, false, nullptr);
  }

  // Whether the value index is built (and kept up to date from then on).
  bool value_indexed() const { return vindexed_; }

  // Whether the first entry of a key is the only live entry whose cached
  // key value equals its own, as the value index knows it: the index is
  // built, every cached key is exact (none pairs across kinds) and the
  // entry's is exact too. False whenever that is not known; no index is
  // built to find out.
  bool alone_by_value(const K& k) const {
    if (!vindexed_ || vinexact_ != 0 || oindexed_) return false;
    const std::optional<std::size_t> p = first_raw(k);
    if (!p) return false;
    const Key& key = slots_[*p].key;
    uint64_t h = 0;
    if (!key || value_hash(*key, h) != VHash::Exact) return false;
    auto it = by_value_.find(h);
    return it != by_value_.end() && it->second.size() == 1;
  }

  // Drops dead slots when they are due; true when raw positions changed.
  bool compact() { return maybe_compact(); }

  // The raw position of the last entry in memory order (the one pushed or
  // moved to the end last). The memory is not empty.
  std::size_t last_raw() const { return tail_; }
  // The live neighbours of a live raw position in memory order (none at
  // either end).
  std::optional<std::size_t> next_raw(std::size_t p) const {
    const uint32_t n = links_[p].next;
    return n == kNil ? std::nullopt : std::optional<std::size_t>(n);
  }
  std::optional<std::size_t> prev_raw(std::size_t p) const {
    const uint32_t n = links_[p].prev;
    return n == kNil ? std::nullopt : std::optional<std::size_t>(n);
  }
  // A stamp of a live raw position's place in memory order: of two live
  // entries, the one with the smaller stamp comes first.
  uint64_t order_of(std::size_t p) const { return links_[p].stamp; }

  // Live entries of a key (up to `cap`: the count stops there).
  std::size_t count_of(const K& k, std::size_t cap) const {
    index();
    std::size_t n = 0;
    for (uint32_t p : ids_of(H()(k)))
      if (key_of(slots_[p]) == k && ++n >= cap) break;
    return n;
  }

  // Raw position of the first live entry of a key.
  std::optional<std::size_t> first_raw(const K& k) const {
    index();
    for (uint32_t p : ids_of(H()(k)))
      if (key_of(slots_[p]) == k) return p;
    return std::nullopt;
  }
  const E* find(const K& k) const {
    auto p = first_raw(k);
    return p ? &slots_[*p] : nullptr;
  }
  bool contains(const K& k) const { return first_raw(k).has_value(); }

  // Removes the first entry of a key; returns it when there was one.
  std::optional<E> take_first(const K& k) {
    auto p = first_raw(k);
    if (!p) return std::nullopt;
    return take_raw(*p);
  }

  // Removes every entry of a key; returns how many there were. One hash of
  // the key serves the look-up and the unlinking of every entry.
  std::size_t take_all(const K& k) {
    index();
    const uint64_t h = H()(k);
    std::size_t n = 0;
    for (;;) {
      std::optional<std::size_t> p;
      for (uint32_t q : ids_of(h))
        if (key_of(slots_[q]) == k) {
          p = q;
          break;
        }
      if (!p) break;
      if (vindexed_) vunlink(slots_[*p], *p);
      if (oindexed_) ounlink(*p);
      unlink_hashed(h, *p);
      kill_slot(static_cast<uint32_t>(*p));
      --live_;
      ++n;
    }
    if (n != 0) maybe_compact();
    return n;
  }

  // Removes the live entry at a raw position.
  E take_raw(std::size_t p) {
    check(raw_live(p), "removing a memory entry past its end");
    if (vindexed_) vunlink(slots_[p], p);
    if (oindexed_) ounlink(p);
    E out = std::move(slots_[p]);
    if (indexed_) unlink(key_of(out), p);
    kill_slot(static_cast<uint32_t>(p));
    --live_;
    maybe_compact();
    return out;
  }

  // Removes every entry whose key satisfies `pred`; the rest keep their order.
  template <class Pred>
  void erase_if(Pred pred) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!raw_live(i) || !pred(slots_[i])) continue;
      take_raw_nocompact(i);
    }
    maybe_compact();
  }

  std::size_t raw_size() const { return slots_.size(); }
  // Starts loading the entry at a raw position into the cache.
  void prefetch_raw(std::size_t p) const {
    if (p < slots_.size()) __builtin_prefetch(&slots_[p]);
  }
  bool raw_live(std::size_t p) const { return p < slots_.size() && links_[p].stamp != kDead; }
  const E& raw(std::size_t p) const {
    check(raw_live(p), "memory position out of range");
    return slots_[p];
  }

  void clear() { *this = Memory(); }

  // Removes every entry; unlike `clear` the tables keep their capacity.
  void remove_all() {
    slots_.clear();
    links_.clear();
    head_ = tail_ = kNil;
    live_ = 0;
    where_.clear();
    multi_.clear();
    by_value_.clear();
    vinexact_ = 0;
    by_order_.clear();
    oinexact_ = 0;
  }

  std::vector<E> to_vector() const { return std::vector<E>(begin(), end()); }

  // Equality look-up by cached key value (entries with a `key` field): the
  // raw positions, in memory order, of the live entries whose cached key may equal
  // `probe` (hash collisions included: the caller still compares the keys).
  // Exact only for keys made of integers, strings and booleans; none when
  // the probe or some live cached key holds another kind (a double, a
  // decimal), where the caller must scan. The index is built on the first
  // look-up and kept up to date from then on.
  [[gnu::hot, gnu::always_inline]] inline std::optional<std::span<const uint32_t>> positions_by_value(const KeyVals& probe) const {
    static constexpr uint32_t kNone[1] = {0};
    uint64_t h = 0;
    switch (value_hash(probe, h)) {
      case VHash::Never: return std::span<const uint32_t>(kNone, 0);
      case VHash::Inexact: return std::nullopt;
      case VHash::Exact: break;
    }
    if (!vindexed_) {
      vindexed_ = true;
      for (uint32_t i = head_; i != kNil; i = links_[i].next) vlink(slots_[i], i);
    }
    if (vinexact_ != 0) return std::nullopt;
    auto it = by_value_.find(h);
    if (it == by_value_.end()) return std::span<const uint32_t>(kNone, 0);
    return std::span<const uint32_t>(it->second.data(), it->second.size());
  }

  // Ordered look-up by the first cached key value (entries with a `key`
  // field): the live entries whose first key value is an integer, sorted by
  // (value, memory order). None when some live entry's first key value is
  // of another kind (a double, a text, ...), where the caller must scan and
  // sort; entries without a key or with a null first value are not listed
  // (they compare with nothing). Built on the first look-up and kept up to
  // date from then on.
  struct OrderKey {
    int64_t value;
    uint64_t stamp;         // the entry's place in memory order
    mutable uint32_t slot;  // its raw position (renumbered by compaction)
    friend bool operator<(const OrderKey& a, const OrderKey& b) {
      return a.value != b.value ? a.value < b.value : a.stamp < b.stamp;
    }
  };
  using OrderIndex = std::set<OrderKey>;
  const OrderIndex* by_order() const {
    if (!oindexed_) {
      oindexed_ = true;
      for (uint32_t i = head_; i != kNil; i = links_[i].next) olink(i);
    }
    return oinexact_ == 0 ? &by_order_ : nullptr;
  }

 private:
  static const K& key_of(const E& e) { return e.id(); }

  // Exact: a hash of the kinds and values; Never: the key holds a null and
  // matches nothing; Inexact: a double or decimal, which match across kinds.
  // The key works it out once and keeps it.
  enum class VHash : uint8_t { Exact, Never, Inexact };
  // (Inline: the look-ups by value of the join paths call it.)
  [[gnu::always_inline]] static VHash value_hash(const KeyVals& k, uint64_t& h) {
    switch (k.vhash_state(h)) {
      case KeyVals::kExact: return VHash::Exact;
      case KeyVals::kNever: return VHash::Never;
      default: return VHash::Inexact;
    }
  }
  void vlink(const E& e, uint32_t id) const { vlink_key(e.key, id); }
  // The value index of an entry moving from position p to q as it becomes
  // the last in memory order: an unchanged exact key keeps its list, where
  // p gives way to q at the end (positions stay in memory order).
  void vmove(const Key& old_key, const Key& new_key, uint32_t p, uint32_t q) {
    uint64_t ho = 0, hn = 0;
    if (old_key && new_key && value_hash(*old_key, ho) == VHash::Exact &&
        value_hash(*new_key, hn) == VHash::Exact && ho == hn)
      return vreposition(old_key, p, q);
    vunlink_key(old_key, p);
    vlink_key(new_key, q);
  }
  // Keys that are the same values of the same kinds (integers, texts,
  // booleans; a double or decimal key is never taken as the same, as -0.0
  // and 0.0 are equal values that read differently).
  static bool same_key(const Key& a, const Key& b) {
    if (!a || !b) return !a && !b;
    uint64_t h = 0;
    return value_hash(*a, h) == VHash::Exact && *a == *b;
  }
  // The same key moving from p to q: only an exact key is listed.
  void vreposition(const Key& key, uint32_t p, uint32_t q) {
    uint64_t h = 0;
    if (!key || value_hash(*key, h) != VHash::Exact) return;
    auto it = by_value_.find(h);
    check(it != by_value_.end(), "memory value index out of step");
    auto& ids = it->second;
    auto at = std::find(ids.begin(), ids.end(), p);
    check(at != ids.end(), "memory value index out of step");
    ids.erase(at);
    ids.push_back(q);
  }
  [[gnu::hot]] void vlink_key(const Key& key, uint32_t id) const {
    if (!key) return;
    uint64_t h = 0;
    switch (value_hash(*key, h)) {
      case VHash::Never: return;
      case VHash::Inexact: ++vinexact_; return;
      case VHash::Exact: by_value_[h].push_back(id); return;
    }
  }
  void vunlink_key(const Key& key, std::size_t id) const {
    if (!key) return;
    uint64_t h = 0;
    switch (value_hash(*key, h)) {
      case VHash::Never: return;
      case VHash::Inexact: --vinexact_; return;
      case VHash::Exact: break;
    }
    auto it = by_value_.find(h);
    check(it != by_value_.end(), "memory value index out of step");
    auto& ids = it->second;
    auto q = std::find(ids.begin(), ids.end(), static_cast<uint32_t>(id));
    check(q != ids.end(), "memory value index out of step");
    ids.erase(q);
    if (ids.empty()) by_value_.erase(it);
  }
  void vunlink(const E& e, std::size_t id) const { vunlink_key(e.key, id); }

  // The order index's view of an entry: 1 listed (integer first value),
  // 0 not listed (no key, a null first value), -1 inexact (another kind).
  static int order_kind(const Key& key, int64_t& v) {
    if (!key || key->empty()) return 0;
    const Value& x = (*key)[0];
    if (const int64_t* i = x.if_i64()) {
      v = *i;
      return 1;
    }
    return x.is_null() ? 0 : -1;
  }
  // Out of line: only memories searched by order call them, and the
  // change paths of every other memory stay as short as they were.
  [[gnu::noinline]] void olink(uint32_t id) const {
    int64_t v = 0;
    switch (order_kind(slots_[id].key, v)) {
      case 1: by_order_.insert(OrderKey{v, links_[id].stamp, id}); return;
      case -1: ++oinexact_; return;
      default: return;
    }
  }
  // Before the entry's key or stamp changes.
  [[gnu::noinline]] void ounlink(std::size_t id) const {
    int64_t v = 0;
    switch (order_kind(slots_[id].key, v)) {
      case 1: {
        auto n = by_order_.erase(OrderKey{v, links_[id].stamp, 0});
        check(n == 1, "memory order index out of step");
        return;
      }
      case -1: --oinexact_; return;
      default: return;
    }
  }

  template <bool kOnly, class MakeKey, class KeepKey>
  bool move_to_back(const K& k, MakeKey& make_key, KeepKey& keep, bool compact, std::size_t* first) {
    index();
    const uint64_t h = HashSlots32::stored(H()(k));
    uint32_t* w = where_.find(h);
    if (!w) return false;
    boost::container::small_vector<uint32_t, 2>* many = nullptr;
    uint32_t p = kMulti;
    if (*w != kMulti) {
      if (key_of(slots_[*w]) == k) p = *w;
    } else {
      auto mit = multi_.find(h);
      check(mit != multi_.end(), "memory index out of step");
      many = &mit->second;
      for (uint32_t q : *many)
        if (key_of(slots_[q]) == k) {
          if (p != kMulti) return false;  // a second entry (kOnly)
          p = q;
          if (!kOnly) break;
        }
    }
    if (p == kMulti) return false;
    if (oindexed_) ounlink(p);
    if (p != tail_) {
      if (many) {
        // The entry's place among its hash's entries follows memory order:
        // it goes to the end there too.
        many->erase(std::find(many->begin(), many->end(), p));
        many->push_back(p);
      }
      chain_unlink(p);
      chain_back(p);
    } else {
      links_[p].stamp = ++clock_;
    }
    E& e = slots_[p];
    if (keep(std::as_const(e.key))) {
      if (vindexed_) vreposition(e.key, p, p);
    } else if (Key fresh = make_key(); same_key(e.key, fresh)) {
      // The usual update: the key fields did not change. The entry keeps
      // its key (and the key its value hash); it goes to the end of its
      // value's positions.
      if (vindexed_) vreposition(e.key, p, p);
    } else {
      std::swap(e.key, fresh);
      if (vindexed_) vmove(fresh, e.key, p, p);
    }
    if (oindexed_) olink(p);
    if (first) {
      *first = p;
      if (many)
        for (uint32_t q : *many)
          if (key_of(slots_[q]) == k) {
            *first = q;
            break;
          }
    }
    if (compact) maybe_compact();
    return true;
  }

  // Links a slot at the end of memory order, with a fresh stamp.
  void chain_back(uint32_t p) {
    Link& l = links_[p];
    l.prev = tail_;
    l.next = kNil;
    l.stamp = ++clock_;
    if (tail_ != kNil)
      links_[tail_].next = p;
    else
      head_ = p;
    tail_ = p;
  }
  void chain_unlink(uint32_t p) {
    Link& l = links_[p];
    if (l.prev != kNil)
      links_[l.prev].next = l.next;
    else
      head_ = l.next;
    if (l.next != kNil)
      links_[l.next].prev = l.prev;
    else
      tail_ = l.prev;
    l.prev = l.next = kNil;
  }
  // Takes a removed entry's slot out of memory order for good.
  void kill_slot(uint32_t p) {
    chain_unlink(p);
    links_[p].stamp = kDead;
  }

  void take_raw_nocompact(std::size_t p) {
    if (vindexed_) vunlink(slots_[p], p);
    if (oindexed_) ounlink(p);
    if (indexed_) unlink(key_of(slots_[p]), p);
    kill_slot(static_cast<uint32_t>(p));
    --live_;
  }

  // The positions of a hash: one inline in `where_`, more in `multi_`.
  std::span<const uint32_t> ids_of(uint64_t h) const {
    h = HashSlots32::stored(h);  // `multi_` is keyed as `where_` stores it
    const uint32_t* w = where_.find(h);
    if (!w) return {};
    if (*w != kMulti) return {w, 1};
    auto mit = multi_.find(h);
    check(mit != multi_.end(), "memory index out of step");
    return {mit->second.data(), mit->second.size()};
  }

  void link(uint64_t h, uint32_t id) const {
    h = HashSlots32::stored(h);
    auto [w, fresh] = where_.try_emplace(h, id);
    if (fresh) return;
    if (*w != kMulti) {
      multi_[h].push_back(*w);
      *w = kMulti;
    }
    multi_[h].push_back(id);
  }

  void unlink(const K& k, std::size_t p) { unlink_hashed(H()(k), p); }

  void unlink_hashed(uint64_t h, std::size_t p) {
    h = HashSlots32::stored(h);
    uint32_t* w = where_.find(h);
    check(w != nullptr, "memory index out of step");
    if (*w != kMulti) {
      check(*w == p, "memory index out of step");
      where_.erase(h);
      return;
    }
    auto mit = multi_.find(h);
    check(mit != multi_.end(), "memory index out of step");
    auto& ids = mit->second;
    auto q = std::find(ids.begin(), ids.end(), static_cast<uint32_t>(p));
    check(q != ids.end(), "memory index out of step");
    ids.erase(q);
    if (ids.size() == 1) {
      *w = ids.front();
      multi_.erase(mit);
    }
  }

  // Builds the per-key index over the live slots, once.
  void index() const {
    if (indexed_) return;
    where_.reserve(live_);
    // In blocks: the slots of a block's hashes are loaded together, so that
    // their cache misses overlap.
    // Walked in memory order, so that the positions of a hash are listed
    // in that order.
    constexpr std::size_t kBlock = 16;
    uint64_t hs[kBlock];
    uint32_t ids[kBlock];
    for (uint32_t i = head_; i != kNil;) {
      std::size_t n = 0;
      for (; n < kBlock && i != kNil; ++n, i = links_[i].next) {
        ids[n] = i;
        hs[n] = H()(key_of(slots_[i]));
        where_.prefetch(hs[n]);
      }
      for (std::size_t j = 0; j < n; ++j) link(hs[j], ids[j]);
    }
    indexed_ = true;
  }

  // Drops the dead slots in place. Positions only move down and keep their
  // slot order (the memory order links are renumbered with them), so the
  // indexes are renumbered where they stand: no entry is
  // hashed again and no table is rebuilt or shrunk, so a memory that is
  // emptied and refilled every cycle keeps its capacity.
  bool maybe_compact() {
    std::size_t dead = slots_.size() - live_;
    if (slots_.size() < 64 || dead * 2 <= slots_.size()) return false;
    if (live_ == 0) {
      slots_.clear();
      links_.clear();
      head_ = tail_ = kNil;
      where_.clear();
      multi_.clear();
      by_value_.clear();
      vinexact_ = 0;
      by_order_.clear();
      oinexact_ = 0;
      return true;
    }
    remap_.resize(slots_.size());
    std::size_t w = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (links_[i].stamp == kDead) continue;
      remap_[i] = static_cast<uint32_t>(w);
      if (w != i) {
        slots_[w] = std::move(slots_[i]);
        links_[w] = links_[i];
      }
      ++w;
    }
    slots_.truncate(w);
    links_.resize(w);
    for (Link& l : links_) {
      if (l.prev != kNil) l.prev = remap_[l.prev];
      if (l.next != kNil) l.next = remap_[l.next];
    }
    head_ = remap_[head_];
    tail_ = remap_[tail_];
    if (indexed_) {
      where_.for_each_mut([&](uint32_t& v) {
        if (v != kMulti) v = remap_[v];
      });
      for (auto& kv : multi_)
        for (uint32_t& id : kv.second) id = remap_[id];
    }
    if (vindexed_)
      for (auto& kv : by_value_)
        for (uint32_t& id : kv.second) id = remap_[id];
    if (oindexed_)
      for (const OrderKey& o : by_order_) o.slot = remap_[o.slot];
    return true;
  }

  // Paged: a memory filled by a large batch grows without moving its
  // entries (positions are what the indexes hold, so nothing is renumbered).
  PagedSlots<E> slots_;
  // Memory order: the live slots linked from `head_` to `tail_`, each with
  // the stamp of its last arrival at the end; a dead slot's stamp is kDead.
  static constexpr uint32_t kNil = 0xFFFFFFFFu;
  static constexpr uint64_t kDead = 0;
  struct Link {
    uint32_t prev = kNil;
    uint32_t next = kNil;
    uint64_t stamp = 0;
  };
  std::vector<Link> links_;
  uint32_t head_ = kNil;
  uint32_t tail_ = kNil;
  uint64_t clock_ = 0;
  std::size_t live_ = 0;
  // Keyed by the key's hash rather than the key: small entries, no key
  // copies; a look-up compares the slots it finds with the key.
  struct SpreadHash {
    using is_avalanching = void;
    std::size_t operator()(uint64_t h) const noexcept { return h; }
  };
  // A hash held by one live entry maps to its position; one held by more
  // maps to kMulti and its positions (in memory order) live in `multi_`.
  static constexpr uint32_t kMulti = 0xFFFFFFFFu;
  mutable bool indexed_ = false;
  mutable HashSlots32 where_;
  mutable boost::unordered_flat_map<uint64_t, boost::container::small_vector<uint32_t, 2>, SpreadHash> multi_;
  mutable bool vindexed_ = false;
  mutable std::size_t vinexact_ = 0;  // live entries whose key has a double or decimal
  mutable boost::unordered_flat_map<uint64_t, boost::container::small_vector<uint32_t, 2>> by_value_;
  mutable bool oindexed_ = false;
  mutable std::size_t oinexact_ = 0;  // live entries whose first key value is not an integer
  mutable OrderIndex by_order_;
  std::vector<uint32_t> remap_;  // compaction scratch: old position to new
};

}  // namespace varlox::network

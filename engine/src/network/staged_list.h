// StagedList: the ordered list that carries one kind of change (inserts,
// updates or deletes) between network nodes. Its order is the engine's
// activation order, so every operation fixes exactly where an entry lands.
//
// Entries live in `slots`; `order` holds their slot ids front to back. A
// removal empties the slot (a tombstone) instead of shifting anything; the
// ends are trimmed after every removal and the whole list is rebuilt once
// more than half of at least 64 ids in `order` are tombstones. The key index
// (`keys()`) gives, per key, the slot ids of its live entries in list order,
// so that removal by key is a hash look-up. It is built on the first look-up
// by key and kept up to date from then on: a list that is only pushed to and
// walked (a node's output on its way to the next node) never pays for it.
// Keys may repeat: the list never de-duplicates (that is the business of
// Staged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/devector.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "network/tuple.h"
#include "network/grow.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::network {

template <class T>
struct StagedEntry {
  T key;
  Pos pos;            // position hint chosen by whoever staged the entry
  uint8_t phase = 0;  // tag chosen by whoever staged the entry
  friend bool operator==(const StagedEntry&, const StagedEntry&) = default;
};

template <class T, class Hash = NetHash<T>>
class StagedList {
 public:
  using Entry = StagedEntry<T>;
  using IdList = boost::container::small_vector<uint32_t, 2>;

  std::vector<std::optional<Entry>> slots;
  // A double-ended vector: an empty list allocates nothing, and moving one
  // cannot throw (stage-0 windows are created per change and kept in vectors).
  boost::container::devector<uint32_t> order;
  std::size_t dead = 0;

  StagedList() = default;

  // Bulk conversions: push every entry at the back, in the source's order,
  // with no de-duplication.
  template <class Seq>
  static StagedList from(Seq&& seq) {
    StagedList l;
    l.extend(std::forward<Seq>(seq));
    return l;
  }
  template <class Seq>
  void extend(Seq&& seq) {
    for (auto& e : seq) push_back(Entry(std::move(e)));
  }
  void extend(StagedList&& other) {
    for (auto& e : other.drain()) push_back(std::move(e));
  }

  // Room for n more entries (a batch of known size).
  void reserve(std::size_t n) { grow_vec(slots, n); }

  // The key index, built on first use.
  const boost::unordered_flat_map<T, IdList, Hash>& keys() const {
    index();
    return key_ids_;
  }

  std::size_t live_count() const { return order.size() - dead; }
  bool empty() const { return live_count() == 0; }
  bool contains(const T& key) const {
    index();
    return key_ids_.find(key) != key_ids_.end();
  }

  // The live entry behind a slot id, or null for a tombstone.
  const Entry* at_slot(uint32_t id) const {
    const auto& s = slots[id];
    return s ? &*s : nullptr;
  }

  void push_front(Entry e) {
    uint32_t id = new_slot(std::move(e));
    if (indexed_) {
      IdList& ids = key_ids_[slots[id]->key];
      ids.insert(ids.begin(), id);
    }
    order_push_front(id);
  }

  void push_back(Entry e) {
    uint32_t id = new_slot(std::move(e));
    if (indexed_) key_ids_[slots[id]->key].push_back(id);
    order.push_back(id);
  }

  // Inserts the entry so that it becomes the live entry at live index `p`
  // (front when p is 0, back when p is at least the live count). The key's
  // id goes after the ids of its earlier live entries.
  void insert_at_live(std::size_t p, Entry e) {
    std::size_t live = live_count();
    if (p == 0) return push_front(std::move(e));
    if (p >= live) return push_back(std::move(e));
    index();
    std::size_t seen = 0, same_key_before = 0, at = 0;
    for (; at < order.size(); ++at) {
      const auto& s = slots[order[at]];
      if (!s) continue;
      if (seen == p) break;
      if (s->key == e.key) ++same_key_before;
      ++seen;
    }
    uint32_t id = new_slot(std::move(e));
    IdList& ids = key_ids_[slots[id]->key];
    check(same_key_before <= ids.size(), "stale key id");
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(same_key_before), id);
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), id);
  }

  std::optional<Entry> remove_first_by_key(const T& key) {
    index();
    auto it = key_ids_.find(key);
    if (it == key_ids_.end()) return std::nullopt;
    uint32_t id = it->second.front();
    it->second.erase(it->second.begin());
    if (it->second.empty()) key_ids_.erase(it);
    auto& slot = slots[id];
    if (!slot) fault("stale key id");
    std::optional<Entry> out(std::move(*slot));
    slot.reset();
    ++dead;
    housekeep();
    return out;
  }

  // Removes the live entry whose zero-based live index is `p`.
  std::optional<Entry> remove(std::size_t p) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto& slot = slots[order[i]];
      if (!slot) continue;
      if (seen++ != p) continue;
      uint32_t id = order[i];
      std::optional<Entry> out(std::move(*slot));
      slot.reset();
      unlink_id(out->key, id);
      ++dead;
      housekeep();
      return out;
    }
    return std::nullopt;
  }

  // Live index of the first live entry of `key`, if any.
  std::optional<std::size_t> live_index_of(const T& key) const {
    index();
    auto it = key_ids_.find(key);
    if (it == key_ids_.end()) return std::nullopt;
    uint32_t want = it->second.front();
    std::size_t seen = 0;
    for (uint32_t id : order) {
      if (!slots[id]) continue;
      if (id == want) return seen;
      ++seen;
    }
    fault("stale key id");
  }

  // Keeps the first `at` live entries and returns the later ones in order.
  std::deque<Entry> split_off(std::size_t at) {
    std::size_t i = 0, seen = 0;
    for (; i < order.size(); ++i) {
      if (!slots[order[i]]) continue;
      if (seen == at) break;
      ++seen;
    }
    std::deque<Entry> out;
    for (std::size_t j = i; j < order.size(); ++j) {
      uint32_t id = order[j];
      auto& slot = slots[id];
      if (!slot) {
        --dead;
        continue;
      }
      Entry e = std::move(*slot);
      slot.reset();
      unlink_id(e.key, id);
      out.push_back(std::move(e));
    }
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(i), order.end());
    housekeep();
    return out;
  }

  // Moves every live entry out in list order; the list is left fresh.
  std::vector<Entry> drain() {
    std::vector<Entry> out;
    out.reserve(live_count());
    for (uint32_t id : order)
      if (slots[id]) out.push_back(std::move(*slots[id]));
    *this = StagedList();
    return out;
  }

  // Stable reorder of the live entries by a sort key per key. `keys` maps
  // each live key to its sort key; `before(a, b)` says that sort key a goes
  // first. A live key without a sort key is a broken invariant. The key
  // index is left as it was: equal sort keys keep their relative order.
  template <class Map, class Before>
  void reorder_by_key(const Map& keys, Before before) {
    index();  // the index keeps the order from before the sort
    using SK = typename Map::mapped_type;
    std::vector<std::pair<const SK*, uint32_t>> items;
    items.reserve(live_count());
    for (uint32_t id : order) {
      if (!slots[id]) continue;
      auto it = keys.find(slots[id]->key);
      if (it == keys.end()) fault("no entry found for key");
      items.emplace_back(&it->second, id);
    }
    varlox::stable_sort(items, [&](const auto& a, const auto& b) { return before(*a.first, *b.first); });
    order.clear();
    for (auto& [k, id] : items) order.push_back(id);
    dead = 0;
  }

  // Live entries front to back (pointers stay valid until the next edit).
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t id : order)
      if (slots[id]) f(*slots[id]);
  }
  std::vector<const Entry*> live() const {
    std::vector<const Entry*> out;
    out.reserve(live_count());
    for (uint32_t id : order)
      if (slots[id]) out.push_back(&*slots[id]);
    return out;
  }
  std::vector<Entry> live_copy() const {
    std::vector<Entry> out;
    out.reserve(live_count());
    for (uint32_t id : order)
      if (slots[id]) out.push_back(*slots[id]);
    return out;
  }
  const Entry* front() const {
    for (uint32_t id : order)
      if (slots[id]) return &*slots[id];
    return nullptr;
  }

 private:
  uint32_t new_slot(Entry e) {
    check(slots.size() < 0xFFFFFFFFull, "staged list slot ids exhausted");
    auto id = static_cast<uint32_t>(slots.size());
    slots.emplace_back(std::move(e));
    return id;
  }

  // Makes room at the front before pushing there: the container's own
  // growth path for a front push with room only at the back trips an
  // assertion of the library in checked builds.
  void order_push_front(uint32_t id) {
    if (order.front_free_capacity() == 0) order.reserve_front(order.size() * 2 + 8);
    order.push_front(id);
  }

  // Builds the key index over the live entries, once.
  void index() const {
    if (indexed_) return;
    key_ids_.reserve(live_count());
    for (uint32_t id : order)
      if (slots[id]) key_ids_[slots[id]->key].push_back(id);
    indexed_ = true;
  }

  void unlink_id(const T& key, uint32_t id) {
    if (!indexed_) return;
    auto it = key_ids_.find(key);
    if (it == key_ids_.end()) fault("stale key id");
    auto& ids = it->second;
    for (auto p = ids.begin(); p != ids.end(); ++p) {
      if (*p == id) {
        ids.erase(p);
        if (ids.empty()) key_ids_.erase(it);
        return;
      }
    }
    fault("stale key id");
  }

  void housekeep() {
    trim_ends();
    maybe_compact();
  }

 public:
  void trim_ends() {
    while (!order.empty() && !slots[order.front()]) {
      order.pop_front();
      --dead;
    }
    while (!order.empty() && !slots[order.back()]) {
      order.pop_back();
      --dead;
    }
  }

  void maybe_compact() {
    if (order.size() < 64 || dead * 2 <= order.size()) return;
    StagedList fresh;
    fresh.indexed_ = indexed_;
    fresh.slots.reserve(live_count());
    for (uint32_t id : order)
      if (slots[id]) fresh.push_back(std::move(*slots[id]));
    *this = std::move(fresh);
  }
 private:
  mutable bool indexed_ = false;
  mutable boost::unordered_flat_map<T, IdList, Hash> key_ids_;
};

}  // namespace varlox::network

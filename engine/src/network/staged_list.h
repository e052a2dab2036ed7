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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "network/tuple.h"
#include "network/grow.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::network {

// The tag of a staged entry: the pass of a node's evaluation that made it,
// or the pass that is to consume it. The values are kept as they are: a
// trace prints them, and a run of equal tags is what a reversal of insert
// blocks keeps together (Staged::swap_ins_phase_blocks).
enum class Phase : uint8_t {
  // The default: every delete, a plain insert or update; on a node's
  // output, a child made by a left insert (the main insert pass).
  Main = 0,
  // On a right input, a late insert: a fact admitted again while its delete
  // is still staged, joined after the left inserts with the whole left
  // memory, newest tuple first. On an output, a child made by joining a
  // right insert, and a sub-network result that arrived.
  RightInsert = 1,
  // Made by the update pass (a child made or passed on again because of an
  // update), and the tag of most staged updates.
  Update = 2,
  // Right inserts into a join without temporal tests, staged while events
  // are declared and the rule's patterns are not all linked: the main pass
  // takes the fact ones newest first, then the event ones together with the
  // plain ones oldest first. An eager flush asks whether a node holds any.
  UnlinkedFact = 4,
  UnlinkedEvent = 5,
  // A right update of a temporal join that the rule's first pattern reads
  // too: the fact's own move is then left out of its scan view. The right
  // update road tags it RightInsert and the two-pattern replay reads the
  // move's flag; the update pass of a join tests for this tag, which no
  // stager sets at present.
  FirstPatternUpdate = 6,
};

template <class T>
struct StagedEntry {
  T key;
  Pos pos;                     // position hint chosen by whoever staged the entry
  Phase phase = Phase::Main;  // tag chosen by whoever staged the entry
  friend bool operator==(const StagedEntry&, const StagedEntry&) = default;
};

// One slot of a staged list: an entry, or a tombstone where one was taken
// out. The tombstone is a phase no stager uses, so a slot is no bigger than
// its entry; emptying a slot releases its key at once.
template <class T>
class StagedSlot {
 public:
  using Entry = StagedEntry<T>;
  static constexpr Phase kDead = static_cast<Phase>(0xFF);

  explicit StagedSlot(Entry&& e) noexcept : e_(std::move(e)) {}
  explicit StagedSlot(const Entry& e) : e_(e) {}

  explicit operator bool() const noexcept { return e_.phase != kDead; }
  Entry& operator*() noexcept { return e_; }
  const Entry& operator*() const noexcept { return e_; }
  Entry* operator->() noexcept { return &e_; }
  const Entry* operator->() const noexcept { return &e_; }
  void reset() noexcept {
    e_.key = T();
    e_.pos.reset();
    e_.phase = kDead;
  }

 private:
  Entry e_;
};

// How many elements an emptied container of the staged sets may keep room
// for. Reuse pays for the many small batches of a search (allocation is
// then their main fixed cost); a large batch amortises its own allocation,
// and keeping its buffers would only hold memory. Room kept by every set of
// every node adds up: each page of it is fresh memory the run first touches,
// where a buffer given back is reused by the next set that grows.
inline constexpr std::size_t kKeepRoom = 64;

// Empties a flat hash table that is reused batch after batch. Wiping one
// costs its whole capacity, so a table far bigger than its last use, or
// bigger than is worth keeping, is dropped instead.
template <class Table>
void clear_table(Table& t) noexcept {
  if (t.empty()) return;
  const std::size_t cap = t.bucket_count();
  if (cap > kKeepRoom || (cap > 256 && t.size() * 8 < cap))
    t = Table();
  else
    t.clear();
}

// Empties a vector that is reused batch after batch (its room kept up to
// kKeepRoom elements).
template <class Vec>
void clear_vec(Vec& v) noexcept {
  if (v.capacity() > kKeepRoom)
    v = Vec();
  else
    v.clear();
}

// The slot ids of a list, front to back, in one buffer with room at both
// ends (lists grow mostly at the front). Emptied with `clear`, it keeps its
// buffer with the room put back at both ends, so that a list reused batch
// after batch allocates only while it grows past its largest batch. Moving
// one never throws and an empty one allocates nothing.
class IdDeque {
 public:
  IdDeque() noexcept = default;
  IdDeque(const IdDeque& o) { assign(o); }
  IdDeque(IdDeque&& o) noexcept : buf_(o.buf_), cap_(o.cap_), b_(o.b_), e_(o.e_) { o.forget(); }
  IdDeque& operator=(const IdDeque& o) {
    if (this != &o) assign(o);
    return *this;
  }
  IdDeque& operator=(IdDeque&& o) noexcept {
    if (this != &o) {
      release();
      buf_ = o.buf_;
      cap_ = o.cap_;
      b_ = o.b_;
      e_ = o.e_;
      o.forget();
    }
    return *this;
  }
  ~IdDeque() { release(); }

  std::size_t size() const noexcept { return e_ - b_; }
  bool empty() const noexcept { return e_ == b_; }
  std::size_t capacity() const noexcept { return cap_; }
  uint32_t* begin() noexcept { return buf_ + b_; }
  uint32_t* end() noexcept { return buf_ + e_; }
  const uint32_t* begin() const noexcept { return buf_ + b_; }
  const uint32_t* end() const noexcept { return buf_ + e_; }
  uint32_t& operator[](std::size_t i) noexcept { return buf_[b_ + i]; }
  uint32_t operator[](std::size_t i) const noexcept { return buf_[b_ + i]; }
  uint32_t front() const noexcept { return buf_[b_]; }
  uint32_t back() const noexcept { return buf_[e_ - 1]; }

  void push_front(uint32_t id) {
    if (b_ == 0) make_room(true);
    buf_[--b_] = id;
  }
  void push_back(uint32_t id) {
    if (e_ == cap_) make_room(false);
    buf_[e_++] = id;
  }
  void pop_front() noexcept { ++b_; }
  void pop_back() noexcept { --e_; }
  void insert(const uint32_t* pos, uint32_t id) {
    std::size_t at = static_cast<std::size_t>(pos - begin());
    if (e_ == cap_) make_room(false);
    std::memmove(buf_ + b_ + at + 1, buf_ + b_ + at, (size() - at) * sizeof(uint32_t));
    buf_[b_ + at] = id;
    ++e_;
  }
  // Erases [first, end()): only a tail is ever cut off.
  void erase(const uint32_t* first, const uint32_t* last) noexcept {
    check(last == end(), "IdDeque erases a tail only");
    e_ = static_cast<std::size_t>(first - buf_);
  }
  void clear() noexcept {
    if (cap_ > kKeepRoom) {
      release();
      forget();
      return;
    }
    b_ = e_ = cap_ - cap_ / 4;
  }
  void swap(IdDeque& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(b_, o.b_);
    std::swap(e_, o.e_);
  }

 private:
  void forget() noexcept {
    buf_ = nullptr;
    cap_ = b_ = e_ = 0;
  }
  void release() noexcept { ::operator delete(buf_); }
  void assign(const IdDeque& o) {
    IdDeque fresh;
    if (!o.empty()) {
      fresh.buf_ = static_cast<uint32_t*>(::operator new(o.size() * sizeof(uint32_t)));
      fresh.cap_ = fresh.e_ = o.size();
      std::memcpy(fresh.buf_, o.begin(), o.size() * sizeof(uint32_t));
    }
    *this = std::move(fresh);
  }
  // Room for one more id at the front or the back: the ids move within the
  // buffer when it is at most half full, otherwise to a buffer twice as big;
  // three quarters of the free room go to the growing end.
  void make_room(bool at_front) {
    const std::size_t n = size();
    std::size_t cap = cap_;
    uint32_t* to = buf_;
    if (n * 2 >= cap) {
      cap = std::max<std::size_t>(16, cap * 2);
      to = static_cast<uint32_t*>(::operator new(cap * sizeof(uint32_t)));
    }
    const std::size_t free = cap - n;
    const std::size_t nb = at_front ? free - free / 4 : free / 4;
    if (n) std::memmove(to + nb, buf_ + b_, n * sizeof(uint32_t));
    if (to != buf_) {
      release();
      buf_ = to;
      cap_ = cap;
    }
    b_ = nb;
    e_ = nb + n;
  }

  uint32_t* buf_ = nullptr;
  std::size_t cap_ = 0, b_ = 0, e_ = 0;
};

template <class T, class Hash = NetHash<T>>
class StagedList {
 public:
  using Entry = StagedEntry<T>;
  using IdList = boost::container::small_vector<uint32_t, 2>;

  std::vector<StagedSlot<T>> slots;
  // An empty list allocates nothing, and moving one cannot throw (stage-0
  // windows are created per change and kept in vectors).
  IdDeque order;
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

  // Nothing in it at all, not even a tombstone: clearing it changes nothing.
  bool blank() const noexcept { return slots.empty() && order.empty() && dead == 0 && !indexed_; }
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

  [[gnu::hot]] void push_front(Entry e) {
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

  // Moves every live entry out in list order; the list is left empty (its
  // buffers kept, see clear).
  std::vector<Entry> drain() {
    std::vector<Entry> out;
    out.reserve(live_count());
    for (uint32_t id : order)
      if (slots[id]) out.push_back(std::move(*slots[id]));
    clear();
    return out;
  }

  // Empties the list as a fresh one would be, keeping its buffers (up to
  // kKeepRoom entries) for the next batch.
  void clear() noexcept {
    clear_vec(slots);
    order.clear();
    dead = 0;
    if (indexed_) {
      indexed_ = false;
      clear_table(key_ids_);
    }
  }

  void swap(StagedList& o) noexcept {
    slots.swap(o.slots);
    order.swap(o.order);
    std::swap(dead, o.dead);
    // A list without its key index has an empty table (see clear and
    // index): two such lists keep their own.
    if (indexed_ || o.indexed_) key_ids_.swap(o.key_ids_);
    std::swap(indexed_, o.indexed_);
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
  // The live entries as pointers, front to back or back to front, walked in
  // place (valid until the next edit of the list).
  class LiveRange {
   public:
    class iterator {
     public:
      iterator(const StagedList* l, std::ptrdiff_t i, std::ptrdiff_t step) : l_(l), i_(i), step_(step) { skip(); }
      const Entry* operator*() const { return &*l_->slots[l_->order[static_cast<std::size_t>(i_)]]; }
      iterator& operator++() {
        i_ += step_;
        skip();
        return *this;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      [[gnu::always_inline]] void skip() {
        const std::ptrdiff_t end = step_ > 0 ? static_cast<std::ptrdiff_t>(l_->order.size()) : -1;
        while (i_ != end && !l_->slots[l_->order[static_cast<std::size_t>(i_)]]) i_ += step_;
      }
      const StagedList* l_;
      std::ptrdiff_t i_, step_;
    };
    LiveRange(const StagedList& l, bool reverse) : l_(&l), reverse_(reverse) {}
    iterator begin() const {
      const auto n = static_cast<std::ptrdiff_t>(l_->order.size());
      return reverse_ ? iterator(l_, n - 1, -1) : iterator(l_, 0, 1);
    }
    iterator end() const {
      const auto n = static_cast<std::ptrdiff_t>(l_->order.size());
      return reverse_ ? iterator(l_, -1, -1) : iterator(l_, n, 1);
    }
    bool empty() const { return l_->empty(); }

   private:
    const StagedList* l_;
    bool reverse_;
  };
  LiveRange live_range(bool reverse = false) const { return LiveRange(*this, reverse); }

  // The live entries, front to back, appended to `out`.
  template <class Out>
  void live_into(Out& out) const {
    for (uint32_t id : order)
      if (slots[id]) out.push_back(&*slots[id]);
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
  // The entry is moved straight into its slot. A list that starts from no
  // room (one handed on with its buffers) takes room for kFirstRoom entries
  // at once instead of regrowing through one, two and four.
  static constexpr std::size_t kFirstRoom = 8;
  uint32_t new_slot(Entry&& e) {
    check(slots.size() < 0xFFFFFFFFull, "staged list slot ids exhausted");
    check(e.phase != StagedSlot<T>::kDead, "staged phase out of range");
    auto id = static_cast<uint32_t>(slots.size());
    if (slots.capacity() == 0) [[unlikely]]
      slots.reserve(kFirstRoom);
    slots.emplace_back(std::move(e));
    return id;
  }

  void order_push_front(uint32_t id) { order.push_front(id); }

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

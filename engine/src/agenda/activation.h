// Activations and the per-rule activation queue.
//
// A rule's queue keeps its activations in queue order (new ones at the back)
// and answers the agenda's questions without scanning: the front activation,
// the activation with the greatest salience (newest among equals), the
// greatest salience, and the activations of a given tuple. Push, pick and
// retract cost does not grow with the queue's length (a slot-linked list for
// the order, a hash index from each tuple to its first slot with the slots of
// one tuple linked in queue order, and for rules with dynamic salience a
// binary heap by (salience, recency, queue position) whose entries know their
// slots and the slots their entries, logarithmic in the queue's length).
// Once a queue has been this long before, none of it allocates.
//
// The tuple index is brought up to date only when a tuple is asked about:
// most activations of a search are picked or withdrawn wholesale without
// ever being looked up by tuple, so they are never hashed.
//
// The tuples of single-pattern rules hold one fact; they are indexed by the
// fact id alone, in a paged array (fact ids are dense and mostly queued in
// order, so the look-ups of a long queue walk memory in order), longer tuples
// by the whole tuple in a hash map.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "network/tuple.h"

namespace varlox::engine {

using network::Tuple;
using network::TupleHash;

// One queued activation.
struct Act {
  Tuple tuple;
  uint64_t seq = 0;      // recency: larger is more recent
  int32_t salience = 0;  // fixed when queued
};

// Fact id -> slot, for the one-fact tuples of a queue: pages of 256 entries
// made on first use and dropped when their last entry goes (one emptied page
// is kept for the next one, so a queue that keeps filling and emptying one
// page allocates nothing).
class FactSlotMap {
 public:
  static constexpr uint32_t kNil = UINT32_MAX;
  FactSlotMap() = default;
  FactSlotMap(const FactSlotMap&) = delete;
  FactSlotMap& operator=(const FactSlotMap&) = delete;
  FactSlotMap(FactSlotMap&&) noexcept = default;
  FactSlotMap& operator=(FactSlotMap&&) noexcept = default;

  uint32_t get(uint32_t fact) const {
    const uint32_t p = fact >> kBits;
    if (p >= pages_.size() || !pages_[p]) return kNil;
    return pages_[p]->slot[fact & kMask];
  }
  // Sets the entry of `fact` (kNil removes it).
  void set(uint32_t fact, uint32_t slot);
  void clear();

 private:
  static constexpr uint32_t kBits = 8;
  static constexpr uint32_t kMask = (1u << kBits) - 1;
  struct Page {
    uint32_t live = 0;
    uint32_t slot[1u << kBits];
  };
  std::vector<std::unique_ptr<Page>> pages_;
  std::unique_ptr<Page> spare_;
};

class ActQueue {
  static constexpr uint32_t kNil = UINT32_MAX;
  struct Node {
    Act act;
    uint32_t prev = kNil;
    uint32_t next = kNil;
    // The slots of the same tuple, in queue order: `snext` is the next one
    // (kNil at the last); `sprev` the previous one, and at the first slot
    // the last one (the chain is circular backwards). A slot not in the
    // tuple index has `sprev` kNil; while it waits for the index, `snext`
    // holds its entry in `pending_` (kNil once the slot is free).
    uint32_t snext = kNil;
    uint32_t sprev = kNil;
  };

  template <bool Const>
  class Iter {
    using Q = std::conditional_t<Const, const ActQueue, ActQueue>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Act;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Act*, Act*>;
    using reference = std::conditional_t<Const, const Act&, Act&>;

    Iter() = default;
    Iter(Q* q, uint32_t i) : q_(q), i_(i) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : q_(o.q_), i_(o.i_) {}
    reference operator*() const { return q_->node(i_).act; }
    pointer operator->() const { return &q_->node(i_).act; }
    Iter& operator++() {
      i_ = q_->node(i_).next;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    friend class ActQueue;
    template <bool>
    friend class Iter;
    Q* q_ = nullptr;
    uint32_t i_ = kNil;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  // `by_salience`: keep the salience index (rules with dynamic salience).
  explicit ActQueue(bool by_salience = false) : by_salience_(by_salience) {}
  ActQueue(const ActQueue&) = delete;
  ActQueue& operator=(const ActQueue&) = delete;
  ActQueue(ActQueue&&) noexcept = default;
  ActQueue& operator=(ActQueue&&) noexcept = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return iterator(this, head_); }
  iterator end() { return iterator(this, kNil); }
  const_iterator begin() const { return const_iterator(this, head_); }
  const_iterator end() const { return const_iterator(this, kNil); }

  void push_back(Act a);

  // Removes one activation; returns it.
  Act erase(iterator it);

  // True when some queued activation has exactly this tuple.
  bool contains(const Tuple& t) {
    if (size_ == 0) return false;
    index_pending();
    return first_slot(t) != kNil;
  }

  // Removes every activation whose tuple equals `t`; returns how many.
  std::size_t erase_tuple(const Tuple& t);

  // Greatest salience queued, 0 when empty. A queue without the salience
  // index belongs to a rule with static salience and holds one value only.
  int32_t max_salience() const;

  // The activation with the greatest salience, the newest (greatest seq)
  // among equals. Requires the salience index; the queue must not be empty.
  iterator best_by_salience();

  // Keeps exactly the activations for which `keep(act)` holds (queue order
  // unchanged); returns how many went.
  template <class Keep>
  std::size_t retain(Keep&& keep) {
    std::size_t gone = 0;
    for (uint32_t i = head_; i != kNil;) {
      uint32_t next = node(i).next;
      if (!keep(static_cast<const Act&>(node(i).act))) {
        erase(iterator(this, i));
        ++gone;
      }
      i = next;
    }
    return gone;
  }

  // Replaces the queue order by `order` (a permutation of the queued
  // activations, as iterators into this queue).
  void reorder(const std::vector<iterator>& order);

  void clear();

 private:
  // An entry of the salience heap: the greatest (salience, seq) is on top,
  // the first in queue order among equals. `stamp` grows with the queue
  // order (numbered at each push, renumbered by a reorder).
  struct SalEnt {
    int32_t salience;
    uint32_t slot;
    uint64_t seq;
    uint64_t stamp;
  };
  static bool above(const SalEnt& a, const SalEnt& b) {
    if (a.salience != b.salience) return a.salience > b.salience;
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.stamp < b.stamp;
  }
  // Orders the entries pushed since the last settling into the heap.
  void heap_settle();
  void heap_rebuild();
  // Adds the slots pushed since the last call to the tuple index, in push
  // order (which is their queue order: they all come after the indexed ones).
  void index_pending();
  // Drops the entries of `pending_` whose slots went meanwhile.
  void compact_pending();
  void heap_push(uint32_t i, const Act& a);
  void heap_erase(uint32_t i);
  void heap_place(uint32_t pos, const SalEnt& e) {
    heap_[pos] = e;
    hpos_[e.slot] = pos;
  }
  void sift_up(uint32_t pos, SalEnt e);
  void sift_down(uint32_t pos, SalEnt e);

  void unlink(uint32_t i);
  // The first slot of tuple t in queue order, or kNil.
  uint32_t first_slot(const Tuple& t) const;
  // Sets (or with kNil removes) the first slot of tuple t.
  void set_first_slot(const Tuple& t, uint32_t i);
  // Appends slot i to its tuple's chain; unlinks it from the chain.
  void chain_push(uint32_t i);
  void chain_unlink(uint32_t i);

  // Slot i lives in segment k = bit_width(i + 1) - 1, which holds 2^k
  // slots: segments double in size and are never moved, so a growing queue
  // neither copies its activations nor waits on a big reallocation, and a
  // short queue stays small. Segment 0, slot 0, lives inside the queue
  // itself, so a rule's first activation (many rules only ever have one
  // queued at a time) allocates nothing and sits beside the queue's fields.
  // The segments after it own raw memory; a slot's node is made when the
  // slot is first used (a segment is touched only as far as the queue grew)
  // and lives until the queue goes.
  class Slots {
   public:
    Slots() = default;
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    Slots(Slots&& o) noexcept { take(o); }
    Slots& operator=(Slots&& o) noexcept {
      if (this != &o) {
        release();
        take(o);
      }
      return *this;
    }
    ~Slots() { release(); }
    Node& at(uint32_t i) const {
      const uint32_t j = i + 1;
      const int k = std::bit_width(j) - 1;
      return segs_[k][j - (1u << k)];
    }
    uint32_t built() const { return built_; }
    // Makes the node of slot built() (a segment is added when needed).
    void build();

   private:
    Node* first() const { return std::launder(reinterpret_cast<Node*>(const_cast<unsigned char*>(first_))); }
    // Takes o's nodes (the inline one moved over), leaving o empty.
    void take(Slots& o) noexcept;
    void release();
    // segs_[0] is first() once slot 0 is built.
    boost::container::small_vector<Node*, 1> segs_;
    uint32_t built_ = 0;  // slots [0, built_) hold a node
    alignas(Node) unsigned char first_[sizeof(Node)];
  };
  Node& node(uint32_t i) { return slots_.at(i); }
  const Node& node(uint32_t i) const { return slots_.at(i); }
  // A fresh slot at the end of the used ones.
  uint32_t grow();

  // What a push and a pick read come first, then the slots (the first one
  // inline), then the indexes most queues seldom read.
  bool by_salience_ = false;
  // A pick has read the unordered salience entries since the queue last
  // emptied (beside the flag above: the queue keeps its size).
  bool scanned_ = false;
  uint32_t head_ = kNil;
  uint32_t tail_ = kNil;
  std::size_t size_ = 0;
  // The activations live in slots [0, used_), linked in queue order; freed
  // slots are reused, and an emptied queue starts again from slot 0 keeping
  // its segments, so a push or a removal allocates nothing once the queue
  // has been this long before.
  uint32_t used_ = 0;
  uint32_t pending_live_ = 0;
  std::vector<uint32_t> free_;
  // Slots pushed but not yet in the tuple index, in push order; an entry
  // counts only while its slot names it (a slot that went, or went and came
  // back, leaves a stale entry behind). Two entries inline: a queue holding
  // one or two activations at a time allocates nothing for them.
  boost::container::small_vector<uint32_t, 2> pending_;
  Slots slots_;
  // Tuple -> its first slot in queue order: one-fact tuples by fact id,
  // the others by the whole tuple.
  FactSlotMap first_one_;
  boost::unordered_flat_map<Tuple, uint32_t, TupleHash> first_many_;
  // heap_[0, heap_n_) is a heap; the entries after it were pushed since and
  // are ordered in only when a pick next reads the heap (a search that
  // withdraws its candidates wholesale never orders most of them), with
  // `tail_max_` their greatest salience (kept exact as they come and go).
  std::vector<SalEnt> heap_;
  std::vector<uint32_t> hpos_;  // slot -> its heap entry
  uint32_t heap_n_ = 0;
  int32_t tail_max_ = 0;
  uint64_t stamp_ = 0;
};

}  // namespace varlox::engine

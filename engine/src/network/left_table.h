// LeftTable: every left tuple a node knows something about (an arrival
// sequence number, or a list of children), stored once under a small
// integer id. The sequence number and the child list live side by side in
// a vector indexed by id, so a left tuple costs one hash look-up for both,
// and a child that records its left tuple's id reaches its list without
// hashing the tuple again.
//
// The hash index maps a tuple's hash to the first id holding it; ids with
// the same hash are chained. An entry with neither a sequence number nor
// a child gives nothing and is dropped (`release`); its id is reused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "network/hash_slots.h"
#include "network/tuple.h"
#include "store/fault.h"

namespace varlox::network {

// No child: the end of a child list.
inline constexpr ChildIdx kNoChild = 0xFFFFFFFFu;

// Left tuple ids take 31 bits (a child keeps one beside a flag).
using LeftId = uint32_t;
inline constexpr LeftId kNoLeft = 0x7FFFFFFFu;

// The live children of one left tuple or right fact, in the order the node
// keeps them: a list linked through the children themselves, so that adding,
// moving and removing a child never searches or allocates. A killed child
// leaves its lists at once.
struct ChildList {
  ChildIdx head = kNoChild;
  ChildIdx tail = kNoChild;
  uint32_t count = 0;
  bool right_side = false;  // linked through the right-list links

  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
};

struct LeftInfo {
  uint64_t seq = 0;  // arrival sequence number; 0: none yet
  ChildList list;    // children made from this tuple
};

// Two runs of fact ids alike, compared eight bytes at a time: a table
// look-up compares tuples whose hashes already agree, which are nearly
// always equal and so read to the end.
static_assert(sizeof(FactId) == sizeof(uint32_t), "a fact id is its 32-bit number");
inline bool same_ids(std::span<const FactId> a, std::span<const FactId> b) {
  if (a.size() != b.size()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  const auto* q = reinterpret_cast<const unsigned char*>(b.data());
  const std::size_t bytes = a.size() * sizeof(FactId);
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return false;
  }
  for (; i < bytes; i += sizeof(FactId)) {
    uint32_t x, y;
    std::memcpy(&x, p + i, sizeof(FactId));
    std::memcpy(&y, q + i, sizeof(FactId));
    if (x != y) return false;
  }
  return true;
}

class LeftTable {
 public:
  std::size_t size() const { return live_; }

  std::optional<LeftId> find(std::span<const FactId> t) const {
    return find_hashed(t, tuple_hash_of(t.data(), t.size()));
  }
  // A tuple carries its hash: only the ids of a candidate entry are read.
  std::optional<LeftId> find(const Tuple& t) const { return find_hashed(t, t.hash()); }

  // The id of a tuple, made when it has none. One probe of the hash index
  // serves both the look-up and the insertion.
  LeftId intern(const Tuple& t) { return intern_hashed(t, t.hash(), &t); }
  LeftId intern(std::span<const FactId> t) { return intern_hashed(t, tuple_hash_of(t.data(), t.size()), nullptr); }

  // Room for n more tuples.
  void reserve(std::size_t n) {
    head_.reserve(live_ + n);
    if (recs_.size() + n > recs_.capacity()) recs_.reserve(std::max(recs_.size() + n, recs_.capacity() * 2));
  }

  const Tuple& tuple(LeftId id) const {
    check(id < recs_.size(), "left tuple id out of range");
    return recs_[id].tuple;
  }
  LeftInfo& info(LeftId id) {
    check(id < recs_.size(), "left tuple id out of range");
    return recs_[id].info;
  }
  // The tuple and the record of an id, for a caller that needs both.
  struct Entry {
    const Tuple& tuple;
    LeftInfo& info;
  };
  Entry entry(LeftId id) {
    check(id < recs_.size(), "left tuple id out of range");
    Rec& r = recs_[id];
    return {r.tuple, r.info};
  }
  const LeftInfo& info(LeftId id) const {
    check(id < recs_.size(), "left tuple id out of range");
    return recs_[id].info;
  }

  // Drops an entry that carries nothing any more (no sequence number, no
  // child); its id may be handed out again.
  void release_if_idle(LeftId id) {
    const LeftInfo& in = info(id);
    if (in.seq != 0 || in.list.count != 0) return;
    Rec& r = recs_[id];
    uint32_t* head = head_.find(r.hash);
    check(head != nullptr, "left tuple index out of step");
    if (*head == id) {
      if (r.next == kNoLeft)
        head_.erase(r.hash);
      else
        *head = r.next;
    } else {
      LeftId p = *head;
      while (p != kNoLeft && recs_[p].next != id) p = recs_[p].next;
      check(p != kNoLeft, "left tuple index out of step");
      recs_[p].next = r.next;
    }
    r.next = kNoLeft;
    r.tuple.clear();
    free_.push_back(id);
    --live_;
    ++releases_;
  }

  // Counts the entries dropped so far: an id looked up earlier still names
  // the same tuple while this has not moved.
  uint64_t releases() const { return releases_; }

  // Empties every child list (the children are gone); entries left with
  // nothing are dropped. When none keeps a sequence number (the left side of
  // a not or exists node) the whole table is emptied at once, keeping its
  // capacity, instead of unlinking entry by entry.
  void clear_lists() {
    if (!any_seq()) return clear_all();
    // An entry without a sequence number is live only while it has a child
    // (it is dropped with its last one); a free one has neither.
    for (std::size_t id = 0; id < recs_.size(); ++id) clear_list(static_cast<LeftId>(id));
  }
  // As clear_lists, given `each_id(clear)`, which calls `clear(id)` for the
  // id of every entry with a child (ids may repeat): a table that keeps
  // every numbered tuple it ever saw is not walked whole for the few that
  // have children.
  template <class EachId>
  void clear_lists_of(EachId&& each_id) {
    if (!any_seq()) return clear_all();
    each_id([this](LeftId id) { clear_list(id); });
  }

  // Every live entry (table order).
  template <class F>
  void for_each(F&& f) const {
    head_.for_each([&](uint64_t, LeftId first) {
      for (LeftId id = first; id != kNoLeft; id = recs_[id].next) f(id, recs_[id].tuple, recs_[id].info);
    });
  }

  // Starts loading the index slot of a tuple that is about to be interned
  // or found (a batch calls it some tuples ahead). A small index stays in
  // the cache between batches: it is not worth the instructions there.
  void prefetch(const Tuple& t) const {
    if (head_.capacity() >= kPrefetchSlots) head_.prefetch(t.hash());
  }

 private:
  bool any_seq() const {
    for (const Rec& r : recs_)
      if (r.info.seq != 0) return true;
    return false;
  }
  void clear_all() {
    releases_ += live_;
    live_ = 0;
    head_.clear();
    recs_.clear();
    free_.clear();
  }
  void clear_list(LeftId id) {
    LeftInfo& in = recs_[id].info;
    if (in.list.count == 0) return;
    in.list = ChildList{};
    if (in.seq == 0) release_if_idle(id);
  }

  // `whole`, when given, is `t` as a tuple: a new entry copies it with its
  // hash instead of rebuilding it id by id.
  [[gnu::hot]] LeftId intern_hashed(std::span<const FactId> t, uint32_t h, const Tuple* whole) {
    auto [head, fresh] = head_.try_emplace(h, kNoLeft);
    if (!fresh)
      for (LeftId id = *head; id != kNoLeft; id = recs_[id].next)
        if (recs_[id].hash == h && same_ids(std::as_const(recs_[id].tuple), t)) return id;
    LeftId id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
      Rec& r = recs_[id];
      if (whole)
        r.tuple = *whole;
      else
        r.tuple.assign(t.begin(), t.end());
      r.info = LeftInfo{};
    } else {
      check(recs_.size() < kNoLeft, "left tuple ids exhausted");
      id = static_cast<LeftId>(recs_.size());
      if (whole)
        recs_.emplace_back(*whole);
      else
        recs_.emplace_back(Tuple(t));
    }
    Rec& r = recs_[id];
    r.hash = h;
    r.next = *head;
    *head = id;
    ++live_;
    return id;
  }

  std::optional<LeftId> find_hashed(std::span<const FactId> t, uint32_t h) const {
    const uint32_t* head = head_.find(h);
    if (!head) return std::nullopt;
    for (LeftId id = *head; id != kNoLeft; id = recs_[id].next)
      if (recs_[id].hash == h && same_ids(recs_[id].tuple, t)) return id;
    return std::nullopt;
  }

  // Everything about one id side by side: a look-up that finds the id
  // touches one record for the tuple, its number, its list and its chain.
  struct Rec {
    explicit Rec(const Tuple& t) : tuple(t) {}
    Tuple tuple;
    LeftInfo info;
    uint32_t hash = 0;
    LeftId next = kNoLeft;  // next id with the same hash
  };

  // Index slots (8 bytes each) from which prefetching pays.
  static constexpr std::size_t kPrefetchSlots = std::size_t{1} << 14;
  // Tuple hash to the first id holding it.
  HashSlots32 head_;
  std::vector<Rec> recs_;
  std::vector<LeftId> free_;
  std::size_t live_ = 0;
  uint64_t releases_ = 0;
};

}  // namespace varlox::network

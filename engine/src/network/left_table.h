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
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "network/tuple.h"
#include "store/fault.h"

namespace varlox::network {

// No child: the end of a child list.
inline constexpr ChildIdx kNoChild = 0xFFFFFFFFu;

using LeftId = uint32_t;
inline constexpr LeftId kNoLeft = 0xFFFFFFFFu;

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

class LeftTable {
 public:
  std::size_t size() const { return live_; }

  std::optional<LeftId> find(std::span<const FactId> t) const { return find_hashed(t, TupleHash()(t)); }

  // The id of a tuple, made when it has none.
  LeftId intern(std::span<const FactId> t) {
    const uint64_t h = TupleHash()(t);
    if (auto id = find_hashed(t, h)) return *id;
    LeftId id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
      tuples_[id].assign(t.begin(), t.end());
      info_[id] = LeftInfo{};
    } else {
      check(tuples_.size() < kNoLeft, "left tuple ids exhausted");
      id = static_cast<LeftId>(tuples_.size());
      tuples_.emplace_back(t.begin(), t.end());
      info_.emplace_back();
      next_.push_back(kNoLeft);
      hashes_.push_back(0);
    }
    hashes_[id] = h;
    auto [it, fresh] = head_.try_emplace(h, id);
    next_[id] = fresh ? kNoLeft : it->second;
    it->second = id;
    ++live_;
    return id;
  }

  // Room for n more tuples.
  void reserve(std::size_t n) {
    const std::size_t want = live_ + n;
    if (want > head_.max_load()) head_.reserve(std::max(want, head_.size() * 2));
    auto grow = [&](auto& v) {
      if (v.size() + n > v.capacity()) v.reserve(std::max(v.size() + n, v.capacity() * 2));
    };
    grow(tuples_);
    grow(info_);
    grow(next_);
    grow(hashes_);
  }

  const Tuple& tuple(LeftId id) const {
    check(id < tuples_.size(), "left tuple id out of range");
    return tuples_[id];
  }
  LeftInfo& info(LeftId id) {
    check(id < info_.size(), "left tuple id out of range");
    return info_[id];
  }
  const LeftInfo& info(LeftId id) const {
    check(id < info_.size(), "left tuple id out of range");
    return info_[id];
  }

  // Drops an entry that carries nothing any more (no sequence number, no
  // child); its id may be handed out again.
  void release_if_idle(LeftId id) {
    const LeftInfo& in = info(id);
    if (in.seq != 0 || in.list.count != 0) return;
    const uint64_t h = hashes_[id];
    auto it = head_.find(h);
    check(it != head_.end(), "left tuple index out of step");
    if (it->second == id) {
      if (next_[id] == kNoLeft)
        head_.erase(it);
      else
        it->second = next_[id];
    } else {
      LeftId p = it->second;
      while (p != kNoLeft && next_[p] != id) p = next_[p];
      check(p != kNoLeft, "left tuple index out of step");
      next_[p] = next_[id];
    }
    next_[id] = kNoLeft;
    tuples_[id].clear();
    free_.push_back(id);
    --live_;
    ++releases_;
  }

  // Counts the entries dropped so far: an id looked up earlier still names
  // the same tuple while this has not moved.
  uint64_t releases() const { return releases_; }

  // Empties every child list (the children are gone); entries left with
  // nothing are dropped.
  void clear_lists() {
    std::vector<LeftId> ids;
    ids.reserve(live_);
    for_each([&](LeftId id, const Tuple&, const LeftInfo&) { ids.push_back(id); });
    for (LeftId id : ids) {
      info_[id].list = ChildList{};
      release_if_idle(id);
    }
  }

  // Every live entry (table order).
  template <class F>
  void for_each(F&& f) const {
    for (auto& [h, first] : head_)
      for (LeftId id = first; id != kNoLeft; id = next_[id]) f(id, tuples_[id], info_[id]);
  }

 private:
  std::optional<LeftId> find_hashed(std::span<const FactId> t, uint64_t h) const {
    auto it = head_.find(h);
    if (it == head_.end()) return std::nullopt;
    for (LeftId id = it->second; id != kNoLeft; id = next_[id])
      if (TupleEq::same({tuples_[id].data(), tuples_[id].size()}, t)) return id;
    return std::nullopt;
  }

  struct SpreadHash {
    using is_avalanching = void;
    std::size_t operator()(uint64_t h) const noexcept { return h; }
  };
  boost::unordered_flat_map<uint64_t, LeftId, SpreadHash> head_;
  std::vector<Tuple> tuples_;
  std::vector<LeftInfo> info_;
  std::vector<LeftId> next_;
  std::vector<uint64_t> hashes_;
  std::vector<LeftId> free_;
  std::size_t live_ = 0;
  uint64_t releases_ = 0;
};

}  // namespace varlox::network

// The facts an alpha site admits. The priming admits a site's facts in
// ascending id order, and later inserts mostly bring facts newer than any
// admitted: those are appended to a sorted run, one sequential write each.
// A large first fire would otherwise scatter one hash insert per admitted
// fact over tables far larger than the cache. Everything else (an older
// fact admitted again, a look-up, an erase) is answered by a hash set: a
// short run is searched in place, a long one is first moved into the set,
// once, so that a session that goes on changing facts pays per change what
// it paid before.
//
// Invariant: `run_` is strictly ascending and shares no fact with `set_`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "network/grow.h"
#include "network/tuple.h"

namespace varlox::engine {

using store::FactId;

class MemberSet {
 public:
  bool empty() const noexcept { return run_.empty() && set_.empty(); }
  std::size_t size() const noexcept { return run_.size() + set_.size(); }

  bool contains(FactId f) const {
    if (!set_.empty() && set_.contains(f)) return true;
    return in_run(f);
  }
  std::size_t count(FactId f) const { return contains(f) ? 1 : 0; }

  // Calls fn(f) for each member, in no particular order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (FactId f : run_) fn(f);
    for (FactId f : set_) fn(f);
  }

  // Room for n more facts, which the caller is about to insert in
  // ascending order.
  void reserve_more(std::size_t n) {
    if (!set_.empty()) {
      network::grow_map(set_, n);
    } else if (run_.size() + n > run_.capacity()) {
      // Geometric: the priming asks chunk by chunk.
      run_.reserve(std::max(run_.size() + n, 2 * run_.capacity()));
    }
  }

  // True when the fact was not a member yet.
  bool insert(FactId f) {
    if (!set_.empty() && set_.contains(f)) return false;
    if (run_.empty() || f.v > run_.back().v) {
      run_.push_back(f);
      return true;
    }
    if (in_run(f)) return false;
    return set_.insert(f).second;
  }

  // True when the fact was a member.
  bool erase(FactId f) {
    if (!set_.empty() && set_.erase(f)) return true;
    if (!in_run(f)) return false;
    spill();
    return set_.erase(f) != 0;
  }

 private:
  static constexpr std::size_t kShortRun = 64;

  bool in_run(FactId f) const {
    if (run_.empty() || f.v < run_.front().v || f.v > run_.back().v) return false;
    if (run_.size() > kShortRun) {
      spill();
      return set_.contains(f);
    }
    return std::binary_search(run_.begin(), run_.end(), f, [](FactId a, FactId b) { return a.v < b.v; });
  }
  // Moves the run into the hash set (members are unchanged).
  void spill() const {
    network::grow_map(set_, run_.size());
    for (FactId f : run_) set_.insert(f);
    std::vector<FactId>().swap(run_);
  }

  mutable std::vector<FactId> run_;
  mutable boost::unordered_flat_set<FactId, network::FactHash> set_;
};

}  // namespace varlox::engine

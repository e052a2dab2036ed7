// Activations and the per-rule activation queue.
//
// A rule's queue keeps its activations in queue order (new ones at the back)
// and answers the agenda's questions without scanning: the front activation,
// the activation with the greatest salience (newest among equals), the
// greatest salience, and the activations of a given tuple. Push, pick and
// retract cost does not grow with the queue's length (a linked list for the
// order, a hash index by tuple, an ordered index by salience kept only for
// rules with dynamic salience).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <tuple>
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

class ActQueue {
  using List = std::list<Act>;

 public:
  using iterator = List::iterator;
  using const_iterator = List::const_iterator;

  // `by_salience`: keep the salience index (rules with dynamic salience).
  explicit ActQueue(bool by_salience = false) : by_salience_(by_salience) {}
  ActQueue(const ActQueue&) = delete;
  ActQueue& operator=(const ActQueue&) = delete;
  ActQueue(ActQueue&&) noexcept = default;
  ActQueue& operator=(ActQueue&&) noexcept = default;

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  iterator begin() { return list_.begin(); }
  iterator end() { return list_.end(); }
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

  void push_back(Act a);

  // Removes one activation; returns it.
  Act erase(iterator it);

  // True when some queued activation has exactly this tuple.
  bool contains(const Tuple& t) const { return index_.find(t) != index_.end(); }

  // Removes every activation whose tuple equals `t`; returns how many.
  std::size_t erase_tuple(const Tuple& t);

  // Greatest salience queued, 0 when empty.
  int32_t max_salience() const;

  // The activation with the greatest salience, the newest (greatest seq)
  // among equals. Requires the salience index; the queue must not be empty.
  iterator best_by_salience();

  // Keeps exactly the activations for which `keep(act)` holds (queue order
  // unchanged); returns how many went.
  template <class Keep>
  std::size_t retain(Keep&& keep) {
    std::size_t gone = 0;
    for (auto it = list_.begin(); it != list_.end();) {
      if (keep(static_cast<const Act&>(*it))) {
        ++it;
      } else {
        auto next = std::next(it);
        erase(it);
        it = next;
        ++gone;
      }
    }
    return gone;
  }

  // Replaces the queue order by `order` (a permutation of the queued
  // activations, as iterators into this queue).
  void reorder(const std::vector<iterator>& order);

  void clear();

 private:
  using SalKey = std::tuple<int32_t, uint64_t, const Act*>;
  struct SalLess {
    bool operator()(const SalKey& a, const SalKey& b) const { return a < b; }
  };

  void unindex(iterator it);

  bool by_salience_ = false;
  List list_;
  boost::unordered_flat_map<Tuple, boost::container::small_vector<iterator, 1>, TupleHash> index_;
  // (salience, seq, address) -> position; the maximum is the pick.
  std::map<SalKey, iterator, SalLess> sal_;
};

}  // namespace varlox::engine

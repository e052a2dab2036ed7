// Room for n more elements in a container that lives across batches.
//
// `reserve(size() + n)` on a long-lived vector allocates exactly that much,
// so the next batch reallocates and moves everything again: a cost that grows
// with the container, paid on every batch. On a flat hash map or set it is
// worse: the request is taken as the exact capacity, and a smaller one than
// the present capacity shrinks the table. These helpers only ever grow, and
// grow at least geometrically.
#pragma once

#include <algorithm>
#include <cstddef>

namespace varlox::network {

template <class Vec>
void grow_vec(Vec& v, std::size_t n) {
  const std::size_t want = v.size() + n;
  if (want > v.capacity()) v.reserve(std::max(want, v.capacity() * 2));
}

template <class Map>
void grow_map(Map& m, std::size_t n) {
  const std::size_t want = m.size() + n;
  if (want > m.max_load()) m.reserve(std::max(want, m.size() * 2));
}

}  // namespace varlox::network

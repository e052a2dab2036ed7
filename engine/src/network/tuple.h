// The network's vocabulary: tuples (the facts matched so far by a rule's
// patterns, in pattern order), cached join keys and position hints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "store/value.h"

namespace varlox::network {

using store::FactId;
using store::Value;

// Four facts stay inline: most rules have at most four patterns, so a tuple
// never touches the heap on the common path.
using Tuple = boost::container::small_vector<FactId, 4>;

// A cached join key: the values a node indexes a left tuple or right fact by.
// Absent when the pattern gives the node no key for that side. One value is
// kept inline (single-field equality joins and range indexes).
using KeyVals = boost::container::small_vector<Value, 1>;
using Key = std::optional<KeyVals>;

// Position hint carried by staged entries. The lists never interpret it.
using Pos = std::optional<std::size_t>;

// Index of a child in `Node::children`. Kept 32-bit in the child lists.
using ChildIdx = uint32_t;

struct TupleHash {
  std::size_t operator()(const Tuple& t) const noexcept {
    uint64_t h = 0x51ed270b27e1a4c3ull ^ t.size();
    for (FactId f : t) h = store::hash_mix(h, f.v);
    return h;
  }
};

struct FactHash {
  std::size_t operator()(FactId f) const noexcept { return store::hash_mix(0, f.v); }
};

// Hasher per key type of the staged lists.
template <class T>
struct NetHash;
template <>
struct NetHash<Tuple> : TupleHash {};
template <>
struct NetHash<FactId> : FactHash {};

inline Tuple one_fact(FactId f) { return Tuple{f}; }

}  // namespace varlox::network

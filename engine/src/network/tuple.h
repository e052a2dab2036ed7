// The network's vocabulary: tuples (the facts matched so far by a rule's
// patterns, in pattern order), cached join keys and position hints.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "store/value.h"

namespace varlox::network {

using store::FactId;
using store::Value;

// Six facts stay inline: tuples hold the facts of a rule's positive
// patterns, and rules with five or six of them are common enough (search
// programs with a context fact) that a heap allocation per tuple copy would
// dominate their joins; a 48-byte tuple still fits most on the common path.
using Tuple = boost::container::small_vector<FactId, 6>;

// A cached join key: the values a node indexes a left tuple or right fact by.
// Absent when the pattern gives the node no key for that side. One value is
// kept inline (single-field equality joins and range indexes).
using KeyVals = boost::container::small_vector<Value, 1>;
using Key = std::optional<KeyVals>;

// Position hint carried by staged entries. The lists never interpret it.
using Pos = std::optional<std::size_t>;

// Index of a child in `Node::children`. Kept 32-bit in the child lists.
using ChildIdx = uint32_t;

// Tuple hash; also hashes a run of fact ids the same way, so that maps with
// `TupleEq` can be probed with a part of a longer tuple without a copy.
struct TupleHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const FactId> t) const noexcept {
    uint64_t h = 0x51ed270b27e1a4c3ull ^ t.size();
    for (FactId f : t) h = store::hash_mix(h, f.v);
    return h;
  }
  std::size_t operator()(const Tuple& t) const noexcept { return (*this)(std::span<const FactId>(t.data(), t.size())); }
};

struct TupleEq {
  using is_transparent = void;
  static bool same(std::span<const FactId> a, std::span<const FactId> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  bool operator()(const Tuple& a, const Tuple& b) const { return a == b; }
  bool operator()(std::span<const FactId> a, const Tuple& b) const { return same(a, {b.data(), b.size()}); }
  bool operator()(const Tuple& a, std::span<const FactId> b) const { return same({a.data(), a.size()}, b); }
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

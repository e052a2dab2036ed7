// The network's vocabulary: tuples (the facts matched so far by a rule's
// patterns, in pattern order), cached join keys and position hints.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <compare>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "store/value.h"

namespace varlox::network {

using store::FactId;
using store::Value;

// A run of fact ids: the facts matched so far by a rule's patterns, in
// pattern order. Tuples are copied and moved on every step of a join, so the
// common case is made as cheap as a 32-byte struct copy: up to six ids live
// inline (rules with five or six positive patterns are common in search
// programs with a context fact) and the object is copied whole, without a
// loop over its elements. Longer tuples spill to the heap.
class Tuple {
 public:
  using value_type = FactId;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = FactId&;
  using const_reference = const FactId&;
  using pointer = FactId*;
  using const_pointer = const FactId*;
  using iterator = FactId*;
  using const_iterator = const FactId*;
  static constexpr uint32_t kInline = 6;

  Tuple() noexcept : n_(0), cap_(kInline) {}
  Tuple(std::initializer_list<FactId> ids) : Tuple() { append(ids.begin(), ids.size()); }
  explicit Tuple(std::span<const FactId> ids) : Tuple() { append(ids.data(), ids.size()); }
  template <class It, class = std::enable_if_t<!std::is_integral_v<It>>>
  Tuple(It first, It last) : Tuple() {
    for (; first != last; ++first) push_back(*first);
  }
  Tuple(size_type n, FactId v) : Tuple() {
    reserve(n);
    for (size_type i = 0; i < n; ++i) push_back(v);
  }

  Tuple(const Tuple& o) {
    if (o.is_inline()) {
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Tuple));
    } else {
      n_ = 0;
      cap_ = kInline;
      append(o.heap_, o.n_);
    }
  }
  Tuple(Tuple&& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Tuple));
    o.n_ = 0;
    o.cap_ = kInline;
  }
  Tuple& operator=(const Tuple& o) {
    if (this == &o) return *this;
    if (o.is_inline() && is_inline()) {
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Tuple));
    } else {
      n_ = 0;
      append(o.data(), o.n_);
    }
    return *this;
  }
  Tuple& operator=(Tuple&& o) noexcept {
    if (this == &o) return *this;
    release();
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Tuple));
    o.n_ = 0;
    o.cap_ = kInline;
    return *this;
  }
  ~Tuple() { release(); }

  size_type size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  size_type capacity() const noexcept { return cap_; }
  FactId* data() noexcept { return is_inline() ? in_ : heap_; }
  const FactId* data() const noexcept { return is_inline() ? in_ : heap_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + n_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + n_; }
  const_iterator cbegin() const noexcept { return data(); }
  const_iterator cend() const noexcept { return data() + n_; }
  FactId& operator[](size_type i) noexcept { return data()[i]; }
  const FactId& operator[](size_type i) const noexcept { return data()[i]; }
  FactId& front() noexcept { return data()[0]; }
  const FactId& front() const noexcept { return data()[0]; }
  FactId& back() noexcept { return data()[n_ - 1]; }
  const FactId& back() const noexcept { return data()[n_ - 1]; }

  void push_back(FactId f) {
    if (n_ == cap_) grow(n_ + 1);
    data()[n_++] = f;
  }
  FactId& emplace_back(FactId f) {
    push_back(f);
    return back();
  }
  void pop_back() noexcept { --n_; }
  void clear() noexcept { n_ = 0; }
  void reserve(size_type n) {
    if (n > cap_) grow(n);
  }
  void resize(size_type n, FactId v = FactId{}) {
    reserve(n);
    for (size_type i = n_; i < n; ++i) data()[i] = v;
    n_ = static_cast<uint32_t>(n);
  }
  // `p` may point into this tuple: the old storage is released only after
  // the run has been copied.
  void append(const FactId* p, size_type k) {
    if (n_ + k > cap_) {
      grow(n_ + k, p, k);
    } else if (k) {
      std::memmove(data() + n_, p, k * sizeof(FactId));
    }
    n_ += static_cast<uint32_t>(k);
  }
  template <class It>
  void assign(It first, It last) {
    n_ = 0;
    for (; first != last; ++first) push_back(*first);
  }
  iterator insert(const_iterator pos, FactId f) {  // f by value: may alias an element
    size_type at = static_cast<size_type>(pos - data());
    if (n_ == cap_) grow(n_ + 1);
    FactId* d = data();
    std::memmove(d + at + 1, d + at, (n_ - at) * sizeof(FactId));
    d[at] = f;
    ++n_;
    return d + at;
  }
  template <class It, class = std::enable_if_t<!std::is_integral_v<It>>>
  iterator insert(const_iterator pos, It first, It last) {
    // Built aside, so that a range taken from this tuple itself stays valid.
    size_type at = static_cast<size_type>(pos - data());
    Tuple out(begin(), begin() + at);
    for (; first != last; ++first) out.push_back(*first);
    out.append(data() + at, n_ - at);
    *this = std::move(out);
    return data() + at;
  }
  iterator erase(const_iterator first, const_iterator last) {
    FactId* d = data();
    size_type a = static_cast<size_type>(first - d), b = static_cast<size_type>(last - d);
    std::memmove(d + a, d + b, (n_ - b) * sizeof(FactId));
    n_ -= static_cast<uint32_t>(b - a);
    return d + a;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  operator std::span<const FactId>() const noexcept { return {data(), n_}; }

  friend bool operator==(const Tuple& a, const Tuple& b) noexcept {
    return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend std::strong_ordering operator<=>(const Tuple& a, const Tuple& b) noexcept {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool is_inline() const noexcept { return cap_ == kInline; }
  void release() noexcept {
    if (!is_inline()) ::operator delete(heap_);
  }
  // Capacity only grows, and a spilled tuple never returns inline: keeping
  // `cap_ == kInline` as the inline test means a heap capacity is always
  // larger than kInline.
  // Moves to a heap buffer of at least `want` ids; `extra`, when given, is
  // copied after the current ids (it may point into the old storage).
  void grow(size_type want, const FactId* extra = nullptr, size_type k = 0) {
    size_type cap = std::max<size_type>(want, std::size_t{cap_} * 2);
    auto* p = static_cast<FactId*>(::operator new(cap * sizeof(FactId)));
    std::memcpy(p, data(), n_ * sizeof(FactId));
    if (k) std::memcpy(p + n_, extra, k * sizeof(FactId));
    release();
    heap_ = p;
    cap_ = static_cast<uint32_t>(cap);
  }

  uint32_t n_;
  uint32_t cap_;
  union {
    FactId in_[kInline];
    FactId* heap_;
  };
};
static_assert(sizeof(Tuple) == 32);

// Debug form `[FactId(1), FactId(4)]`, found by the generic debug printers
// (optionals, pairs, vectors of tuples) through argument-dependent lookup.
void debug_to(std::string& out, const Tuple& t);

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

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
#include <string_view>

#include <compare>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "store/fault.h"
#include "store/value.h"

namespace varlox::network {

using store::FactId;
using store::Value;

// Incremental tuple hash: the hash of a tuple plus one fact is one mixing
// step from the tuple's own hash, so a child tuple (its parent plus the
// matched fact) is hashed in constant time however long it is. Never 0,
// which marks a hash not known yet.
inline constexpr uint32_t kTupleHashSeed = 0x27e1a4c3u;
inline uint32_t tuple_hash_step(uint32_t h, FactId f) noexcept {
  const uint64_t x = store::hash_mix(h, f.v);
  const auto r = static_cast<uint32_t>(x ^ (x >> 32));
  return r == 0 ? 1u : r;
}
inline uint32_t tuple_hash_of(const FactId* p, std::size_t n) noexcept {
  uint32_t h = kTupleHashSeed;
  for (std::size_t i = 0; i < n; ++i) h = tuple_hash_step(h, p[i]);
  return h;
}

// A run of fact ids: the facts matched so far by a rule's patterns, in
// pattern order. Tuples are copied and moved on every step of a join, so the
// common case is made as cheap as a 32-byte struct copy: up to six ids live
// inline (rules with five or six positive patterns are common in search
// programs with a context fact) and the object is copied whole, without a
// loop over its elements. Longer tuples spill to the heap.
//
// The tuple carries its hash, computed when first asked for: once known,
// appending a fact advances it by one step, a copy keeps it, and any other
// change (or handing out a mutable element) forgets it. A child tuple built
// as a copy of its (hashed) parent plus one fact therefore reaches every
// table keyed by tuples already hashed.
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
  static constexpr uint32_t kMaxSize = 0xFFFF;

  Tuple() noexcept : n_(0), cap_(kInline), h_(0) {}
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

  // Copying an inline tuple is one 32-byte copy; the spilled case is kept
  // out of line so that the common one inlines everywhere.
  Tuple(const Tuple& o) {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Tuple));
    if (!o.is_inline()) [[unlikely]]
      copy_spilled(o);
  }
  Tuple(Tuple&& o) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Tuple));
    o.n_ = 0;
    o.cap_ = kInline;
    o.h_ = 0;
  }
  Tuple& operator=(const Tuple& o) {
    if (o.is_inline() && is_inline()) [[likely]] {
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Tuple));
      return *this;
    }
    if (this != &o) assign_spilled(o);
    return *this;
  }
  Tuple& operator=(Tuple&& o) noexcept {
    if (this == &o) return *this;
    release();
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Tuple));
    o.n_ = 0;
    o.cap_ = kInline;
    o.h_ = 0;
    return *this;
  }
  ~Tuple() { release(); }

  size_type size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  size_type capacity() const noexcept { return cap_; }
  // Mutable access forgets the hash: the caller may write through it.
  FactId* data() noexcept {
    h_ = 0;
    return ptr();
  }
  const FactId* data() const noexcept { return ptr(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + n_; }
  const_iterator begin() const noexcept { return ptr(); }
  const_iterator end() const noexcept { return ptr() + n_; }
  const_iterator cbegin() const noexcept { return ptr(); }
  const_iterator cend() const noexcept { return ptr() + n_; }
  FactId& operator[](size_type i) noexcept { return data()[i]; }
  const FactId& operator[](size_type i) const noexcept { return ptr()[i]; }
  FactId& front() noexcept { return data()[0]; }
  const FactId& front() const noexcept { return ptr()[0]; }
  FactId& back() noexcept { return data()[n_ - 1]; }
  const FactId& back() const noexcept { return ptr()[n_ - 1]; }

  // The tuple's hash (`TupleHash`), computed once and then kept.
  uint32_t hash() const noexcept {
    if (h_ == 0) h_ = tuple_hash_of(ptr(), n_);
    return h_;
  }

  void push_back(FactId f) {
    if (n_ == cap_) grow(n_ + 1);
    ptr()[n_++] = f;
    if (h_ != 0) h_ = tuple_hash_step(h_, f);
  }
  FactId& emplace_back(FactId f) {
    push_back(f);
    return back();
  }
  void pop_back() noexcept {
    --n_;
    h_ = 0;
  }
  void clear() noexcept {
    n_ = 0;
    h_ = 0;
  }
  void reserve(size_type n) {
    if (n > cap_) grow(n);
  }
  void resize(size_type n, FactId v = FactId{}) {
    reserve(n);
    for (size_type i = n_; i < n; ++i) ptr()[i] = v;
    n_ = static_cast<uint16_t>(n);
    h_ = 0;
  }
  // `p` may point into this tuple: the old storage is released only after
  // the run has been copied.
  void append(const FactId* p, size_type k) {
    const uint32_t at = n_;
    append_raw(p, k);
    if (h_ != 0)
      for (const FactId* q = ptr() + at; q != ptr() + n_; ++q) h_ = tuple_hash_step(h_, *q);
  }
  template <class It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }
  iterator insert(const_iterator pos, FactId f) {  // f by value: may alias an element
    size_type at = static_cast<size_type>(pos - ptr());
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
    size_type at = static_cast<size_type>(pos - ptr());
    Tuple out(cbegin(), cbegin() + at);
    for (; first != last; ++first) out.push_back(*first);
    out.append(ptr() + at, n_ - at);
    *this = std::move(out);
    return data() + at;
  }
  iterator erase(const_iterator first, const_iterator last) {
    FactId* d = data();
    size_type a = static_cast<size_type>(first - d), b = static_cast<size_type>(last - d);
    std::memmove(d + a, d + b, (n_ - b) * sizeof(FactId));
    n_ -= static_cast<uint16_t>(b - a);
    return d + a;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  operator std::span<const FactId>() const noexcept { return {ptr(), n_}; }

  friend bool operator==(const Tuple& a, const Tuple& b) noexcept {
    if (a.n_ != b.n_) return false;
    // Two known hashes that differ settle it without reading the ids.
    if (a.h_ != 0 && b.h_ != 0 && a.h_ != b.h_) return false;
    return std::equal(a.ptr(), a.ptr() + a.n_, b.ptr());
  }
  friend std::strong_ordering operator<=>(const Tuple& a, const Tuple& b) noexcept {
    return std::lexicographical_compare_three_way(a.cbegin(), a.cend(), b.cbegin(), b.cend());
  }

 private:
  bool is_inline() const noexcept { return cap_ == kInline; }
  FactId* ptr() const noexcept { return is_inline() ? const_cast<FactId*>(in_) : heap_; }
  void release() noexcept {
    if (!is_inline()) ::operator delete(heap_);
  }
  // `*this` holds a bitwise copy of the spilled `o`: gives it a buffer of
  // its own.
  [[gnu::noinline]] void copy_spilled(const Tuple& o) {
    n_ = 0;
    cap_ = kInline;
    append_raw(o.heap_, o.n_);
    h_ = o.h_;
  }
  [[gnu::noinline]] void assign_spilled(const Tuple& o) {
    n_ = 0;
    append_raw(o.ptr(), o.n_);
    h_ = o.h_;
  }
  // Copies k ids after the current ones, leaving the hash alone.
  void append_raw(const FactId* p, size_type k) {
    if (n_ + k > cap_) {
      grow(n_ + k, p, k);
    } else if (k) {
      std::memmove(ptr() + n_, p, k * sizeof(FactId));
    }
    n_ = static_cast<uint16_t>(n_ + k);
  }
  // Capacity only grows, and a spilled tuple never returns inline: keeping
  // `cap_ == kInline` as the inline test means a heap capacity is always
  // larger than kInline.
  // Moves to a heap buffer of at least `want` ids; `extra`, when given, is
  // copied after the current ids (it may point into the old storage).
  void grow(size_type want, const FactId* extra = nullptr, size_type k = 0) {
    check_size(want);
    size_type cap = std::min<size_type>(std::max<size_type>(want, std::size_t{cap_} * 2), kMaxSize);
    auto* p = static_cast<FactId*>(::operator new(cap * sizeof(FactId)));
    std::memcpy(p, ptr(), n_ * sizeof(FactId));
    if (k) std::memcpy(p + n_, extra, k * sizeof(FactId));
    release();
    heap_ = p;
    cap_ = static_cast<uint16_t>(cap);
  }
  static void check_size(size_type n) { check(n <= kMaxSize, "tuple too long"); }

  uint16_t n_;
  uint16_t cap_;
  mutable uint32_t h_;  // 0: not known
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
// kept inline (single-field equality joins and range indexes, and the large
// memories of bulk joins, stay small); keys over two or three fields
// (not-nodes testing a context id and a name, say) are built for every tuple
// that reaches a node, so their values live in a block of three taken from a
// per-thread free list instead of a heap allocation each, and a key moves by
// handing its block over. A key of two values takes a block of two: the
// not-nodes of a search keep one per tuple in left memory.
//
// The key also carries its value hash (see `Memory::positions_by_value`),
// worked out on first use and kept: a key is hashed when it probes a memory
// and again when it is stored and removed, so the string hashing happens
// once per key instead. Mutable access forgets the kept hash.
//
// Every memory entry holds one, so it is kept small: a spilled key's block
// pointer shares the storage of the inline value.
class KeyVals {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using iterator = Value*;
  using const_iterator = const Value*;
  static constexpr uint32_t kInline = 1;
  static constexpr uint32_t kBlock = 3;  // values of the larger pooled spill block

  // User-provided, so that a value-initialized key (`Key::emplace()`) sets
  // its fields only, not its inline storage as well.
  KeyVals() noexcept {}
  KeyVals(std::initializer_list<Value> il) {
    reserve(il.size());
    for (const Value& v : il) push_back(v);
  }
  KeyVals(const KeyVals& o) : vhash_(o.vhash_), vstate_(o.vstate_) {
    reserve(o.n_);
    for (const Value& v : o) std::construct_at(data() + n_++, v);
  }
  // Inline: every key built for a memory entry moves into its slot.
  [[gnu::always_inline]] KeyVals(KeyVals&& o) noexcept : vhash_(o.vhash_), vstate_(o.vstate_) { steal(o); }
  KeyVals& operator=(const KeyVals& o) {
    if (this != &o) *this = KeyVals(o);
    return *this;
  }
  KeyVals& operator=(KeyVals&& o) noexcept {
    if (this == &o) return *this;
    destroy();
    vhash_ = o.vhash_;
    vstate_ = o.vstate_;
    steal(o);
    return *this;
  }
  ~KeyVals() { destroy(); }

  size_type size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  Value* data() noexcept { return spilled_ ? sp_.heap : inline_data(); }
  const Value* data() const noexcept { return spilled_ ? sp_.heap : inline_data(); }
  // Mutable access forgets the kept hash.
  iterator begin() noexcept { return vstate_ = 0, data(); }
  iterator end() noexcept { return vstate_ = 0, data() + n_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + n_; }
  Value& operator[](size_type i) noexcept { return vstate_ = 0, data()[i]; }
  const Value& operator[](size_type i) const noexcept { return data()[i]; }
  Value& front() noexcept { return vstate_ = 0, data()[0]; }
  const Value& front() const noexcept { return data()[0]; }
  Value& back() noexcept { return vstate_ = 0, data()[n_ - 1]; }
  const Value& back() const noexcept { return data()[n_ - 1]; }

  void reserve(size_type n) {
    if (n > capacity()) grow(n);
  }
  size_type capacity() const noexcept { return spilled_ ? sp_.cap : kInline; }
  template <class... A>
  Value& emplace_back(A&&... a) {
    // Values added one at a time go to a block of three at once.
    if (n_ == capacity()) grow(std::max<std::size_t>(std::size_t{n_} * 2, kBlock));
    vstate_ = 0;
    Value* p = std::construct_at(data() + n_, std::forward<A>(a)...);
    ++n_;
    return *p;
  }
  void push_back(const Value& v) { emplace_back(v); }
  void push_back(Value&& v) { emplace_back(std::move(v)); }

  friend bool operator==(const KeyVals& a, const KeyVals& b) {
    return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
  }

  // The value hash and its class, as `vhash_state` codes: 1 exact (every
  // value an integer, text or boolean), 2 never (a null: matches nothing),
  // 3 inexact (a double or decimal, which match across kinds).
  static constexpr uint8_t kExact = 1, kNever = 2, kInexact = 3;
  uint8_t vhash_state(uint64_t& h) const {
    if (vstate_ == 0) compute_vhash();
    h = vhash_;
    return vstate_;
  }

  // The value hash built up value by value, for a key builder that knows
  // each value's kind as it writes it (see `set_vhash`): start from
  // `vhash_seed(size)`, fold each value's part in with `vhash_step`. An exact
  // key's hash is the same however it was worked out.
  static uint64_t vhash_seed(std::size_t n) noexcept { return 0x9e3779b97f4a7c15ull ^ n; }
  static uint64_t vhash_step(uint64_t h, uint64_t part) noexcept { return store::hash_mix(h, part); }
  static uint64_t vhash_i64(int64_t i) noexcept { return store::hash_mix(1, static_cast<uint64_t>(i)); }
  static uint64_t vhash_bool(bool b) noexcept { return b ? 3 : 4; }
  // Key texts are mostly short names: eight bytes at a time through the
  // same mixer as the other kinds, the last few bytes gathered by loads
  // within the text (no copy call), the kind and length folded into the
  // start so that a text of up to eight bytes costs one mix.
  static uint64_t vhash_text(std::string_view t) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    const std::size_t n = t.size();
    uint64_t h = (static_cast<uint64_t>(n) << 8) | 2;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = store::hash_mix(h, w);
    }
    const std::size_t r = n - i;
    if (r == 0) return h;
    uint64_t w;
    if (r >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p + i, 4);
      std::memcpy(&hi, p + i + r - 4, 4);
      w = lo | (static_cast<uint64_t>(hi) << (8 * (r - 4)));
    } else {
      w = p[i] | (static_cast<uint64_t>(p[i + r / 2]) << (8 * (r / 2))) |
          (static_cast<uint64_t>(p[i + r - 1]) << (8 * (r - 1)));
    }
    return store::hash_mix(h, w);
  }
  // Records the hash (and class) a builder worked out with the helpers
  // above, after its last write: mutable access forgets it again.
  void set_vhash(uint64_t h, uint8_t state) const noexcept {
    vhash_ = h;
    vstate_ = state;
  }

 private:
  Value* inline_data() noexcept { return std::launder(reinterpret_cast<Value*>(in_)); }
  const Value* inline_data() const noexcept { return std::launder(reinterpret_cast<const Value*>(in_)); }

  void destroy() noexcept {
    if (!spilled_) {
      // Inline (or moved from): only a text value holds anything.
      static_assert(std::is_trivially_destructible_v<store::Dec> && std::is_trivially_destructible_v<store::Null>);
      Value* v = inline_data();
      for (uint32_t i = 0; i < n_; ++i)
        if (v[i].is_str()) std::destroy_at(v + i);
      n_ = 0;
      return;
    }
    std::destroy_n(sp_.heap, n_);
    release_heap();
    n_ = 0;
  }
  // Takes o's values: a heap buffer changes hands, inline values are moved.
  [[gnu::always_inline]] void steal(KeyVals& o) noexcept {
    if (o.spilled_) {
      sp_ = o.sp_;
      spilled_ = true;
      n_ = o.n_;
      o.spilled_ = false;
      o.n_ = 0;
      return;
    }
    Value* src = o.inline_data();
    Value* dst = inline_data();
    for (uint32_t i = 0; i < o.n_; ++i) {
      if (src[i].is_str()) {
        std::construct_at(dst + i, std::move(src[i]));
        std::destroy_at(src + i);
      } else {
        // Every other kind holds plain bytes: the value is copied whole and
        // the source needs no destruction.
        std::memcpy(static_cast<void*>(dst + i), static_cast<const void*>(src + i), sizeof(Value));
      }
    }
    n_ = o.n_;
    o.n_ = 0;
  }
  void grow(size_type want) {
    size_type cap = std::max<size_type>(want, kBlock2);
    Value* p = cap <= kBlock ? block_take(cap == kBlock) : std::allocator<Value>().allocate(cap);
    Value* old = data();
    for (uint32_t i = 0; i < n_; ++i) std::construct_at(p + i, std::move(old[i]));
    std::destroy_n(old, n_);
    release_heap();
    sp_.heap = p;
    sp_.cap = static_cast<uint32_t>(cap);
    spilled_ = true;
  }
  void release_heap() noexcept {
    if (!spilled_) return;
    if (sp_.cap <= kBlock)
      block_give(sp_.heap, sp_.cap == kBlock);
    else
      std::allocator<Value>().deallocate(sp_.heap, sp_.cap);
    spilled_ = false;
  }

  // The per-thread free lists of spill blocks (raw storage for kBlock2 or
  // kBlock values, one list each), linked through the blocks themselves.
  // Bounded: a peak of keys returns its blocks to the heap beyond the bound.
  // Off under the address sanitizer, so that a block used after its key let
  // it go is still caught.
  //
  // The list is one trivially constructed and destroyed thread-local, so a
  // take or give costs a single thread-local look-up (no guard, no wrapper).
  // Its blocks go back to the heap as the thread ends, through `Reaper`,
  // which is touched once per thread, on the first give. A key can outlive
  // its thread's list (one destroyed by a static's destructor at exit, after
  // the thread's locals are gone): `gone`, set as the reaper runs, sends
  // such keys straight to the heap.
  // `big` picks the list of kBlock-value blocks.
  static constexpr uint32_t kBlock2 = 2;  // values of the smaller pooled spill block
  static constexpr uint32_t block_size(bool big) noexcept { return big ? kBlock : kBlock2; }
  struct FreeBlocks {
    void* head[2];
    uint32_t n[2];
    bool reaper;  // the thread's Reaper is constructed
    bool gone;    // the thread's Reaper has run
  };
  static FreeBlocks& free_blocks() noexcept {
    static_assert(std::is_trivially_destructible_v<FreeBlocks>);
    thread_local constinit FreeBlocks f{{nullptr, nullptr}, {0, 0}, false, false};
    return f;
  }
  struct Reaper {
    ~Reaper() {
      FreeBlocks& f = free_blocks();
      for (int big = 0; big < 2; ++big) {
        while (f.head[big]) {
          void* next = *static_cast<void**>(f.head[big]);
          std::allocator<Value>().deallocate(static_cast<Value*>(f.head[big]), block_size(big));
          f.head[big] = next;
        }
        f.n[big] = 0;
      }
      f.gone = true;
    }
  };
  static constexpr uint32_t kPoolMax = 4096;
#if defined(__SANITIZE_ADDRESS__)
  static Value* block_take(bool big) { return std::allocator<Value>().allocate(block_size(big)); }
  static void block_give(Value* p, bool big) noexcept { std::allocator<Value>().deallocate(p, block_size(big)); }
#else
  static Value* block_take(bool big) {
    FreeBlocks& f = free_blocks();
    void*& head = f.head[big];
    if (!head) return std::allocator<Value>().allocate(block_size(big));
    void* p = head;
    head = *static_cast<void**>(p);
    --f.n[big];
    return static_cast<Value*>(p);
  }
  static void block_give(Value* p, bool big) noexcept {
    FreeBlocks& f = free_blocks();
    if (f.n[big] >= kPoolMax || f.gone) {
      std::allocator<Value>().deallocate(p, block_size(big));
      return;
    }
    if (!f.reaper) {
      f.reaper = true;
      thread_local Reaper r;
      (void)r;
    }
    *reinterpret_cast<void**>(p) = f.head[big];
    f.head[big] = p;
    ++f.n[big];
  }
#endif

  void compute_vhash() const {
    uint64_t h = vhash_seed(size());
    uint8_t st = kExact;
    for (const Value& v : *this) {
      uint64_t x;
      if (const int64_t* i = v.if_i64()) x = vhash_i64(*i);
      else if (const std::string* s = v.if_str()) x = vhash_text(*s);
      else if (const bool* b = v.if_bool()) x = vhash_bool(*b);
      else if (v.is_null()) {
        st = kNever;
        break;
      } else {
        st = kInexact;
        break;
      }
      h = vhash_step(h, x);
    }
    vhash_ = h;
    vstate_ = st;
  }

  struct Spill {
    Value* heap;
    uint32_t cap;
  };
  union {
    alignas(Value) unsigned char in_[kInline * sizeof(Value)];  // the values, when not spilled
    Spill sp_;                                                   // their block, when spilled
  };
  mutable uint64_t vhash_ = 0;
  uint32_t n_ = 0;
  mutable uint8_t vstate_ = 0;  // 0: not worked out yet
  bool spilled_ = false;
};
static_assert(sizeof(KeyVals) <= 64);
using Key = std::optional<KeyVals>;

// Position hint carried by staged entries. The lists never interpret it.
using Pos = std::optional<std::size_t>;

// Index of a child in `Node::children`. Kept 32-bit in the child lists.
using ChildIdx = uint32_t;

// Tuple hash (a tuple's own, kept with it); also hashes a run of fact ids
// the same way, so that maps with `TupleEq` can be probed with a part of a
// longer tuple without a copy.
struct TupleHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const FactId> t) const noexcept { return tuple_hash_of(t.data(), t.size()); }
  std::size_t operator()(const Tuple& t) const noexcept { return t.hash(); }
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

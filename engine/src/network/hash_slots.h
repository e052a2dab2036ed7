// HashSlots: an open-addressing table from a 64-bit hash to a 32-bit value,
// for the indexes that key entries by a precomputed hash and resolve equal
// hashes themselves (the left tuple table, the memories' key index).
// HashSlots32 keeps only the low 32 bits of a hash: for the indexes of the
// network's nodes, which compare the entries a hash leads to anyway, an
// eight-byte slot halves the table every node keeps.
//
// Linear probing over a power-of-two array of (hash, value) pairs, at most
// half full, with backward-shift deletion (no tombstones). Unlike a library
// table its slot for a hash is known before the look-up, so a batch can
// `prefetch` the slots of the hashes it is about to touch and have their
// cache misses overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "store/fault.h"

namespace varlox::network {

template <class KeyT>
class BasicHashSlots {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots in all (a power of two, or none).
  std::size_t capacity() const { return slots_.size(); }

  // The value of a hash (null: none).
  const uint32_t* find(uint64_t h) const {
    if (size_ == 0) return nullptr;
    const KeyT k = key_of(h);
    for (std::size_t i = k & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == k) return &s.val;
      if (s.key == 0) return nullptr;
    }
  }
  uint32_t* find(uint64_t h) { return const_cast<uint32_t*>(std::as_const(*this).find(h)); }

  // The value of a hash, made with `v` when it has none (true: made). The
  // reference stays valid until the next insertion or removal.
  std::pair<uint32_t*, bool> try_emplace(uint64_t h, uint32_t v) {
    if ((size_ + 1) * 2 > slots_.size()) grow(size_ + 1);
    const KeyT k = key_of(h);
    std::size_t i = k & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == k) return {&s.val, false};
      if (s.key == 0) break;
    }
    slots_[i] = Slot{k, v};
    ++size_;
    return {&slots_[i].val, true};
  }

  // Removes a hash; false when it was not there.
  bool erase(uint64_t h) {
    if (size_ == 0) return false;
    const KeyT k = key_of(h);
    std::size_t i = k & mask_;
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == k) break;
      if (slots_[i].key == 0) return false;
    }
    // Backward shift: later members of the probe run move up into the hole
    // when their home slot does not lie between the hole and them.
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      const Slot& s = slots_[j];
      if (s.key == 0) break;
      const std::size_t home = s.key & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = s;
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }

  // Room for n entries in all without growing.
  void reserve(std::size_t n) {
    if (n * 2 > slots_.size()) grow(n);
  }

  void clear() {
    if (size_ == 0) return;
    for (Slot& s : slots_) s = Slot{};
    size_ = 0;
  }

  // Starts loading the slot of a hash into the cache.
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[key_of(h) & mask_]);
  }

  // Every (hash, value) in slot order. The hashes given are the stored
  // ones, equal to the inserted ones except that 0 reads as 1.
  template <class F>
  void for_each(F&& f) const {
    if (size_ == 0) return;
    for (const Slot& s : slots_)
      if (s.key != 0) f(s.key, s.val);
  }
  template <class F>
  void for_each_mut(F&& f) {
    if (size_ == 0) return;
    for (Slot& s : slots_)
      if (s.key != 0) f(s.val);
  }

  // The stored form of a hash (what a table keyed alongside this one
  // should key by): the bits kept, where 0, which marks an empty slot,
  // reads as 1.
  static uint64_t stored(uint64_t h) { return key_of(h); }

 private:
  static KeyT key_of(uint64_t h) {
    const auto k = static_cast<KeyT>(h);
    return k == 0 ? 1 : k;
  }
  struct Slot {
    KeyT key = 0;
    uint32_t val = 0;
  };

  void grow(std::size_t n) {
    std::size_t cap = slots_.empty() ? 16 : slots_.size();
    while (cap < n * 2) cap *= 2;
    check(cap <= (std::size_t{1} << 40), "hash index too large");
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(cap));
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.key == 0) continue;
      std::size_t i = s.key & mask_;
      while (slots_[i].key != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

using HashSlots = BasicHashSlots<uint64_t>;
using HashSlots32 = BasicHashSlots<uint32_t>;

}  // namespace varlox::network

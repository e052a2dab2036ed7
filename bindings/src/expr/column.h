// The columns the expression kernels read and write: immutable Arrow-layout
// arrays of the four expression types, shared by reference counting.
//
// Layout is Arrow's: an optional validity bitmap (LSB bit order, absent when
// every element is valid), a value buffer (int64 / double elements, a bit per
// element for Boolean, int32 offsets for Utf8) and, for Utf8, the byte data.
// `offset` is the logical start inside the buffers (elements, or bits for
// Boolean values and validity). A column never changes after it is made;
// `keep` holds whatever owns the memory (kernel output or an imported Arrow
// array), so handing a column on never copies its buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "expr/ex.h"

namespace varlox::expr {

// A failure of a column operation (a result too large for 32-bit string
// offsets); its text follows the callers' "... failed: {}" prefixes.
struct ArrowError {
  std::string text;
};

struct Column {
  Dt type = Dt::I64;
  int64_t length = 0;
  int64_t offset = 0;
  int64_t null_count = 0;            // exact; 0 when `validity` is null
  const uint8_t* validity = nullptr; // null: no nulls
  const void* values = nullptr;      // int64/double/bits/int32 offsets
  const uint8_t* data = nullptr;     // Utf8 bytes
  std::shared_ptr<const void> keep;  // owner of the memory above
  bool foreign = false;              // `keep` is a view's source (arrow_bridge)

  const int64_t* i64() const { return static_cast<const int64_t*>(values) + offset; }
  const double* f64() const { return static_cast<const double*>(values) + offset; }
  const uint8_t* bits() const { return static_cast<const uint8_t*>(values); }
  const int32_t* offsets() const { return static_cast<const int32_t*>(values) + offset; }
  bool is_valid(int64_t i) const {
    return validity == nullptr || ((validity[(offset + i) >> 3] >> ((offset + i) & 7)) & 1);
  }
  bool bool_at(int64_t i) const {
    return (bits()[(offset + i) >> 3] >> ((offset + i) & 7)) & 1;
  }
  std::string_view str_at(int64_t i) const {
    const int32_t* o = offsets();
    return {reinterpret_cast<const char*>(data) + o[i], static_cast<size_t>(o[i + 1] - o[i])};
  }
};

using ColumnRef = std::shared_ptr<const Column>;

inline bool get_bit(const uint8_t* p, int64_t i) { return (p[i >> 3] >> (i & 7)) & 1; }
inline void set_bit(uint8_t* p, int64_t i) { p[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }
inline void put_bit(uint8_t* p, int64_t i, bool v) {
  uint8_t m = static_cast<uint8_t>(1u << (i & 7));
  p[i >> 3] = v ? (p[i >> 3] | m) : (p[i >> 3] & ~m);
}
inline int64_t bitmap_bytes(int64_t n) { return ((n + 63) / 64) * 8; }

// Bits [64w, 64w + 64) of an offset-0 bitmap of n bits (bits past n are
// unspecified); reads no byte past (n + 7) / 8, so foreign bitmaps of the
// minimal size are safe.
inline uint64_t bit_word(const uint8_t* p, int64_t w, int64_t n) {
  uint64_t x = 0;
  int64_t first = w * 8;
  int64_t avail = (n + 7) / 8 - first;
  if (avail >= 8) {
    std::memcpy(&x, p + first, 8);
  } else {
    for (int64_t k = 0; k < avail; ++k) x |= static_cast<uint64_t>(p[first + k]) << (8 * k);
  }
  return x;
}

// Memory for a column under construction: up to three 64-byte aligned
// buffers, released together when the last column holding them goes.
class Storage {
 public:
  ~Storage();
  uint8_t* validity = nullptr;
  uint8_t* values = nullptr;
  uint8_t* data = nullptr;
  int64_t data_cap = 0;
};

// Allocates 64-byte aligned memory of at least `bytes` bytes (never null);
// release it with free_bytes.
uint8_t* alloc_bytes(int64_t bytes);
void free_bytes(uint8_t* p);
// Grows `data` of `st` to at least `need` bytes, keeping its contents.
void grow_data(Storage& st, int64_t used, int64_t need);

// A column being built: fill `st`, then `finish`.
struct ColumnBuilder {
  Dt type;
  int64_t length;
  std::shared_ptr<Storage> st = std::make_shared<Storage>();

  ColumnBuilder(Dt t, int64_t n);
  // Allocates the validity bitmap, all bits set (valid).
  uint8_t* with_validity();
  // Allocates the validity bitmap, all bits clear (null).
  uint8_t* with_validity_clear();
  int64_t* i64() { return reinterpret_cast<int64_t*>(st->values); }
  double* f64() { return reinterpret_cast<double*>(st->values); }
  uint8_t* bits() { return st->values; }
  int32_t* offsets() { return reinterpret_cast<int32_t*>(st->values); }
  // Finishes the column; counts the nulls of the validity bitmap when one
  // was made (and drops it when nothing is null).
  ColumnRef finish(int64_t data_bytes = 0);
};

// Count of set bits in bits [off, off + n) of `p`.
int64_t count_bits(const uint8_t* p, int64_t off, int64_t n);
// Copies bits [src_off, src_off + n) of `src` to bits [0, n) of `dst`.
void copy_bits(uint8_t* dst, const uint8_t* src, int64_t src_off, int64_t n);

// The validity of the element-wise combination of `a` and `b` (each of
// length n, or a one-element scalar standing for every row when *_scalar):
// null when either side is null. Returns nullptr when no result is null;
// otherwise writes into the builder's bitmap.
uint8_t* and_validity(ColumnBuilder& out, const Column& a, bool a_scalar, const Column& b,
                      bool b_scalar, int64_t n);

// One-element columns for literals.
ColumnRef scalar_i64(int64_t v);
ColumnRef scalar_f64(double v);
ColumnRef scalar_bool(bool v);
ColumnRef scalar_utf8(std::string_view v);

// `n` copies of element 0 of `c` (a null element gives n nulls).
ColumnRef repeat(const Column& c, int64_t n);

// A row mask: the rows where a Boolean column is true (null counts as
// false), as a bitmap at offset 0 with its number of set bits.
struct Mask {
  std::shared_ptr<Storage> st;
  const uint8_t* bits = nullptr;
  int64_t length = 0;
  int64_t count = 0;
};
Mask mask_of(const Column& pred);
// The rows of `c` (of the mask's length) whose mask bit is set, in order.
ColumnRef filter(const ColumnRef& c, const Mask& m);

// The rows of `parts` (all of one type) one after another.
ColumnRef concat(const Column* const* parts, size_t n, Dt type);

}  // namespace varlox::expr

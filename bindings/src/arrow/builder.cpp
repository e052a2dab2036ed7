/*
 * Builds immutable Arrow arrays, either row by row through the typed builders or in whole-array
 * passes that concatenate, pick rows or convert strings to Utf8. The builders write into growable
 * 64-byte aligned ByteBuffers and a validity bitmap that comes into being at the first null. Their
 * `finish` hands the bytes over to shared Buffers without copying and passes them to
 * `Array::make`, which checks the array invariants. The whole-array helpers size their output
 * first and then fill it, using StringBuilder where string rows are rebuilt. Finishing empties a
 * builder, so its null count has to be read before its bitmap is finished.
 */
#include "arrow/builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

namespace varlox::arrow {

// ---- ByteBuffer -------------------------------------------------------------

namespace {

// Memory from here must be freed with the same 64-byte alignment argument, as ByteBuffer does;
// `own_aligned` expects such a block too.
uint8_t* alloc64(int64_t n) {
  return static_cast<uint8_t*>(::operator new(static_cast<std::size_t>(n), std::align_val_t{64}));
}

}  // namespace

// The source is left null with zero size and capacity, so its destructor frees nothing and it can
// be filled again.
ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  // Without this test, a self-move would free the block and then lose its pointer.
  if (this != &o) {
    if (data_) ::operator delete(data_, std::align_val_t{64});
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  if (data_) ::operator delete(data_, std::align_val_t{64});
}

// Never shrinks. Growth moves the bytes to a new block, so pointers taken from `data()` earlier
// dangle afterwards.
void ByteBuffer::reserve(int64_t bytes) {
  if (bytes <= cap_) return;
  // Rounds the capacity up to a multiple of 64: 65 becomes 128, while 64 stays 64.
  int64_t cap = (bytes + 63) & ~int64_t{63};
  uint8_t* p = alloc64(cap);
  if (size_ > 0) std::memcpy(p, data_, static_cast<std::size_t>(size_));
  if (data_) ::operator delete(data_, std::align_val_t{64});
  data_ = p;
  cap_ = cap;
}

void ByteBuffer::reserve_more(int64_t n) {
  // A negative `n` is refused first, which keeps the subtraction from overflowing; the limit then
  // keeps `size_ + n` in range.
  if (n < 0 || size_ > std::numeric_limits<int64_t>::max() / 2 - n) throw std::bad_alloc();
  // At least doubling keeps repeated appends at amortised constant cost. With capacity 64, size 60
  // and `n` 10, the 70 bytes needed lead to a capacity of 128.
  reserve(std::max(size_ + n, std::max<int64_t>(cap_ * 2, 64)));
}

// Returns the start of the added bytes, valid until the next growth. The block comes uninitialised
// from `operator new`, so the new bytes are cleared here.
uint8_t* ByteBuffer::grow_zeroed(int64_t n) {
  if (size_ + n > cap_) reserve_more(n);
  uint8_t* p = data_ + size_;
  if (n > 0) std::memset(p, 0, static_cast<std::size_t>(n));
  size_ += n;
  return p;
}

void ByteBuffer::resize_zeroed(int64_t n) {
  if (n > size_) {
    grow_zeroed(n - size_);
  } else {
    // Shrinking only lowers the size; the capacity stays, and a later `grow_zeroed` clears the
    // bytes again before they are reused.
    size_ = n;
  }
}

Buffer ByteBuffer::finish() {
  // Even with no bytes written, a block is allocated so that the Buffer has a non-null pointer;
  // `Buffer::empty()` tests the pointer, not the size.
  if (data_ == nullptr) reserve(64);
  // Ownership of the block passes to the shared owner here. The fields are cleared next so that
  // the destructor does not free it a second time.
  Buffer b(data_, size_, own_aligned(data_));
  data_ = nullptr;
  size_ = cap_ = 0;
  return b;
}

// ---- ValidityBuilder --------------------------------------------------------

void ValidityBuilder::set(int64_t row, bool v) {
  // Bytes needed to hold bit `row`: row 7 needs 1, row 8 needs 2.
  int64_t need = row / 8 + 1;
  if (bits_.size() < need) {
    // New bytes start as "valid" (all ones); the caller clears what is null.
    int64_t old = bits_.size();
    // `old` is taken before the resize because only the added bytes may be filled with ones;
    // earlier bytes already hold recorded nulls.
    bits_.resize_zeroed(need);
    std::memset(bits_.data() + old, 0xFF, static_cast<std::size_t>(need - old));
  }
  uint8_t mask = static_cast<uint8_t>(1u << (row & 7));
  if (v) {
    bits_.data()[row >> 3] |= mask;
  } else {
    bits_.data()[row >> 3] &= static_cast<uint8_t>(~mask);
  }
}

void ValidityBuilder::append_null(int64_t row) {
  // On the first null the bitmap comes into being; `set` fills the bytes it
  // adds with ones, so every earlier row reads as valid.
  if (nulls_ == 0) bits_.reserve(std::max<int64_t>((reserve_ + 7) / 8, row / 8 + 1));
  set(row, false);
  // Counts calls, not cleared bits, so each row may be passed at most once.
  ++nulls_;
}

Buffer ValidityBuilder::finish(int64_t rows) {
  // With no nulls the result is a Buffer with a null pointer, which is how an Array marks the
  // no-null fast path.
  if (nulls_ == 0) {
    bits_ = ByteBuffer();
    return Buffer();
  }
  // Rows after the last touched byte are valid; bits past the end are zero.
  int64_t need = (rows + 7) / 8;
  // The bitmap may end early when the last rows are valid. With 20 rows and the only null at row
  // 3, it holds 1 byte of the 3 needed, and the other 2 are filled with ones.
  int64_t old = bits_.size();
  if (old < need) {
    bits_.resize_zeroed(need);
    std::memset(bits_.data() + old, 0xFF, static_cast<std::size_t>(need - old));
  }
  // Clears the unused high bits of the last byte. For 10 rows the mask is `(1 << 2) - 1`, or 3,
  // which keeps rows 8 and 9.
  if (rows % 8 != 0) bits_.data()[need - 1] &= static_cast<uint8_t>((1u << (rows % 8)) - 1);
  nulls_ = 0;
  return bits_.finish();
}

// ---- Builders ---------------------------------------------------------------

template <class T>
ArrayPtr PrimitiveBuilder<T>::finish() {
  int64_t n = length_;
  // Read before `validity_.finish`, which sets the count back to zero.
  int64_t nulls = validity_.null_count();
  std::vector<Buffer> bufs;
  bufs.push_back(validity_.finish(n));
  bufs.push_back(values_.finish());
  length_ = 0;
  return Array::make(type_, n, nulls, std::move(bufs));
}

// The definition of `finish` is in this source file, so other translation units can link only
// against these instantiations. A new element type needs its own line here.
template class PrimitiveBuilder<int64_t>;
template class PrimitiveBuilder<double>;
template class PrimitiveBuilder<i128>;

Decimal128Builder::Decimal128Builder(int32_t precision, int32_t scale)
    : PrimitiveBuilder<i128>(DataType::decimal128(precision, scale)) {
  // 38 is the largest number of decimal digits for which every value fits in a signed 128-bit
  // integer.
  if (precision < 1 || precision > 38) {
    throw Error("Invalid argument error: precision " + std::to_string(precision) +
                " is out of range 1..38 for Decimal128");
  }
  // Stricter than imported data, where the scale may be negative. (10, 2) passes; (5, 6) is
  // refused.
  if (scale < 0 || scale > precision) {
    throw Error("Invalid argument error: scale " + std::to_string(scale) + " is out of range 0.." +
                std::to_string(precision) + " for Decimal128");
  }
}

void BooleanBuilder::reserve(int64_t rows) {
  bits_.reserve((rows + 7) / 8);
  validity_.reserve(rows);
}

void BooleanBuilder::append(bool v) {
  validity_.append_valid(length_);
  // A new zeroed byte is added at rows 0, 8, 16 and so on, so a false value needs no write.
  if (length_ % 8 == 0) bits_.grow_zeroed(1);
  if (v) bits_.data()[length_ >> 3] |= static_cast<uint8_t>(1u << (length_ & 7));
  ++length_;
}

void BooleanBuilder::append_null() {
  validity_.append_null(length_);
  // A null row still takes a value bit, left at 0, so that value bits and validity bits stay
  // aligned by row.
  if (length_ % 8 == 0) bits_.grow_zeroed(1);
  ++length_;
}

ArrayPtr BooleanBuilder::finish() {
  int64_t n = length_;
  int64_t nulls = validity_.null_count();
  std::vector<Buffer> bufs;
  bufs.push_back(validity_.finish(n));
  bufs.push_back(bits_.finish());
  length_ = 0;
  return Array::make(DataType::boolean(), n, nulls, std::move(bufs));
}

StringBuilder::StringBuilder() {
  // Utf8 needs one more offset than rows, and the first is 0. Each append then adds only the end
  // of its row: "ab", null, "c" gives 0, 2, 2, 3.
  int32_t zero = 0;
  offsets_.append(&zero, 4);
}

void StringBuilder::reserve(int64_t rows, int64_t bytes) {
  offsets_.reserve((rows + 1) * 4);
  data_.reserve(bytes);
  validity_.reserve(rows);
}

void StringBuilder::append(std::string_view s) {
  // The limit is checked before anything is written, so a refused string leaves the builder as it
  // was.
  int64_t end = data_.size() + static_cast<int64_t>(s.size());
  if (end > std::numeric_limits<int32_t>::max()) {
    throw Error("Invalid argument error: string data exceeds the 2 GiB limit of Utf8 offsets");
  }
  validity_.append_valid(length_);
  data_.append(s.data(), static_cast<int64_t>(s.size()));
  int32_t o = static_cast<int32_t>(end);
  offsets_.append(&o, 4);
  ++length_;
}

void StringBuilder::append_null() {
  validity_.append_null(length_);
  // Repeating the current end gives the null row a length of zero.
  int32_t o = static_cast<int32_t>(data_.size());
  offsets_.append(&o, 4);
  ++length_;
}

ArrayPtr StringBuilder::finish() {
  int64_t n = length_;
  int64_t nulls = validity_.null_count();
  std::vector<Buffer> bufs;
  bufs.push_back(validity_.finish(n));
  bufs.push_back(offsets_.finish());
  bufs.push_back(data_.finish());
  length_ = 0;
  // Puts the leading offset back so the builder can be used again, as the constructor did.
  int32_t zero = 0;
  offsets_.append(&zero, 4);
  return Array::make(DataType::utf8(), n, nulls, std::move(bufs));
}

// ---- Whole-array helpers ----------------------------------------------------

namespace {

// Appends `n` validity bits of `src` (null = all valid) to `dst` at `at`.
void copy_bits(const uint8_t* src, int64_t n, uint8_t* dst, int64_t at) {
  // Bits are only ever set, never cleared, so `dst` must start out zeroed. With `at` 3, source bit
  // 6 lands in bit 1 of byte 1.
  for (int64_t i = 0; i < n; ++i) {
    bool v = src == nullptr || ((src[i >> 3] >> (i & 7)) & 1);
    int64_t j = at + i;
    if (v) dst[j >> 3] |= static_cast<uint8_t>(1u << (j & 7));
  }
}

}  // namespace

ArrayPtr concat(const std::vector<ArrayPtr>& parts) {
  if (parts.empty()) throw Error("concat of no arrays");
  // A single part is shared as it is, before the type checks, so this path also accepts opaque
  // arrays and all string types.
  if (parts.size() == 1) return parts[0];
  const DataType& t = parts[0]->type();
  int64_t n = 0, nulls = 0;
  for (const ArrayPtr& p : parts) {
    // Decimal128 types with different precision or scale count as different, since raw values are
    // copied without rescaling.
    if (p->is_opaque() || !(p->type() == t)) throw Error("concat of arrays of different types");
    n += p->length();
    nulls += p->null_count();
  }
  Buffer validity;
  if (nulls > 0) {
    validity = Buffer::allocate_zeroed((n + 7) / 8);
    int64_t at = 0;
    for (const ArrayPtr& p : parts) {
      // Writing through the const pointer is sound because the buffer was just allocated here and
      // no array holds it yet.
      copy_bits(p->validity(), p->length(), const_cast<uint8_t*>(validity.data()), at);
      at += p->length();
    }
  }
  std::vector<Buffer> bufs;
  bufs.push_back(validity);
  switch (t.id) {
    case TypeId::Boolean: {
      Buffer bits = Buffer::allocate_zeroed((n + 7) / 8);
      int64_t at = 0;
      for (const ArrayPtr& p : parts) {
        uint8_t* d = const_cast<uint8_t*>(bits.data());
        for (int64_t i = 0; i < p->length(); ++i, ++at) {
          // `at` runs on across the parts, so a part may begin in the middle of a byte.
          if (p->bool_value(i)) d[at >> 3] |= static_cast<uint8_t>(1u << (at & 7));
        }
      }
      bufs.push_back(bits);
      break;
    }
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: {
      // Offsets restart in every part, so the rows are appended again to get one continuous run.
      // The builder makes its own validity bitmap, hence the return without the shared ending
      // below.
      StringBuilder b;
      int64_t bytes = 0;
      for (const ArrayPtr& p : parts)
        for (int64_t i = 0; i < p->length(); ++i) bytes += static_cast<int64_t>(p->str(i).size());
      b.reserve(n, bytes);
      for (const ArrayPtr& p : parts)
        for (int64_t i = 0; i < p->length(); ++i) {
          if (p->is_null(i)) {
            b.append_null();
          } else {
            b.append(p->str(i));
          }
        }
      if (t.id == TypeId::Utf8) return b.finish();
      throw Error("concat of non-Utf8 strings: convert with to_utf8 first");
    }
    default: {
      int w = t.byte_width();
      // Width 0 means there is no flat run of values to copy, as for Struct.
      if (w == 0) throw Error("concat of an unsupported type " + t.name());
      Buffer vals = Buffer::allocate_zeroed(n * w);
      int64_t at = 0;
      for (const ArrayPtr& p : parts) {
        // An empty part may have no value bytes, and `memcpy` must not get a null pointer even for
        // zero bytes.
        if (p->length() > 0) {
          std::memcpy(const_cast<uint8_t*>(vals.data()) + at, p->buffers()[1].data(),
                      static_cast<std::size_t>(p->length() * w));
        }
        at += p->length() * w;
      }
      bufs.push_back(vals);
      break;
    }
  }
  return Array::make(t, n, nulls, std::move(bufs));
}

// Row k of the result is row `idx[k]` of `a`; indices may repeat and come in any order.
ArrayPtr take(const Array& a, const std::vector<int64_t>& idx) {
  if (a.is_opaque()) throw Error("take of an unsupported type " + a.type().name());
  const int64_t n = static_cast<int64_t>(idx.size());
  // All indices are checked up front because the loops below read the source without bounds
  // checks.
  for (int64_t i : idx)
    if (i < 0 || i >= a.length()) throw Error("take index out of bounds");
  Buffer validity;
  int64_t nulls = 0;
  if (a.null_count() > 0) {
    validity = Buffer::allocate_zeroed((n + 7) / 8);
    uint8_t* d = const_cast<uint8_t*>(validity.data());
    for (int64_t k = 0; k < n; ++k) {
      if (a.is_valid(idx[k])) {
        d[k >> 3] |= static_cast<uint8_t>(1u << (k & 7));
      } else {
        // Nulls are counted per taken row, so a null row picked twice counts twice.
        ++nulls;
      }
    }
  }
  const DataType& t = a.type();
  std::vector<Buffer> bufs;
  bufs.push_back(validity);
  switch (t.id) {
    case TypeId::Boolean: {
      Buffer bits = Buffer::allocate_zeroed((n + 7) / 8);
      uint8_t* d = const_cast<uint8_t*>(bits.data());
      for (int64_t k = 0; k < n; ++k)
        if (a.bool_value(idx[k])) d[k >> 3] |= static_cast<uint8_t>(1u << (k & 7));
      bufs.push_back(bits);
      break;
    }
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: {
      // The result is Utf8 for all three string types, so the output type can differ from the
      // input type. Repeated indices can push the text past the Utf8 limit even when the source is
      // within it, and then the builder throws.
      StringBuilder b;
      int64_t bytes = 0;
      for (int64_t i : idx) bytes += static_cast<int64_t>(a.str(i).size());
      b.reserve(n, bytes);
      for (int64_t i : idx) {
        if (a.is_null(i)) {
          b.append_null();
        } else {
          b.append(a.str(i));
        }
      }
      return b.finish();
    }
    default: {
      int w = t.byte_width();
      if (w == 0) throw Error("take of an unsupported type " + t.name());
      Buffer vals = Buffer::allocate_zeroed(n * w);
      uint8_t* d = const_cast<uint8_t*>(vals.data());
      const uint8_t* s = a.buffers()[1].data();
      for (int64_t k = 0; k < n; ++k) std::memcpy(d + k * w, s + idx[k] * w, static_cast<std::size_t>(w));
      bufs.push_back(vals);
      break;
    }
  }
  return Array::make(t, n, nulls, std::move(bufs));
}

ArrayPtr to_utf8(const ArrayPtr& a) {
  if (a->type().id == TypeId::Utf8) return a;
  if (a->type().id != TypeId::LargeUtf8 && a->type().id != TypeId::Utf8View) {
    throw Error("to_utf8 of a non-string type " + a->type().name());
  }
  // Per type, one pass for the length of the text and one copying it: a
  // null row keeps no bytes, and the validity bitmap is shared.
  const Array& x = *a;
  const int64_t n = x.length();
  const uint8_t* valid = x.validity();
  // `str` maps a row number to its text and is called only for valid rows, so the offsets or views
  // of null rows are never followed.
  auto copy = [&](auto str) {
    int64_t bytes = 0;
    for (int64_t i = 0; i < n; ++i)
      if (valid == nullptr || ((valid[i >> 3] >> (i & 7)) & 1)) bytes += static_cast<int64_t>(str(i).size());
    // Checked before the copy, so the 32-bit running position `at` cannot overflow.
    if (bytes > std::numeric_limits<int32_t>::max()) {
      throw Error("Invalid argument error: string data exceeds the 2 GiB limit of Utf8 offsets");
    }
    Buffer offsets = Buffer::allocate_zeroed((n + 1) * 4);
    Buffer data = Buffer::allocate_zeroed(bytes);
    auto* o = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(offsets.data()));
    auto* d = const_cast<uint8_t*>(data.data());
    int32_t at = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (valid == nullptr || ((valid[i >> 3] >> (i & 7)) & 1)) {
        const std::string_view s = str(i);
        std::memcpy(d + at, s.data(), s.size());
        at += static_cast<int32_t>(s.size());
      }
      // Written for null rows too, repeating the previous end. `o[0]` stays 0 from the zeroed
      // allocation.
      o[i + 1] = at;
    }
    return Array::make(DataType::utf8(), n, x.null_count(), {x.buffers()[0], offsets, data});
  };
  if (x.type().id == TypeId::LargeUtf8) {
    const int64_t* off = x.offsets64();
    const char* chars = reinterpret_cast<const char*>(x.str_data());
    return copy([off, chars](int64_t i) {
      return std::string_view(chars + off[i], static_cast<std::size_t>(off[i + 1] - off[i]));
    });
  }
  const std::vector<Buffer>& bufs = x.buffers();
  const uint8_t* views = bufs[1].data();
  return copy([views, &bufs](int64_t i) {
    const uint8_t* v = views + 16 * i;
    int32_t len;
    std::memcpy(&len, v, 4);
    // A view is 16 bytes: the length, then either up to 12 bytes of text in place, or a 4-byte
    // prefix, a buffer index and an offset.
    if (len <= 12) return std::string_view(reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len));
    int32_t buf, off;
    std::memcpy(&buf, v + 8, 4);
    std::memcpy(&off, v + 12, 4);
    // Slots 0 and 1 hold validity and views, so data buffer 0 is slot 2. A view with index 1 and
    // offset 100 reads from byte 100 of `bufs[3]`.
    return std::string_view(reinterpret_cast<const char*>(bufs[2 + buf].data()) + off, static_cast<std::size_t>(len));
  });
}

}  // namespace varlox::arrow

// Builders for the array types the module produces (Int64, Float64, Boolean,
// Utf8, Decimal128) and a few whole-array helpers. A builder appends rows and
// `finish()` hands the bytes over to an immutable Array without copying; the
// builder is empty afterwards and may be reused.
//
// The validity bitmap is allocated only on the first null, so all-valid
// columns carry no bitmap (see the Array invariants in arrow/array.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "arrow/array.h"

namespace varlox::arrow {

// A growable, 64-byte aligned byte buffer. Moves its bytes into a Buffer on
// `finish()` (no copy).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept;
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ~ByteBuffer();

  void reserve(int64_t bytes);
  // Grows the size by `n` zeroed bytes and returns a pointer to them.
  uint8_t* grow_zeroed(int64_t n);
  void append(const void* src, int64_t n) {
    if (size_ + n > cap_) reserve_more(n);
    if (n > 0) std::memcpy(data_ + size_, src, static_cast<std::size_t>(n));
    size_ += n;
  }
  uint8_t* data() { return data_; }
  int64_t size() const { return size_; }
  void resize_zeroed(int64_t n);  // grows or shrinks; new bytes are zero
  Buffer finish();                // hands the bytes over; empty afterwards

 private:
  void reserve_more(int64_t n);
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t cap_ = 0;
};

// Validity bits of a builder: absent until the first null.
class ValidityBuilder {
 public:
  void reserve(int64_t rows) { reserve_ = rows; }
  void append_valid(int64_t row) {
    if (nulls_ > 0) set(row, true);
  }
  void append_null(int64_t row);
  int64_t null_count() const { return nulls_; }
  Buffer finish(int64_t rows);  // empty Buffer when no nulls
 private:
  void set(int64_t row, bool v);
  ByteBuffer bits_;
  int64_t nulls_ = 0;
  int64_t reserve_ = 0;
};

template <class T>
class PrimitiveBuilder {
 public:
  explicit PrimitiveBuilder(DataType type) : type_(std::move(type)) {}
  void reserve(int64_t rows) {
    values_.reserve(rows * static_cast<int64_t>(sizeof(T)));
    validity_.reserve(rows);
  }
  void append(T v) {
    validity_.append_valid(length_);
    values_.append(&v, sizeof(T));
    ++length_;
  }
  void append_null() {
    validity_.append_null(length_);
    T zero{};
    values_.append(&zero, sizeof(T));
    ++length_;
  }
  int64_t length() const { return length_; }
  ArrayPtr finish();

 private:
  DataType type_;
  ByteBuffer values_;
  ValidityBuilder validity_;
  int64_t length_ = 0;
};

class Int64Builder : public PrimitiveBuilder<int64_t> {
 public:
  Int64Builder() : PrimitiveBuilder<int64_t>(DataType::int64()) {}
};
class Float64Builder : public PrimitiveBuilder<double> {
 public:
  Float64Builder() : PrimitiveBuilder<double>(DataType::float64()) {}
};
// Unscaled 128-bit values; precision 1..38 and scale 0..precision (checked by
// the constructor, which throws Error otherwise).
class Decimal128Builder : public PrimitiveBuilder<i128> {
 public:
  Decimal128Builder(int32_t precision, int32_t scale);
};

class BooleanBuilder {
 public:
  void reserve(int64_t rows);
  void append(bool v);
  void append_null();
  int64_t length() const { return length_; }
  ArrayPtr finish();

 private:
  ByteBuffer bits_;
  ValidityBuilder validity_;
  int64_t length_ = 0;
};

class StringBuilder {
 public:
  StringBuilder();
  void reserve(int64_t rows, int64_t bytes);
  // Throws Error when the text would take the 32-bit offsets past their range.
  void append(std::string_view s);
  void append_null();
  int64_t length() const { return length_; }
  ArrayPtr finish();

 private:
  ByteBuffer offsets_;
  ByteBuffer data_;
  ValidityBuilder validity_;
  int64_t length_ = 0;
};

// Whole-array helpers.
// The concatenation of arrays of one type, in order (validity kept). Throws Error for mixed types or an opaque input.
ArrayPtr concat(const std::vector<ArrayPtr>& parts);
// The rows `idx` of `a`, in that order (validity kept). Indexes must be in
// range (checked; Error otherwise).
ArrayPtr take(const Array& a, const std::vector<int64_t>& idx);
// A Utf8 copy of a LargeUtf8 or Utf8View array (a Utf8 array is returned
// shared). Throws Error when the text exceeds 32-bit offsets.
ArrayPtr to_utf8(const ArrayPtr& a);

}  // namespace varlox::arrow

// The binding layer's own columnar representation: immutable,
// reference-counted Arrow arrays, record batches, and the import of Arrow C
// streams. Python-free; the CPython glue is in py/, table/, expr_py/,
// derive_py/, session/ and module/.
//
// Invariants every `Array` holds (checked when it is made, whatever made it:
// a builder, an import, a kernel):
//  - The logical offset is always 0. Imported arrays with a non-zero offset
//    are normalised on import: fixed-width, offset and view pointers are
//    advanced; bitmaps whose offset is not a multiple of 8 are copied so that
//    row 0 is bit 0 of byte 0.
//  - `validity()` is null exactly when `null_count() == 0`; otherwise bit i
//    (LSB first) of it is 1 when row i is valid. Kernels may therefore test
//    `validity() == nullptr` for the no-null fast path.
//  - `buffers()` is the Arrow C layout of the type with offset 0: slot 0 is
//    the validity buffer (possibly empty), then per type:
//      Boolean              [validity, value bits]
//      Int*/UInt*/Float*    [validity, values]
//      Decimal128           [validity, 16-byte little-endian two's complement]
//      Utf8                 [validity, int32 offsets (length+1), bytes]
//      LargeUtf8            [validity, int64 offsets (length+1), bytes]
//      Utf8View             [validity, 16-byte views, data..., int64 sizes]
//      Struct               [validity] plus `children()`
//    Every buffer is at least as long as the rows need; fixed-width buffers
//    are aligned for their element type. Offsets are non-decreasing, start at
//    0 or more, and stay within the byte buffer; every string is valid UTF-8.
//  - Types the module does not read (dates, lists, UInt64 beyond ingest, ...)
//    may be imported as "opaque" arrays: the `DataType` (id `Other`, with its
//    format string) and the length and null count are known, the buffers are
//    not validated and must not be read (`is_opaque()`).
//  - An `Array` never changes after it is made. Buffers are shared between
//    arrays (and with exported streams) by reference counting; the counts are
//    atomic, so the last release may happen on any thread. A buffer either
//    owns its bytes or keeps the imported `ArrowArray` it points into alive
//    (an imported array handed on keeps its whole imported parent alive);
//    releasing never touches Python objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/c_abi.h"

namespace varlox::arrow {

using i128 = __int128;

// A refused or malformed Arrow input, or a refused construction. The text is
// the library's message; callers put it in context ("arrow read: {}", ...).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Utf8View,
  Decimal128,
  Struct,
  Other,  // any other Arrow type: known by its format string only
};

struct DataType {
  TypeId id = TypeId::Null;
  int32_t precision = 0;  // Decimal128 only
  int32_t scale = 0;      // Decimal128 only (may be negative in foreign data)
  std::string format;     // the C Data Interface format string

  static DataType boolean() { return {TypeId::Boolean, 0, 0, "b"}; }
  static DataType int64() { return {TypeId::Int64, 0, 0, "l"}; }
  static DataType float64() { return {TypeId::Float64, 0, 0, "g"}; }
  static DataType utf8() { return {TypeId::Utf8, 0, 0, "u"}; }
  static DataType decimal128(int32_t p, int32_t s);
  // Parses a format string; nested types (Struct) get their children from the
  // schema, not from here. Unknown formats give id `Other`.
  static DataType from_format(std::string_view format);

  // Bytes per value of a fixed-width type (Boolean: 0, meaning bit-packed;
  // variable-width and opaque types: 0).
  int byte_width() const;
  bool is_integer() const { return id >= TypeId::Int8 && id <= TypeId::UInt64; }
  bool is_float() const { return id >= TypeId::Float16 && id <= TypeId::Float64; }
  bool is_string() const { return id == TypeId::Utf8 || id == TypeId::LargeUtf8 || id == TypeId::Utf8View; }

  // Display name, also the debug form used in messages: the bare name for
  // parameterless types ("Int64", "Utf8", "LargeUtf8"), "Decimal128(10, 2)",
  // "Timestamp(Millisecond, None)", ... and for unknown formats the format
  // string in a descriptive wrapper.
  std::string name() const;

  friend bool operator==(const DataType& a, const DataType& b) {
    return a.id == b.id && a.precision == b.precision && a.scale == b.scale &&
           (a.id != TypeId::Other || a.format == b.format);
  }
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  std::vector<Field> children;  // Struct only
};

using Schema = std::vector<Field>;

// A span of immutable bytes plus whatever keeps them alive. Copying shares.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const uint8_t* data, int64_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  // Fresh, 64-byte aligned, zero-initialised owned bytes.
  static Buffer allocate_zeroed(int64_t size);
  // An owned copy of `n` bytes.
  static Buffer copy_of(const void* src, int64_t n);

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  // A view of part of this buffer sharing its owner.
  Buffer slice(int64_t byte_offset, int64_t n) const {
    return Buffer(data_ + byte_offset, n, owner_);
  }
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  const uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

// Ownership of a block from `::operator new(n, std::align_val_t{64})`.
std::shared_ptr<const void> own_aligned(void* p);

class Array;
using ArrayPtr = std::shared_ptr<const Array>;

class Array {
 public:
  // Checks the invariants above (offset 0, buffer count and sizes, offsets,
  // UTF-8) and throws Error when they do not hold. `null_count` of -1 means
  // "count it".
  static ArrayPtr make(DataType type, int64_t length, int64_t null_count,
                       std::vector<Buffer> buffers, std::vector<ArrayPtr> children = {});
  // An array of a type the module does not read; its buffers are kept (alive)
  // but never validated or read.
  static ArrayPtr make_opaque(DataType type, int64_t length, int64_t null_count,
                              std::vector<Buffer> buffers, std::vector<ArrayPtr> children);

  const DataType& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }
  bool is_opaque() const { return opaque_; }

  const uint8_t* validity() const { return buffers_[0].data(); }
  bool is_valid(int64_t i) const {
    const uint8_t* v = validity();
    return v == nullptr || ((v[i >> 3] >> (i & 7)) & 1);
  }
  bool is_null(int64_t i) const { return !is_valid(i); }

  // Fixed-width values (Int*, UInt*, Float32/64). T must match the type's
  // width; the pointer is aligned for T.
  template <class T>
  const T* values() const {
    return reinterpret_cast<const T*>(buffers_[1].data());
  }
  // Boolean values, bit-packed LSB first.
  const uint8_t* bool_bits() const { return buffers_[1].data(); }
  bool bool_value(int64_t i) const { return (bool_bits()[i >> 3] >> (i & 7)) & 1; }
  // Decimal128 unscaled value of row i (read by memcpy, alignment-free).
  i128 decimal_value(int64_t i) const {
    i128 x;
    std::memcpy(&x, buffers_[1].data() + 16 * i, 16);
    return x;
  }
  // Utf8 / LargeUtf8 internals.
  const int32_t* offsets32() const { return reinterpret_cast<const int32_t*>(buffers_[1].data()); }
  const int64_t* offsets64() const { return reinterpret_cast<const int64_t*>(buffers_[1].data()); }
  const uint8_t* str_data() const { return buffers_[2].data(); }
  // Text of row i of any of the three string types (empty for a null row).
  std::string_view str(int64_t i) const;
  // Any integer type (Int8..UInt64 bit patterns, UInt64 wrapped) as int64.
  int64_t int_value(int64_t i) const;
  // Float32 / Float64 as double.
  double float_value(int64_t i) const {
    return type_.id == TypeId::Float32 ? static_cast<double>(values<float>()[i]) : values<double>()[i];
  }

  const std::vector<Buffer>& buffers() const { return buffers_; }
  const std::vector<ArrayPtr>& children() const { return children_; }

 private:
  Array() = default;
  DataType type_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  bool opaque_ = false;
  std::vector<Buffer> buffers_;
  std::vector<ArrayPtr> children_;
};

// One record batch: named, typed columns of one common length. Immutable once
// made; columns are shared.
class RecordBatch {
 public:
  RecordBatch() = default;
  // Checks: one column per field, each of the field's type and of `num_rows`
  // length, and (unless `check_nullable` is false, as for imported data whose
  // nullable flags are the producer's word) no nulls in a non-nullable field;
  // throws Error otherwise.
  static RecordBatch make(Schema schema, std::vector<ArrayPtr> columns, int64_t num_rows,
                          bool check_nullable = true);

  const Schema& schema() const { return schema_; }
  const std::vector<ArrayPtr>& columns() const { return columns_; }
  const ArrayPtr& column(std::size_t i) const { return columns_[i]; }
  int64_t num_rows() const { return num_rows_; }
  std::size_t num_columns() const { return columns_.size(); }

 private:
  Schema schema_;
  std::vector<ArrayPtr> columns_;
  int64_t num_rows_ = 0;
};

// ---- C Data / Stream interface -------------------------------------------

// Every release callback of an imported (foreign) structure runs through the
// release runner: `runner(call, arg)` must call `call(arg)` exactly once. The
// Python layer installs one that keeps a pending Python exception intact
// around producers whose release runs Python code. Without a runner the call
// is made directly.
using ReleaseRunner = void (*)(void (*call)(void*), void* arg);
void set_release_runner(ReleaseRunner runner);
void run_release(void (*call)(void*), void* arg);

// Imports a schema (moves nothing: the caller keeps and releases `src`).
// Throws Error for a malformed schema.
Field import_field(const ArrowSchema* src);

// Imports one array of the given field, taking ownership of `*src` (its
// release is set to null). Validates every buffer count, length, offset and
// string before anything reads it; throws Error otherwise (the array is then
// released).
ArrayPtr import_array(ArrowArray* src, const Field& field);

// Reads an Arrow C stream. Owns the stream it was opened over and releases it
// when destroyed.
class StreamReader {
 public:
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The stream's schema: the fields of its top-level struct.
  const Schema& schema() const { return schema_; }
  // The next batch, or nothing at the end of the stream. Throws Error when the
  // producer reports an error or delivers a malformed array.
  std::optional<RecordBatch> next();

 private:
  friend std::unique_ptr<StreamReader> import_stream(ArrowArrayStream* src);
  StreamReader() = default;
  ArrowArrayStream stream_{};
  Schema schema_;
  bool done_ = false;
};

// Moves the stream out of `*src` (leaving it released: the holder's own
// destructor then releases nothing), reads its schema and returns a reader
// that owns the stream. Throws Error when the stream is released already, the
// schema cannot be read, or the schema is not a struct.
std::unique_ptr<StreamReader> import_stream(ArrowArrayStream* src);

// Exports: the produced structures share the arrays (no data copy) and hold
// their own references, so they outlive the RecordBatch they came from. Their
// release callbacks are safe on any thread.
void export_schema(const Schema& schema, ArrowSchema* out);  // as a struct
void export_field(const Field& field, ArrowSchema* out);
void export_array(const ArrayPtr& array, ArrowArray* out);
void export_batch(const RecordBatch& batch, ArrowArray* out);  // as a struct
// A stream yielding `batches` in order, then the end of the stream.
void export_stream(Schema schema, std::vector<RecordBatch> batches, ArrowArrayStream* out);

}  // namespace varlox::arrow

/*
 * Turns Arrow format strings, raw buffers and schemas into typed arrays and record batches. A
 * format string becomes a DataType, buffers are held through shared ownership, and Array::make
 * checks the buffers against the type before it creates an Array; make_opaque takes the same parts
 * unchecked and marks the result. The element readers str and int_value check neither the index
 * nor the null state, so they depend on what was settled at construction. RecordBatch::make then
 * matches finished arrays to a schema. Broken rules throw Error, and the only mutable global state
 * is the hook that run_release consults.
 */
#include "arrow/array.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>

namespace varlox::arrow {

// ---- DataType -------------------------------------------------------------

DataType DataType::decimal128(int32_t p, int32_t s) {
  // Writes the same form that from_format parses: precision 18 and scale 2 give "d:18,2", where
  // the absent third number means 128 bits.
  return {TypeId::Decimal128, p, s, "d:" + std::to_string(p) + "," + std::to_string(s)};
}

namespace {

// Parses "p,s" or "p,s,bits" after "d:"; false when malformed.
bool parse_decimal(std::string_view rest, int32_t& p, int32_t& s, int32_t& bits) {
  // Takes one optionally signed integer off the front of rest. The lambda captures rest by
  // reference, so successive calls walk along the string, and out is written only on success.
  auto num = [&](int32_t& out) -> bool {
    bool neg = false;
    if (!rest.empty() && rest[0] == '-') {
      neg = true;
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') return false;
    int64_t v = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      v = v * 10 + (rest[0] - '0');
      // Testing after each digit keeps v at or below 10000009, so neither the accumulation nor the
      // cast to int32_t can overflow. 1000000 passes and 1000001 fails.
      if (v > 1000000) return false;
      rest.remove_prefix(1);
    }
    out = static_cast<int32_t>(neg ? -v : v);
    return true;
  };
  // Set before parsing because the two-number form returns early: "18,2" leaves bits at 128, while
  // "76,10,256" replaces it with 256.
  bits = 128;
  if (!num(p)) return false;
  if (rest.empty() || rest[0] != ',') return false;
  rest.remove_prefix(1);
  if (!num(s)) return false;
  if (rest.empty()) return true;
  if (rest[0] != ',') return false;
  rest.remove_prefix(1);
  if (!num(bits)) return false;
  return rest.empty();
}

// Returns nullptr for an unknown unit letter, which lets name() go on to its "Unsupported" text.
const char* time_unit(char c) {
  switch (c) {
    case 's': return "Second";
    case 'm': return "Millisecond";
    case 'u': return "Microsecond";
    case 'n': return "Nanosecond";
    default: return nullptr;
  }
}

}  // namespace

// Does not reject input: an unrecognised format yields TypeId::Other with its text kept, so name()
// can still say what the column is.
DataType DataType::from_format(std::string_view f) {
  DataType t;
  t.format = std::string(f);
  t.id = TypeId::Other;
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': t.id = TypeId::Null; break;
      case 'b': t.id = TypeId::Boolean; break;
      case 'c': t.id = TypeId::Int8; break;
      case 's': t.id = TypeId::Int16; break;
      case 'i': t.id = TypeId::Int32; break;
      case 'l': t.id = TypeId::Int64; break;
      case 'C': t.id = TypeId::UInt8; break;
      case 'S': t.id = TypeId::UInt16; break;
      case 'I': t.id = TypeId::UInt32; break;
      case 'L': t.id = TypeId::UInt64; break;
      case 'e': t.id = TypeId::Float16; break;
      case 'f': t.id = TypeId::Float32; break;
      case 'g': t.id = TypeId::Float64; break;
      case 'u': t.id = TypeId::Utf8; break;
      case 'U': t.id = TypeId::LargeUtf8; break;
      default: break;
    }
    return t;
  }
  if (f == "vu") {
    t.id = TypeId::Utf8View;
  } else if (f == "+s") {
    t.id = TypeId::Struct;
  } else if (f.substr(0, 2) == "d:") {
    int32_t p = 0, s = 0, bits = 128;
    // Only 128-bit decimals get their own id; "d:76,10,256" parses but stays Other. The ranges of
    // precision and scale are checked later, in Array::make.
    if (parse_decimal(f.substr(2), p, s, bits) && bits == 128) {
      t.id = TypeId::Decimal128;
      t.precision = p;
      t.scale = s;
    }
  }
  return t;
}

// Zero means there is no whole-byte width per value, as with booleans (one bit each) and strings.
// Array::make uses the zero to refuse types it has no case for.
int DataType::byte_width() const {
  switch (id) {
    case TypeId::Int8:
    case TypeId::UInt8: return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16: return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32: return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64: return 8;
    case TypeId::Decimal128: return 16;
    default: return 0;
  }
}

std::string DataType::name() const {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Utf8View: return "Utf8View";
    case TypeId::Decimal128:
      return "Decimal128(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    case TypeId::Struct: return "Struct";
    case TypeId::Other: break;
  }
  // Names of the common types the module refuses, so that messages say what
  // the column is; anything else shows its format string.
  std::string_view f = format;
  if (f.substr(0, 11) == "Dictionary(") return std::string(f);  // named on import
  if (f == "z") return "Binary";
  if (f == "Z") return "LargeBinary";
  if (f == "vz") return "BinaryView";
  if (f == "tdD") return "Date32";
  if (f == "tdm") return "Date64";
  if (f == "tts") return "Time32(Second)";
  if (f == "ttm") return "Time32(Millisecond)";
  if (f == "ttu") return "Time64(Microsecond)";
  if (f == "ttn") return "Time64(Nanosecond)";
  if (f == "tiM") return "Interval(YearMonth)";
  if (f == "tiD") return "Interval(DayTime)";
  if (f == "tin") return "Interval(MonthDayNano)";
  if (f == "+l") return "List";
  if (f == "+L") return "LargeList";
  if (f == "+vl") return "ListView";
  if (f == "+vL") return "LargeListView";
  if (f == "+m") return "Map";
  if (f == "+r") return "RunEndEncoded";
  if (f.substr(0, 2) == "w:") return "FixedSizeBinary(" + std::string(f.substr(2)) + ")";
  if (f.substr(0, 3) == "+w:") return "FixedSizeList(" + std::string(f.substr(3)) + ")";
  if (f.substr(0, 3) == "+ud" || f.substr(0, 3) == "+us") return "Union";
  if (f.size() >= 3 && f.substr(0, 2) == "tD") {
    if (const char* u = time_unit(f[2])) return std::string("Duration(") + u + ")";
  }
  // The layout is "ts", a unit letter, a colon and an optional time zone: "tsu:UTC" becomes
  // Timestamp(Microsecond, Some("UTC")) and "tsu:" becomes Timestamp(Microsecond, None).
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    if (const char* u = time_unit(f[2])) {
      std::string tz(f.substr(4));
      return std::string("Timestamp(") + u + ", " + (tz.empty() ? "None" : "Some(\"" + tz + "\")") + ")";
    }
  }
  // Handles decimals that from_format left as Other because of their width: "d:76,10,256" is shown
  // as Decimal256(76, 10). A malformed one falls to the last line.
  if (f.substr(0, 2) == "d:") {
    int32_t p = 0, s = 0, bits = 128;
    if (parse_decimal(f.substr(2), p, s, bits)) {
      return "Decimal" + std::to_string(bits) + "(" + std::to_string(p) + ", " + std::to_string(s) + ")";
    }
  }
  return "Unsupported(" + std::string(f) + ")";
}

// ---- Release of foreign structures ----------------------------------------

namespace {
// Null means releases are called directly. It is atomic so that installing a runner does not race
// with a release on another thread.
std::atomic<ReleaseRunner> g_release_runner{nullptr};
}  // namespace

void set_release_runner(ReleaseRunner runner) { g_release_runner.store(runner); }

void run_release(void (*call)(void*), void* arg) {
  // Loaded once into r, so a concurrent change to the runner cannot turn it null between the test
  // and the call.
  if (ReleaseRunner r = g_release_runner.load()) {
    r(call, arg);
  } else {
    call(arg);
  }
}

// ---- Buffer ---------------------------------------------------------------

std::shared_ptr<const void> own_aligned(void* p) {
  // Memory from the aligned operator new must go back through the matching aligned delete, so p
  // must have been allocated with 64-byte alignment.
  return std::shared_ptr<const void>(
      p, [](const void* q) { ::operator delete(const_cast<void*>(q), std::align_val_t{64}); });
}

Buffer Buffer::allocate_zeroed(int64_t size) {
  if (size < 0) throw Error("negative buffer size");
  // A zero size still allocates, so the data pointer is never null. The next line rounds up to a
  // multiple of 64 (1 gives 64, 65 gives 128), while the Buffer reports the size asked for.
  std::size_t n = static_cast<std::size_t>(size == 0 ? 1 : size);
  n = (n + 63) & ~std::size_t{63};
  void* p = ::operator new(n, std::align_val_t{64});
  std::memset(p, 0, n);
  return Buffer(static_cast<const uint8_t*>(p), size, own_aligned(p));
}

Buffer Buffer::copy_of(const void* src, int64_t n) {
  Buffer b = allocate_zeroed(n);
  // Writing through the const pointer is valid because this memory was just allocated here and is
  // not shared yet. With n of 0 the copy is skipped, so src may then be null.
  if (n > 0) std::memcpy(const_cast<uint8_t*>(b.data()), src, static_cast<std::size_t>(n));
  return b;
}

// ---- Array ----------------------------------------------------------------

namespace {

// A set bit marks a valid slot and no bitmap means no nulls. For length 70 it counts one 64-bit
// word, then bits 64 to 69 singly, so padding bits beyond the length do not affect the result.
int64_t count_nulls(const uint8_t* bits, int64_t length) {
  if (bits == nullptr) return 0;
  int64_t valid = 0;
  int64_t full = length / 64;
  for (int64_t w = 0; w < full; ++w) {
    uint64_t x;
    // Copied with memcpy because the bitmap need not be 8-byte aligned; byte order does not change
    // the number of set bits.
    std::memcpy(&x, bits + 8 * w, 8);
    valid += std::popcount(x);
  }
  for (int64_t i = full * 64; i < length; ++i) valid += (bits[i >> 3] >> (i & 7)) & 1;
  return length - valid;
}

// Rounds up to whole bytes: 8 slots need 1 byte, 9 need 2.
int64_t bitmap_bytes(int64_t length) { return (length + 7) / 8; }

void need(bool ok, const char* what) {
  if (!ok) throw Error(what);
}

}  // namespace

ArrayPtr Array::make(DataType type, int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                     std::vector<ArrayPtr> children) {
  need(length >= 0, "negative array length");
  need(!buffers.empty(), "array without a validity slot");
  // This is a reference to the slot, not a copy, so clearing buffers[0] below changes it too.
  const Buffer& validity = buffers[0];
  if (!validity.empty()) {
    need(validity.size() >= bitmap_bytes(length), "validity bitmap too short");
  }
  // A negative count means "unknown" and is computed here, after the size check that keeps the
  // count inside the bitmap. A non-negative count is taken from the caller.
  if (null_count < 0) null_count = count_nulls(validity.data(), length);
  need(null_count <= length, "null count exceeds length");
  if (null_count == 0) {
    // An array without nulls carries no bitmap, whatever was passed in. The slot itself stays, so
    // value buffers keep their positions.
    buffers[0] = Buffer();
  } else {
    need(!validity.empty(), "nulls without a validity bitmap");
  }

  const int width = type.byte_width();
  switch (type.id) {
    case TypeId::Null:
      need(buffers.size() == 1, "null array takes no buffers");
      break;
    case TypeId::Boolean:
      need(buffers.size() == 2, "boolean array takes 2 buffers");
      need(buffers[1].size() >= bitmap_bytes(length) && (length == 0 || !buffers[1].empty()),
           "boolean value bitmap too short");
      break;
    case TypeId::Utf8:
    case TypeId::LargeUtf8: {
      need(buffers.size() == 3, "string array takes 3 buffers");
      const int64_t ow = type.id == TypeId::Utf8 ? 4 : 8;
      // There is one more offset than strings: 3 Utf8 strings need 16 bytes, and even an empty
      // array needs one offset.
      need(!buffers[1].empty() && buffers[1].size() >= (length + 1) * ow, "string offsets too short");
      // Must come before the reads below, which access the buffer through int32_t or int64_t
      // pointers.
      need(reinterpret_cast<uintptr_t>(buffers[1].data()) % ow == 0, "string offsets misaligned");
      int64_t first = ow == 4 ? int64_t{reinterpret_cast<const int32_t*>(buffers[1].data())[0]}
                              : reinterpret_cast<const int64_t*>(buffers[1].data())[0];
      int64_t last = ow == 4 ? int64_t{reinterpret_cast<const int32_t*>(buffers[1].data())[length]}
                             : reinterpret_cast<const int64_t*>(buffers[1].data())[length];
      need(first >= 0 && first <= last, "string offsets out of order");
      // The last offset is where the text ends, so the data must reach it. If it is 0, the data
      // buffer may be absent.
      need(buffers[2].size() >= last && (last == 0 || !buffers[2].empty()), "string data too short");
      break;
    }
    case TypeId::Utf8View:
      need(buffers.size() >= 3, "string view array takes at least 3 buffers");
      // Each view takes 16 bytes in slot 1; the text buffers that long views refer to start at
      // slot 2.
      need(buffers[1].size() >= 16 * length && (length == 0 || !buffers[1].empty()),
           "string views too short");
      break;
    case TypeId::Struct:
      need(buffers.size() == 1, "struct array takes 1 buffer");
      for (const ArrayPtr& c : children) need(c && c->length() == length, "struct child length differs");
      break;
    case TypeId::Decimal128:
      // 38 digits is the most that a signed 128-bit integer can hold in full.
      need(type.precision >= 1 && type.precision <= 38 && type.scale >= 0 && type.scale <= type.precision,
           "decimal precision or scale out of range");
      [[fallthrough]];
    default:
      // Stops types of width 0 before the alignment test below divides by width.
      need(width > 0, "unsupported array type");
      need(buffers.size() == 2, "fixed-width array takes 2 buffers");
      need(buffers[1].size() >= length * width && (length == 0 || !buffers[1].empty()),
           "value buffer too short");
      // Decimal128 is exempt from the alignment rule, so code reading its values cannot assume
      // 16-byte alignment.
      need(type.id == TypeId::Decimal128 ||
               reinterpret_cast<uintptr_t>(buffers[1].data()) % static_cast<uintptr_t>(width) == 0,
           "value buffer misaligned");
      break;
  }
  std::shared_ptr<Array> a(new Array());
  a->type_ = std::move(type);
  a->length_ = length;
  a->null_count_ = null_count;
  a->buffers_ = std::move(buffers);
  a->children_ = std::move(children);
  return a;
}

ArrayPtr Array::make_opaque(DataType type, int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                            std::vector<ArrayPtr> children) {
  std::shared_ptr<Array> a(new Array());
  a->type_ = std::move(type);
  a->length_ = length;
  a->null_count_ = null_count;
  a->opaque_ = true;
  // Keeps the validity slot at index 0 present, as in arrays built by make.
  if (buffers.empty()) buffers.emplace_back();
  a->buffers_ = std::move(buffers);
  a->children_ = std::move(children);
  return a;
}

// The returned view points into the array's own buffers and must not outlive them. Types other
// than strings give an empty view.
std::string_view Array::str(int64_t i) const {
  switch (type_.id) {
    case TypeId::Utf8: {
      const int32_t* o = offsets32();
      // With offsets 0, 3, 5, string 1 starts at byte 3 and has length 5 - 3 = 2.
      return {reinterpret_cast<const char*>(str_data()) + o[i], static_cast<std::size_t>(o[i + 1] - o[i])};
    }
    case TypeId::LargeUtf8: {
      const int64_t* o = offsets64();
      return {reinterpret_cast<const char*>(str_data()) + o[i], static_cast<std::size_t>(o[i + 1] - o[i])};
    }
    case TypeId::Utf8View: {
      const uint8_t* v = buffers_[1].data() + 16 * i;
      int32_t len;
      std::memcpy(&len, v, 4);
      // Up to 12 bytes are stored inside the view, right after the length. Longer text has a
      // buffer index at byte 8 and an offset at byte 12 instead.
      if (len <= 12) return {reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len)};
      int32_t buf, off;
      std::memcpy(&buf, v + 8, 4);
      std::memcpy(&off, v + 12, 4);
      // Buffer index 0 means slot 2, after the validity and view slots.
      return {reinterpret_cast<const char*>(buffers_[2 + buf].data()) + off, static_cast<std::size_t>(len)};
    }
    default: return {};
  }
}

int64_t Array::int_value(int64_t i) const {
  switch (type_.id) {
    case TypeId::Int8: return values<int8_t>()[i];
    case TypeId::Int16: return values<int16_t>()[i];
    case TypeId::Int32: return values<int32_t>()[i];
    case TypeId::Int64: return values<int64_t>()[i];
    case TypeId::UInt8: return values<uint8_t>()[i];
    case TypeId::UInt16: return values<uint16_t>()[i];
    case TypeId::UInt32: return values<uint32_t>()[i];
    // Values above the int64_t maximum keep their bits and come back negative: 2^64 - 1 reads as
    // -1.
    case TypeId::UInt64: return static_cast<int64_t>(values<uint64_t>()[i]);
    // This 0 looks the same as a stored 0, so callers need to know the type is an integer one.
    default: return 0;
  }
}

// ---- RecordBatch ----------------------------------------------------------

RecordBatch RecordBatch::make(Schema schema, std::vector<ArrayPtr> columns, int64_t num_rows,
                              bool check_nullable) {
  // Checked first because the loop indexes schema by column position.
  if (schema.size() != columns.size()) {
    throw Error("Invalid argument error: number of columns(" + std::to_string(columns.size()) +
                ") must match number of fields(" + std::to_string(schema.size()) + ") in schema");
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ArrayPtr& c = columns[i];
    if (!c) throw Error("Invalid argument error: column " + std::to_string(i) + " is missing");
    if (!(c->type() == schema[i].type)) {
      throw Error("Invalid argument error: column types must match schema types, expected " +
                  schema[i].type.name() + " but found " + c->type().name() + " at column index " +
                  std::to_string(i));
    }
    // num_rows is passed in rather than taken from a column, so a batch without columns still has
    // a row count.
    if (c->length() != num_rows) {
      throw Error("Invalid argument error: all columns in a record batch must have the same length");
    }
    // Nulls in a non-nullable field are refused only when the caller asks for this check.
    if (check_nullable && !schema[i].nullable && c->null_count() > 0) {
      throw Error("Invalid argument error: Column '" + schema[i].name +
                  "' is declared as non-nullable but contains null values");
    }
  }
  RecordBatch b;
  b.schema_ = std::move(schema);
  b.columns_ = std::move(columns);
  b.num_rows_ = num_rows;
  return b;
}

}  // namespace varlox::arrow

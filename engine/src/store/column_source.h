// A read-only view of a slice of cells in columnar form, for bulk appends
// into a Column: either Arrow-style buffers of one kind (bit-packed validity
// and booleans, LSB first; Utf8 as int32 offsets and bytes; decimals as
// 16-byte little-endian integers with one scale), or a plain array of values
// (for the rare columns that needed a per-cell conversion).
#pragma once

#include <cstdint>

#include "store/value.h"

namespace varlox::store {

struct ColumnSource {
  enum class Kind : uint8_t { I64, F64, Utf8, Bool, Dec, Values };
  Kind kind = Kind::Values;
  int64_t length = 0;
  const uint8_t* validity = nullptr;  // null: every cell holds a value
  const void* data = nullptr;         // int64 / double / 16-byte decimals / boolean bits / Value
  const int32_t* offsets = nullptr;   // Utf8: length + 1 offsets into `chars`
  const char* chars = nullptr;
  uint8_t scale = 0;  // Dec

  bool valid(int64_t i) const { return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1); }
  const Value& value(int64_t i) const { return static_cast<const Value*>(data)[i]; }
  // The column kind the cells land in (Values: none; checked per cell).
  bool fits(FieldType::Kind k) const {
    switch (kind) {
      case Kind::I64: return k == FieldType::Kind::I64;
      case Kind::F64: return k == FieldType::Kind::F64;
      case Kind::Utf8: return k == FieldType::Kind::Str;
      case Kind::Bool: return k == FieldType::Kind::Bool;
      case Kind::Dec: return k == FieldType::Kind::Dec;
      case Kind::Values: return true;
    }
    return false;
  }
};

}  // namespace varlox::store

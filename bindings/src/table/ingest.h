// Table ingest: a Python table (a dict of column lists, or anything offering
// `__arrow_c_stream__`) into typed fields and columns for one fact type.
//
// Two result forms share one set of rules and messages:
//  - `ingest_table`: canonical Arrow arrays batch by batch, or for a dict
//    table one list of engine `Value`s per field (what sessions insert);
//  - `ingest_columns`: one canonical Arrow array per field (what the derive
//    helpers read). Canonical arrays are Int64 (every integer type),
//    Float64 (Float32 widened), Boolean, Utf8 (LargeUtf8 and Utf8View
//    copied) and Decimal128 at the target's precision and scale. Arrow input
//    of these types is shared, not copied. A column holds nulls only when its
//    target is nullable.
//
// The type name starts every message; the derive helpers pass their labels
// ("derive.haversine", ...). Without a declaration no column is nullable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "py/py.h"
#include "store/value.h"

namespace varlox::py {

using FieldList = std::vector<std::pair<std::string, store::FieldType>>;

// What a column is converted to: the declared field type and nullability, or
// nothing declared (then never nullable).
struct Target {
  std::optional<store::FieldType> declared;
  bool nullable = false;
};

struct IngestedColumns {
  FieldList fields;
  std::vector<arrow::ArrayPtr> columns;  // canonical, one per field
  int64_t rows = 0;
};

struct Ingested {
  FieldList fields;
  std::vector<std::vector<store::Value>> columns;  // one per field, equal lengths
};

// The ingest as a session stores it: Arrow input as canonical arrays, batch
// by batch (not concatenated); a dict table as one list of values per field.
// Same checks, same messages.
struct IngestedTable {
  FieldList fields;
  std::vector<std::vector<arrow::ArrayPtr>> chunks;  // per batch, one array per field
  std::vector<std::vector<store::Value>> values;     // dict tables (then `chunks` is empty)
  int64_t rows = 0;
};

// `decl` may be null (nothing declared).
IngestedTable ingest_table(std::string_view type_name, PyObject* table, const store::TypeSchema* decl);

// The ingest, canonical Arrow form (same checks, same messages).
IngestedColumns ingest_columns(std::string_view type_name, PyObject* table, const store::TypeSchema* decl);

// The canonical Arrow type of a field type.
arrow::DataType arrow_type_of(store::FieldType ft);

// The field type an undeclared Arrow column takes; TypeError for a refused
// type.
store::FieldType map_dtype(std::string_view type_name, const arrow::Field& field);

// What field `name` of `decl` converts to: nothing declared when `decl` is
// null or has no such field.
Target target_of(const store::TypeSchema* decl, std::string_view name);

// One Python scalar to one value for `target`.
store::Value py_scalar(std::string_view type_name, std::string_view field, PyObject* value, const Target& target);

// A decimal given as text, for a declared decimal target.
store::Value py_dec_from_str(std::string_view type_name, std::string_view field, std::string_view text,
                             store::FieldType target);

// Refuses a field named `handle` (ValueError).
void reject_reserved_fields(std::string_view type_name, const FieldList& fields);

// Converts one canonical array to values (Null for null entries).
std::vector<store::Value> array_to_values(const arrow::Array& a);

}  // namespace varlox::py

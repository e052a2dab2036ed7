// The checks a value passes on its way into a field of a fact type, worded
// once for every road into the store: an insert from outside (one row or a
// columnar batch), an update of named fields. The store itself only checks
// kinds and nullability of values already converted; converting them to the
// field types, and refusing with the user's wording, is done here.
//
// The checks of a row, in order: every value must convert to its field's
// type ("T.f: type mismatch", the first such field reported), then no null
// may sit in a non-nullable field. An update checks its fields one by one,
// each converting before its nullability.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "store/expected.h"
#include "store/value.h"

namespace varlox::store {

// The value as a `target` field holds it, or none when it cannot be stored
// there. Null passes for every target (nullability is checked apart).
// I64 stays, becomes the nearest double for F64, or a decimal at scale 0
// for Dec when |value| < 10^p. F64 only to F64 (a double never narrows to
// an integer and never becomes a decimal). Str stays, or for Dec is parsed
// by dec_parse, keeping the parsed scale, when |u| < 10^p. Bool only to
// Bool. Dec only to Dec, keeping its own scale, when |u| < 10^p. The
// target's scale is never applied.
std::optional<Value> coerce(Value value, FieldType target);

// The refusals, by what they refuse.
std::string type_mismatch_text(const TypeSchema& t, std::size_t field);
inline constexpr const char* kNullRefused = "null value for a non-nullable field";

// Converts `v` in place to the type of field `field` of `t`; the type
// mismatch refusal when it does not convert (then `v` is left as it was).
// A value already of the field's kind (not a decimal, whose precision is
// checked) is kept without a copy.
inline Status convert_cell(const TypeSchema& t, std::size_t field, Value& v) {
  const FieldType ft = t.fields[field].second;
  if (v.is_null() || (!ft.is_dec() && value_kind_matches(v.kind(), ft.kind))) return ok();
  std::optional<Value> c = coerce(v, ft);
  if (!c) return Error{type_mismatch_text(t, field)};
  v = std::move(*c);
  return ok();
}

// The nullability refusal when `v` is a null in a non-nullable field.
inline Status check_null(const TypeSchema& t, std::size_t field, const Value& v) {
  if (v.is_null() && !t.is_nullable(field)) return Error{kNullRefused};
  return ok();
}

// Checks a whole row of `t` (values in schema order, as many as fields),
// converting every value in place: the first refusal in the order above.
Status check_row(const TypeSchema& t, std::span<Value> row);

}  // namespace varlox::store

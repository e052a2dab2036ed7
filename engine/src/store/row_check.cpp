/*
 * Converts a row's values to their field types, or refuses the row. check_row runs convert_cell
 * over the cells, which leaves to coerce those not settled by kind alone, and then check_null.
 */
#include "store/row_check.h"

#include "store/decimal.h"

namespace varlox::store {

std::optional<Value> coerce(Value value, FieldType target) {
  using K = FieldType::Kind;
  switch (value.kind()) {
    case Value::Kind::Null:
      return value;
    case Value::Kind::I64:
      switch (target.kind) {
        case K::I64: return value;
        case K::F64: return Value::f64(static_cast<double>(value.as_i64()));
        case K::Dec:
          // With p = 3, 999 becomes a decimal at scale 0 and 1000 is refused.
          if (!dec_fits(value.as_i64(), target.p)) return std::nullopt;
          return Value::dec(value.as_i64(), 0);
        default: return std::nullopt;
      }
    case Value::Kind::F64:
      if (target.kind == K::F64) return value;
      return std::nullopt;
    case Value::Kind::Str:
      if (target.kind == K::Str) return value;
      if (target.kind == K::Dec) {
        auto d = dec_parse(value.as_str());
        if (!d || !dec_fits(d->u, target.p)) return std::nullopt;
        return Value::dec(*d);
      }
      return std::nullopt;
    case Value::Kind::Bool:
      if (target.kind == K::Bool) return value;
      return std::nullopt;
    case Value::Kind::Dec:
      if (target.kind == K::Dec && dec_fits(value.as_dec().u, target.p)) return value;
      return std::nullopt;
  }
  return std::nullopt;
}

std::string type_mismatch_text(const TypeSchema& t, std::size_t field) {
  return t.name + "." + t.fields[field].first + ": type mismatch";
}

Status check_row(const TypeSchema& t, std::span<Value> row) {
  // A wrong count is the caller's error, so it throws InternalFault instead of returning a Status.
  check(row.size() == t.fields.size(), "check_row: a value per field");
  // Two passes, so a mismatch in a later field is reported ahead of a null in an earlier one.
  // Cells converted before a refusal stay converted.
  for (std::size_t i = 0; i < row.size(); ++i)
    if (Status st = convert_cell(t, i, row[i]); !st) return st;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (Status st = check_null(t, i, row[i]); !st) return st;
  return ok();
}

}  // namespace varlox::store

#include "store/column.h"

namespace varlox::store {


Column::Column(FieldType type, bool nullable) {
  switch (type.kind) {
    case FieldType::Kind::I64: cells.emplace<0>(); break;
    case FieldType::Kind::F64: cells.emplace<1>(); break;
    case FieldType::Kind::Str: cells.emplace<2>(); break;
    case FieldType::Kind::Bool: cells.emplace<3>(); break;
    case FieldType::Kind::Dec: cells.emplace<4>(); break;
  }
  if (nullable) validity.emplace();
}

Value Column::str_at(uint32_t row) const { return Value::str(std::get<2>(cells)[row]); }


void Column::reserve(std::size_t n) {
  std::visit(
      [n](auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, DecCells>) {
          c.u.reserve(n);
          c.s.reserve(n);
        } else {
          c.reserve(n);
        }
      },
      cells);
  if (validity) validity->reserve(n);
}

void Column::clear() {
  std::visit(
      [](auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, DecCells>) {
          c.u = {};
          c.s = {};
        } else {
          c = {};
        }
      },
      cells);
  if (validity) *validity = {};
}

}  // namespace varlox::store

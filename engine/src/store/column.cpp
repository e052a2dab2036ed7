#include "store/column.h"

namespace varlox::store {

namespace {
// True when the forwarded value may give up its text.
template <class V>
constexpr bool kMovable = !std::is_const_v<std::remove_reference_t<V>> && !std::is_lvalue_reference_v<V>;
}  // namespace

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

std::size_t Column::size() const {
  switch (cells.index()) {
    case 0: return std::get<0>(cells).size();
    case 1: return std::get<1>(cells).size();
    case 2: return std::get<2>(cells).size();
    case 3: return std::get<3>(cells).size();
    default: return std::get<4>(cells).u.size();
  }
}

Value Column::get(uint32_t row) const {
  check_row(row);
  if (validity && !(*validity)[row]) return Value::null();
  switch (cells.index()) {
    case 0: return Value::i64(std::get<0>(cells)[row]);
    case 1: return Value::f64(std::get<1>(cells)[row]);
    case 2: return Value::str(std::get<2>(cells)[row]);
    case 3: return Value::boolean(std::get<3>(cells)[row] != 0);
    default: {
      const DecCells& d = std::get<4>(cells);
      return Value::dec(d.u[row], d.s[row]);
    }
  }
}

template <class V>
void Column::push_impl(V&& v) {
  const bool null = v.is_null();
  if (null) check(validity.has_value(), "null pushed into a non-nullable column");
  else check(value_kind_matches(v.kind(), kind()), "column kind mismatch on push");
  switch (cells.index()) {
    case 0: std::get<0>(cells).push_back(null ? 0 : v.as_i64()); break;
    case 1: std::get<1>(cells).push_back(null ? 0.0 : v.as_f64()); break;
    case 2:
      if (null) std::get<2>(cells).emplace_back();
      else if constexpr (kMovable<V>) std::get<2>(cells).push_back(std::move(v.as_str()));
      else std::get<2>(cells).push_back(v.as_str());
      break;
    case 3: std::get<3>(cells).push_back(null ? 0 : (v.as_bool() ? 1 : 0)); break;
    default: {
      DecCells& d = std::get<4>(cells);
      Dec x = null ? Dec{} : v.as_dec();
      d.u.push_back(x.u);
      d.s.push_back(x.s);
    }
  }
  if (validity) validity->push_back(null ? 0 : 1);
}

template <class V>
void Column::set_impl(uint32_t row, V&& v) {
  check_row(row);
  if (v.is_null()) {
    check(validity.has_value(), "null written into a non-nullable column");
    (*validity)[row] = 0;  // the data cell keeps what it held
    return;
  }
  check(value_kind_matches(v.kind(), kind()), "column kind mismatch on write");
  switch (cells.index()) {
    case 0: std::get<0>(cells)[row] = v.as_i64(); break;
    case 1: std::get<1>(cells)[row] = v.as_f64(); break;
    case 2:
      if constexpr (kMovable<V>) std::get<2>(cells)[row] = std::move(v.as_str());
      else std::get<2>(cells)[row] = v.as_str();
      break;
    case 3: std::get<3>(cells)[row] = v.as_bool() ? 1 : 0; break;
    default: {
      DecCells& d = std::get<4>(cells);
      d.u[row] = v.as_dec().u;
      d.s[row] = v.as_dec().s;
    }
  }
  if (validity) (*validity)[row] = 1;
}

void Column::push(const Value& v) { push_impl(v); }
void Column::push(Value&& v) { push_impl(std::move(v)); }
void Column::set(uint32_t row, const Value& v) { set_impl(row, v); }
void Column::set(uint32_t row, Value&& v) { set_impl(row, std::move(v)); }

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

// One typed, contiguous column of a fact type: the cells of one field for
// every row of the type. Fixed-width kinds are stored as plain arrays (no
// allocation per cell); texts dictionary-encoded (TextCells: a code per
// row, each distinct text kept once). Nullable fields carry a validity array: 1 = the cell holds a
// value, 0 = null (the data cell then holds a placeholder).
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "store/column_source.h"
#include "store/fault.h"
#include "store/text_cells.h"
#include "store/value.h"

namespace varlox::store {

// Decimal cells, split so the scales do not pad every unscaled value to 32
// bytes. Each cell keeps the scale of the value stored in it.
struct DecCells {
  std::vector<i128> u;
  std::vector<uint8_t> s;
};

class Column {
 public:
  // Alternative index == FieldType::Kind. Booleans are stored as bytes.
  using Cells = std::variant<std::vector<int64_t>, std::vector<double>, TextCells,
                             std::vector<uint8_t>, DecCells>;

  Cells cells;
  std::optional<std::vector<uint8_t>> validity;  // present exactly for nullable fields

  Column() = default;
  Column(FieldType type, bool nullable);

  FieldType::Kind kind() const { return static_cast<FieldType::Kind>(cells.index()); }
  bool nullable() const { return validity.has_value(); }
  std::size_t size() const;

  // The cell as a value: Null when the column keeps validity and the row is
  // marked invalid; the typed value otherwise (texts copied, decimals with
  // their own scale). An out-of-range row is an internal fault.
  Value get(uint32_t row) const {
    check_row(row);
    return get_unchecked(row);
  }
  // The same for a row the caller has range-checked (row < size()).
  Value get_unchecked(uint32_t row) const;
  bool is_null(uint32_t row) const {
    check_row(row);
    return validity && !(*validity)[row];
  }

  // Where a row's cell lies, for a prefetch: the value, or a text's code;
  // null for the kinds kept elsewhere (decimals) and past the end.
  const void* cell_address(uint32_t row) const {
    switch (cells.index()) {
      case 0: return row < std::get<0>(cells).size() ? std::get<0>(cells).data() + row : nullptr;
      case 1: return row < std::get<1>(cells).size() ? std::get<1>(cells).data() + row : nullptr;
      case 2: return row < std::get<2>(cells).size() ? std::get<2>(cells).codes().data() + row : nullptr;
      case 3: return row < std::get<3>(cells).size() ? std::get<3>(cells).data() + row : nullptr;
      default: return nullptr;
    }
  }

  // Typed read access for scans and exports (the span covers every row).
  std::span<const int64_t> i64s() const { return std::get<0>(cells); }
  std::span<const double> f64s() const { return std::get<1>(cells); }
  const TextCells& strs() const { return std::get<2>(cells); }
  std::span<const uint8_t> bools() const { return std::get<3>(cells); }
  const DecCells& decs() const { return std::get<4>(cells); }

  // Appends a cell. The value's kind must match the column (or be Null on
  // a nullable column); callers check that first (see FactStore::insert).
  void push(const Value& v);
  void push(Value&& v);
  // Overwrites a cell in place, under the same precondition.
  void set(uint32_t row, const Value& v);
  void set(uint32_t row, Value&& v);

  // Appends cells [begin, end) of `src` in one pass: null cells (invalid in
  // the source, or Null values) hold the same placeholders `push` leaves.
  // The source's kind must match the column and nulls need a nullable
  // column; callers check that first (see FactStore::append_rows).
  void append(const ColumnSource& src, int64_t begin, int64_t end);

  void reserve(std::size_t n);
  void clear();

 private:
  void check_row(uint32_t row) const { check(row < size(), "column row out of range"); }
  Value str_at(uint32_t row) const;
  template <class V>
  void push_impl(V&& v);
  template <class V>
  void set_impl(uint32_t row, V&& v);
};

namespace detail {
// True when the forwarded value may give up its text.
template <class V>
constexpr bool kMovable = !std::is_const_v<std::remove_reference_t<V>> && !std::is_lvalue_reference_v<V>;
}  // namespace detail

inline std::size_t Column::size() const {
  switch (cells.index()) {
    case 0: return std::get<0>(cells).size();
    case 1: return std::get<1>(cells).size();
    case 2: return std::get<2>(cells).size();
    case 3: return std::get<3>(cells).size();
    default: return std::get<4>(cells).u.size();
  }
}

// Small enough to inline at every caller: the text copy, the only branch
// that can allocate, stays out of line.
[[gnu::always_inline]] inline Value Column::get_unchecked(uint32_t row) const {
  if (validity && !(*validity)[row]) return Value::null();
  switch (cells.index()) {
    case 0: return Value::i64(std::get<0>(cells)[row]);
    case 1: return Value::f64(std::get<1>(cells)[row]);
    case 2: return str_at(row);
    case 3: return Value::boolean(std::get<3>(cells)[row] != 0);
    default: {
      const DecCells& d = std::get<4>(cells);
      return Value::dec(d.u[row], d.s[row]);
    }
  }
}

template <class V>
[[gnu::hot]] inline void Column::push_impl(V&& v) {
  const bool null = v.is_null();
  if (null) check(validity.has_value(), "null pushed into a non-nullable column");
  else check(value_kind_matches(v.kind(), kind()), "column kind mismatch on push");
  switch (cells.index()) {
    case 0: std::get<0>(cells).push_back(null ? 0 : v.as_i64()); break;
    case 1: std::get<1>(cells).push_back(null ? 0.0 : v.as_f64()); break;
    case 2:
      std::get<2>(cells).push_back(null ? std::string_view() : std::string_view(v.as_str()));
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
inline void Column::set_impl(uint32_t row, V&& v) {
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
    case 2: std::get<2>(cells).set(row, v.as_str()); break;
    case 3: std::get<3>(cells)[row] = v.as_bool() ? 1 : 0; break;
    default: {
      DecCells& d = std::get<4>(cells);
      d.u[row] = v.as_dec().u;
      d.s[row] = v.as_dec().s;
    }
  }
  if (validity) (*validity)[row] = 1;
}

inline void Column::push(const Value& v) { push_impl(v); }
inline void Column::push(Value&& v) { push_impl(std::move(v)); }
inline void Column::set(uint32_t row, const Value& v) { set_impl(row, v); }
inline void Column::set(uint32_t row, Value&& v) { set_impl(row, std::move(v)); }

}  // namespace varlox::store

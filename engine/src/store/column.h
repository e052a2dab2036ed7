// One typed, contiguous column of a fact type: the cells of one field for
// every row of the type. Fixed-width kinds are stored as plain arrays (no
// allocation per cell); texts as std::string cells (short texts stay
// inline). Nullable fields carry a validity array: 1 = the cell holds a
// value, 0 = null (the data cell then holds a placeholder).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "store/fault.h"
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
  using Cells = std::variant<std::vector<int64_t>, std::vector<double>, std::vector<std::string>,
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
  Value get(uint32_t row) const;
  bool is_null(uint32_t row) const {
    check_row(row);
    return validity && !(*validity)[row];
  }

  // Typed read access for scans and exports (the span covers every row).
  std::span<const int64_t> i64s() const { return std::get<0>(cells); }
  std::span<const double> f64s() const { return std::get<1>(cells); }
  std::span<const std::string> strs() const { return std::get<2>(cells); }
  std::span<const uint8_t> bools() const { return std::get<3>(cells); }
  const DecCells& decs() const { return std::get<4>(cells); }

  // Appends a cell. The value's kind must match the column (or be Null on
  // a nullable column); callers check that first (see FactStore::insert).
  void push(const Value& v);
  void push(Value&& v);
  // Overwrites a cell in place, under the same precondition.
  void set(uint32_t row, const Value& v);
  void set(uint32_t row, Value&& v);

  void reserve(std::size_t n);
  void clear();

 private:
  void check_row(uint32_t row) const { check(row < size(), "column row out of range"); }
  template <class V>
  void push_impl(V&& v);
  template <class V>
  void set_impl(uint32_t row, V&& v);
};

}  // namespace varlox::store

/*
 * Holds the cells of one column in a variant of typed containers, with an optional vector of
 * validity bytes, and copies row ranges into it from sources of several layouts. An append checks
 * the range and kind first, makes room, copies the cells, and then adds the validity. Null rows
 * still take up a cell, filled with a placeholder, so cells and validity stay aligned by row.
 */
#include "store/column.h"

#include <algorithm>
#include <cstring>

namespace varlox::store {


// The alternative chosen here fixes the column's kind; append reaches it by the same index, so the
// two numberings must change together.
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

Value Column::str_at(uint32_t row) const { return Value::str(std::string(std::get<2>(cells)[row])); }

namespace {

// Room for `more` cells: exact for the first bulk append, geometric after,
// so that many small appends stay linear.
template <class V>
void make_room(V& v, std::size_t more) {
  const std::size_t need = v.size() + more;
  // Reserving only what is needed would reallocate on every small append. At size and capacity
  // 100, one more cell reserves 150, while 400 more reserve exactly 500.
  if (need > v.capacity()) v.reserve(std::max(need, v.capacity() + v.capacity() / 2));
}

template <class T>
void append_fixed(std::vector<T>& out, const ColumnSource& src, int64_t begin, int64_t end) {
  const T* d = static_cast<const T*>(src.data);
  const std::size_t at = out.size();
  out.insert(out.end(), d + begin, d + end);
  // Null cells hold the placeholder a pushed null leaves, not whatever the
  // source keeps under them.
  if (src.validity != nullptr) {
    // Source row i landed at at + (i - begin), as at is the size before the insert.
    for (int64_t i = begin; i < end; ++i)
      if (!src.valid(i)) out[at + static_cast<std::size_t>(i - begin)] = T{};
  }
}

}  // namespace

void Column::append(const ColumnSource& src, int64_t begin, int64_t end) {
  check(0 <= begin && begin <= end && end <= src.length, "column append out of range");
  check(src.fits(kind()), "column kind mismatch on append");
  const auto n = static_cast<std::size_t>(end - begin);
  // Values go through push one at a time, and the early return keeps the bulk validity step below
  // from running for them.
  if (src.kind == ColumnSource::Kind::Values) {
    std::visit(
        [n](auto& c) {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, DecCells>) {
            make_room(c.u, n);
            make_room(c.s, n);
          } else {
            make_room(c, n);
          }
        },
        cells);
    if (validity) make_room(*validity, n);
    for (int64_t i = begin; i < end; ++i) push(src.value(i));
    return;
  }
  // Checked before any cell is copied, so a null refused here leaves the column unchanged.
  if (src.validity != nullptr && !validity) {
    for (int64_t i = begin; i < end; ++i) check(src.valid(i), "null pushed into a non-nullable column");
  }
  switch (src.kind) {
    case ColumnSource::Kind::I64: {
      auto& c = std::get<0>(cells);
      make_room(c, n);
      append_fixed(c, src, begin, end);
      break;
    }
    case ColumnSource::Kind::F64: {
      auto& c = std::get<1>(cells);
      make_room(c, n);
      append_fixed(c, src, begin, end);
      break;
    }
    case ColumnSource::Kind::Utf8: {
      auto& c = std::get<2>(cells);
      make_room(c, n);
      c.append_utf8(src.offsets, src.chars, src.validity, begin, end);
      break;
    }
    case ColumnSource::Kind::Bool: {
      auto& c = std::get<3>(cells);
      make_room(c, n);
      const auto* bits = static_cast<const uint8_t*>(src.data);
      // Source booleans are packed eight to a byte, lowest bit first: row 10 is bit 2 of byte 1.
      // Here each takes a cell of its own.
      for (int64_t i = begin; i < end; ++i) c.push_back(src.valid(i) ? ((bits[i >> 3] >> (i & 7)) & 1) : 0);
      break;
    }
    case ColumnSource::Kind::Dec: {
      auto& d = std::get<4>(cells);
      make_room(d.u, n);
      make_room(d.s, n);
      const auto* raw = static_cast<const uint8_t*>(src.data);
      for (int64_t i = begin; i < end; ++i) {
        if (!src.valid(i)) {
          d.u.push_back(0);
          d.s.push_back(0);
          continue;
        }
        i128 x;
        // Each decimal is 16 bytes wide; memcpy reads it without requiring the source to be
        // aligned for i128.
        std::memcpy(&x, raw + 16 * i, 16);
        d.u.push_back(x);
        // The scale is stored per cell, so u and s must grow together, for nulls too.
        d.s.push_back(src.scale);
      }
      break;
    }
    case ColumnSource::Kind::Values: break;
  }
  if (validity) {
    make_room(*validity, n);
    for (int64_t i = begin; i < end; ++i) validity->push_back(src.valid(i) ? 1 : 0);
  }
}


// Here n is the total number of rows to hold, not an addition as in make_room.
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

// Empties the cells but keeps the active alternative, and a nullable column keeps its validity
// vector, now empty, so the column can be filled again with the same type.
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

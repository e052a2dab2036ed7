// Arrow columns built from store values, one row per value: the shared loop
// behind the result tables of rendered facts and the dictionary ingest path.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "arrow/builder.h"
#include "store/decimal.h"
#include "store/value.h"

namespace varlox::py {

// Why a column could not be built; each caller turns it into its own error.
enum class ColumnFault {
  Drift,    // a value of another kind than the column's
  Rescale,  // a decimal that does not fit the column's scale
  BadType,  // a decimal type Arrow cannot hold (detail: the builder's message)
};

// The Arrow column of type `ft` holding `rows` values, `cell(k)` giving the
// k-th as a `const store::Value&`. A null value becomes a null row; decimals
// are written at the column's scale. `fail(fault, detail)` must throw.
template <class Cell, class Fail>
arrow::ArrayPtr value_column(store::FieldType ft, int64_t rows, Cell&& cell, Fail&& fail) {
  using K = store::FieldType::Kind;
  using store::Value;
  // `pick` yields the payload of a value of the column's kind, or nothing.
  auto fill = [&](auto& b, auto pick) {
    for (int64_t k = 0; k < rows; ++k) {
      const Value& c = cell(k);
      if (c.is_null()) b.append_null();
      else if (auto x = pick(c)) b.append(*x);
      else fail(ColumnFault::Drift, std::string());
    }
    return b.finish();
  };
  switch (ft.kind) {
    case K::I64: {
      arrow::Int64Builder b;
      b.reserve(rows);
      return fill(b, [](const Value& c) { return c.if_i64(); });
    }
    case K::F64: {
      arrow::Float64Builder b;
      b.reserve(rows);
      return fill(b, [](const Value& c) { return c.if_f64(); });
    }
    case K::Bool: {
      arrow::BooleanBuilder b;
      b.reserve(rows);
      return fill(b, [](const Value& c) { return c.if_bool(); });
    }
    case K::Str: {
      int64_t bytes = 0;
      for (int64_t k = 0; k < rows; ++k)
        if (const std::string* s = cell(k).if_str()) bytes += static_cast<int64_t>(s->size());
      arrow::StringBuilder b;
      b.reserve(rows, bytes);
      return fill(b, [](const Value& c) { return c.if_str(); });
    }
    case K::Dec: {
      std::optional<arrow::Decimal128Builder> b;
      try {
        b.emplace(ft.p, ft.s);
      } catch (const arrow::Error& e) {
        fail(ColumnFault::BadType, std::string(e.what()));
        throw;
      }
      b->reserve(rows);
      return fill(*b, [&](const Value& c) -> std::optional<store::i128> {
        const store::Dec* d = c.if_dec();
        if (d == nullptr) return std::nullopt;
        if (d->s == ft.s) return d->u;
        auto r = store::dec_rescale(d->u, d->s, ft.s);
        if (!r) fail(ColumnFault::Rescale, std::string());
        return r;
      });
    }
  }
  fail(ColumnFault::Drift, std::string());
  throw std::logic_error("value_column: fail() returned");
}

}  // namespace varlox::py

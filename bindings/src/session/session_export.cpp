/*
 * Turns facts into Arrow tables and compact JSON text. A table is built in one of two ways with
 * the same schema: from rendered views, reading each cell through a callback, or from the store,
 * where fact ids are first resolved to row numbers and every field's column is then read at those
 * rows. The order of the views or ids is the row order in all columns, so handles and fields line
 * up. The JSON side renders each field to text first and then sorts the finished pairs, and it
 * calls itself for member facts.
 */
#include "session/session_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "arrow/builder.h"
#include "store/decimal.h"
#include "table/ingest.h"
#include "table/value_column.h"

namespace varlox::py {

namespace {

using store::FieldType;
using store::Value;

// Being noreturn, this can end a branch of a function that must return a value, as the switches
// below rely on.
[[noreturn]] void drift(const std::string& field) { throw ExportError(field + ": column type drift"); }

arrow::ArrayPtr build_column(const std::string& name, FieldType ft, std::size_t i,
                             const std::vector<const store::FactView*>& views) {
  // Hands out a reference into the view, so no cell is copied here; the views must stay alive
  // until the column is built.
  auto cell = [&](int64_t k) -> const Value& {
    const store::FactView* v = views[static_cast<std::size_t>(k)];
    // A view with fewer fields than the type is reported as drift instead of being read past its
    // end: with 2 fields, asking for i = 2 throws.
    if (i >= v->fields.size()) drift(name);
    return v->fields[i].second;
  };
  // The fault handler must not return, so every case throws; the call after the switch covers a
  // value outside the listed faults.
  return value_column(ft, static_cast<int64_t>(views.size()), cell, [&](ColumnFault f, const std::string& detail) {
    switch (f) {
      case ColumnFault::Drift: drift(name);
      case ColumnFault::Rescale: throw ExportError(name + ": decimal rescale overflow");
      case ColumnFault::BadType: throw ExportError(name + ": " + detail);
    }
    drift(name);
  });
}

// One column of a store_batch: the cells of field `i` at the given rows.
arrow::ArrayPtr store_column(const std::string& name, FieldType ft, const store::Column& col,
                             const std::vector<uint32_t>& rows) {
  const auto n = static_cast<int64_t>(rows.size());
  // A column without a validity vector has no nulls; otherwise a zero entry marks the row as null.
  const std::vector<uint8_t>* valid = col.validity ? &*col.validity : nullptr;
  auto is_null = [&](uint32_t r) { return valid != nullptr && !(*valid)[r]; };
  // Checked before any typed accessor is used, since the switch below picks the accessor by the
  // declared kind and not by the column's own.
  if (col.kind() != ft.kind) drift(name);
  // `at(r)` is the payload of row `r` when it is not null.
  auto fill = [&](auto& b, auto at) {
    // Cells follow the order of `rows`, not the store's order, and a row listed twice is written
    // twice. The null test comes first, so `at` never sees the payload of a null row.
    for (uint32_t r : rows) {
      if (is_null(r)) b.append_null();
      else b.append(at(r));
    }
    return b.finish();
  };
  switch (ft.kind) {
    case FieldType::Kind::I64: {
      arrow::Int64Builder b;
      b.reserve(n);
      return fill(b, [cells = col.i64s()](uint32_t r) { return cells[r]; });
    }
    case FieldType::Kind::F64: {
      arrow::Float64Builder b;
      b.reserve(n);
      return fill(b, [cells = col.f64s()](uint32_t r) { return cells[r]; });
    }
    case FieldType::Kind::Bool: {
      arrow::BooleanBuilder b;
      b.reserve(n);
      return fill(b, [cells = col.bools()](uint32_t r) { return cells[r] != 0; });
    }
    case FieldType::Kind::Str: {
      const store::TextCells& cells = col.strs();
      // Text needs a second size, the total bytes of the non-null cells, so that the buffer can be
      // reserved once. Both sizes have a floor of 1024: 3 rows with 20 bytes reserve 1024 and
      // 1024.
      int64_t bytes = 0;
      for (uint32_t r : rows)
        if (!is_null(r)) bytes += static_cast<int64_t>(cells[r].size());
      arrow::StringBuilder b;
      b.reserve(std::max<int64_t>(n, 1024), std::max<int64_t>(bytes, 1024));
      return fill(b, [&](uint32_t r) -> std::string_view { return cells[r]; });
    }
    case FieldType::Kind::Dec: {
      // The optional lets the builder be constructed inside the try, where a rejected precision or
      // scale becomes an ExportError naming the field, and still be used after it.
      std::optional<arrow::Decimal128Builder> b;
      try {
        b.emplace(ft.p, ft.s);
      } catch (const arrow::Error& e) {
        throw ExportError(name + ": " + e.what());
      }
      b->reserve(n);
      const store::DecCells& d = col.decs();
      return fill(*b, [&](uint32_t r) {
        // Each cell carries its own scale, while an Arrow column has just one. A cell already at
        // the declared scale is taken as it is; others are rescaled, so 1.25 held as 125 at scale
        // 2 becomes 12500 at scale 4. An empty result means that the value does not fit.
        auto v = d.s[r] == ft.s ? std::optional<store::i128>(d.u[r]) : store::dec_rescale(d.u[r], d.s[r], ft.s);
        if (!v) throw ExportError(name + ": decimal rescale overflow");
        return *v;
      });
    }
  }
  drift(name);
}

// Escapes quotes, backslashes and control characters below 0x20. All other bytes are copied
// unchanged, so UTF-8 text stays UTF-8 and is not checked.
void append_json_str(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below, so the comparison is made on the unsigned value.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::I64: out += std::to_string(v.as_i64()); break;
    case Value::Kind::F64:
      // JSON has no token for infinity or NaN, and append_json_double needs a finite input, so
      // these become null.
      if (std::isfinite(v.as_f64())) append_json_double(out, v.as_f64());
      else out += "null";
      break;
    case Value::Kind::Str: append_json_str(out, v.as_str()); break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Dec: append_json_str(out, store::dec_render(v.as_dec())); break;
  }
}

}  // namespace

// Writes plain decimals for exponents from -5 to 15 and scientific form outside that range. Plain
// results always carry a decimal point, so a whole number still reads as a float. The input must
// be finite, because the parsing below expects an exponent in the text.
void append_json_double(std::string& out, double x) {
  // Zero compares equal to negative zero, so the sign has to come from signbit.
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]X.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and the error code is not consulted.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int e = 0;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus sign is left for it
  // to read.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
  if (neg) out += '-';
  const int nd = static_cast<int>(digits.size());
  if (e >= -5 && e <= 15) {
    // The value is digits[0].digits[1..] times ten to the e. For 1500 the digits are "15" and e is
    // 3, so two zeros are added: 1500.0.
    if (e >= nd - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(e - (nd - 1)), '0');
      out += ".0";
    } else if (e >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(e + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(e + 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    }
  } else {
    // The exponent has a sign but no padding: 1e+16, 1.5e-7.
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += e < 0 ? '-' : '+';
    out += std::to_string(e < 0 ? -e : e);
  }
}

// Neither the fact's id nor its type is written, only its fields and members. The keys in
// `entries` point into the view's names, so they are not copied.
void append_view_json(std::string& out, const store::FactView& view) {
  // Keys in ascending byte order; a later key of the same name replaces an
  // earlier one (the member list's "value" replaces a field of that name).
  std::vector<std::pair<std::string_view, std::string>> entries;
  entries.reserve(view.fields.size() + 1);
  // Replaces in place by linear search, which keeps keys unique; the unstable sort below therefore
  // has no ties to reorder.
  auto put = [&](std::string_view key, std::string text) {
    for (auto& e : entries) {
      if (e.first == key) {
        e.second = std::move(text);
        return;
      }
    }
    entries.emplace_back(key, std::move(text));
  };
  for (const auto& [name, value] : view.fields) {
    std::string t;
    append_json_value(t, value);
    put(name, std::move(t));
  }
  if (view.members) {
    std::string t = "[";
    bool first = true;
    for (const auto& m : *view.members) {
      if (!first) t += ',';
      first = false;
      // A member is rendered to JSON and then written as a string, so the list holds escaped text
      // and not nested objects: {"a":1} appears as "{\"a\":1}".
      if (m) append_json_str(t, view_json(*m));
      else t += "null";
    }
    t += ']';
    put("value", std::move(t));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (const auto& [k, t] : entries) {
    if (!first) out += ',';
    first = false;
    append_json_str(out, k);
    out += ':';
    out += t;
  }
  out += '}';
}

std::string view_json(const store::FactView& view) {
  std::string out;
  append_view_json(out, view);
  return out;
}

// Schema and columns are filled in the same order, handle first, because they are matched by
// position.
arrow::RecordBatch type_batch(const store::TypeSchema& type, const std::vector<const store::FactView*>& views) {
  arrow::Schema schema;
  schema.push_back(arrow::Field{"handle", arrow::DataType::int64(), false, {}});
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    schema.push_back(arrow::Field{type.fields[i].first, arrow_type_of(type.fields[i].second), type.is_nullable(i), {}});
  }
  std::vector<arrow::ArrayPtr> cols;
  cols.reserve(schema.size());
  {
    arrow::Int64Builder h;
    h.reserve(static_cast<int64_t>(views.size()));
    for (const auto* v : views) h.append(static_cast<int64_t>(v->id.v));
    cols.push_back(h.finish());
  }
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    cols.push_back(build_column(type.fields[i].first, type.fields[i].second, i, views));
  }
  try {
    return arrow::RecordBatch::make(std::move(schema), std::move(cols), static_cast<int64_t>(views.size()));
  } catch (const arrow::Error& e) {
    throw ExportError(std::string("arrow batch build failed: ") + e.what());
  }
}

// Reads fields by their position in `type`, which is why that schema has to agree with the store's
// column order.
arrow::RecordBatch store_batch(const store::TypeSchema& type, const store::FactStore& fs, store::TypeId tid,
                               const std::vector<store::FactId>& ids) {
  arrow::Schema schema;
  schema.push_back(arrow::Field{"handle", arrow::DataType::int64(), false, {}});
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    schema.push_back(arrow::Field{type.fields[i].first, arrow_type_of(type.fields[i].second), type.is_nullable(i), {}});
  }
  std::vector<uint32_t> rows;
  rows.reserve(ids.size());
  std::vector<arrow::ArrayPtr> cols;
  cols.reserve(schema.size());
  {
    arrow::Int64Builder h;
    h.reserve(static_cast<int64_t>(ids.size()));
    for (store::FactId f : ids) {
      const store::FactRecord& r = fs.record(f);
      // A row number only has meaning within the columns of its own type, so a fact of another
      // type must stop the export before any column is read.
      if (r.type.v != tid.v) throw ExportError(type.name + ": column type drift");
      rows.push_back(r.row);
      h.append(static_cast<int64_t>(f.v));
    }
    cols.push_back(h.finish());
  }
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const store::Column& col = fs.column(tid, static_cast<uint32_t>(i));
    cols.push_back(store_column(type.fields[i].first, type.fields[i].second, col, rows));
  }
  try {
    return arrow::RecordBatch::make(std::move(schema), std::move(cols), static_cast<int64_t>(ids.size()));
  } catch (const arrow::Error& e) {
    throw ExportError(std::string("arrow batch build failed: ") + e.what());
  }
}

}  // namespace varlox::py

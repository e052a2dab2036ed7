/*
 * Turns a Python table into typed fields and columns, refusing with a Python error whatever the
 * target type cannot hold. A dict goes through `dict_path`, which converts cell by cell with
 * `scalar` and settles one kind per column; other objects go through `stream_chunks`, which reads
 * Arrow batches and passes each column to `convert_chunk`. `ingest_table` hands back batches or
 * value lists as they come, while `ingest_columns` joins or builds one canonical array per field.
 * Both routes take the declared type and nullability from `target_of`, so the same declaration
 * rules both. Field lists, targets and columns are matched by index throughout.
 */
#include "table/ingest.h"

#include <cmath>
#include <limits>

#include "arrow/builder.h"
#include "store/value_text.h"
#include "store/decimal.h"
#include "store/fault.h"
#include "table/arrow_capsule.h"
#include "table/value_column.h"

namespace varlox::py {

namespace {

using arrow::ArrayPtr;
using arrow::TypeId;
using store::FieldType;
using store::Value;

// Starts a column message: type `Trade` and field `price` give "Trade.price: ".
std::string col_prefix(std::string_view type_name, std::string_view field) {
  std::string s(type_name);
  s += '.';
  s += field;
  s += ": ";
  return s;
}

// False for every non-decimal type as well, so `convert_chunk` can use it alone to pick its
// decimal branch. With at most 38 digits the bound 10^38 still fits a signed 128-bit integer.
bool decimal_in_bounds(const arrow::DataType& t) {
  return t.id == TypeId::Decimal128 && t.precision >= 1 && t.precision <= 38 && t.scale >= 0 &&
         t.scale <= t.precision;
}

// How an array of an accepted Arrow type becomes canonical.
enum class Widen : uint8_t {
  Shared,         // already canonical: Boolean, Int64, Float64, Utf8, Decimal128
  ToUtf8,         // LargeUtf8, Utf8View: copied into Utf8
  FloatToDouble,  // Float32
  IntToInt64,     // the narrower and unsigned integers
};

// Pairs the two answers so that a type cannot be accepted without also saying how its arrays are
// widened.
struct Accepted {
  FieldType field;  // the field type an undeclared column takes
  Widen widen;
};

// The one table of Arrow types the ingest reads: each with the field type an
// undeclared column of it takes (its canonical Arrow type is that field
// type's) and how its arrays are widened to that canonical type; none for a
// type it refuses. `accepted`, `map_dtype`, `canonical_type` and
// `canonical_whole` all read it.
std::optional<Accepted> accepted_type(const arrow::DataType& t) {
  switch (t.id) {
    case TypeId::Boolean: return Accepted{FieldType::boolean(), Widen::Shared};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32: return Accepted{FieldType::i64(), Widen::IntToInt64};
    case TypeId::Int64: return Accepted{FieldType::i64(), Widen::Shared};
    case TypeId::Float32: return Accepted{FieldType::f64(), Widen::FloatToDouble};
    case TypeId::Float64: return Accepted{FieldType::f64(), Widen::Shared};
    case TypeId::Utf8: return Accepted{FieldType::str(), Widen::Shared};
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return Accepted{FieldType::str(), Widen::ToUtf8};
    case TypeId::Decimal128:
      // An accepted decimal has a precision of 1 to 38 and a scale from 0 to that precision, so
      // the narrowing casts to uint8_t below lose nothing.
      if (!decimal_in_bounds(t)) return std::nullopt;
      return Accepted{FieldType::dec(static_cast<uint8_t>(t.precision), static_cast<uint8_t>(t.scale)), Widen::Shared};
    // Unsigned 64-bit integers are refused too: their values can exceed 9223372036854775807, the
    // largest i64.
    default: return std::nullopt;
  }
}

// Whether the ingest reads this Arrow type at all.
bool accepted(const arrow::DataType& t) { return accepted_type(t).has_value(); }

// Expects a canonical type. Of the five, only Int64 has no case of its own, so the default builds
// it.
ArrayPtr empty_array(const arrow::DataType& t) {
  switch (t.id) {
    case TypeId::Boolean: return arrow::BooleanBuilder().finish();
    case TypeId::Float64: return arrow::Float64Builder().finish();
    case TypeId::Utf8: return arrow::StringBuilder().finish();
    case TypeId::Decimal128: return arrow::Decimal128Builder(t.precision, t.scale).finish();
    default: return arrow::Int64Builder().finish();
  }
}

// The canonical type a column of accepted Arrow type `t` lands in: a decimal
// takes a declared decimal's precision and scale.
arrow::DataType canonical_type(const arrow::DataType& t, const Target& tgt) {
  // Without a declared decimal the column keeps its own precision and scale, which `accepted_type`
  // carries over in the field type.
  if (t.id == TypeId::Decimal128 && tgt.declared && tgt.declared->is_dec()) return arrow_type_of(*tgt.declared);
  // The optional is dereferenced unchecked, so the caller must have tested `accepted(t)` first.
  return arrow_type_of(accepted_type(t)->field);
}

// Integers widened to Int64, Float32 to Float64, strings to Utf8; validity
// kept. Arrays already canonical are returned shared. `col` is of an
// accepted type.
ArrayPtr canonical_whole(const ArrayPtr& col) {
  const arrow::Array& a = *col;
  const int64_t n = a.length();
  switch (accepted_type(a.type())->widen) {
    case Widen::Shared: return col;
    case Widen::ToUtf8: return arrow::to_utf8(col);
    case Widen::FloatToDouble: {
      // Eight bytes for each entry, since both widened types are 64 bits wide.
      arrow::Buffer vals = arrow::Buffer::allocate_zeroed(n * 8);
      auto* d = reinterpret_cast<double*>(const_cast<uint8_t*>(vals.data()));
      const float* s = a.values<float>();
      // The slots under nulls are converted as well; their content does not matter because the
      // validity bitmap still marks them.
      for (int64_t i = 0; i < n; ++i) d[i] = static_cast<double>(s[i]);
      // Only the values are new. The source's validity buffer is reused, which works because entry
      // i stays entry i.
      return arrow::Array::make(arrow::DataType::float64(), n, a.null_count(), {a.buffers()[0], vals});
    }
    case Widen::IntToInt64: {
      arrow::Buffer vals = arrow::Buffer::allocate_zeroed(n * 8);
      auto* d = reinterpret_cast<int64_t*>(const_cast<uint8_t*>(vals.data()));
      // `int_value` lets one loop serve all six narrower types. The largest input, a uint32 of
      // 4294967295, is well inside int64.
      for (int64_t i = 0; i < n; ++i) d[i] = a.int_value(i);
      return arrow::Array::make(arrow::DataType::int64(), n, a.null_count(), {a.buffers()[0], vals});
    }
  }
  return col;
}

// A float column for a nullable target: NaN entries become nulls.
ArrayPtr floats_nan_to_null(const ArrayPtr& col) {
  // Widens first, so that Float32 and Float64 input can both be read as doubles below.
  ArrayPtr f = canonical_whole(col);
  const int64_t n = f->length();
  const double* v = f->values<double>();
  bool any_nan = false;
  // Stops at the first NaN. A column without one is returned as it is, with no new bitmap.
  for (int64_t i = 0; i < n && !any_nan; ++i) any_nan = f->is_valid(i) && std::isnan(v[i]);
  if (!any_nan) return f;
  // One bit per entry, rounded up to whole bytes: 10 entries need (10 + 7) / 8 = 2 bytes. Zeroed
  // memory means every entry starts as null and the loop sets only the valid ones.
  arrow::Buffer bits = arrow::Buffer::allocate_zeroed((n + 7) / 8);
  auto* d = const_cast<uint8_t*>(bits.data());
  for (int64_t i = 0; i < n; ++i) {
    // Arrow bitmaps count from the lowest bit: entry 10 is byte 10 >> 3 = 1, bit 10 & 7 = 2, so
    // the mask is 4. Entries that were already null stay null.
    if (f->is_valid(i) && !std::isnan(v[i])) d[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  // The values buffer is shared, so the NaNs remain in it beneath cleared bits. The loop does not
  // count the nulls, and -1 is passed in place of a count.
  return arrow::Array::make(arrow::DataType::float64(), n, -1, {bits, f->buffers()[1]});
}

// Checks one column of one batch against its target and returns it in canonical form. The order
// matters: nulls are judged first for all types, then decimals are handled completely, and what is
// left is either widened or refused. It runs once per batch, so an error in a later batch surfaces
// only after the earlier ones were converted.
ArrayPtr convert_chunk(std::string_view type_name, const arrow::Field& field, const ArrayPtr& col,
                       const Target& tgt) {
  const arrow::DataType& t = col->type();
  if (!tgt.nullable && col->null_count() > 0) {
    raise(PyExc_ValueError, col_prefix(type_name, field.name) + std::to_string(col->null_count()) +
                                " null(s) present — nulls are outside the certified subset; drop or fill them "
                                "before insertion");
  }
  // An opaque array or a decimal outside the limits skips this branch and ends in one of the type
  // refusals further down.
  if (decimal_in_bounds(t) && !col->is_opaque()) {
    if (tgt.declared && !tgt.declared->is_dec()) {
      raise(PyExc_TypeError, col_prefix(type_name, field.name) + "decimal column for a " +
                                 store::debug(*tgt.declared) + " field");
    }
    // The declared precision and scale win; an undeclared column is checked against its own.
    const int32_t tp = tgt.declared ? tgt.declared->p : t.precision;
    const int32_t ts = tgt.declared ? tgt.declared->s : t.scale;
    const int64_t n = col->length();
    // Shared by both decimal paths, so the message is the same whether or not a rescale was
    // needed. It does not return, because `raise` throws.
    auto overflow = [&]() {
      raise(PyExc_ValueError, col_prefix(type_name, field.name) + "decimal value overflows decimal(" +
                                  std::to_string(tp) + "," + std::to_string(ts) + ")");
    };
    // With equal scales the stored integers are already right, so the cells are only checked and
    // the buffers are shared under the new precision. The check also runs when the precisions
    // agree, since a buffer can hold more digits than its type states.
    if (ts == t.scale) {
      // |u| < 10^tp, with the bound computed once (the check runs per cell).
      std::optional<store::i128> bound = store::pow10_i128(static_cast<uint32_t>(tp));
      if (bound) {
        // For a precision of 5 the limit is 100000: a stored 99999 passes and 100000 is refused,
        // whatever the scale.
        const auto limit = static_cast<store::u128>(*bound);
        for (int64_t i = 0; i < n; ++i) {
          const store::i128 u = col->decimal_value(i);
          // Negating in unsigned arithmetic keeps the smallest 128-bit value well defined, where
          // negating the signed number would overflow.
          const store::u128 mag = u < 0 ? static_cast<store::u128>(0) - static_cast<store::u128>(u) : static_cast<store::u128>(u);
          // The slot under a null may hold any bits, so validity has to be checked before
          // reporting. It comes second because few cells reach the limit.
          if (mag >= limit && col->is_valid(i)) overflow();
        }
      }
      return arrow::Array::make(arrow::DataType::decimal128(tp, ts), n, col->null_count(), col->buffers());
    }
    // Differing scales change the stored integers, so a new array is built: 1.5 is 15 at scale 1
    // but 150 at scale 2.
    arrow::Decimal128Builder b(tp, ts);
    b.reserve(n);
    for (int64_t i = 0; i < n; ++i) {
      if (col->is_null(i)) {
        b.append_null();
        continue;
      }
      auto r = store::dec_rescale(col->decimal_value(i), static_cast<uint32_t>(t.scale), static_cast<uint32_t>(ts));
      // The precision is tested after the rescale, as raising the scale adds digits: 999 at scale
      // 0 becomes 99900 at scale 2 and no longer fits decimal(4,2).
      if (!r || !store::dec_fits(*r, static_cast<uint32_t>(tp))) overflow();
      b.append(*r);
    }
    return b.finish();
  }
  const bool is_float = t.id == TypeId::Float32 || t.id == TypeId::Float64;
  // A nullable float column comes here even with a null count of zero, because its NaNs still have
  // to be found.
  if (tgt.nullable && (col->null_count() > 0 || is_float)) {
    if (!accepted(t) || col->is_opaque()) {
      raise(PyExc_TypeError,
            col_prefix(type_name, field.name) + "Arrow type " + t.name() + " is outside the certified subset");
    }
    return is_float ? floats_nan_to_null(col) : canonical_whole(col);
  }
  if (!accepted(t) || col->is_opaque()) {
    raise(PyExc_TypeError, col_prefix(type_name, field.name) + "unsupported Arrow type " + t.name());
  }
  // Reached by columns without nulls. A float column for a non-nullable target keeps its NaNs as
  // values.
  return canonical_whole(col);
}

// The Arrow input read batch by batch: each batch's columns converted to
// canonical arrays (all checks and messages on the way), not concatenated.
struct StreamChunks {
  // `fields`, `targets` and `schema` run in parallel, one entry per incoming column, and each
  // inner vector of `chunks` follows the same order.
  FieldList fields;
  std::vector<Target> targets;
  // The incoming fields before conversion. `stream_path` needs their types to build columns when
  // the stream has no batches.
  std::vector<arrow::Field> schema;
  std::vector<std::vector<ArrayPtr>> chunks;  // per batch, one array per field
  int64_t rows = 0;
};

// Settles all fields from the schema before the first batch is read, so an undeclared column of a
// refused type or a reserved name fails without touching data.
StreamChunks stream_chunks(std::string_view type_name, PyObject* obj, const store::TypeSchema* decl) {
  std::unique_ptr<arrow::StreamReader> reader = import_stream(obj);
  // A reference into the reader, so the reader has to outlive every use of `schema` here.
  const arrow::Schema& schema = reader->schema();
  StreamChunks out;
  for (const arrow::Field& f : schema) {
    Target tgt = target_of(decl, f.name);
    // A declared field skips `map_dtype`, so its Arrow type is judged only when `convert_chunk`
    // sees a batch.
    FieldType ft = tgt.declared ? *tgt.declared : map_dtype(type_name, f);
    out.fields.emplace_back(f.name, ft);
    out.targets.push_back(tgt);
    out.schema.push_back(f);
  }
  reject_reserved_fields(type_name, out.fields);
  while (std::optional<arrow::RecordBatch> batch = read_batch(*reader)) {
    std::vector<ArrayPtr> cols;
    cols.reserve(schema.size());
    for (std::size_t i = 0; i < schema.size(); ++i) {
      cols.push_back(convert_chunk(type_name, schema[i], batch->column(i), out.targets[i]));
    }
    // Counted from the batches and not from an array, so a batch without columns still adds its
    // rows.
    out.rows += batch->num_rows();
    out.chunks.push_back(std::move(cols));
  }
  return out;
}

// Joins the batches of `stream_chunks` into one array per field.
IngestedColumns stream_path(std::string_view type_name, PyObject* obj, const store::TypeSchema* decl) {
  StreamChunks in = stream_chunks(type_name, obj, decl);
  IngestedColumns out;
  out.rows = in.rows;
  for (std::size_t i = 0; i < in.schema.size(); ++i) {
    // With no batch there is nothing to concatenate, yet each field still needs a typed column.
    if (in.chunks.empty()) {
      const arrow::DataType& t = in.schema[i].type;
      // Mirrors what `convert_chunk` would yield for an accepted type. A declared column of a
      // refused type gets this far when no batch arrives, and then takes the declared type.
      out.columns.push_back(empty_array(accepted(t) ? canonical_type(t, in.targets[i]) : arrow_type_of(in.fields[i].second)));
    } else {
      std::vector<ArrayPtr> parts;
      parts.reserve(in.chunks.size());
      // The parts of one column share a type, since every batch was converted against the same
      // target.
      for (const auto& c : in.chunks) parts.push_back(c[i]);
      try {
        out.columns.push_back(arrow::concat(parts));
      } catch (const arrow::Error& e) {
        raise(PyExc_ValueError, std::string("arrow read: ") + e.what());
      }
    }
  }
  out.fields = std::move(in.fields);
  return out;
}

// Looks up decimal.Decimal once per ingest, on first need.
struct DecimalClass {
  // Empty until `get` first succeeds. A failed import throws before it is set, so the next call
  // tries again.
  Ref cls;
  PyObject* get() {
    if (!cls) {
      Ref mod = Ref::check(PyImport_ImportModule("decimal"));
      cls = Ref::check(PyObject_GetAttrString(mod.get(), "Decimal"));
    }
    return cls.get();
  }
};

// `shown` is the value as the message should print it. The caller formats it, since numbers and
// text are displayed differently.
std::string fits_msg(std::string_view type_name, std::string_view field, std::string_view shown, FieldType t) {
  return col_prefix(type_name, field) + std::string(shown) + " does not fit decimal(" + std::to_string(t.p) + "," +
         std::to_string(t.s) + ")";
}

// Parses, rescales half-up and checks the precision; nullopt on any failure.
std::optional<store::Dec> dec_to_target(std::string_view text, FieldType t) {
  std::optional<store::Dec> d = store::dec_parse(text);
  if (!d) return std::nullopt;
  // Rescaling comes before the precision test. For decimal(3,1), "1.25" parses to 125 at scale 2,
  // rounds half-up to 13 at scale 1 and fits; "123.4" becomes 1234, which has four digits and
  // fails.
  std::optional<store::i128> u = store::dec_rescale(d->u, d->s, t.s);
  if (!u || !store::dec_fits(*u, t.p)) return std::nullopt;
  return store::Dec{*u, t.s};
}

// Tries the kinds in a fixed order: None, Decimal, bool, integer, float, str. Each step takes what
// it recognises and the rest falls through to the final TypeError. Python code such as `__index__`
// or `__float__` may run here, so callers must hold their own reference to `v`.
Value scalar(std::string_view type_name, std::string_view field, PyObject* v, const Target& tgt, DecimalClass& dc) {
  const bool dec_target = tgt.declared && tgt.declared->is_dec();
  if (v == Py_None) {
    if (tgt.nullable) return Value::null();
    raise(PyExc_ValueError, col_prefix(type_name, field) +
                                "None is outside the certified subset for a non-nullable field — declare it "
                                "Optional[...] to opt in (D-097)");
  }
  PyObject* dcls = dc.get();
  // Returns -1 when the check itself raised, which is why it is kept as an int and tested before
  // use.
  int is_dec = PyObject_IsInstance(v, dcls);
  if (is_dec < 0) throw PyErrAlready{};
  if (is_dec) {
    if (!dec_target) {
      raise(PyExc_TypeError, col_prefix(type_name, field) +
                                 "decimal.Decimal for a non-decimal field — declare Annotated[Decimal, "
                                 "varlo.Decimal(p, s)] (D-098)");
    }
    Ref text = Ref::check(PyObject_Str(v));
    std::string s(utf8(text.get()));
    // `str()` of a Decimal may use an exponent: Decimal("1E+3") prints as "1E+3". Formatting with
    // "f" writes it out as "1000" before parsing.
    if (s.find_first_of("eE") != std::string::npos) {
      Ref fmt = str("f");
      Ref fixed = Ref::check(PyObject_Format(v, fmt.get()));
      s = std::string(utf8(fixed.get()));
    }
    std::optional<store::Dec> d = dec_to_target(s, *tgt.declared);
    if (!d) raise(PyExc_ValueError, fits_msg(type_name, field, s, *tgt.declared));
    return Value::dec(*d);
  }
  // Has to come before the integer step: Python's bool is a subclass of int, so True would
  // otherwise become 1.
  if (PyBool_Check(v)) return Value::boolean(v == Py_True);
  // Asks for `__index__` and not for int itself, so integer scalars of other libraries are taken
  // as well.
  if (PyIndex_Check(v)) {
    Ref idx = Ref::steal(PyNumber_Index(v));
    if (idx) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      // -1 is also a legal value, so only a pending Python error marks a failure. On overflow no
      // error is set and `overflow` tells the sign.
      if (x == -1 && PyErr_Occurred()) throw PyErrAlready{};
      if (overflow == 0) {
        if (dec_target) {
          // An integer is a decimal of scale 0. For decimal(5,2), 7 becomes 700, while 1000
          // becomes 100000, six digits, and is refused.
          std::optional<store::i128> u = store::dec_rescale(x, 0, tgt.declared->s);
          if (!u || !store::dec_fits(*u, tgt.declared->p)) {
            raise(PyExc_ValueError, fits_msg(type_name, field, std::to_string(x), *tgt.declared));
          }
          return Value::dec(*u, tgt.declared->s);
        }
        return Value::i64(x);
      }
      if (PyLong_Check(v)) {
        // A Python int beyond 64 bits can still go into a declared f64 field, rounded to a double.
        // One too large even for that raises OverflowError, which propagates.
        if (tgt.declared && tgt.declared->kind == FieldType::Kind::F64) {
          double d = PyLong_AsDouble(idx.get());
          if (d == -1.0 && PyErr_Occurred()) throw PyErrAlready{};
          return Value::f64(d);
        }
        Ref text = Ref::check(PyObject_Str(idx.get()));
        raise(PyExc_ValueError, col_prefix(type_name, field) + std::string(utf8(text.get())) +
                                    " does not fit a 64-bit signed integer (i64 / Java long: "
                                    "-9223372036854775808..9223372036854775807)");
      }
    } else {
      // A failing `__index__` is not final: the error is dropped and the value gets its chance as
      // a float.
      PyErr_Clear();
    }
  }
  // Text is kept out, since a str subclass with a `__float__` method would otherwise turn into a
  // number.
  if (!PyUnicode_Check(v)) {
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      // Not a number either. The error must be cleared before going on, or it would still be
      // pending during later Python calls.
      PyErr_Clear();
    } else {
      if (dec_target) {
        raise(PyExc_TypeError,
              col_prefix(type_name, field) + "floats never ingest into decimals — pass decimal.Decimal or str (D-098)");
      }
      // The same rule as `floats_nan_to_null`, so dict and Arrow input agree on NaN in nullable
      // fields.
      if (std::isnan(d) && tgt.nullable) return Value::null();
      return Value::f64(d);
    }
  }
  if (PyUnicode_Check(v)) {
    std::string_view s = utf8(v);
    if (dec_target) return py_dec_from_str(type_name, field, s, *tgt.declared);
    return Value::str(s);
  }
  raise(PyExc_TypeError, col_prefix(type_name, field) + "unsupported scalar " + py_type_name(v));
}

// Only for values that are neither null nor decimal; `dict_path` filters those out first, so the
// default case stands for booleans.
FieldType kind_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::I64: return FieldType::i64();
    case Value::Kind::F64: return FieldType::f64();
    case Value::Kind::Str: return FieldType::str();
    default: return FieldType::boolean();
  }
}

// Converts column by column and, within a column, cell by cell, working out the kind as it goes.
// The checks that need a whole column (kind known, row count equal, integers turned to floats)
// follow its last cell.
Ingested dict_path(std::string_view type_name, PyObject* dict, const store::TypeSchema* decl) {
  // Snapshots: user code (__index__, __float__, __str__) runs below and may
  // change the dict or its lists; only owned references are iterated.
  Ref items = Ref::check(PyDict_Items(dict));
  const Py_ssize_t ncols = PyList_Size(items.get());
  Ingested out;
  std::optional<std::size_t> rows;
  DecimalClass dc;
  for (Py_ssize_t c = 0; c < ncols; ++c) {
    Ref item = Ref::borrow(PyList_GetItem(items.get(), c));
    Ref key = Ref::borrow(PyTuple_GetItem(item.get(), 0));
    Ref val = Ref::borrow(PyTuple_GetItem(item.get(), 1));
    if (!key || !val) throw PyErrAlready{};
    if (!PyUnicode_Check(key.get())) {
      raise(PyExc_TypeError, "'" + py_type_name(key.get()) + "' object cannot be converted to 'PyString'");
    }
    std::string name(utf8(key.get()));
    if (!PyList_Check(val.get())) raise(PyExc_TypeError, col_prefix(type_name, name) + "expected a list of values");
    // Slicing makes a new list that holds its own references, so the length read next stays right
    // even if the caller's list changes.
    Ref list = Ref::check(PyList_GetSlice(val.get(), 0, PY_SSIZE_T_MAX));
    const Py_ssize_t n = PyList_Size(list.get());
    Target tgt = target_of(decl, name);
    // Starts from the declaration, if there is one; otherwise the first cell decides.
    std::optional<FieldType> kind = tgt.declared;
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    bool has_i64 = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref elem = Ref::borrow(PyList_GetItem(list.get(), i));
      Value v = scalar(type_name, name, elem.get(), tgt, dc);
      // Nulls fit any column and say nothing about its kind. Decimals occur only for a declared
      // decimal, so both skip the kind check.
      if (!v.is_null() && !v.is_dec()) {
        FieldType vk = kind_of(v);
        if (!kind) {
          kind = vk;
        } else if (*kind == vk) {
        } else if (kind->kind == FieldType::Kind::I64 && vk.kind == FieldType::Kind::F64) {
          // A float widens an integer column. In an undeclared [1, 2.5, 3] the kind goes from i64
          // to f64 at the second cell, with 1 already stored as an integer.
          kind = vk;
        } else if (kind->kind == FieldType::Kind::F64 && vk.kind == FieldType::Kind::I64) {
        } else {
          raise(PyExc_TypeError,
                col_prefix(type_name, name) + "mixed types " + store::debug(*kind) + " vs " + store::debug(vk));
        }
        // Remembers that integers were stored, so the pass after the loop runs only for columns
        // that need it.
        has_i64 = has_i64 || v.is_i64();
      }
      values.push_back(std::move(v));
    }
    // Only an undeclared empty list gets here: without a declaration None is refused, and any
    // other accepted cell sets the kind.
    if (!kind) {
      raise(PyExc_TypeError, col_prefix(type_name, name) +
                                 "empty column — schema cannot be inferred; pass an Arrow table with an explicit "
                                 "schema instead");
    }
    // The first column sets the row count and each later one must match it, in the order of the
    // dict.
    if (!rows) {
      rows = values.size();
    } else if (*rows != values.size()) {
      raise(PyExc_ValueError, std::string(type_name) + ": ragged columns (" + std::to_string(*rows) + " vs " +
                                  std::to_string(values.size()) + " rows)");
    }
    // A second pass is needed because integers may have been stored before the float that changed
    // the kind. [1, 2.5, 3] ends as 1.0, 2.5, 3.0.
    if (kind->kind == FieldType::Kind::F64 && has_i64) {
      for (Value& v : values) {
        if (v.is_i64()) v = Value::f64(static_cast<double>(v.as_i64()));
      }
    }
    out.fields.emplace_back(std::move(name), *kind);
    out.columns.push_back(std::move(values));
  }
  reject_reserved_fields(type_name, out.fields);
  return out;
}

// Gives `value_column` a way to read cell k in place, so the list itself is not copied.
ArrayPtr values_to_array(const std::vector<Value>& vals, FieldType ft) {
  // Every value was converted to its column's kind (and decimal scale) above,
  // so a mismatch here is a broken invariant.
  return value_column(
      ft, static_cast<int64_t>(vals.size()), [&](int64_t k) -> const Value& { return vals[static_cast<std::size_t>(k)]; },
      [](ColumnFault f, const std::string& detail) {
        // A bad type is reported as an Arrow error with its detail, while any other fault means
        // the kinds went out of step and ends in `fault`.
        if (f == ColumnFault::BadType) throw arrow::Error(detail);
        fault("ingest: value kind differs from its column kind");
      });
}

}  // namespace

FieldType map_dtype(std::string_view type_name, const arrow::Field& field) {
  const arrow::DataType& t = field.type;
  if (std::optional<Accepted> a = accepted_type(t)) return a->field;
  // `accepted_type` turns a decimal away only for its bounds, so one that reaches this line is out
  // of range, such as decimal128(10,-2), and gets a message with its numbers.
  if (t.id == TypeId::Decimal128) {
    raise(PyExc_TypeError, col_prefix(type_name, field.name) + "decimal128(" + std::to_string(t.precision) + "," +
                               std::to_string(t.scale) + ") is outside Decimal128 limits");
  }
  raise(PyExc_TypeError, col_prefix(type_name, field.name) + "Arrow type " + t.name() +
                             " is outside the certified subset (supported: int8..int64/uint8..uint32 -> i64, "
                             "float32/64 -> f64, bool, utf8; cast or drop the column first)");
}

Target target_of(const store::TypeSchema* decl, std::string_view name) {
  Target t;
  if (decl == nullptr) return t;
  // The first field of that name wins. Nullability is looked up by the same index, so it belongs
  // to the matched field.
  for (std::size_t i = 0; i < decl->fields.size(); ++i) {
    if (decl->fields[i].first == name) {
      t.declared = decl->fields[i].second;
      t.nullable = decl->is_nullable(i);
      break;
    }
  }
  return t;
}

Value py_scalar(std::string_view type_name, std::string_view field, PyObject* value, const Target& target) {
  // Lives for this one call, so each call looks the class up anew. A None returns before the
  // lookup.
  DecimalClass dc;
  return scalar(type_name, field, value, target, dc);
}

// Also used by `scalar` for str cells, so text in a dict column and text passed directly follow
// the same rounding and limits.
Value py_dec_from_str(std::string_view type_name, std::string_view field, std::string_view text, FieldType target) {
  std::optional<store::Dec> d = dec_to_target(text, target);
  if (!d) raise(PyExc_ValueError, fits_msg(type_name, field, store::debug_str(text), target));
  return Value::dec(*d);
}

void reject_reserved_fields(std::string_view type_name, const FieldList& fields) {
  for (const auto& f : fields) {
    // An exact, case-sensitive match: "Handle" is allowed.
    if (f.first == "handle") {
      raise(PyExc_ValueError, std::string(type_name) +
                                  ".handle: the field name \"handle\" is reserved — result tables carry the "
                                  "engine's fact handle in a column of that name; rename the field");
    }
  }
}

// Takes only the five canonical types; a Float32 or LargeUtf8 array must go through
// `canonical_whole` first or it ends in `fault`.
std::vector<Value> array_to_values(const arrow::Array& a) {
  const int64_t n = a.length();
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(n));
  switch (a.type().id) {
    case TypeId::Int64: {
      const int64_t* v = a.values<int64_t>();
      for (int64_t i = 0; i < n; ++i) out.push_back(a.is_valid(i) ? Value::i64(v[i]) : Value::null());
      break;
    }
    case TypeId::Float64: {
      const double* v = a.values<double>();
      for (int64_t i = 0; i < n; ++i) out.push_back(a.is_valid(i) ? Value::f64(v[i]) : Value::null());
      break;
    }
    case TypeId::Boolean:
      for (int64_t i = 0; i < n; ++i) out.push_back(a.is_valid(i) ? Value::boolean(a.bool_value(i)) : Value::null());
      break;
    case TypeId::Utf8:
      for (int64_t i = 0; i < n; ++i) out.push_back(a.is_valid(i) ? Value::str(a.str(i)) : Value::null());
      break;
    case TypeId::Decimal128: {
      // The scale belongs to the array's type and not to its cells, so it is attached to each
      // value here.
      const auto s = static_cast<uint8_t>(a.type().scale);
      for (int64_t i = 0; i < n; ++i) out.push_back(a.is_valid(i) ? Value::dec(a.decimal_value(i), s) : Value::null());
      break;
    }
    default: fault("ingest: a column is not in canonical form");
  }
  return out;
}

IngestedTable ingest_table(std::string_view type_name, PyObject* table, const store::TypeSchema* decl) {
  IngestedTable out;
  if (PyDict_Check(table)) {
    Ingested vals = dict_path(type_name, table, decl);
    // `dict_path` has checked that all columns are equally long, so the first one speaks for all.
    // A dict without columns has 0 rows.
    out.rows = vals.columns.empty() ? 0 : static_cast<int64_t>(vals.columns[0].size());
    out.fields = std::move(vals.fields);
    out.values = std::move(vals.columns);
    return out;
  }
  // For Arrow input `values` stays empty and the batches are moved over as they are, without
  // joining them.
  StreamChunks in = stream_chunks(type_name, table, decl);
  out.fields = std::move(in.fields);
  out.chunks = std::move(in.chunks);
  out.rows = in.rows;
  return out;
}

IngestedColumns ingest_columns(std::string_view type_name, PyObject* table, const store::TypeSchema* decl) {
  // Only dicts, subclasses included, take the value route. Everything else must offer
  // `__arrow_c_stream__` or `import_stream` raises the TypeError.
  if (!PyDict_Check(table)) return stream_path(type_name, table, decl);
  Ingested vals = dict_path(type_name, table, decl);
  IngestedColumns out;
  out.rows = vals.columns.empty() ? 0 : static_cast<int64_t>(vals.columns[0].size());
  for (std::size_t i = 0; i < vals.fields.size(); ++i) {
    // Uses the kind that `dict_path` settled on, so a column that mixed integers and floats is
    // built as Float64.
    out.columns.push_back(values_to_array(vals.columns[i], vals.fields[i].second));
  }
  out.fields = std::move(vals.fields);
  return out;
}

// Defines what canonical means for the rest of the ingest: `accepted_type` chooses the field type
// and this gives its Arrow type.
arrow::DataType arrow_type_of(store::FieldType ft) {
  switch (ft.kind) {
    case store::FieldType::Kind::I64: return arrow::DataType::int64();
    case store::FieldType::Kind::F64: return arrow::DataType::float64();
    case store::FieldType::Kind::Str: return arrow::DataType::utf8();
    case store::FieldType::Kind::Bool: return arrow::DataType::boolean();
    case store::FieldType::Kind::Dec: return arrow::DataType::decimal128(ft.p, ft.s);
  }
  return arrow::DataType::int64();
}

}  // namespace varlox::py

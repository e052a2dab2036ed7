// derive_filter and derive_with_columns: read a table (a dict of column
// lists or any Arrow C stream) into one canonical batch of the four
// expression types, then filter its rows or append computed columns.
#include "expr_py/derive_py.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "arrow/builder.h"
#include "expr/arrow_bridge.h"
#include "expr/check.h"
#include "expr/error.h"
#include "expr/eval.h"
#include "expr/fused.h"
#include "expr/text.h"
#include "expr_py/parse_py.h"
#include "store/fault.h"
#include "table/arrow_capsule.h"
#include "table/table_py.h"

namespace varlox::expr {
namespace {

using py::Ref;

// The canonical input: fields and arrays of Int64, Float64, Boolean, Utf8.
struct Canon {
  // schema[i] describes columns[i], and each array holds rows elements. The row count is stored on
  // its own, so a stream without columns still carries one.
  arrow::Schema schema;
  std::vector<arrow::ArrayPtr> columns;
  int64_t rows = 0;
};

std::string S(std::string_view v) { return std::string(v); }

// ---- dict of column lists ----

// Infers and builds one column from a list of Python values.
arrow::ArrayPtr dict_column(std::string_view ctx, const std::string& name, PyObject* list, bool& nullable) {
  // Works in two passes: the first only looks at value types to settle the column type and
  // nullability, the second converts the values into a buffer of that type.
  const Py_ssize_t n = PyList_Size(list);
  auto mixed = [&] { type_error(S(ctx) + "." + name + ": mixed value types in one column"); };
  enum { None, I, F, B, U } t = None;
  nullable = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GetItem(list, i);
    if (v == Py_None) {
      nullable = true;
    } else if (PyBool_Check(v)) {
      // The bool test has to come before the int test, because Python's bool is a subclass of int
      // and True would otherwise count as 1.
      if (t != None && t != B) mixed();
      t = B;
    } else if (PyLong_Check(v)) {
      if (t == None) t = I;
      else if (t != I && t != F) mixed();
    } else if (PyFloat_Check(v)) {
      if (t == None || t == I) t = F;
      else if (t != F) mixed();
    } else if (PyUnicode_Check(v)) {
      if (t != None && t != U) mixed();
      t = U;
    } else {
      type_error(S(ctx) + "." + name + ": unsupported value type " + type_name(v) +
                 " (supported: bool, int, float, str, None)");
    }
  }
  // Reached by an empty list as well as by one holding nothing but None.
  if (t == None)
    value_error(S(ctx) + "." + name +
                ": cannot infer a type (no non-null values) \xE2\x80\x94 pass an Arrow table with a typed "
                "schema instead");
  const Dt dt = t == I ? Dt::I64 : t == F ? Dt::F64 : t == B ? Dt::Bool : Dt::Utf8;
  // The float conversion of an int subclass may run Python code that
  // changes the caller's list: read the values from a private copy.
  Ref snap = Ref::check(PyList_GetSlice(list, 0, n));
  list = snap.get();
  ColumnBuilder b(dt, n);
  // A validity bitmap exists only when the first pass met a None; valid stays null otherwise, and
  // the null branch below is then not entered.
  uint8_t* valid = nullable ? b.with_validity() : nullptr;
  int64_t pos = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Strong reference: float() of an int can run no Python code, but keep
    // the value alive whatever the conversions do.
    Ref v = Ref::borrow(PyList_GetItem(list, i));
    if (v.get() == Py_None) {
      // Only null slots are written to the bitmap, so this loop relies on with_validity() starting
      // with every bit set.
      put_bit(valid, i, false);
      switch (dt) {
        case Dt::I64: b.i64()[i] = 0; break;
        case Dt::F64: b.f64()[i] = 0; break;
        // A null string still needs its end offset: repeating pos gives it zero length and keeps
        // the next string's start right.
        case Dt::Utf8: b.offsets()[i + 1] = static_cast<int32_t>(pos); break;
        case Dt::Bool: break;
      }
      continue;
    }
    switch (dt) {
      case Dt::I64: {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
        if (overflow != 0) {
          // The number is too large for a C integer, so Python itself writes its decimal text for
          // the message.
          Ref text = Ref::check(PyNumber_ToBase(v.get(), 10));
          value_error(S(ctx) + "." + name + ": int " + std::string(py::utf8(text.get())) + " does not fit i64");
        }
        // -1 is both a legal value and the failure mark of the C API, so only a pending Python
        // exception tells them apart. The float branch does the same with -1.0.
        if (x == -1 && PyErr_Occurred()) throw py::PyErrAlready{};
        b.i64()[i] = x;
        break;
      }
      case Dt::F64: {
        double x = PyFloat_AsDouble(v.get());  // an int too large raises OverflowError
        if (x == -1.0 && PyErr_Occurred()) throw py::PyErrAlready{};
        b.f64()[i] = x;
        break;
      }
      case Dt::Bool:
        // Only True writes a bit; False and null slots rely on the bits starting at zero.
        if (v.get() == Py_True) set_bit(b.bits(), i);
        break;
      case Dt::Utf8: {
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v.get(), &len);
        if (s == nullptr) {
          PyErr_Clear();
          mixed();
        }
        // Utf8 offsets are 32-bit, so the total bytes of the column must stay within INT32_MAX.
        // The test runs before the copy, while pos is still 64-bit and cannot wrap.
        if (pos + len > INT32_MAX) value_error(S(ctx) + ": batch build failed: offset overflow");
        grow_data(*b.st, pos, pos + len + 1);
        if (len) std::memcpy(b.st->data + pos, s, static_cast<size_t>(len));
        pos += len;
        b.offsets()[i + 1] = static_cast<int32_t>(pos);
        break;
      }
    }
  }
  return array_of(b.finish());
}

// The first column fixes the row count and each later one must match it: {"a": [1, 2], "b": [1]}
// fails on b. An empty dict is refused because nothing would give a row count.
Canon ingest_dict(std::string_view ctx, PyObject* d) {
  Canon out;
  bool first = true;
  // Snapshot the items: the loop calls back into nothing, but a list keeps
  // the order and the references stable.
  Ref items = Ref::check(PyDict_Items(d));
  Py_ssize_t count = PyList_Size(items.get());
  if (count == 0) value_error(S(ctx) + ": empty dict \xE2\x80\x94 at least one column is required");
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* val = PyTuple_GetItem(pair, 1);
    if (!PyUnicode_Check(key)) type_error(S(ctx) + ": column names must be strings");
    std::string name(py::utf8(key));
    if (!PyList_Check(val)) type_error(S(ctx) + "." + name + ": expected a list of values");
    int64_t len = PyList_Size(val);
    if (first) {
      out.rows = len;
      first = false;
    } else if (len != out.rows) {
      value_error(S(ctx) + ": ragged columns (" + name + " has " + std::to_string(len) + " values, expected " +
                  std::to_string(out.rows) + ")");
    }
    bool nullable = false;
    arrow::ArrayPtr col = dict_column(ctx, name, val, nullable);
    // The field is nullable only if its list held a None, so the flag follows the data rather than
    // a declared schema.
    out.schema.push_back(arrow::Field{name, col->type(), nullable, {}});
    out.columns.push_back(std::move(col));
  }
  return out;
}

// ---- Arrow streams ----

bool widens_to_i64(arrow::TypeId t) {
  using T = arrow::TypeId;
  // UInt64 is left out because its upper half does not fit i64; canonical_type then refuses it.
  // Int64 needs no widening.
  return t == T::Int8 || t == T::Int16 || t == T::Int32 || t == T::UInt8 || t == T::UInt16 || t == T::UInt32;
}

template <class T>
void widen_ints(const arrow::Array& a, int64_t* o) {
  // Slots under a null are converted too. Their values carry no meaning, and the validity bitmap
  // copied by canonical() keeps them hidden.
  const T* p = a.values<T>();
  for (int64_t i = 0; i < a.length(); ++i) o[i] = static_cast<int64_t>(p[i]);
}

// One array of a field brought to its canonical type.
arrow::ArrayPtr canonical(std::string_view ctx, const arrow::Field& f, const arrow::ArrayPtr& a) {
  using T = arrow::TypeId;
  const T id = f.type.id;
  // Arrays already in one of the four types are handed back as they are, sharing their buffers
  // with the producer.
  if (id == T::Boolean || id == T::Int64 || id == T::Float64 || id == T::Utf8) return a;
  // The switch below picks the element type from the field, while the bytes come from the array.
  // If the two disagreed, values<T>() would read the buffer with the wrong width.
  if (!(a->type() == f.type)) value_error(S(ctx) + "." + f.name + ": widening from " + a->type().name() + " failed");
  if (id == T::LargeUtf8 || id == T::Utf8View) return arrow::to_utf8(a);
  const bool to_int = widens_to_i64(id);
  ColumnBuilder b(to_int ? Dt::I64 : Dt::F64, a->length());
  // The bitmap is copied only when there is a null to record; without one the result carries no
  // validity.
  if (a->null_count() != 0) copy_bits(b.with_validity(), a->validity(), 0, a->length());
  switch (id) {
    case T::Int8: widen_ints<int8_t>(*a, b.i64()); break;
    case T::Int16: widen_ints<int16_t>(*a, b.i64()); break;
    case T::Int32: widen_ints<int32_t>(*a, b.i64()); break;
    case T::UInt8: widen_ints<uint8_t>(*a, b.i64()); break;
    case T::UInt16: widen_ints<uint16_t>(*a, b.i64()); break;
    case T::UInt32: widen_ints<uint32_t>(*a, b.i64()); break;
    case T::Float32: {
      const float* p = a->values<float>();
      double* o = b.f64();
      for (int64_t i = 0; i < a->length(); ++i) o[i] = static_cast<double>(p[i]);
      break;
    }
    // Not reached from ingest_stream, which calls canonical_type first and so refuses the other
    // types. A type added there needs a case here as well.
    default: fault("canonical widening");
  }
  return array_of(b.finish());
}

// Decides from the schema alone, so an unsupported column is refused even when the stream delivers
// no batches. Its accepted types must stay in step with canonical(), which converts the arrays to
// what is promised here.
arrow::DataType canonical_type(std::string_view ctx, const arrow::Field& f) {
  using T = arrow::TypeId;
  const T id = f.type.id;
  if (id == T::Boolean) return arrow::DataType::boolean();
  if (id == T::Int64 || widens_to_i64(id)) return arrow::DataType::int64();
  if (id == T::Float64 || id == T::Float32) return arrow::DataType::float64();
  if (id == T::Utf8 || id == T::LargeUtf8 || id == T::Utf8View) return arrow::DataType::utf8();
  if (id == T::Decimal128)
    type_error(S(ctx) + "." + f.name + ": decimal columns are outside the derive v1 subset \xE2\x80\x94 cast first");
  type_error(S(ctx) + "." + f.name + ": Arrow type " + f.type.name() +
             " is outside the expression subset (supported: int8..int64/uint8..uint32 -> i64, float32/64 -> "
             "f64, bool, utf8; cast or drop the column first)");
}

// Whatever is not Int64, Float64 or Boolean becomes Utf8, so t must come from canonical_type.
arrow::ArrayPtr empty_of(const arrow::DataType& t) {
  Dt dt = t.id == arrow::TypeId::Int64 ? Dt::I64
          : t.id == arrow::TypeId::Float64 ? Dt::F64
          : t.id == arrow::TypeId::Boolean ? Dt::Bool
                                           : Dt::Utf8;
  return array_of(ColumnBuilder(dt, 0).finish());
}

Canon ingest_stream(std::string_view ctx, PyObject* data) {
  std::unique_ptr<arrow::StreamReader> reader = py::import_stream(data);
  std::vector<arrow::RecordBatch> batches;
  // The stream is read to its end before any column is converted. Read errors are caught here to
  // get the "arrow stream" wording; they would otherwise reach the catch in ingest_batch and be
  // reported as a failed batch build.
  try {
    while (auto b = reader->next()) batches.push_back(std::move(*b));
  } catch (const arrow::Error& e) {
    value_error(S(ctx) + ": arrow stream: " + e.what());
  }
  // Copied, because the reader is dropped on the next line and the schema is needed for the rest
  // of the function.
  const arrow::Schema schema = reader->schema();
  reader.reset();  // releases the stream; the batches keep their arrays
  Canon out;
  for (const auto& b : batches) out.rows += b.num_rows();
  for (size_t i = 0; i < schema.size(); ++i) {
    const arrow::Field& f = schema[i];
    arrow::DataType t = canonical_type(ctx, f);
    arrow::ArrayPtr col;
    // Without batches there is no array to take, so a typed column of length zero keeps the schema
    // complete.
    if (batches.empty()) {
      col = empty_of(t);
    } else {
      std::vector<arrow::ArrayPtr> parts;
      for (const auto& b : batches) parts.push_back(canonical(ctx, f, b.column(i)));
      // A single batch is used directly; only two or more need to be joined into new buffers.
      if (parts.size() == 1) {
        col = parts[0];
      } else {
        try {
          col = arrow::concat(parts);
        } catch (const arrow::Error& e) {
          value_error(S(ctx) + ": concat failed: " + e.what());
        }
      }
    }
    out.schema.push_back(arrow::Field{f.name, std::move(t), f.nullable, {}});
    out.columns.push_back(std::move(col));
  }
  return out;
}

Canon ingest_batch(std::string_view ctx, PyObject* data) {
  try {
    // A dict is taken as column lists; any other object must offer an Arrow stream.
    if (PyDict_Check(data)) return ingest_dict(ctx, data);
    return ingest_stream(ctx, data);
  } catch (const arrow::Error& e) {
    // Catches the Arrow errors that the two readers did not already word themselves.
    value_error(S(ctx) + ": batch build failed: " + e.what());
  }
}

// names, types and columns are filled in the same order as the schema, so one index finds a column
// in all three and in Canon.
Ctx ctx_of(const Canon& c) {
  Ctx x;
  x.rows = c.rows;
  for (size_t i = 0; i < c.schema.size(); ++i) {
    x.names.push_back(c.schema[i].name);
    ColumnRef col = column_of(c.columns[i]);
    x.types.push_back(col->type);
    x.columns.push_back(std::move(col));
  }
  return x;
}

Ref table_of(std::string_view ctx, arrow::Schema schema, std::vector<arrow::ArrayPtr> cols, int64_t rows) {
  arrow::RecordBatch batch;
  try {
    // The input's nullable flags are the producer's word: not re-checked.
    batch = arrow::RecordBatch::make(std::move(schema), std::move(cols), rows, false);
  } catch (const arrow::Error& e) {
    value_error(S(ctx) + ": batch build failed: " + e.what());
  }
  return py::make_table(std::move(batch));
}

// The evaluator throws Error without touching Python; this is where its class picks TypeError or
// ValueError.
[[noreturn]] void raise_error(const Error& e) {
  py::raise(e.cls == Error::Cls::Type ? PyExc_TypeError : PyExc_ValueError, e.text);
}

PyObject* derive_filter(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::guard([&]() -> PyObject* {
    static const char* kw[] = {"data", "pred", nullptr};
    PyObject *data = nullptr, *pred = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:derive_filter", const_cast<char**>(kw), &data, &pred))
      return nullptr;
    constexpr std::string_view ctx = "derive.filter";
    try {
      Canon in = ingest_batch(ctx, data);
      // cols and in describe the same columns in the same order; the loop below relies on that
      // when it uses i for both.
      Ctx cols = ctx_of(in);
      ExPtr tree = parse(ctx, pred, 0);
      Dt t = check(ctx, *tree, cols);
      // Checked on types alone, so a predicate such as col + 1 is refused before any row is
      // evaluated.
      if (t != Dt::Bool)
        type_error(S(ctx) + ": predicate resolves to " + S(dt_name(t)) +
                   " \xE2\x80\x94 comparisons and boolean ops produce the boolean filter() needs");
      // A predicate that reads no column, such as lit(True), still has to cover cols.rows rows,
      // since the mask is applied to every column.
      ColumnRef m = eval(ctx, *tree, cols).broadcast(ctx, cols.rows);
      varlox::check(m->type == Dt::Bool, "typechecked bool");
      std::vector<arrow::ArrayPtr> out;
      int64_t rows = 0;
      try {
        Mask mask = mask_of(*m);
        // The row count comes from the mask rather than from a filtered column, so it is also
        // right for a table without columns.
        rows = mask.count;
        for (size_t i = 0; i < cols.columns.size(); ++i) {
          ColumnRef kept = filter(cols.columns[i], mask);
          // When filter() returns the very same column, the original input array is passed on
          // instead of wrapping it again.
          out.push_back(kept == cols.columns[i] ? in.columns[i] : array_of(kept));
        }
      } catch (const ArrowError& e) {
        value_error(S(ctx) + ": filter failed: " + e.text);
      } catch (const arrow::Error& e) {
        value_error(S(ctx) + ": filter failed: " + e.what());
      }
      return table_of(ctx, in.schema, std::move(out), rows).release();
    } catch (const Error& e) {
      raise_error(e);
    }
  });
}

PyObject* derive_with_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::guard([&]() -> PyObject* {
    static const char* kw[] = {"data", "exprs", nullptr};
    PyObject *data = nullptr, *exprs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:derive_with_columns", const_cast<char**>(kw), &data,
                                     &exprs))
      return nullptr;
    // Tested before the data is read, so a wrong argument does not first consume the caller's
    // stream.
    if (!PyDict_Check(exprs))
      py::raise(PyExc_TypeError, "argument 'exprs': '" + type_name(exprs) + "' object cannot be converted to 'PyDict'");
    constexpr std::string_view ctx = "derive.with_columns";
    try {
      Canon in = ingest_batch(ctx, data);
      Ctx cols = ctx_of(in);
      arrow::Schema schema = in.schema;
      // Input columns keep their positions and computed ones are appended. Slots are stored as
      // indexes, not references, because out may reallocate as it grows.
      std::vector<arrow::ArrayPtr> out = in.columns;
      // Grows with each output name, while cols does not: a new name is tested against earlier
      // outputs, yet expressions can refer to input columns only.
      std::vector<std::string> taken = cols.names;
      auto put = [&](size_t slot, const ColumnRef& col) {
        try {
          out[slot] = array_of(col);
        } catch (const arrow::Error& e) {
          value_error(S(ctx) + ": batch build failed: " + e.what());
        }
      };
      // Consecutive expressions the fused loop runs are gathered and
      // evaluated in one pass over the table; the others, and every failure,
      // go node by node in keyword order, so an error is the one the first
      // failing expression raises.
      struct Pending {
        size_t slot;
        std::string ectx;
        ExPtr tree;
      };
      std::vector<Pending> pending;
      Fused fused(cols);
      auto flush = [&] {
        if (pending.empty()) return;
        // An empty optional means the fused pass gave no result. The whole group is then evaluated
        // one by one in keyword order, and the first expression to fail raises its own error.
        std::optional<std::vector<ColumnRef>> cols_out = fused.run();
        for (size_t k = 0; k < pending.size(); ++k) {
          Pending& p = pending[k];
          // Result k belongs to pending[k], because an expression joins pending exactly when
          // fused.add accepts it. Keep the two in step.
          put(p.slot, cols_out ? (*cols_out)[k] : eval(p.ectx, *p.tree, cols).broadcast(p.ectx, cols.rows));
        }
        // Only pending is cleared here, so a later group relies on run() having left fused empty.
        pending.clear();
      };
      Ref items = Ref::check(PyDict_Items(exprs));
      const Py_ssize_t n = PyList_Size(items.get());
      for (Py_ssize_t i = 0; i < n; ++i) {
        std::string ectx;
        std::string name;
        ExPtr tree;
        Dt t;
        // Covers parsing and checking only. With a good expression a and a bad one b, b's error is
        // held back until a has been evaluated, because a may fail first and its error then takes
        // the place of b's.
        try {
          PyObject* pair = PyList_GetItem(items.get(), i);
          PyObject* key = PyTuple_GetItem(pair, 0);
          PyObject* node = PyTuple_GetItem(pair, 1);
          if (!PyUnicode_Check(key)) type_error(S(ctx) + ": output column names must be strings");
          name = std::string(py::utf8(key));
          ectx = S(ctx) + "." + name;
          if (name == "handle")
            value_error(ectx + ": the column name \"handle\" is reserved \xE2\x80\x94 result tables carry the "
                               "engine's fact handle under it; pick a new name");
          for (const std::string& tk : taken)
            if (tk == name)
              value_error(ectx + ": output column " + quoted(name) +
                          " already exists in the input \xE2\x80\x94 pick a new name");
          tree = parse(ectx, node, 0);
          t = check(ectx, *tree, cols);
        } catch (...) {
          flush();  // the expressions before this one fail first
          throw;
        }
        const size_t slot = out.size();
        // Computed columns are declared nullable whatever their data, so the schema does not
        // depend on whether a null turned up.
        schema.push_back(arrow::Field{name, arrow_type(t), true, {}});
        // Holds an empty pointer until put() fills it, which for a gathered expression happens at
        // a later flush.
        out.emplace_back();
        taken.push_back(std::move(name));
        // add() must run before the moves below, while ectx and tree are still in place.
        if (fused.add(ectx, *tree)) {
          pending.push_back(Pending{slot, std::move(ectx), std::move(tree)});
        } else {
          // The gathered expressions come earlier in keyword order, so they are evaluated before
          // this one to keep the order of errors.
          flush();
          put(slot, eval(ectx, *tree, cols).broadcast(ectx, cols.rows));
        }
      }
      // The last group has no refused expression after it to trigger a flush. Without this call
      // its slots would reach table_of as empty pointers.
      flush();
      return table_of(ctx, std::move(schema), std::move(out), in.rows).release();
    } catch (const Error& e) {
      raise_error(e);
    }
  });
}

// The function takes a third argument for keywords, which PyCFunction does not declare. The
// METH_KEYWORDS flag makes Python call it with three, so flags and signature have to change
// together; the cast through void (*)() only passes the pointer along.
PyMethodDef with_columns_def = {
    "derive_with_columns", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(derive_with_columns)),
    METH_VARARGS | METH_KEYWORDS,
    "derive_with_columns(data, exprs)\n--\n\n"
    "`derive.with_columns(data, **named_exprs)` \xE2\x80\x94 append computed columns.\n"
    "Expressions see the INPUT columns only (polars semantics); output =\n"
    "input columns, then computed columns in keyword order."};

PyMethodDef filter_def = {
    "derive_filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(derive_filter)),
    METH_VARARGS | METH_KEYWORDS,
    "derive_filter(data, pred)\n--\n\n"
    "`derive.filter(data, pred)` \xE2\x80\x94 SQL WHERE: rows where the predicate is\n"
    "TRUE pass; FALSE and NULL rows drop. Output schema is the input's."};

}  // namespace

// Python keeps the pointer for as long as a function object made from it lives, so the definitions
// have static storage.
PyMethodDef* derive_with_columns_def() { return &with_columns_def; }
PyMethodDef* derive_filter_def() { return &filter_def; }

}  // namespace varlox::expr

/*
 * Exposes one Arrow record batch to Python as the `Table` type. `make_table` is the way in from
 * C++: it allocates the object and gives it a batch, which the object owns until it is
 * deallocated. The methods fetch that batch through `table_batch`, which checks type and content.
 * The converters to other libraries pass the table itself to their constructors, which read it
 * back through `__arrow_c_stream__`, while `to_pylist` builds plain Python objects directly.
 * Methods that run C++ code do so inside `guard`, since no exception may cross into the
 * interpreter.
 */
#include "table/table_py.h"

#include <string>

#include "store/decimal.h"
#include "table/arrow_capsule.h"

namespace varlox::py {

namespace {

// The Python object owns `batch` through a raw pointer, as CPython allocates and frees this memory
// without running constructors or destructors. `make_table` fills it and `table_dealloc` deletes
// it.
struct PyTable {
  PyObject_HEAD
  arrow::RecordBatch* batch;
};

constexpr const char* kTableDoc =
    "A one-batch Arrow table. Consume it zero-copy via the PyCapsule\n"
    "C-stream interface: `t.to_arrow()` (pyarrow.Table), `t.to_polars()`\n"
    "(polars.DataFrame), `t.to_pandas()` (pandas.DataFrame, Arrow-backed\n"
    "dtypes), `t.to_pylist()` (list of dicts), or hand it\n"
    "directly to anything accepting `__arrow_c_stream__`\n"
    "(`pyarrow.table(t)`, `polars.DataFrame(t)`, pandas>=2.2, arro3, ...).\n"
    "Fact tables carry a `handle` column: the engine's fact handle,\n"
    "correlating rows with `Result.deleted_handles`, the firings audit,\n"
    "and `Session.update`/`Session.delete`.";

// An unchecked cast. Use it only on an object known to be a Table; `table_batch` is the checked
// way.
PyTable* as_table(PyObject* self) { return reinterpret_cast<PyTable*>(self); }

// Turns the pending import error into the install hint: an ImportError
// becomes a ModuleNotFoundError caused by it; any other error stays.
[[noreturn]] void optional_dep_err(const char* method, const char* module, const char* extra) {
  // An error that is not an ImportError, such as one raised while the module runs its own code, is
  // passed on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PyErrAlready{};
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the pending error and hands over three owned references, which the `Ref`s
  // below take. Normalising makes sure the value is an exception object, as a cause must be.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref etype = Ref::steal(type);
  Ref evalue = Ref::steal(value);
  Ref etb = Ref::steal(tb);
  // Fetching splits the traceback from the exception, so it is put back before the exception
  // becomes the cause.
  if (evalue && etb) PyException_SetTraceback(evalue.get(), etb.get());
  std::string msg = std::string(method) + " requires " + module + ", which is not installed — `pip install " +
                    module + "` (or `pip install 'varlo-x[" + extra + "]'`). to_pylist() works with no extra install.";
  Ref text = str(msg);
  Ref err = Ref::check(PyObject_CallFunctionObjArgs(PyExc_ModuleNotFoundError, text.get(), nullptr));
  if (evalue) PyException_SetCause(err.get(), evalue.release());  // steals
  PyErr_SetObject(PyExc_ModuleNotFoundError, err.get());
  throw PyErrAlready{};
}

// Arguments are (module, method, extra), while `optional_dep_err` takes the method first. All are
// plain strings, so the compiler would not notice a swap.
Ref import_optional(const char* module, const char* method, const char* extra) {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) optional_dep_err(method, module, extra);
  return Ref::steal(m);
}

// Stops Python code from calling `Table()`, which would give an object without a batch.
// `make_table` does not come through here, as it calls the allocation slot directly.
PyObject* table_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Table");
  return nullptr;
}

void table_dealloc(PyObject* self) {
  // The pointer is still null if building the batch failed in `make_table`; deleting null does
  // nothing.
  delete as_table(self)->batch;
  // The type has to be read before the object is freed. Instances of a heap type hold a reference
  // to it, which is given back last, because `free_fn` comes from that type.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

Py_ssize_t table_len(PyObject* self) {
  // -1 is how a length slot tells CPython that an error is set; a real length is never negative.
  return guard([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(table_batch(self).num_rows()); },
               Py_ssize_t{-1});
}

PyObject* table_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const arrow::RecordBatch& b = table_batch(self);
    return str("varlox.Table(" + std::to_string(b.num_rows()) + " rows x " + std::to_string(b.num_columns()) +
               " cols)")
        .release();
  });
}

PyObject* table_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"_requested_schema", nullptr};
    PyObject* requested = Py_None;  // accepted and ignored: the stream keeps the table's schema
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(kwlist),
                                     &requested)) {
      throw PyErrAlready{};
    }
    const arrow::RecordBatch& b = table_batch(self);
    // The batch is copied into the new stream and the table keeps its own, so a table can be
    // exported any number of times.
    return export_stream_capsule(b.schema(), {b}).release();
  });
}

PyObject* table_to_arrow(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Ref pa = import_optional("pyarrow", "to_arrow()", "arrow");
    Ref fn = Ref::check(PyObject_GetAttrString(pa.get(), "table"));
    // `pyarrow.table` calls back into `__arrow_c_stream__` of this object. A null result leaves
    // its error pending and is returned as it is.
    return PyObject_CallFunctionObjArgs(fn.get(), self, nullptr);
  });
}

// Same route as `to_arrow`, but `polars.DataFrame` reads the stream itself, so pyarrow is not
// imported here.
PyObject* table_to_polars(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Ref pl = import_optional("polars", "to_polars()", "polars");
    Ref fn = Ref::check(PyObject_GetAttrString(pl.get(), "DataFrame"));
    return PyObject_CallFunctionObjArgs(fn.get(), self, nullptr);
  });
}

PyObject* table_to_pandas(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    // Both modules are imported before any conversion, so a missing one is reported at once.
    // Either way the hint names the `pandas` extra.
    Ref pd = import_optional("pandas", "to_pandas()", "pandas");
    Ref pa = import_optional("pyarrow", "to_pandas()", "pandas");
    Ref table_fn = Ref::check(PyObject_GetAttrString(pa.get(), "table"));
    Ref pat = Ref::check(PyObject_CallFunctionObjArgs(table_fn.get(), self, nullptr));
    Ref to_pandas = Ref::check(PyObject_GetAttrString(pat.get(), "to_pandas"));
    Ref dtype = Ref::check(PyObject_GetAttrString(pd.get(), "ArrowDtype"));
    Ref kwargs = Ref::check(PyDict_New());
    // pandas calls the mapper with each Arrow type to get a column dtype. The class `ArrowDtype`
    // can be called just like that, so it is passed itself and not an instance.
    check_rc(PyDict_SetItemString(kwargs.get(), "types_mapper", dtype.get()));
    // `PyObject_Call` needs a tuple for the positional arguments even when there are none.
    Ref noargs = Ref::check(PyTuple_New(0));
    return PyObject_Call(to_pandas.get(), noargs.get(), kwargs.get());
  });
}

// One cell of a non-null entry as a new Python object.
Ref cell_to_py(const arrow::Array& a, int64_t row, const std::string& column, PyObject* decimal_cls) {
  using arrow::TypeId;
  // The caller must have ruled out null entries, and must pass `decimal_cls` whenever the column
  // is a decimal.
  switch (a.type().id) {
    case TypeId::Boolean: return Ref::borrow(a.bool_value(row) ? Py_True : Py_False);
    case TypeId::Int64: return Ref::check(PyLong_FromLongLong(a.values<int64_t>()[row]));
    case TypeId::Float64: return Ref::check(PyFloat_FromDouble(a.values<double>()[row]));
    case TypeId::Utf8: {
      std::string_view s = a.str(row);
      // The view need not end in a zero byte, so its length is passed. "strict" makes invalid
      // UTF-8 raise an error instead of being replaced.
      return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    }
    case TypeId::Decimal128: {
      // Goes through text so that no digit is lost, as a double could not hold 38 of them. A
      // stored 12345 at scale 2 is rendered "123.45" and handed to the Decimal class.
      Ref text = str(store::dec_render(a.decimal_value(row), static_cast<uint32_t>(a.type().scale)));
      return Ref::check(PyObject_CallFunctionObjArgs(decimal_cls, text.get(), nullptr));
    }
    default:
      raise(PyExc_RuntimeError, "to_pylist: unsupported column type " + a.type().name() + " in " + column);
  }
}

// Builds the result row by row from columns, in two stages: the keys and the Decimal class are
// prepared once, then each cell is converted.
PyObject* table_to_pylist(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const arrow::RecordBatch& b = table_batch(self);
    const std::size_t ncol = b.num_columns();
    // One string object per column, shared by the dicts of all rows.
    std::vector<Ref> keys;
    keys.reserve(ncol);
    Ref decimal_cls;
    for (std::size_t c = 0; c < ncol; ++c) {
      keys.push_back(str(b.schema()[c].name));
      // The decimal module is imported only if some column needs it, and only once.
      if (b.column(c)->type().id == arrow::TypeId::Decimal128 && !decimal_cls) {
        Ref mod = Ref::check(PyImport_ImportModule("decimal"));
        decimal_cls = Ref::check(PyObject_GetAttrString(mod.get(), "Decimal"));
      }
    }
    const int64_t n = b.num_rows();
    // The list is made at full length with empty slots, and each must be filled before it is
    // returned. If a cell fails midway, `out` releases the partly filled list.
    Ref out = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (int64_t r = 0; r < n; ++r) {
      Ref row = Ref::check(PyDict_New());
      for (std::size_t c = 0; c < ncol; ++c) {
        const arrow::Array& a = *b.column(c);
        if (a.is_null(r)) {
          // Column names are dict keys, so if two columns share a name the later one replaces the
          // earlier in each row.
          check_rc(PyDict_SetItem(row.get(), keys[c].get(), Py_None));
        } else {
          Ref v = cell_to_py(a, r, b.schema()[c].name, decimal_cls.get());
          check_rc(PyDict_SetItem(row.get(), keys[c].get(), v.get()));
        }
      }
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(r), row.release());  // steals
    }
    return out.release();
  });
}

// The type keeps pointing to this array, so it must live as long as the type does. The stream
// method takes keywords and has another signature, hence its cast; the all-null entry ends the
// list.
PyMethodDef table_methods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&table_arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS, "__arrow_c_stream__($self, _requested_schema=None)\n--\n\n"},
    {"to_arrow", &table_to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\nMaterialize as a `pyarrow.Table` (zero-copy C-stream import)."},
    {"to_polars", &table_to_polars, METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "Materialize as a `polars.DataFrame` (zero-copy C-stream import;\n"
     "needs polars only — not pyarrow)."},
    {"to_pandas", &table_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "Materialize as a `pandas.DataFrame` with Arrow-backed dtypes —\n"
     "`to_arrow().to_pandas(types_mapper=pandas.ArrowDtype)`, so nulls\n"
     "stay nulls and Int64 stays integer instead of the classic\n"
     "NaN-forced float upcast. Needs pandas + pyarrow."},
    {"to_pylist", &table_to_pylist, METH_NOARGS,
     "to_pylist($self)\n--\n\n"
     "Materialize as a list of row dicts — natively, so the\n"
     "dependency-free wheel can read its own results without any\n"
     "optional install. Nulls land as None; Decimal128 lands as\n"
     "`decimal.Decimal` (pyarrow's to_pylist parity)."},
    {nullptr, nullptr, 0, nullptr},
};

// The zero entry marks the end. Length is given as a mapping slot, which is enough for `len()`.
PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTableDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&table_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&table_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&table_repr)},
    {Py_mp_length, reinterpret_cast<void*>(&table_len)},
    {Py_tp_methods, table_methods},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass Table, and the immutable flag stops it
// from setting attributes on the type. The item size is 0 because instances have a fixed size.
PyType_Spec table_spec = {
    "varlox._native.Table",
    static_cast<int>(sizeof(PyTable)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    table_slots,
};

}  // namespace

// Created on first use and then kept for the life of the process. Callers get a borrowed pointer
// and must check for null; after a failure the next call tries again.
PyObject* table_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&table_spec);
  return type;
}

Ref make_table(arrow::RecordBatch batch) {
  PyObject* tp = table_type();
  if (tp == nullptr) throw PyErrAlready{};
  auto* t = reinterpret_cast<PyTypeObject*>(tp);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
  // The allocator returns zeroed memory, so `batch` is null until the next line. If that line
  // throws, `obj` is released and `table_dealloc` copes with the null.
  Ref obj = Ref::check(alloc(t, 0));
  as_table(obj.get())->batch = new arrow::RecordBatch(std::move(batch));
  return obj;
}

// The reference points into the object, so it is valid only while the caller keeps `obj` alive.
const arrow::RecordBatch& table_batch(PyObject* obj) {
  PyObject* tp = table_type();
  if (tp == nullptr) throw PyErrAlready{};
  // Needed because `obj` may be any Python object when this is called from elsewhere; the cast
  // below would misread a foreign one.
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(tp))) {
    raise(PyExc_TypeError, "'" + py_type_name(obj) + "' object cannot be converted to 'Table'");
  }
  arrow::RecordBatch* b = as_table(obj)->batch;
  if (b == nullptr) raise(PyExc_TypeError, "'Table' object is not initialised");
  return *b;
}

}  // namespace varlox::py

/*
 * Exposes the outcome of a fire to Python as an object without setters. make_result allocates the
 * object and moves the result data into a heap block that the object owns. The getters and the
 * repr reach that block through data_of and convert it anew on each read, inside guard, so a
 * failure surfaces as a Python exception. result_dealloc frees the block together with the object.
 */
#include "session/result_py.h"

#include <string>

#include "table/table_py.h"

namespace varlox::py {

namespace {

// The instance layout: the interpreter allocates it as raw zeroed memory and runs no C++
// constructor or destructor, so the data sits behind a plain pointer that result_dealloc must
// delete.
struct PyResultObject {
  PyObject_HEAD
  ResultData* data;
};

// Throws PyErrAlready when the pointer is null, so callers must be inside guard.
const ResultData& data_of(PyObject* self) {
  const ResultData* d = reinterpret_cast<PyResultObject*>(self)->data;
  if (d == nullptr) raise(PyExc_TypeError, "'Result' object is not initialised");
  return *d;
}

// Refuses Result() from Python; make_result bypasses this slot by calling the type's allocator
// directly.
PyObject* result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Result");
  return nullptr;
}

void result_dealloc(PyObject* self) {
  delete reinterpret_cast<PyResultObject*>(self)->data;
  // The type is read before the object is freed and released after it, because an instance of a
  // heap type holds a reference to its type. PyType_GetSlot is used because the limited API hides
  // the type's fields.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Builds a new dict on each call, so a caller who adds or removes keys does not alter the Result.
// Keys keep the order of `entries`.
Ref tables_dict(const std::vector<std::pair<std::string, arrow::RecordBatch>>& entries) {
  Ref d = Ref::check(PyDict_New());
  for (const auto& [name, batch] : entries) {
    Ref t = make_table(batch);  // shares the batch's arrays
    check_rc(PyDict_SetItem(d.get(), str(name).get(), t.get()));
  }
  return d;
}

PyObject* get_facts(PyObject* self, void*) {
  return guard([&] { return tables_dict(data_of(self).facts).release(); });
}

PyObject* get_derived(PyObject* self, void*) {
  return guard([&] { return tables_dict(data_of(self).derived).release(); });
}

PyObject* get_deleted(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& hs = data_of(self).deleted_handles;
    Ref out = Ref::check(PyList_New(static_cast<Py_ssize_t>(hs.size())));
    for (std::size_t i = 0; i < hs.size(); ++i) {
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromLongLong(hs[i])).release());
    }
    return out.release();
  });
}

PyObject* get_firings(PyObject* self, void*) {
  return guard([&] { return make_table(data_of(self).firings).release(); });
}

PyObject* get_fired(PyObject* self, void*) {
  return guard([&] { return PyLong_FromUnsignedLongLong(data_of(self).fired); });
}

// Counts only: 3 firings, 2 entries in `derived` and 1 deleted handle print as
// varlox.Result(fired=3, derived_types=2, deleted=1).
PyObject* result_repr(PyObject* self) {
  return guard([&] {
    const ResultData& d = data_of(self);
    return str("varlox.Result(fired=" + std::to_string(d.fired) + ", derived_types=" +
               std::to_string(d.derived.size()) + ", deleted=" + std::to_string(d.deleted_handles.size()) + ")")
        .release();
  });
}

PyGetSetDef result_getset[] = {
    {"facts", &get_facts, nullptr, "Final working memory, one Arrow table per fact type.", nullptr},
    {"derived", &get_derived, nullptr, "Facts derived (inserted) by rule firings, per type \xe2\x80\x94 the WM delta.",
     nullptr},
    {"deleted_handles", &get_deleted, nullptr,
     "Every handle that LEFT working memory without Python asking for\n"
     "it by name: RHS delete()s during this fire, plus truth-maintenance\n"
     "retractions \xe2\x80\x94 including those a between-fire Session.delete() or\n"
     "update() triggered synchronously. Handles Python deleted itself\n"
     "are not echoed back (mirror of Python inserts staying out of\n"
     "`derived`); Session.delete() returns its own TMS cascade directly.",
     nullptr},
    {"firings", &get_firings, nullptr,
     "Long-format firing audit: (seq, rule, pos, type, handle,\n"
     "values_json) \xe2\x80\x94 values as rendered at fire time (post-RHS).\n"
     "`values_json` is a JSON string column by design: one audit table\n"
     "spans every fact type a rule can match, and heterogeneous fact\n"
     "schemas cannot share Arrow columns \xe2\x80\x94 long format with per-row\n"
     "JSON is the faithful columnar encoding of a mixed-type log.",
     nullptr},
    {"fired", &get_fired, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&result_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
    {Py_tp_getset, result_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the immutable flag stops
// it from setting attributes on the class.
PyType_Spec result_spec = {
    "varlox._native.Result",
    static_cast<int>(sizeof(PyResultObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    result_slots,
};

}  // namespace

PyObject* result_type() {
  static PyObject* type = nullptr;
  // On failure the pointer stays null with the Python error set, and a later call tries again.
  if (type == nullptr) type = PyType_FromSpec(&result_spec);
  return type;
}

Ref make_result(ResultData data) {
  PyObject* tp = result_type();
  if (tp == nullptr) throw PyErrAlready{};
  auto* t = reinterpret_cast<PyTypeObject*>(tp);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
  // The allocator zeroes the object, so `data` is null until the next statement; if `new` throws
  // there, the Ref drops the object and result_dealloc deletes a null pointer, which does nothing.
  Ref obj = Ref::check(alloc(t, 0));
  reinterpret_cast<PyResultObject*>(obj.get())->data = new ResultData(std::move(data));
  return obj;
}

}  // namespace varlox::py

#include "table/arrow_capsule.h"

#include <cstring>
#include <string>

namespace varlox::py {

namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

void capsule_destructor(PyObject* cap) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap, kStreamCapsule));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);  // nobody took it
  delete s;
}

// Releases of foreign structures may run Python code (a producer written in
// Python, buffers backed by Python objects). A pending exception is set aside
// around the call so that it survives; an exception raised by the release
// itself is reported as unraisable. PyGILState_Ensure is re-entrant, so this
// holds whether or not the releasing thread already has the interpreter lock.
void release_keeping_error(void (*call)(void*), void* arg) {
  if (!Py_IsInitialized()) {
    call(arg);
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  call(arg);
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
  PyGILState_Release(gil);
}

}  // namespace

std::unique_ptr<arrow::StreamReader> import_stream(PyObject* obj) {
  static const bool runner_set = (arrow::set_release_runner(&release_keeping_error), true);
  (void)runner_set;
  Ref method = Ref::steal(PyObject_GetAttrString(obj, "__arrow_c_stream__"));
  if (!method) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, kNotATable);
    }
    throw PyErrAlready{};
  }
  Ref cap = Ref::check(PyObject_CallNoArgs(method.get()));
  if (!PyCapsule_CheckExact(cap.get())) {
    raise(PyExc_TypeError, "'" + py_type_name(cap.get()) + "' object cannot be converted to 'PyCapsule'");
  }
  const char* name = PyCapsule_GetName(cap.get());
  if (name == nullptr) PyErr_Clear();
  if (name == nullptr || std::strcmp(name, kStreamCapsule) != 0) {
    raise(PyExc_ValueError, "capsule is not an arrow_array_stream");
  }
  auto* src = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap.get(), kStreamCapsule));
  if (src == nullptr) throw PyErrAlready{};
  try {
    return arrow::import_stream(src);
  } catch (const arrow::Error& e) {
    raise(PyExc_ValueError, std::string("arrow stream import failed: ") + e.what());
  }
}

std::optional<arrow::RecordBatch> read_batch(arrow::StreamReader& reader) {
  try {
    return reader.next();
  } catch (const arrow::Error& e) {
    raise(PyExc_ValueError, std::string("arrow read: ") + e.what());
  }
}

Ref export_stream_capsule(arrow::Schema schema, std::vector<arrow::RecordBatch> batches) {
  auto* s = new ArrowArrayStream{};
  try {
    arrow::export_stream(std::move(schema), std::move(batches), s);
  } catch (...) {
    delete s;
    throw;
  }
  PyObject* cap = PyCapsule_New(s, kStreamCapsule, &capsule_destructor);
  if (cap == nullptr) {
    s->release(s);
    delete s;
    throw PyErrAlready{};
  }
  return Ref::steal(cap);
}

}  // namespace varlox::py

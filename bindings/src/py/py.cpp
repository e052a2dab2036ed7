/*
 * Carries errors and text between C++ and the CPython API. Code that fails sets a Python exception
 * and throws PyErrAlready; guard catches whatever unwinds and has set_error_from_current_exception
 * leave a matching Python exception set. The functions here need the interpreter lock.
 */
#include "py/py.h"

#include "store/fault.h"

namespace varlox::py {

std::string py_type_name(PyObject* o, const char* fallback) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return fallback;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// The view points into a buffer owned by the str object, so it is valid only while `o` is alive.
std::string_view utf8(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) throw PyErrAlready{};
  return {s, static_cast<std::size_t>(n)};
}

void raise(PyObject* type, std::string_view msg) {
  Ref m = str(msg);
  PyErr_SetObject(type, m.get());
  throw PyErrAlready{};
}

PyObject* internal_fault_type() {
  // Per process: the module refuses a second interpreter, so a plain static
  // is enough.
  static PyObject* type = nullptr;
  // A failed creation leaves the pointer null and a Python error set, so the next call tries
  // again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "varlox._native.InternalFault",
        "A broken internal invariant of the engine; the text names it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (const PyErrAlready&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
  } catch (const InternalFault& e) {
    PyObject* t = internal_fault_type();
    // Must stay ahead of the std::exception handler, which would otherwise report exhausted memory
    // as an InternalFault.
    if (t != nullptr) PyErr_SetString(t, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyObject* t = internal_fault_type();
    if (t != nullptr) PyErr_SetString(t, e.what());
  } catch (...) {
    PyObject* t = internal_fault_type();
    if (t != nullptr) PyErr_SetString(t, "unknown C++ exception");
  }
}

}  // namespace varlox::py

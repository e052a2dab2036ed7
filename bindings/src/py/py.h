// A thin RAII layer over CPython's limited C API (abi3, 3.11+).
//
// Invariants:
//  - `Ref` owns exactly one strong reference (or none); copies add one.
//  - `PyErrAlready` is thrown only while a Python exception is set; `guard`
//    turns it back into a null return. No C++ exception ever crosses into the
//    interpreter: `guard` maps every one of them to a Python exception.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace varlox::py {

// A Python exception is already set; unwind to the entry point.
struct PyErrAlready {};

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Steals `p`; throws PyErrAlready when it is null (the API call failed).
  static Ref check(PyObject* p) {
    if (p == nullptr) throw PyErrAlready{};
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Throws PyErrAlready when `rc` signals failure (-1), as most int-returning
// API calls do.
inline int check_rc(int rc) {
  if (rc < 0) throw PyErrAlready{};
  return rc;
}

// New str from UTF-8 text.
inline Ref str(std::string_view s) {
  return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// UTF-8 text of a str object (throws PyErrAlready with the API's error set
// when `o` is not a str or cannot be encoded).
std::string_view utf8(PyObject* o);

// The name of `o`'s type, for messages (`fallback` when it cannot be read;
// never leaves an error set).
std::string py_type_name(PyObject* o, const char* fallback = "object");

// Raises `type` with `msg`, then unwinds.
[[noreturn]] void raise(PyObject* type, std::string_view msg);

// The module's internal-fault exception class (a BaseException subclass that
// carries the fault text). Created on first use, lives for the process.
PyObject* internal_fault_type();

// Maps the C++ exception in flight to a Python exception. Call from a catch
// block only.
void set_error_from_current_exception();

// Runs `f` and converts any C++ exception into a Python exception. `fail` is
// the value returned on failure (nullptr for PyObject*, -1 for int slots).
template <class F, class R = decltype(std::declval<F>()())>
R guard(F&& f, R fail) noexcept {
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return fail;
  }
}

template <class F>
PyObject* guard(F&& f) noexcept {
  return guard(std::forward<F>(f), static_cast<PyObject*>(nullptr));
}

}  // namespace varlox::py

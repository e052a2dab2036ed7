// The module initialiser: creates `_native` and registers its public names in
// their fixed order. Each class and function is defined in its own file and
// reached through module/registry.h; nothing else runs at import. The version
// (VARLOX_VERSION) is the package's, read from pyproject.toml by the build.
#include "module/registry.h"
#include "py/py.h"

namespace varlox::py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void add_type(PyObject* m, const char* name, PyObject* (*make)()) {
  PyObject* t = make();  // borrowed, cached per process
  if (t == nullptr) throw PyErrAlready{};
  check_rc(PyModule_AddObjectRef(m, name, t));
}

void add_function(PyObject* m, PyMethodDef* def) {
  Ref f = Ref::check(PyCFunction_NewEx(def, nullptr, nullptr));
  check_rc(PyModule_AddObjectRef(m, def->ml_name, f.get()));
}

PyObject* init() {
  static bool initialised = false;
  if (initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "varlox._native cannot be initialised twice in one process");
    return nullptr;
  }
  return guard([]() -> PyObject* {
    Ref m = Ref::check(PyModule_Create(&module_def));
    for (const TypeEntry& e : registered_types()) add_type(m.get(), e.name, e.make);
    for (PyMethodDef* def : registered_functions()) add_function(m.get(), def);
    check_rc(PyModule_AddStringConstant(m.get(), "__version__", VARLOX_VERSION));
    if (internal_fault_type() == nullptr) throw PyErrAlready{};
    initialised = true;
    return m.release();
  });
}

}  // namespace
}  // namespace varlox::py

extern "C" PyMODINIT_FUNC PyInit__native(void) { return varlox::py::init(); }

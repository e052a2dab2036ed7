/*
 * Converts one engine value to a new Python reference, going through text for decimals so that no
 * digits are lost to a float.
 */
#include "session/value_py.h"

#include <string>

#include "store/decimal.h"

namespace varlox::py {

Ref value_to_py(const store::Value& v, Ref& decimal_cls) {
  using K = store::Value::Kind;
  switch (v.kind()) {
    case K::I64: return Ref::check(PyLong_FromLongLong(v.as_i64()));
    case K::F64: return Ref::check(PyFloat_FromDouble(v.as_f64()));
    case K::Str: return str(v.as_str());
    case K::Bool: return Ref::borrow(v.as_bool() ? Py_True : Py_False);
    case K::Null: return Ref::borrow(Py_None);
    case K::Dec: {
      // Looked up only when a decimal occurs, so other values never import the module.
      if (!decimal_cls) {
        Ref mod = Ref::check(PyImport_ImportModule("decimal"));
        decimal_cls = Ref::check(PyObject_GetAttrString(mod.get(), "Decimal"));
      }
      Ref text = str(store::dec_render(v.as_dec()));
      return Ref::check(PyObject_CallFunctionObjArgs(decimal_cls.get(), text.get(), nullptr));
    }
  }
  // Reached only for a kind outside the cases above.
  return Ref::borrow(Py_None);
}

Ref value_to_py(const store::Value& v) {
  Ref decimal_cls;
  return value_to_py(v, decimal_cls);
}

}  // namespace varlox::py

/*
 * Copies an engine justification view into plain Python dicts and lists, throwing PyErrAlready
 * when an object cannot be created, in which case the Refs release what was built so far.
 */
#include "session/justification_py.h"

#include "session/value_py.h"

namespace varlox::py {

namespace {

void set_item(PyObject* d, const char* key, const Ref& v) { check_rc(PyDict_SetItemString(d, key, v.get())); }

Ref handle_list(const std::vector<store::FactId>& ids) {
  Ref l = Ref::check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  // PyList_SetItem steals the reference, hence release(); ids 4 and 9 become [4, 9].
  for (std::size_t i = 0; i < ids.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromUnsignedLong(ids[i].v)).release());
  return l;
}

}  // namespace

Ref justification_to_py(const engine::JustificationView& view) {
  Ref d = Ref::check(PyDict_New());
  Ref h = Ref::check(PyLong_FromUnsignedLong(view.id.v));
  // One int object serves both keys, and the dict takes a reference for each.
  set_item(d.get(), "handle", h);
  set_item(d.get(), "fact", h);
  set_item(d.get(), "type", str(view.fact.type_name));
  Ref fields = Ref::check(PyDict_New());
  for (const auto& [name, value] : view.fact.fields) {
    Ref k = str(name);
    // The temporary value lives until the end of the statement, by which time the dict holds its
    // own reference.
    check_rc(PyDict_SetItem(fields.get(), k.get(), value_to_py(value).get()));
  }
  set_item(d.get(), "fields", fields);
  Ref supports = Ref::check(PyList_New(static_cast<Py_ssize_t>(view.supports.size())));
  for (std::size_t i = 0; i < view.supports.size(); ++i) {
    const engine::SupportView& s = view.supports[i];
    Ref sd = Ref::check(PyDict_New());
    set_item(sd.get(), "rule", str(s.rule));
    set_item(sd.get(), "tuple", handle_list(s.tuple));
    set_item(sd.get(), "seq", Ref::check(PyLong_FromUnsignedLongLong(s.seq)));
    // The list takes over the finished dict and becomes its only owner.
    PyList_SetItem(supports.get(), static_cast<Py_ssize_t>(i), sd.release());
  }
  set_item(d.get(), "supports", supports);
  set_item(d.get(), "stated_siblings", handle_list(view.stated_siblings));
  return d;
}

}  // namespace varlox::py

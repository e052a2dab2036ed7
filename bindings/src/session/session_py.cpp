/*
 * Exposes PySession to Python as the class Session. Each method runs its body under guard,
 * converts its arguments to C++ values, takes a borrow on the object's flag and then calls the
 * session, so a bad argument is reported before the session is touched. Calls that may change the
 * session hold the flag exclusively; why, acc_sources and justifications hold it shared. The
 * borrow lives until the body ends, by return or by exception, which also covers building the
 * Python result. Construction creates the engine session before the Python object, and
 * deallocation destroys it.
 */
#include "session/session_py.h"

#include <memory>

#include "session/borrow.h"
#include "session/result_py.h"
#include "session/session.h"

namespace varlox::py {

namespace {

// Python allocates this memory and runs no C++ constructor or destructor on it, so session_new
// sets the members by hand and session_dealloc deletes the session explicitly. The object owns
// `session`.
struct SessionObject {
  PyObject_HEAD
  PySession* session;
  BorrowFlag borrow;
};

SessionObject* as_session(PyObject* self) { return reinterpret_cast<SessionObject*>(self); }

// Turns a null session pointer into a TypeError, so methods can use the reference without testing
// it.
PySession& session_of(PyObject* self) {
  PySession* s = as_session(self)->session;
  if (s == nullptr) raise(PyExc_TypeError, "'Session' object is not initialised");
  return *s;
}

// Builds the list in the given order. PyList_SetItem takes over the reference it is given, hence
// the release. If creating a number fails midway, the Ref drops the partly filled list, which
// Python can free with empty slots in it.
Ref handle_list(const std::vector<int64_t>& hs) {
  Ref out = Ref::check(PyList_New(static_cast<Py_ssize_t>(hs.size())));
  for (std::size_t i = 0; i < hs.size(); ++i) {
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromLongLong(hs[i])).release());
  }
  return out;
}

Ref handle_list(const HandleRuns& hs) {
  // One run (a whole table stored in bulk, or row by row with nothing in
  // between): the interpreter's own list(range(...)) fills the list faster
  // than item by item through the C API.
  if (hs.runs.size() == 1) {
    // A run is a first handle and a count, while range takes an exclusive end: (5, 3) becomes
    // range(5, 8), that is 5, 6, 7. The casts matter because the arguments are variadic and "LL"
    // reads exactly two long long values.
    const auto [first, n] = hs.runs[0];
    Ref range = Ref::check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "LL",
                                                 static_cast<long long>(first), static_cast<long long>(first + n)));
    return Ref::check(PySequence_List(range.get()));
  }
  // Several runs, or none, are filled item by item. hs.size has to equal the sum of the run
  // lengths, since the list is created at that length and `i` runs across all runs without
  // starting again.
  Ref out = Ref::check(PyList_New(static_cast<Py_ssize_t>(hs.size)));
  Py_ssize_t i = 0;
  for (const auto& [first, n] : hs.runs) {
    for (int64_t k = first; k < first + n; ++k) {
      PyList_SetItem(out.get(), i++, Ref::check(PyLong_FromLongLong(k)).release());
    }
  }
  return out;
}

// On failure Python has already set the error, so the exception only carries control out to guard.
// The const_cast is there because the C API declares the keyword list without const. The objects
// stored through `out` are borrowed from args and kwargs.
void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* kwlist, auto*... out) {
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), out...)) throw PyErrAlready{};
}

// Only `drl` is required; the three others start as None, so leaving one out and passing None have
// the same effect.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"drl", "facts", "schemas", "events", nullptr};
    PyObject *drl = nullptr, *facts = Py_None, *schemas = Py_None, *events = Py_None;
    parse(args, kwargs, "O|OOO:Session", kwlist, &drl, &facts, &schemas, &events);
    std::string text = arg_text(drl, "drl");
    PyObject* f = arg_dict_or_none(facts, "facts");
    PyObject* s = arg_dict_or_none(schemas, "schemas");
    PyObject* e = arg_dict_or_none(events, "events");
    // Created before the Python object is allocated: if compiling the arguments into a session
    // throws, there is no half-made object to clean up, and if the allocation fails, the
    // unique_ptr frees the session.
    std::unique_ptr<PySession> session = PySession::create(std::move(text), f, s, e);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref obj = Ref::check(alloc(type, 0));
    // Ownership passes to the object here; from now on session_dealloc is what deletes the
    // session.
    as_session(obj.get())->session = session.release();
    as_session(obj.get())->borrow = BorrowFlag{};
    return obj.release();
  });
}

// Deleting a null session is harmless. The type is read before the memory is freed, because `self`
// cannot be used afterwards. An instance of a heap type holds a reference to its type, so that
// reference is dropped last.
void session_dealloc(PyObject* self) {
  delete as_session(self)->session;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// The borrow is held while the handle list is built as well as during the insert itself.
PyObject* m_insert(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"type_name", "data", nullptr};
    PyObject *name = nullptr, *data = nullptr;
    parse(args, kwargs, "OO:insert", kwlist, &name, &data);
    std::string type_name = arg_text(name, "type_name");
    ExclusiveBorrow hold(as_session(self)->borrow);
    return handle_list(session_of(self).insert(type_name, data)).release();
  });
}

PyObject* m_insert_row(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"type_name", "row", nullptr};
    PyObject *name = nullptr, *row = nullptr;
    parse(args, kwargs, "OO:insert_row", kwlist, &name, &row);
    std::string type_name = arg_text(name, "type_name");
    // Only a dict, or a subclass of it, is accepted; other mappings are refused here with a
    // message that names the argument.
    if (!PyDict_Check(row)) {
      raise(PyExc_TypeError, "argument 'row': must be dict, not " + py_type_name(row));
    }
    ExclusiveBorrow hold(as_session(self)->borrow);
    return PyLong_FromLongLong(session_of(self).insert_row(type_name, row));
  });
}

// Parsed by hand because the keywords are field names that are not known in advance. update(7,
// price=3) and update(handle=7, price=3) both reach the session as handle 7 with the fields
// {"price": 3}.
PyObject* m_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // update(handle, **fields): the handle is positional (or the keyword
    // "handle", which can never be a field: that name is reserved).
    Ref fields = Ref::check(kwargs != nullptr ? PyDict_Copy(kwargs) : PyDict_New());
    PyObject* handle_obj = nullptr;
    const Py_ssize_t npos = PyTuple_Size(args);
    if (npos > 1) {
      raise(PyExc_TypeError, "update() takes 1 positional argument but " + std::to_string(npos) + " were given");
    }
    Ref from_kw;
    if (npos == 1) {
      handle_obj = PyTuple_GetItem(args, 0);
      // A handle given both by position and by keyword is an error, as it would be for an ordinary
      // Python function.
      if (PyDict_GetItemString(fields.get(), "handle") != nullptr) {
        raise(PyExc_TypeError, "update() got multiple values for argument 'handle'");
      }
    } else {
      PyObject* h = PyDict_GetItemString(fields.get(), "handle");
      if (h == nullptr) raise(PyExc_TypeError, "update() missing required argument 'handle' (pos 1)");
      // The dict lookup returns a borrowed reference, and the deletion below may drop the last
      // other one. This keeps the object alive until arg_i64 has read it.
      from_kw = Ref::borrow(h);
      handle_obj = h;
      check_rc(PyDict_DelItemString(fields.get(), "handle"));
    }
    int64_t handle = arg_i64(handle_obj, "handle");
    ExclusiveBorrow hold(as_session(self)->borrow);
    session_of(self).update(handle, fields.get());
    Py_RETURN_NONE;
  });
}

// The argument is converted before the borrow is taken, so a value that is not a usable integer
// leaves the clock alone.
PyObject* m_advance(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"ms", nullptr};
    PyObject* ms = nullptr;
    parse(args, kwargs, "O:advance", kwlist, &ms);
    int64_t v = arg_i64(ms, "ms");
    ExclusiveBorrow hold(as_session(self)->borrow);
    session_of(self).advance(v);
    Py_RETURN_NONE;
  });
}

// Takes any number of positional arguments, so the tuple is taken apart by hand: the first is the
// query's name and the rest are passed on as they are.
PyObject* m_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
      raise(PyExc_TypeError, "query() takes no keyword arguments");
    }
    const Py_ssize_t n = PyTuple_Size(args);
    if (n < 1) raise(PyExc_TypeError, "query() missing required argument 'name' (pos 1)");
    std::string name = arg_text(PyTuple_GetItem(args, 0), "name");
    // With only a name given, the slice from 1 to 1 is an empty tuple, so the session receives a
    // tuple in every case.
    Ref rest = Ref::check(PyTuple_GetSlice(args, 1, n));
    // Exclusive, although the caller only gets rows back; the shared borrow is kept for the three
    // inspection methods.
    ExclusiveBorrow hold(as_session(self)->borrow);
    return session_of(self).query(name, rest.get()).release();
  });
}

// The unused second parameter is part of the METH_NOARGS signature, where Python passes null.
PyObject* m_reset(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    ExclusiveBorrow hold(as_session(self)->borrow);
    session_of(self).reset();
    Py_RETURN_NONE;
  });
}

// Uses a shared borrow, unlike query. The result of the session call is already a Python object,
// so its reference is simply handed over to the caller.
PyObject* m_why(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"handle", nullptr};
    PyObject* h = nullptr;
    parse(args, kwargs, "O:why", kwlist, &h);
    int64_t handle = arg_i64(h, "handle");
    SharedBorrow hold(as_session(self)->borrow);
    return session_of(self).why(handle).release();
  });
}

// Follows the same steps as m_why and passes the session's answer through unchanged, including
// None.
PyObject* m_acc_sources(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"handle", nullptr};
    PyObject* h = nullptr;
    parse(args, kwargs, "O:acc_sources", kwlist, &h);
    int64_t handle = arg_i64(h, "handle");
    SharedBorrow hold(as_session(self)->borrow);
    return session_of(self).acc_sources(handle).release();
  });
}

// Takes no arguments, so the borrow is the first step.
PyObject* m_justifications(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    SharedBorrow hold(as_session(self)->borrow);
    return session_of(self).justifications().release();
  });
}

// Returns the handles reported by delete_fact as a list, rather than None.
PyObject* m_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"handle", nullptr};
    PyObject* h = nullptr;
    parse(args, kwargs, "O:delete", kwlist, &h);
    int64_t handle = arg_i64(h, "handle");
    ExclusiveBorrow hold(as_session(self)->borrow);
    return handle_list(session_of(self).delete_fact(handle)).release();
  });
}

// Both arguments are optional, and on_fire=None means that no observer is passed to the session.
PyObject* m_fire(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"fire_limit", "on_fire", nullptr};
    PyObject *limit = nullptr, *on_fire = Py_None;
    parse(args, kwargs, "|OO:fire", kwlist, &limit, &on_fire);
    // The default applies only when fire_limit is left out. An explicit None is not the same as
    // leaving it out: it goes to arg_word like any other value.
    uint64_t lim = limit != nullptr ? arg_word(limit, "fire_limit") : 100000;
    // Held across the run, the observer calls made by fire and the building of the result. This is
    // what makes a session method called from an observer fail instead of re-entering the session.
    ExclusiveBorrow hold(as_session(self)->borrow);
    ResultData data = session_of(self).fire(lim, on_fire == Py_None ? nullptr : on_fire);
    return make_result(std::move(data)).release();
  });
}

// Method tables store the two-argument function type. Casting by way of void (*)() avoids the
// compiler warning about mismatched function types; Python calls the function with three arguments
// because of METH_KEYWORDS, so that flag must accompany every use of kw.
template <class F>
PyCFunction kw(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Python keeps pointers into this table, so it needs static storage. Each entry's flags must match
// the function's real signature. In the texts, the part before the "--" line is read by Python as
// the signature shown by help() and inspect, so it should change together with the keyword list of
// the function. The null entry ends the table.
PyMethodDef session_methods[] = {
    {"insert", kw(&m_insert), METH_VARARGS | METH_KEYWORDS,
     "insert($self, type_name, data)\n--\n\n"
     "Insert more rows: an Arrow table or a dict of column lists.\n"
     "Returns the new facts' HANDLES (insertion order). The type must\n"
     "already be known to the session."},
    {"insert_row", kw(&m_insert_row), METH_VARARGS | METH_KEYWORDS,
     "insert_row($self, type_name, row)\n--\n\n"
     "Insert a single fact from keyword-style dict (REPL convenience;\n"
     "same bulk path, batch of one). Returns the new fact's HANDLE."},
    {"update", kw(&m_update), METH_VARARGS | METH_KEYWORDS,
     "update($self, handle, **fields)\n--\n\n"
     "EXTERNAL update by handle: set the given fields and propagate\n"
     "with the changed-fields property mask. Handles come from result\n"
     "tables' `handle` column. Composes with other external actions\n"
     "in session-action order (certified)."},
    {"advance", kw(&m_advance), METH_VARARGS | METH_KEYWORDS,
     "advance($self, ms)\n--\n\nCEP: advance the pseudo-clock by ms."},
    {"query", kw(&m_query), METH_VARARGS | METH_KEYWORDS,
     "query($self, name, *args)\n--\n\n"
     "Run a DRL query against current working memory (direct\n"
     "invocation \xe2\x80\x94 the direct query surface). Positional\n"
     "args follow the query's parameter list; pass None for an UNBOUND\n"
     "parameter (the oracle's unbound marker) \xe2\x80\x94 its bindings come back in the\n"
     "rows. Rows return in the certified order, as dicts keyed by the\n"
     "query's identifiers: fact values as {\"type\", \"handle\", fields...},\n"
     "scalars as plain Python values, or-branch-unbound as None."},
    {"reset", &m_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "In-place session reset for paged batches \xe2\x80\x94 clears WM,\n"
     "agenda, TMS, clock and handle numbering; keeps rules/queries."},
    {"why", kw(&m_why), METH_VARARGS | METH_KEYWORDS,
     "why($self, handle)\n--\n\n"
     "Why does this fact hold? For a justified (insertLogical-derived)\n"
     "fact: a dict with its handle (under \"handle\", plus the legacy\n"
     "\"fact\" key \xe2\x80\x94 same value), type, field values, ordered\n"
     "supports (each the justifying rule, its matched tuple as fact\n"
     "handles, and the firing seq), and any LIVE stated siblings of\n"
     "the same value. Returns None for stated facts, dead handles, and\n"
     "unknown ids \xe2\x80\x94 the graph answers or says nothing, it never\n"
     "fabricates. The support list is also the retraction contract:\n"
     "remove every support and the fact retracts."},
    {"acc_sources", kw(&m_acc_sources), METH_VARARGS | METH_KEYWORDS,
     "acc_sources($self, handle)\n--\n\n"
     "Which facts fed this aggregation result? For a LIVE\n"
     "accumulate/groupby RESULT fact \xe2\x80\x94 the hidden fact a firing's\n"
     "match tuple carries. Its handle is visible via on_fire and the\n"
     "firings audit: inline accumulate as a (type, handle) pair;\n"
     "groupby as the (\"QueryArgs\", handle) composite element, whose\n"
     "handle is the group's result fact. (why()'s support tuple also\n"
     "reaches it.) Returns the (source handle, stored contribution)\n"
     "pairs in match order, snapshotted at the computation that\n"
     "produced the result's current value (so the contributions\n"
     "always account for that value). An aggregation over an empty\n"
     "source answers []. None for dead or non-result handles \xe2\x80\x94 never\n"
     "fabricates. Post-quiescence only: on_fire observers cannot call\n"
     "back into the session \xe2\x80\x94 collect handles there, call this after\n"
     "fire() returns."},
    {"justifications", &m_justifications, METH_NOARGS,
     "justifications($self)\n--\n\n"
     "The whole justification graph: every justified fact's why()\n"
     "answer, ordered by fact handle."},
    {"delete", kw(&m_delete), METH_VARARGS | METH_KEYWORDS,
     "delete($self, handle)\n--\n\nEXTERNAL delete by handle."},
    {"fire", kw(&m_fire), METH_VARARGS | METH_KEYWORDS,
     "fire($self, fire_limit=100000, on_fire=None)\n--\n\n"
     "Run the rules to quiescence and return THIS fire's delta.\n"
     "Sessions are multi-fire: insert more facts afterwards and\n"
     "fire again. `on_fire(rule, matches)` is an OBSERVER invoked per\n"
     "firing after the run completes, in firing order; matches is a\n"
     "list of (type, handle) pairs. Observers receive plain data and\n"
     "cannot call back into the session (any session method raises\n"
     "\"already mutably borrowed\") \xe2\x80\x94 collect what you need and query\n"
     "after fire() returns. The run itself releases the GIL."},
    {nullptr, nullptr, 0, nullptr},
};

// Fills in the type by slot number; the zero entry ends the list.
PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>("Session(drl, facts=None, schemas=None, events=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(&session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)},
    {Py_tp_methods, session_methods},
    {0, nullptr},
};

// The size given here is what the allocator reserves for each object, so it has to stay tied to
// SessionObject. Without the BASETYPE flag the class cannot be subclassed in Python, and
// IMMUTABLETYPE refuses changes to its attributes.
PyType_Spec session_spec = {
    "varlox._native.Session",
    static_cast<int>(sizeof(SessionObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    session_slots,
};

}  // namespace

// A failed creation leaves the static pointer null, so the next call tries again instead of
// remembering the failure. The static keeps its reference for the life of the process.
PyObject* session_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&session_spec);
  return type;
}

}  // namespace varlox::py

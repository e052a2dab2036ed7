/*
 * Implements two module functions and the method entries that expose them to Python. One turns its
 * Python arguments into C++ values, creates a session from the given tables, fires it once and
 * wraps the outcome as a Result. The other fills a dict with constants fixed at build time and
 * touches no engine. Both bodies run inside guard, so a C++ exception thrown in them becomes a
 * Python exception and a null return.
 */
#include "module/run_py.h"

#include <memory>

#include "commit_stamp.h"  // generated at build time: VARLOX_COMMIT
#include "session/result_py.h"
#include "session/session.h"

namespace varlox::py {

namespace {

// What this build can back: no differential run against a reference
// interpreter stands behind it, so it claims no corpus and says so.
constexpr const char* kOracle = "none: no differential run against a reference interpreter backs this build";
constexpr const char* kScope =
    "uncertified: this build carries no differential corpus results (corpus_baseline, corpus_probes, "
    "corpus_regressions and quarantine_xfail are 0); its behaviour is checked only by the project's own tests";

PyObject* run(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"drl", "facts", "fire_limit", "on_fire", "schemas", "events", nullptr};
    PyObject *drl = nullptr, *facts = nullptr, *limit = nullptr, *on_fire = Py_None, *schemas = Py_None,
             *events = Py_None;
    // The first two arguments are required; the other four are optional, by position or keyword in
    // kwlist order. The parsed pointers are borrowed, and one left out keeps its initial value.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:run", const_cast<char**>(kwlist), &drl, &facts, &limit,
                                     &on_fire, &schemas, &events)) {
      throw PyErrAlready{};
    }
    std::string text = arg_text(drl, "drl");
    if (!PyDict_Check(facts)) {
      raise(PyExc_TypeError, "argument 'facts': must be dict, not " + py_type_name(facts));
    }
    // A null pointer means the argument was left out, so run(drl, facts) fires with a limit of
    // 100000.
    uint64_t lim = limit != nullptr ? arg_word(limit, "fire_limit") : 100000;
    PyObject* s = arg_dict_or_none(schemas, "schemas");
    PyObject* e = arg_dict_or_none(events, "events");
    // The session is private to this call: nothing else can reach it, so no
    // borrow flag is needed, and it is dropped on every path.
    std::unique_ptr<PySession> session = PySession::create(std::move(text), facts, s, e);
    // The engine run is over before on_fire is called, once per firing, so an exception from the
    // callback replaces the Result but cannot stop later rules from firing.
    ResultData data = session->fire(lim, on_fire == Py_None ? nullptr : on_fire);
    return make_result(std::move(data)).release();
  });
}

PyObject* certification(PyObject*, PyObject*) {
  return guard([]() -> PyObject* {
    Ref d = Ref::check(PyDict_New());
    // PyDict_SetItemString takes its own reference, so the one passed in by value is dropped when
    // the lambda returns.
    auto set = [&](const char* key, Ref value) { check_rc(PyDict_SetItemString(d.get(), key, value.get())); };
    set("oracle", str(kOracle));
    set("engine_version", str(VARLOX_VERSION));
    set("corpus_baseline", Ref::check(PyLong_FromLong(0)));
    set("corpus_probes", Ref::check(PyLong_FromLong(0)));
    set("corpus_regressions", Ref::check(PyLong_FromLong(0)));
    set("quarantine_xfail", Ref::check(PyLong_FromLong(0)));
    set("commit", str(VARLOX_COMMIT));
    set("scope", str(kScope));
    return d.release();
  });
}

// METH_KEYWORDS makes the interpreter pass three arguments, which the two-parameter PyCFunction
// type cannot express, hence the cast; the flags and the signature of run must change together.
// Function objects keep a pointer to this entry, so it needs static storage.
PyMethodDef run_method = {
    "run",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run)),
    METH_VARARGS | METH_KEYWORDS,
    "run(drl, facts, fire_limit=100000, on_fire=None, schemas=None, events=None)\n--\n\n"
    "One-call convenience: build a session from tables, fire, return the\n"
    "result. `varlo.run(drl, {\"P\": df})`.",
};

PyMethodDef certification_method = {
    "certification",
    &certification,
    METH_NOARGS,
    "certification()\n--\n\n"
    "The certification claim, interrogable at runtime. This build is\n"
    "not differentially certified: no differential run against a\n"
    "reference interpreter backs it, so the oracle and scope texts say\n"
    "so and every corpus count is 0. engine_version is the module\n"
    "version and commit the source commit, stamped at build time;\n"
    "wheels built outside the source tree stamp zeros/\"unknown\".",
};

}  // namespace

PyMethodDef* run_def() { return &run_method; }
PyMethodDef* certification_def() { return &certification_method; }

}  // namespace varlox::py

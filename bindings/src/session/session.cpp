#include "session/session.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include <pthread.h>

#include "arrow/builder.h"
#include "session/justification_py.h"
#include "session/session_export.h"
#include "session/value_py.h"
#include "store/value_text.h"
#include "store/decimal.h"
#include "store/fault.h"
#include "store/row_check.h"

namespace varlox::py {

namespace {

using engine::EngineError;
using store::FactId;
using store::Value;

constexpr const char* kNoTypes = "session has no declared types";
constexpr const char* kNoTypesInsert = "session has no declared types: construct with facts= to establish schemas";

// Runs `f`, turning an engine error into `exc` with the engine error's
// display text.
template <class F>
auto engine_call(PyObject* exc, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const EngineError& e) {
    raise(exc, e.what());
  }
}

// The text of a failure of operation `op` that is neither an engine error
// nor a fault (`cause`: "ran out of memory", "failed"): what the session
// accepts now, which depends on whether it left the engine abandoned midway.
std::string failure_text(const engine::Engine& e, const char* op, const char* cause) {
  const engine::Health& h = e.health();
  if (h.abandoned == engine::Abandon::None) return "the " + std::string(op) + " " + cause + "; the session keeps its state";
  std::string text = "the " + std::string(h.abandoned_op) + " " + cause + " midway";
  if (h.abandoned == engine::Abandon::Failed && !h.abandoned_detail.empty()) text += " (" + h.abandoned_detail + ")";
  return text + ", leaving working memory half-changed; the session now accepts only reset(), which clears its facts";
}

// Called from a catch-all around engine work: raises MemoryError for memory
// running out and, when another failure from below left the engine
// abandoned, RuntimeError, each saying what the session accepts now; any
// other exception goes on as it is.
[[noreturn]] void raise_failure(const engine::Engine& e, const char* op) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError, failure_text(e, op, "ran out of memory"));
  } catch (const PyErrAlready&) {
    throw;
  } catch (const InternalFault&) {
    throw;
  } catch (const EngineError&) {
    throw;
  } catch (const std::exception&) {
    if (e.health().abandoned != engine::Abandon::Failed) throw;
    raise(PyExc_RuntimeError, failure_text(e, op, "failed"));
  }
}

// engine_call for work on a built engine: failures other than engine errors
// are raised by raise_failure.
template <class F>
auto engine_op(const engine::Engine& e, const char* op, PyObject* exc, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const EngineError& err) {
    raise(exc, err.what());
  } catch (const PyErrAlready&) {
    throw;
  } catch (...) {
    raise_failure(e, op);
  }
}

// Whether fact `f` is alive and was entered through the default entry point:
// the facts a session reports (of its own types; see `live_set`).
bool reported(const engine::Engine& e, FactId f) {
  if (!e.fact_store().facts[f.v].alive) return false;
  return e.entry_point_of(f) == 0;
}

// Marks, by fact id, the reported facts of the first `ntypes` types (the
// session's declared types).
std::vector<bool> live_set(const engine::Engine& e, std::size_t ntypes) {
  const auto& facts = e.fact_store().facts;
  std::vector<bool> live(facts.size(), false);
  for (uint32_t i = 0; i < facts.size(); ++i) live[i] = facts[i].type.v < ntypes && reported(e, FactId(i));
  return live;
}

// The reported facts of session type `t`, in fact-id order.
std::vector<FactId> live_ids(const engine::Engine& e, std::size_t t) {
  std::vector<FactId> out;
  const auto& ids = e.fact_store().by_type[t];
  out.reserve(ids.size());
  for (FactId f : ids)
    if (reported(e, f)) out.push_back(f);
  return out;
}

std::string handles_text(const std::vector<int64_t>& hs) {
  std::string s = "[";
  for (std::size_t i = 0; i < hs.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(hs[i]);
  }
  return s + "]";
}

// Lets a signal handler that raises (Ctrl-C's KeyboardInterrupt) stop a
// fire or a query. The engine asks every few milliseconds; the check takes
// the interpreter lock only for the length of PyErr_CheckSignals. Python runs
// signal handlers on the main thread alone, so a run on another thread is
// never asked.
class SignalWatch {
 public:
  explicit SignalWatch(engine::Engine& e) : e_(e) {
    if (on_main_thread()) e_.set_interrupt_hook(InterruptHook{&SignalWatch::stop, this});
  }
  ~SignalWatch() { e_.set_interrupt_hook(InterruptHook{}); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Around the engine's run: the interpreter lock is released and taken
  // back through here, so that the check can take it in between.
  void release() { ts_ = PyEval_SaveThread(); }
  void retake() { PyEval_RestoreThread(ts_); }
  // A signal handler raised during the run; its exception is set.
  bool raised() const { return raised_; }

 private:
  static bool stop(void* self) {
    auto* w = static_cast<SignalWatch*>(self);
    PyEval_RestoreThread(w->ts_);
    const bool raised = PyErr_CheckSignals() != 0;
    w->ts_ = PyEval_SaveThread();
    w->raised_ = w->raised_ || raised;
    return raised;
  }

  // Asked before every fire and query, so the main thread is looked up once
  // and again only in the child of a fork, where it may have changed. (The
  // statics are touched only with the interpreter lock held.)
  static bool on_main_thread() {
    static bool known = false;
    static unsigned long main_ident = 0;
    static const bool forget_on_fork = pthread_atfork(nullptr, nullptr, [] { known = false; }) == 0;
    if (!known || !forget_on_fork) {
      if (!find_main_thread(main_ident)) return false;
      known = forget_on_fork;
    }
    return main_ident == PyThread_get_thread_ident();
  }

  static bool find_main_thread(unsigned long& out) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (!ident) return false;
    out = id;
    return true;
  }

  engine::Engine& e_;
  PyThreadState* ts_ = nullptr;
  bool raised_ = false;
};

// Adds `text` as a note to the exception that is set.
void note_on_error(const char* text) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    Ref done = Ref::steal(PyObject_CallMethod(value, "add_note", "s", text));
    if (!done) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace

std::unique_ptr<PySession> PySession::create(std::string drl, PyObject* facts, PyObject* schemas, PyObject* events) {
  std::unique_ptr<PySession> s(new PySession());
  s->drl_ = std::move(drl);
  s->events_ = parse_events(events);
  s->schemas_ = parse_schemas(schemas);

  struct Kept {
    std::string type_name;
    IngestedTable table;
  };
  std::vector<Kept> kept;
  if (facts != nullptr) {
    Ref items = Ref::check(PyDict_Items(facts));  // a snapshot: ingest runs user code
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* kv = PyList_GetItem(items.get(), i);
      PyObject* key = PyTuple_GetItem(kv, 0);
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "facts key must be str, not " + py_type_name(key));
      std::string name(utf8(key));
      const store::TypeSchema* declared = s->find_type(name);
      std::optional<store::TypeSchema> decl;
      if (declared != nullptr) decl = *declared;
      IngestedTable in = ingest_table(name, PyTuple_GetItem(kv, 1), decl ? &*decl : nullptr);
      if (decl) {
        if (in.fields != decl->fields) {
          raise(PyExc_ValueError, name + ": table schema differs from the declared schema (declared " +
                                      store::debug(decl->fields) + ", table " + store::debug(in.fields) + ")");
        }
      } else {
        store::TypeSchema t;
        t.name = name;
        t.fields = in.fields;
        t.nullable = 0;
        s->schemas_.push_back(std::move(t));
      }
      kept.push_back(Kept{std::move(name), std::move(in)});
    }
  }
  if (facts != nullptr || !s->schemas_.empty()) s->ensure_built();
  for (Kept& k : kept) s->insert_table(k.type_name, k.table);
  return s;
}

void PySession::ensure_built() {
  if (engine_) return;
  engine_call(PyExc_ValueError, [&] {
    auto e = std::make_unique<engine::Engine>(schemas_);
    declare_events(*e, events_);
    e->add_rules_drl(drl_);
    e->session_watch().record_kills = true;
    e->session_watch().kill_log.clear();
    engine_ = std::move(e);
  });
}

engine::Engine& PySession::engine() {
  if (!engine_) raise(PyExc_RuntimeError, kNoTypes);
  return *engine_;
}

const store::TypeSchema* PySession::find_type(std::string_view name) const {
  for (const auto& t : schemas_)
    if (t.name == name) return &t;
  return nullptr;
}

void PySession::epoch_refusal(const char* method) const {
  raise(PyExc_RuntimeError,
        std::string(method) +
            " before the session's first fire() is outside the certified epoch shape \xe2\x80\x94 the initial facts "
            "are still a staging batch, and clock movement or mutation against that batch composes differently "
            "from every certified sequence. Call fire() to drain the initial state first (the certified shape is: "
            "construct with facts, fire, then per epoch: act, fire). Inserting more facts before the first fire is "
            "fine \xe2\x80\x94 that IS the initial batch.");
}

// One batch of an ingested table as the store reads it: one source per
// field, over the canonical array or over values (dict tables, and columns
// whose cells needed converting to the field type, kept in `owned`).
struct PySession::StoreBlock {
  std::vector<store::ColumnSource> cols;
  std::vector<std::vector<Value>> owned;
  int64_t rows = 0;
};

namespace {

store::ColumnSource source_of(const arrow::Array& a) {
  using K = store::ColumnSource::Kind;
  store::ColumnSource s;
  s.length = a.length();
  s.validity = a.validity();
  switch (a.type().id) {
    case arrow::TypeId::Int64:
      s.kind = K::I64;
      s.data = a.values<int64_t>();
      break;
    case arrow::TypeId::Float64:
      s.kind = K::F64;
      s.data = a.values<double>();
      break;
    case arrow::TypeId::Boolean:
      s.kind = K::Bool;
      s.data = a.bool_bits();
      break;
    case arrow::TypeId::Utf8:
      s.kind = K::Utf8;
      s.offsets = a.offsets32();
      s.chars = reinterpret_cast<const char*>(a.str_data());
      break;
    case arrow::TypeId::Decimal128:
      s.kind = K::Dec;
      s.data = a.buffers()[1].data();
      s.scale = static_cast<uint8_t>(a.type().scale);
      break;
    default: fault("ingest: a column is not in canonical form");
  }
  return s;
}

// The first null row of a source of `rows` rows, or -1.
int64_t first_null(const store::ColumnSource& src, int64_t rows) {
  if (src.kind == store::ColumnSource::Kind::Values) {
    for (int64_t i = 0; i < rows; ++i)
      if (src.value(i).is_null()) return i;
    return -1;
  }
  if (src.validity == nullptr) return -1;  // an array without nulls
  for (int64_t i = 0; i < rows; ++i)
    if (!src.valid(i)) return i;
  return -1;
}

store::ColumnSource source_of(const std::vector<Value>& vals) {
  store::ColumnSource s;
  s.kind = store::ColumnSource::Kind::Values;
  s.length = static_cast<int64_t>(vals.size());
  s.data = vals.data();
  return s;
}

}  // namespace

std::vector<PySession::StoreBlock> PySession::store_blocks(const store::TypeSchema& t, IngestedTable& table) const {
  // The row checks of the store (store/row_check.h), made before anything
  // is stored; the first refused row is reported with the refusal a row
  // check gives it. Each column is checked in one pass: per field, the first
  // row whose cell does not convert and the first null row of a
  // non-nullable field.
  const std::size_t nf = std::min(t.fields.size(), table.fields.size());
  std::vector<StoreBlock> blocks;
  if (table.chunks.empty() && table.values.empty()) return blocks;  // a stream without batches
  if (table.chunks.empty()) {
    StoreBlock b;
    b.rows = table.rows;
    for (const auto& col : table.values) b.cols.push_back(source_of(col));
    blocks.push_back(std::move(b));
  } else {
    blocks.reserve(table.chunks.size());
    for (const auto& chunk : table.chunks) {
      StoreBlock b;
      b.rows = chunk.empty() ? 0 : chunk[0]->length();
      for (const arrow::ArrayPtr& a : chunk) b.cols.push_back(source_of(*a));
      b.owned.reserve(chunk.size());
      blocks.push_back(std::move(b));
    }
  }
  constexpr int64_t kNone = INT64_MAX;
  std::vector<int64_t> bad_type(nf, kNone);
  std::vector<int64_t> bad_null(nf, kNone);
  int64_t base = 0;
  for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
    StoreBlock& b = blocks[bi];
    for (std::size_t c = 0; c < nf; ++c) {
      const store::FieldType ft = t.fields[c].second;
      store::ColumnSource& src = b.cols[c];
      if (!t.is_nullable(c) && bad_null[c] == kNone) {
        if (const int64_t i = first_null(src, b.rows); i >= 0) bad_null[c] = base + i;
      }
      // An array of the field's kind converts as it is: the ingest checked
      // a decimal array against the field's precision already.
      if (src.kind != store::ColumnSource::Kind::Values && src.fits(ft.kind)) continue;
      // Cells that need converting to the field type (dict tables; Arrow
      // columns of another kind than their declared field), as insert
      // converts them.
      std::vector<Value>* vals;
      if (src.kind == store::ColumnSource::Kind::Values) {
        vals = &table.values[c];
      } else {
        b.owned.push_back(array_to_values(*table.chunks[bi][c]));
        vals = &b.owned.back();
      }
      for (std::size_t i = 0; i < vals->size(); ++i) {
        if (!store::convert_cell(t, c, (*vals)[i])) {
          bad_type[c] = std::min(bad_type[c], base + static_cast<int64_t>(i));
          break;
        }
      }
      src = source_of(*vals);
    }
    base += b.rows;
  }
  int64_t first_bad = kNone;
  for (std::size_t c = 0; c < nf; ++c) first_bad = std::min({first_bad, bad_type[c], bad_null[c]});
  if (first_bad == kNone) return blocks;
  for (std::size_t c = 0; c < nf; ++c) {
    if (bad_type[c] == first_bad) throw EngineError(store::type_mismatch_text(t, c));
  }
  throw EngineError(store::kNullRefused);
}

HandleRuns PySession::insert_table(const std::string& type_name, IngestedTable& table) {
  if (!engine_) fault("built");
  HandleRuns handles;
  if (table.fields.empty()) return handles;
  const store::TypeSchema* t = find_type(type_name);
  if (t == nullptr) fault("insert_table: type of the session");
  // Every cell is checked first: a refused row must not leave earlier rows
  // inserted with handles the caller never receives.
  std::vector<StoreBlock> blocks = engine_call(PyExc_ValueError, [&] { return store_blocks(*t, table); });

  engine::Engine& e = *engine_;
  const std::optional<store::TypeId> tid = e.fact_store().type_id(type_name);
  if (!tid) fault("insert_table: type of the engine");
  const InsertCascadeGuard keep_cascade = begin_insert_cascade();
  auto refuse = [&](const EngineError& err) {
    // Only an error the engine reports after storing a row (an evaluation
    // error during propagation) can reach here: say which rows stay
    // inserted, since no handle list is returned.
    std::string msg = err.what();
    uint32_t after = e.fact_store().fact_count();
    const std::vector<int64_t> kept = handles.list();
    msg += " (rows inserted before the failure stay in working memory: handles " + handles_text(kept);
    if (after > 0 && (kept.empty() || static_cast<uint32_t>(kept.back()) + 1 < after)) {
      msg += "; the failing row too: handle " + std::to_string(after - 1);
    }
    msg += ")";
    raise(PyExc_ValueError, msg);
  };
  if (e.stages_in_bulk()) {
    // Before the first fire nothing evaluates per fact: each batch is
    // stored in one pass per column and staged.
    if (blocks.size() > 1) e.reserve_facts(*tid, static_cast<std::size_t>(table.rows));
    for (const StoreBlock& b : blocks) {
      try {
        const store::FactId first = e.insert_rows(*tid, b.cols, 0, b.rows);
        handles.add(first.v, b.rows);
      } catch (const EngineError& err) {
        refuse(err);
      } catch (...) {
        raise_failure(e, "insert");
      }
    }
    return handles;
  }
  for (const StoreBlock& b : blocks) {
    for (int64_t r = 0; r < b.rows; ++r) {
      try {
        handles.add(e.insert_rows(*tid, b.cols, r, r + 1).v, 1);
      } catch (const EngineError& err) {
        refuse(err);
      } catch (...) {
        raise_failure(e, "insert");
      }
    }
  }
  return handles;
}

HandleRuns PySession::insert(const std::string& type_name, PyObject* data) {
  check_usable();
  if (!engine_) raise(PyExc_RuntimeError, kNoTypesInsert);
  const store::TypeSchema* t = find_type(type_name);
  if (t == nullptr) {
    raise(PyExc_ValueError, "unknown fact type " + type_name + " (types are declared by the constructor's tables)");
  }
  store::TypeSchema decl = *t;
  IngestedTable in = ingest_table(type_name, data, &decl);
  if (in.fields != decl.fields) raise(PyExc_ValueError, type_name + ": schema mismatch with the declaring table");
  return insert_table(type_name, in);
}

int64_t PySession::insert_row(const std::string& type_name, PyObject* row) {
  check_usable();
  if (!engine_) raise(PyExc_RuntimeError, kNoTypesInsert);
  const store::TypeSchema* t = find_type(type_name);
  if (t == nullptr) raise(PyExc_ValueError, "unknown fact type " + type_name);
  const store::TypeSchema decl = *t;
  Ref items = Ref::check(PyDict_Items(row));
  const Py_ssize_t n = PyList_Size(items.get());
  std::vector<Ref> values(decl.fields.size());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(kv, 0);
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "row key must be str, not " + py_type_name(key));
    std::string_view k = utf8(key);
    std::size_t idx = decl.fields.size();
    for (std::size_t f = 0; f < decl.fields.size(); ++f)
      if (decl.fields[f].first == k) idx = f;
    if (idx == decl.fields.size()) {
      std::string names;
      for (std::size_t f = 0; f < decl.fields.size(); ++f) {
        if (f) names += ", ";
        names += decl.fields[f].first;
      }
      raise(PyExc_ValueError,
            type_name + ": unknown field " + std::string(k) + " (declared fields: " + names + ")");
    }
    values[idx] = Ref::borrow(PyTuple_GetItem(kv, 1));
  }
  std::vector<Value> cells;
  cells.reserve(decl.fields.size());
  for (std::size_t f = 0; f < decl.fields.size(); ++f) {
    if (!values[f]) raise(PyExc_ValueError, type_name + ": missing field " + decl.fields[f].first);
    Target target{decl.fields[f].second, decl.is_nullable(f)};
    cells.push_back(py_scalar(type_name, decl.fields[f].first, values[f].get(), target));
  }
  engine::Engine& e = *engine_;
  const InsertCascadeGuard keep_cascade = begin_insert_cascade();
  return engine_op(e, "insert", PyExc_ValueError, [&]() -> int64_t {
    // Checked before the engine is asked: a refused row leaves a fire an
    // interrupt suspended as it is (any engine operation settles it).
    if (store::Status st = store::check_row(decl, cells); !st) throw EngineError(st.error());
    std::vector<std::pair<std::string, Value>> pairs;
    pairs.reserve(cells.size());
    for (std::size_t f = 0; f < cells.size(); ++f) pairs.emplace_back(decl.fields[f].first, std::move(cells[f]));
    const uint32_t before = e.fact_store().fact_count();
    try {
      return static_cast<int64_t>(e.insert(type_name, std::move(pairs)).v);
    } catch (const EngineError& err) {
      if (e.fact_store().fact_count() > before) {
        // Stored, then an evaluation error: the fact stays; say its handle.
        throw EngineError(err.message() + " (the fact stays inserted with handle " + std::to_string(before) + ")");
      }
      throw;
    }
  });
}

void PySession::check_usable() const {
  if (!engine_) return;
  if (auto text = engine::unusable_text(*engine_)) raise(PyExc_RuntimeError, EngineError(*text).what());
}

ResultData PySession::fire(uint64_t limit, PyObject* on_fire) {
  check_usable();
  ensure_built();
  try {
    settle_pending();
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError,
          "the fire ran out of memory building the unread tables of an earlier result (they are built before the "
          "session changes); the session keeps its state: drop that result to fire without them");
  }
  fired_once_ = true;
  if (!engine_) fault("built");
  engine::Engine& e = *engine_;
  const std::size_t ntypes = schemas_.size();
  // What the fire deletes is read from the kill log, not from a scan of
  // every fact before and after: a fact is never revived, so a reported
  // fact gone by the end is one older than the fire that the fire killed.
  // (Nothing else runs on the session while it fires: calls from on_fire
  // are refused.)
  const uint32_t first_new = e.fact_store().fact_count();
  e.session_watch().kill_log.clear();
  auto departed = [&] {
    std::vector<int64_t> out;
    for (FactId f : e.session_watch().kill_log)
      if (f.v < first_new && e.fact_store().facts[f.v].type.v < ntypes && e.entry_point_of(f) == 0)
        out.push_back(static_cast<int64_t>(f.v));
    e.session_watch().kill_log.clear();
    return out;
  };

  // Facts that left working memory during a fire that then fails are queued
  // like a between-fire cascade, so the next result still reports them.
  auto keep_departed = [&] {
    std::vector<int64_t> gone = departed();
    pending_deleted_.insert(pending_deleted_.end(), gone.begin(), gone.end());
  };

  engine::FiringLog firings;
  std::exception_ptr failure;
  SignalWatch signals(e);
  {
    // The engine touches no Python object; only this call runs without the
    // interpreter lock (but for the signal checks).
    signals.release();
    try {
      firings = e.fire(limit);
    } catch (...) {
      failure = std::current_exception();
    }
    signals.retake();
  }
  if (signals.raised()) {
    // The handler's exception ends the fire, whatever else the run did
    // after it was raised (it stops as soon as it can).
    keep_departed();
    const char* note = "varlox: the fire ran to its end before it could stop; its changes stay in the session";
    if (failure) {
      note = nullptr;
      try {
        std::rethrow_exception(failure);
      } catch (const FireInterrupted& stop) {
        note = stop.between_firings()
                   ? "varlox: the fire stopped between two firings; the session keeps its state and the next "
                     "fire() goes on from there"
                   : "varlox: the fire stopped in the middle of a propagation, leaving working memory "
                     "half-changed; the session now accepts only reset(), which clears its facts";
      } catch (...) {
      }
    }
    if (note) note_on_error(note);
    throw PyErrAlready{};
  }
  if (failure) {
    keep_departed();
    try {
      std::rethrow_exception(failure);
    } catch (const EngineError& err) {
      raise(PyExc_RuntimeError, err.what());
    } catch (...) {
      raise_failure(e, "fire");
    }
  }

  if (on_fire != nullptr) {
    try {
      for (std::size_t k = 0; k < firings.size(); ++k) {
        const engine::Firing f = e.firing_views().firing(firings, k);
        Ref rule = str(f.rule);
        Ref matches = Ref::check(PyList_New(static_cast<Py_ssize_t>(f.facts.size())));
        for (std::size_t i = 0; i < f.facts.size(); ++i) {
          Ref pair = Ref::check(PyTuple_New(2));
          PyTuple_SetItem(pair.get(), 0, str(f.facts[i].type_name).release());
          PyTuple_SetItem(pair.get(), 1, Ref::check(PyLong_FromUnsignedLong(f.facts[i].id.v)).release());
          PyList_SetItem(matches.get(), static_cast<Py_ssize_t>(i), pair.release());
        }
        Ref ret = Ref::check(PyObject_CallFunctionObjArgs(on_fire, rule.get(), matches.get(), nullptr));
      }
    } catch (const PyErrAlready&) {
      keep_departed();
      throw;
    }
  }

  // The tables are built when first read (see FireTables); the deleted
  // handles now.
  auto tables = std::make_shared<FireTables>();
  tables->session = this;
  tables->names.reserve(ntypes);
  tables->version.reserve(ntypes);
  facts_cache_.resize(ntypes);
  for (std::size_t t = 0; t < ntypes; ++t) {
    tables->names.push_back(schemas_[t].name);
    tables->version.push_back(e.fact_store().version[t]);
  }
  tables->facts.resize(ntypes);
  tables->derived.resize(ntypes);
  for (std::size_t t = 0; t < ntypes; ++t) {
    // A type unchanged since its table was last built shows the same table.
    if (facts_cache_[t] && facts_cache_[t]->first == tables->version[t]) tables->facts[t].batch = facts_cache_[t]->second;
  }
  try {
    check_rescales(e, ntypes);
  } catch (const ExportError& err) {
    keep_departed();
    raise(PyExc_RuntimeError, err.what());
  }
  ResultData out;
  out.deleted_handles = departed();
  out.deleted_handles.insert(out.deleted_handles.end(), pending_deleted_.begin(), pending_deleted_.end());
  std::sort(out.deleted_handles.begin(), out.deleted_handles.end());
  out.deleted_handles.erase(std::unique(out.deleted_handles.begin(), out.deleted_handles.end()),
                            out.deleted_handles.end());
  pending_deleted_.clear();
  out.fired = firings.size();
  tables->first_new = first_new;
  tables->log = std::move(firings);
  e.session_watch().change_watch.assign(e.fact_store().type_count(), 0);
  for (std::size_t t = 0; t < ntypes; ++t) e.session_watch().change_watch[t] = 1;
  e.session_watch().on_type_change = &PySession::on_type_change;
  e.session_watch().change_ctx = this;
  pending_ = tables;
  out.tables = std::move(tables);
  return out;
}

PySession::~PySession() {
  // Nothing here may throw, and an exception on its way up through the
  // caller is kept (building tables can raise and clear one).
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  settle_or_abandon_pending();
  PyErr_Restore(type, value, tb);
}

void PySession::check_rescales(const engine::Engine& e, std::size_t ntypes) const {
  // The one refusal the result tables can meet on stored data: a decimal
  // stored at a smaller scale than its field's that overflows once
  // rescaled. Found now, in the order the tables are built (types, then
  // fields, then rows), so that fire() refuses as it did when it built every
  // table at once. Rows are in id order: by_type[t][r] is row r's fact.
  for (std::size_t t = 0; t < ntypes; ++t) {
    if (facts_cache_[t] && facts_cache_[t]->first == e.fact_store().version[t]) continue;
    const store::TypeSchema& schema = schemas_[t];
    const store::TypeData& d = e.fact_store().data[t];
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      const store::FieldType ft = schema.fields[i].second;
      if (!ft.is_dec()) continue;
      const store::Column& col = d.columns[i];
      const store::DecCells& cells = col.decs();
      for (uint32_t r = 0; r < d.rows; ++r) {
        if (cells.s[r] == ft.s || col.is_null(r)) continue;
        if (store::dec_rescale(cells.u[r], cells.s[r], ft.s)) continue;
        if (reported(e, e.fact_store().by_type[t][r])) throw ExportError(schema.fields[i].first + ": decimal rescale overflow");
      }
    }
  }
}

void PySession::settle_pending() {
  if (std::shared_ptr<FireTables> p = pending_.lock()) p->settle_all();
  pending_.reset();
  if (engine_) engine_->session_watch().change_watch.clear();
}

namespace {

constexpr const char* kTableLost =
    "out of memory building this table before its session changed or went away; the table is lost";

}  // namespace

void PySession::settle_or_abandon_pending() noexcept {
  if (std::shared_ptr<FireTables> p = pending_.lock()) {
    try {
      p->settle_all();
    } catch (...) {
      if (PyErr_Occurred()) PyErr_Clear();
      p->abandon(kTableLost);
    }
  }
  pending_.reset();
  if (engine_) engine_->session_watch().change_watch.clear();
}

void PySession::on_type_change(void* self, store::TypeId type) {
  // Called by the store inside an engine operation, just before the type
  // changes: a table that cannot be built then is given up rather than
  // failing the operation halfway.
  auto* s = static_cast<PySession*>(self);
  if (std::shared_ptr<FireTables> p = s->pending_.lock()) {
    if (type.v >= p->facts.size()) return;
    try {
      p->settle_type(type.v);
    } catch (const std::bad_alloc&) {
      for (FireTables::Table* t : {&p->facts[type.v], &p->derived[type.v]})
        if (!t->batch && !t->error) t->lost = kTableLost;
    }
  }
}

namespace {

[[noreturn]] void raise_table_error(const FireTables::Table& t) {
  if (t.lost != nullptr) raise(PyExc_MemoryError, t.lost);
  raise(PyExc_RuntimeError, *t.error);
}

}  // namespace

const arrow::RecordBatch& FireTables::facts_of(std::size_t t) {
  build(t, true, false);
  if (!facts[t].batch) raise_table_error(facts[t]);
  return *facts[t].batch;
}

const arrow::RecordBatch& FireTables::derived_of(std::size_t t) {
  build(t, false, true);
  if (!derived[t].batch) raise_table_error(derived[t]);
  return *derived[t].batch;
}

void FireTables::settle_type(std::size_t t) { build(t, true, true); }

void FireTables::build(std::size_t t, bool want_facts, bool want_derived) {
  check(t < facts.size(), "result table index out of range");
  const bool need_facts = want_facts && !facts[t].batch && !facts[t].error && !facts[t].lost;
  const bool need_derived = want_derived && !derived[t].batch && !derived[t].error && !derived[t].lost;
  if (!need_facts && !need_derived) return;
  if (session == nullptr || !session->engine_) fault("result tables read after their session let them go");
  const engine::Engine& e = *session->engine_;
  const store::TypeSchema& schema = session->schemas_[t];
  // The store still holds the type as the fire left it: facts of a type are
  // stored in id order, so its live ids come out sorted.
  const store::TypeId tid(static_cast<uint32_t>(t));
  check(e.fact_store().version[t] == version[t], "result tables built after their type changed");
  std::vector<FactId> live = live_ids(e, t);
  if (need_facts) {
    try {
      facts[t].batch = store_batch(schema, e.fact_store(), tid, live);
      if (t < session->facts_cache_.size()) session->facts_cache_[t] = std::make_pair(version[t], *facts[t].batch);
    } catch (const ExportError& err) {
      facts[t].error = err.what();
    }
  }
  if (need_derived) {
    std::vector<FactId> fresh;
    for (FactId f : live)
      if (f.v >= first_new) fresh.push_back(f);
    try {
      derived[t].batch = store_batch(schema, e.fact_store(), tid, fresh);
    } catch (const ExportError& err) {
      derived[t].error = err.what();
    }
  }
}

const arrow::RecordBatch& FireTables::audit() {
  if (!firings.batch && !firings.error && !firings.lost) {
    if (session == nullptr || !session->engine_) fault("firing audit read after its session let it go");
    const engine::Engine& e = *session->engine_;
    try {
      arrow::Int64Builder seq, pos, handle;
      arrow::StringBuilder rule, type, json;
      rule.reserve(1024, 1024);
      type.reserve(1024, 1024);
      json.reserve(1024, 1024);
      std::string text;
      for (std::size_t s = 0; s < log.size(); ++s) {
        const std::string& rule_name = e.firing_views().rule_name(log, s);
        for (std::size_t p = 0; p < log.width(s); ++p) {
          const store::FactView view = e.firing_views().view(log, s, p);
          seq.append(static_cast<int64_t>(s));
          rule.append(rule_name);
          pos.append(static_cast<int64_t>(p));
          type.append(view.type_name);
          handle.append(static_cast<int64_t>(view.id.v));
          text.clear();
          append_view_json(text, view);
          json.append(text);
        }
      }
      const int64_t rows = seq.length();
      arrow::Schema schema = {
          {"seq", arrow::DataType::int64(), false, {}},  {"rule", arrow::DataType::utf8(), false, {}},
          {"pos", arrow::DataType::int64(), false, {}},  {"type", arrow::DataType::utf8(), false, {}},
          {"handle", arrow::DataType::int64(), false, {}}, {"values_json", arrow::DataType::utf8(), false, {}},
      };
      firings.batch = arrow::RecordBatch::make(
          std::move(schema), {seq.finish(), rule.finish(), pos.finish(), type.finish(), handle.finish(), json.finish()},
          rows);
    } catch (const arrow::Error& err) {
      firings.error = std::string("audit batch build failed: ") + err.what();
    }
  }
  if (!firings.batch) raise_table_error(firings);
  return *firings.batch;
}

void FireTables::settle_all() {
  if (session == nullptr) return;
  for (std::size_t t = 0; t < facts.size(); ++t) settle_type(t);
  if (!firings.batch && !firings.error && !firings.lost) {
    try {
      audit();
    } catch (const PyErrAlready&) {
      PyErr_Clear();  // kept in `firings.error`, raised again when read
    }
  }
  session = nullptr;
  log = engine::FiringLog();
}

void FireTables::abandon(const char* why) noexcept {
  for (std::vector<Table>* ts : {&facts, &derived})
    for (Table& t : *ts)
      if (!t.batch && !t.error) t.lost = why;
  if (!firings.batch && !firings.error) firings.lost = why;
  session = nullptr;
  // What the log holds goes now; a fresh log would allocate.
  std::vector<uint32_t>().swap(log.rules);
  std::vector<uint64_t>().swap(log.starts);
  std::vector<store::FactId>().swap(log.facts);
  std::vector<std::pair<uint64_t, store::FactView>>().swap(log.fixed);
}

FireTables::~FireTables() = default;

void PySession::check_handle(int64_t handle, const char* op) const {
  const engine::Engine& e = *engine_;
  const uint32_t count = e.fact_store().fact_count();
  if (handle >= 0 && handle < static_cast<int64_t>(count)) {
    // Engine-internal facts (the initial fact, aggregation results, groupby
    // and query rows) are listed in the audit but are not Python's to change.
    const store::TypeId t = e.fact_store().type_of(FactId(static_cast<uint32_t>(handle)));
    if (t.v >= schemas_.size()) {
      raise(PyExc_ValueError, std::string(op) + "(" + std::to_string(handle) + "): handle names an engine-internal " +
                                  e.fact_store().schema(t).name +
                                  " fact; only facts of the session's types can be deleted or updated");
    }
    return;
  }
  std::vector<bool> live = live_set(e, schemas_.size());
  std::vector<int64_t> hs;
  for (std::size_t i = 0; i < live.size(); ++i)
    if (live[i]) hs.push_back(static_cast<int64_t>(i));
  std::string summary;
  if (hs.empty()) summary = "(none)";
  else if (hs.size() <= 20) summary = handles_text(hs);
  else summary = std::to_string(hs.size()) + " live, " + std::to_string(hs.front()) + "..=" + std::to_string(hs.back());
  raise(PyExc_ValueError, std::string(op) + "(" + std::to_string(handle) +
                              "): no fact was ever created with that handle; live handles: " + summary +
                              ". Handles come from insert()/insert_row() returns and the result tables' 'handle' "
                              "column, and die at delete/retract");
}

std::vector<int64_t> PySession::collect_cascade(uint32_t n, int64_t acted) const {
  std::vector<int64_t> out;
  for (FactId f : engine_->session_watch().kill_log) {
    if (f.v < n && static_cast<int64_t>(f.v) != acted) out.push_back(static_cast<int64_t>(f.v));
  }
  std::sort(out.begin(), out.end());
  return out;
}

PySession::InsertCascadeGuard PySession::begin_insert_cascade() {
  engine_->session_watch().kill_log.clear();
  return InsertCascadeGuard{*this, engine_->fact_store().fact_count()};
}

void PySession::keep_insert_cascade(uint32_t n) {
  std::vector<int64_t> cascade = collect_cascade(n, -1);
  engine_->session_watch().kill_log.clear();
  pending_deleted_.insert(pending_deleted_.end(), cascade.begin(), cascade.end());
}

std::vector<int64_t> PySession::delete_fact(int64_t handle) {
  check_usable();
  if (!fired_once_) epoch_refusal("delete()");
  engine::Engine& e = engine();
  check_handle(handle, "delete");
  const uint32_t n = e.fact_store().fact_count();
  e.session_watch().kill_log.clear();
  try {
    engine_op(e, "delete", PyExc_ValueError, [&] {
      try {
        e.delete_fact(FactId(static_cast<uint32_t>(handle)));
      } catch (const EngineError& err) {
        // The delete and its cascade took effect before the engine reported
        // the error: queue the cascade for the next result and say so.
        std::vector<int64_t> cascade = collect_cascade(n, handle);
        pending_deleted_.insert(pending_deleted_.end(), cascade.begin(), cascade.end());
        throw EngineError(err.message() + " (the delete took effect; facts it retracted: " + handles_text(cascade) +
                          ", reported in the next result's deleted_handles)");
      }
    });
  } catch (...) {
    e.session_watch().kill_log.clear();
    throw;
  }
  std::vector<int64_t> cascade = collect_cascade(n, handle);
  e.session_watch().kill_log.clear();
  pending_deleted_.insert(pending_deleted_.end(), cascade.begin(), cascade.end());
  return cascade;
}

void PySession::update(int64_t handle, PyObject* fields) {
  check_usable();
  engine::Engine& e = engine();
  if (!fired_once_) epoch_refusal("update()");
  check_handle(handle, "update");
  if (fields == nullptr || PyDict_Size(fields) == 0) raise(PyExc_ValueError, "update: no fields given");
  const FactId f(static_cast<uint32_t>(handle));
  const store::TypeSchema* t = e.fact_store().alive(f) ? find_type(e.fact_store().schema(e.fact_store().type_of(f)).name) : nullptr;
  std::optional<store::TypeSchema> decl;
  if (t != nullptr) decl = *t;
  std::vector<std::pair<std::string, Value>> pairs;
  Ref items = Ref::check(PyDict_Items(fields));
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GetItem(items.get(), i);
    std::string name(utf8(PyTuple_GetItem(kv, 0)));  // keyword names are always str
    Value v = py_scalar("update", name, PyTuple_GetItem(kv, 1), target_of(decl ? &*decl : nullptr, name));
    pairs.emplace_back(std::move(name), std::move(v));
  }
  const uint32_t count = e.fact_store().fact_count();
  e.session_watch().kill_log.clear();
  try {
    engine_op(e, "update", PyExc_ValueError, [&] {
      try {
        e.update_fact(f, std::move(pairs));
      } catch (const EngineError& err) {
        std::vector<int64_t> cascade = collect_cascade(count, handle);
        if (cascade.empty()) throw;
        pending_deleted_.insert(pending_deleted_.end(), cascade.begin(), cascade.end());
        throw EngineError(err.message() + " (facts the update retracted before the error: " + handles_text(cascade) +
                          ", reported in the next result's deleted_handles)");
      }
    });
  } catch (...) {
    e.session_watch().kill_log.clear();
    throw;
  }
  std::vector<int64_t> cascade = collect_cascade(count, handle);
  e.session_watch().kill_log.clear();
  pending_deleted_.insert(pending_deleted_.end(), cascade.begin(), cascade.end());
}

void PySession::advance(int64_t ms) {
  check_usable();
  ensure_built();
  if (!fired_once_) epoch_refusal("advance()");
  engine::Engine& e = engine();
  engine_op(e, "advance", PyExc_ValueError, [&] { e.advance(ms); });
}

void PySession::reset() {
  engine::Engine& e = engine();
  // A reset must get through where memory has run out: that is when it is
  // needed. It frees first; the tables of an unread result are built if
  // memory allows and are given up otherwise.
  facts_cache_.clear();
  pending_deleted_.clear();
  settle_or_abandon_pending();
  fired_once_ = false;
  engine_op(e, "reset", PyExc_ValueError, [&] { e.reset(); });
  e.session_watch().kill_log.clear();
}

Ref PySession::query(const std::string& name, PyObject* args) {
  check_usable();
  ensure_built();
  if (!fired_once_) epoch_refusal("query()");
  const Py_ssize_t n = PyTuple_Size(args);
  std::vector<std::optional<Value>> values;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* a = PyTuple_GetItem(args, i);
    if (a == Py_None) {
      values.emplace_back(std::nullopt);
    } else if (PyBool_Check(a)) {
      values.emplace_back(Value::boolean(a == Py_True));
    } else if (PyIndex_Check(a)) {
      Ref idx = Ref::check(PyNumber_Index(a));
      long long v = PyLong_AsLongLong(idx.get());
      if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyErrAlready{};
        PyErr_Clear();
        Ref s = Ref::check(PyObject_Str(a));
        raise(PyExc_ValueError, "query arg " + std::string(utf8(s.get())) + " does not fit a 64-bit signed integer");
      }
      values.emplace_back(Value::i64(v));
    } else if (PyFloat_Check(a) || (!PyUnicode_Check(a) && PyObject_HasAttrString(a, "__float__"))) {
      double d = PyFloat_AsDouble(a);
      if (d == -1.0 && PyErr_Occurred()) throw PyErrAlready{};
      values.emplace_back(Value::f64(d));
    } else if (PyUnicode_Check(a)) {
      values.emplace_back(Value::str(std::string(utf8(a))));
    } else {
      raise(PyExc_TypeError, "query args are int/float/str/bool or None (unbound), got " + py_type_name(a));
    }
  }
  engine::Engine& e = engine();
  // A fire an interrupt stopped while priming is finished first, with the
  // lock held: it may change the store, which another thread may be reading
  // through a result's tables.
  engine_op(e, "fire", PyExc_ValueError, [&] { e.settle_suspended_fire(); });
  // The query runs without the interpreter lock and stops on Ctrl-C as a
  // fire does; one that stops leaves the session as it was (the engine puts
  // its query memory back).
  queries::QueryOutput out;
  std::exception_ptr failure;
  SignalWatch signals(e);
  signals.release();
  try {
    out = e.run_query(name, values);
  } catch (...) {
    failure = std::current_exception();
  }
  signals.retake();
  if (signals.raised()) throw PyErrAlready{};
  if (failure) engine_op(e, "query", PyExc_ValueError, [&] { std::rethrow_exception(failure); });
  std::vector<Ref> keys;
  keys.reserve(out.columns.size());
  for (const std::string& c : out.columns) keys.push_back(str(c));
  Ref decimal_cls;
  Ref rows = Ref::check(PyList_New(0));
  for (const std::vector<queries::QueryVal>& row : out.rows) {
    Ref d = Ref::check(PyDict_New());
    const std::size_t m = std::min(row.size(), keys.size());
    for (std::size_t i = 0; i < m; ++i) {
      const queries::QueryVal& cell = row[i];
      Ref v;
      switch (cell.kind) {
        case queries::QueryVal::Kind::Fact: {
          v = Ref::check(PyDict_New());
          Ref tn = str(cell.fact.type_name);
          check_rc(PyDict_SetItemString(v.get(), "type", tn.get()));
          if (cell.fact.id != store::kNoFact) {
            Ref h = Ref::check(PyLong_FromLongLong(cell.fact.id.v));
            check_rc(PyDict_SetItemString(v.get(), "handle", h.get()));
          }
          for (const auto& [fname, fv] : cell.fact.fields) {
            Ref k = str(fname);
            Ref pv = value_to_py(fv, decimal_cls);
            check_rc(PyDict_SetItem(v.get(), k.get(), pv.get()));
          }
          break;
        }
        case queries::QueryVal::Kind::Value: v = value_to_py(cell.value, decimal_cls); break;
        case queries::QueryVal::Kind::Unbound: v = Ref::borrow(Py_None); break;
      }
      check_rc(PyDict_SetItem(d.get(), keys[i].get(), v.get()));
    }
    check_rc(PyList_Append(rows.get(), d.get()));
  }
  return rows;
}

Ref PySession::why(int64_t handle) {
  check_usable();
  engine::Engine& e = engine();
  if (handle < 0 || handle > 0xFFFFFFFFll) return Ref::borrow(Py_None);
  auto view = engine_call(PyExc_RuntimeError, [&] { return e.why(FactId(static_cast<uint32_t>(handle))); });
  if (!view) return Ref::borrow(Py_None);
  return justification_to_py(*view);
}

Ref PySession::justifications() {
  check_usable();
  engine::Engine& e = engine();
  auto views = engine_call(PyExc_RuntimeError, [&] { return e.justifications(); });
  Ref out = Ref::check(PyList_New(static_cast<Py_ssize_t>(views.size())));
  for (std::size_t i = 0; i < views.size(); ++i)
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), justification_to_py(views[i]).release());
  return out;
}

Ref PySession::acc_sources(int64_t handle) {
  check_usable();
  engine::Engine& e = engine();
  if (handle < 0 || handle > 0xFFFFFFFFll) return Ref::borrow(Py_None);
  const FactId f(static_cast<uint32_t>(handle));
  const auto* pairs = e.aggregation_sources(f);
  if (!pairs) return Ref::borrow(Py_None);
  Ref out = Ref::check(PyList_New(static_cast<Py_ssize_t>(pairs->size())));
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    const auto& [src, value] = (*pairs)[i];
    Ref h = Ref::check(PyLong_FromLongLong(static_cast<long long>(src.v)));
    Ref v = value_to_py(value);
    Ref pair = Ref::check(PyTuple_Pack(2, h.get(), v.get()));
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return out;
}

}  // namespace varlox::py

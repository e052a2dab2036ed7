// The object behind the Python class `Session`: one engine (absent until the
// session is built), the session's declared fact types in their fixed order,
// the DRL text, the event declarations, the handles retracted between fires
// and not yet reported, and the built / fired-once flags.
//
// Every operation runs with the interpreter lock held except the engine's
// fire itself. Errors are raised as Python exceptions (PyErrAlready); engine
// faults travel as varlox::InternalFault to the entry point's guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "engine/engine.h"
#include "py/py.h"
#include "session/session_decl.h"
#include "table/ingest.h"

namespace varlox::py {

// What one fire produced (the data behind a `Result`).
struct ResultData {
  // One entry per session type, in the session's type order.
  std::vector<std::pair<std::string, arrow::RecordBatch>> facts;
  std::vector<std::pair<std::string, arrow::RecordBatch>> derived;
  std::vector<int64_t> deleted_handles;  // ascending, no duplicates
  arrow::RecordBatch firings;            // the audit table
  uint64_t fired = 0;
};

class PySession {
 public:
  // The constructor's body: reads events, schemas and tables, builds the
  // engine when tables or schemas are given, inserts the initial facts.
  // `facts`, `schemas` and `events` are dicts or null.
  static std::unique_ptr<PySession> create(std::string drl, PyObject* facts, PyObject* schemas, PyObject* events);

  void ensure_built();
  bool built() const { return engine_ != nullptr; }
  bool fired_once() const { return fired_once_; }

  // Inserts converted rows; one handle per row. Every row is checked against
  // the field types and nullability before the first one is inserted, so a
  // refused table inserts nothing.
  std::vector<int64_t> insert_columns(const std::string& type_name, const FieldList& fields,
                                      std::vector<std::vector<store::Value>>& columns);

  std::vector<int64_t> insert(const std::string& type_name, PyObject* data);
  int64_t insert_row(const std::string& type_name, PyObject* row);
  ResultData fire(uint64_t limit, PyObject* on_fire);
  std::vector<int64_t> delete_fact(int64_t handle);
  void update(int64_t handle, PyObject* fields);  // fields: dict or null
  void advance(int64_t ms);
  void reset();
  Ref query(const std::string& name, PyObject* args);  // args: tuple
  Ref why(int64_t handle);
  Ref acc_sources(int64_t handle);
  Ref justifications();

 private:
  PySession() = default;
  engine::Engine& engine();  // requires a built session (RuntimeError otherwise)
  const store::TypeSchema* find_type(std::string_view name) const;
  [[noreturn]] void epoch_refusal(const char* method) const;
  // Refuses the call (RuntimeError) when an internal fault or a fire
  // abandoned on an interrupt left the engine half-changed; every method
  // but reset asks first.
  void check_usable() const;
  void check_handle(int64_t handle, const char* op) const;
  // Handles the kill log recorded that name facts older than `n` other than
  // `acted`, ascending.
  std::vector<int64_t> collect_cascade(uint32_t n, int64_t acted) const;
  // Queues for the next result the facts an insert's evaluation took out of
  // working memory (logical facts whose support went), as the kill log
  // recorded them among the first `n` facts, and clears the log.
  void keep_insert_cascade(uint32_t n);
  // Held across an insert: clears the kill log first and, however the
  // insert ends, queues what its evaluation retracted.
  struct InsertCascadeGuard {
    PySession& s;
    uint32_t n;
    ~InsertCascadeGuard() { s.keep_insert_cascade(n); }
  };
  InsertCascadeGuard begin_insert_cascade();
  void check_row(const store::TypeSchema& t, const std::vector<const store::Value*>& row) const;

  std::unique_ptr<engine::Engine> engine_;
  std::vector<store::TypeSchema> schemas_;
  std::string drl_;
  std::vector<EventDeclSpec> events_;
  std::vector<int64_t> pending_deleted_;
  bool fired_once_ = false;
};

}  // namespace varlox::py

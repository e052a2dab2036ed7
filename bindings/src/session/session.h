// The object behind the Python class `Session`: one engine (absent until the
// session is built), the session's declared fact types in their fixed order,
// the DRL text, the event declarations, the handles retracted between fires
// and not yet reported, and the built / fired-once flags.
//
// Every operation runs with the interpreter lock held except the engine's
// fire and query runs themselves. Errors are raised as Python exceptions
// (PyErrAlready); engine faults travel as varlox::InternalFault to the entry
// point's guard.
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

class PySession;

// The tables of one fire, built when first read. The facts tables and the
// derived tables are rendered from the store as it stood when the fire
// ended: while the fire's session is attached, a type of which a table is
// still unbuilt is watched in the store (FactStore::change_watch) and its
// tables are built just before the type first changes. The audit reads the
// engine's firing log, whose views hold while no later fire or reset
// starts: the session builds whatever is still unbuilt of a result that is
// still referenced before either, and before it goes away, then detaches.
// Build errors are kept and raised when the table is read. When memory runs
// out for that building, the tables still unbuilt are given up (`abandon`),
// since neither the reset nor the freeing of the session can wait for them;
// reading one then raises MemoryError.
struct FireTables {
  struct Table {
    std::optional<arrow::RecordBatch> batch;
    std::optional<std::string> error;  // the RuntimeError text
    const char* lost = nullptr;        // given up: the MemoryError text
  };
  PySession* session = nullptr;  // while attached
  std::vector<std::string> names;
  uint32_t first_new = 0;         // the first fact id the fire created (facts are never revived)
  std::vector<uint64_t> version;  // per session type, the store's version when it ended
  std::vector<Table> facts, derived;
  engine::FiringLog log;
  Table firings;
  // A run's session, kept alive with its only result.
  std::unique_ptr<PySession> owned;

  // The table, built now if it is not yet (the session must be attached).
  const arrow::RecordBatch& facts_of(std::size_t t);
  const arrow::RecordBatch& derived_of(std::size_t t);
  const arrow::RecordBatch& audit();
  // Builds what is still unbuilt of type t's tables / of everything.
  void settle_type(std::size_t t);
  void build(std::size_t t, bool facts, bool derived);
  void settle_all();
  // Detaches, giving up every table still unbuilt with the text `why` (a
  // static text: this runs when memory has run out).
  void abandon(const char* why) noexcept;
  ~FireTables();
};

// What one fire produced (the data behind a `Result`).
struct ResultData {
  std::shared_ptr<FireTables> tables;
  std::vector<int64_t> deleted_handles;  // ascending, no duplicates
  uint64_t fired = 0;
};

// The handles of an insert, in row order, as runs of consecutive handles:
// a batch stored in bulk is one run, and the returned list is filled from
// the runs without a handle vector in between.
struct HandleRuns {
  std::vector<std::pair<int64_t, int64_t>> runs;  // first handle, count
  int64_t size = 0;

  void add(int64_t first, int64_t n) {
    if (n <= 0) return;
    if (!runs.empty() && runs.back().first + runs.back().second == first) runs.back().second += n;
    else runs.emplace_back(first, n);
    size += n;
  }
  std::vector<int64_t> list() const {
    std::vector<int64_t> out;
    out.reserve(static_cast<std::size_t>(size));
    for (const auto& [first, n] : runs)
      for (int64_t k = 0; k < n; ++k) out.push_back(first + k);
    return out;
  }
};

class PySession {
 public:
  // The constructor's body: reads events, schemas and tables, builds the
  // engine when tables or schemas are given, inserts the initial facts.
  // `facts`, `schemas` and `events` are dicts or null.
  static std::unique_ptr<PySession> create(std::string drl, PyObject* facts, PyObject* schemas, PyObject* events);
  ~PySession();
  PySession(const PySession&) = delete;
  PySession& operator=(const PySession&) = delete;

  void ensure_built();
  bool built() const { return engine_ != nullptr; }
  bool fired_once() const { return fired_once_; }

  // Inserts an ingested table (fields in the type's order); one handle per
  // row, in row order. Every cell is checked against the field types and
  // nullability before the first row is stored, so a refused table stores
  // nothing.
  HandleRuns insert_table(const std::string& type_name, IngestedTable& table);

  HandleRuns insert(const std::string& type_name, PyObject* data);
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
  // insert ends, queues what its evaluation retracted (unless memory has run
  // out for that too: a destructor must not throw).
  struct InsertCascadeGuard {
    PySession& s;
    uint32_t n;
    ~InsertCascadeGuard() {
      try {
        s.keep_insert_cascade(n);
      } catch (...) {
        s.engine_->session_watch().kill_log.clear();
      }
    }
  };
  InsertCascadeGuard begin_insert_cascade();
  // Blocks of one batch as the store reads them; see insert_table.
  struct StoreBlock;
  std::vector<StoreBlock> store_blocks(const store::TypeSchema& t, IngestedTable& table) const;

  // The tables of the latest fire while they may still be read unbuilt, and
  // per session type the facts table last built with the store version it
  // shows (a later fire reuses it while the type stays unchanged).
  friend struct FireTables;
  std::weak_ptr<FireTables> pending_;
  std::vector<std::optional<std::pair<uint64_t, arrow::RecordBatch>>> facts_cache_;
  // Builds and detaches the pending tables (before a fire, a reset, the end).
  void settle_pending();
  // The same where memory running out must not stop the caller (a reset,
  // the end): what cannot be built is given up.
  void settle_or_abandon_pending() noexcept;
  // Raises (ExportError) the refusal a result table of the store's current
  // facts would meet when built.
  void check_rescales(const engine::Engine& e, std::size_t ntypes) const;
  static void on_type_change(void* self, store::TypeId type);

  std::unique_ptr<engine::Engine> engine_;
  std::vector<store::TypeSchema> schemas_;
  std::string drl_;
  std::vector<EventDeclSpec> events_;
  std::vector<int64_t> pending_deleted_;
  bool fired_once_ = false;
};

}  // namespace varlox::py

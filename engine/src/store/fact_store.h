// The engine's working memory: every fact of every type, stored column-wise,
// one typed column per field of each type.
//
// The store hands out fact ids (dense, in insertion order across all types,
// not reused before a reset), knows each fact's type, row and liveness, and
// keeps per-type change counters, the per-type fact lists, the expired set
// and event timestamps that the event clock maintains, and the kill log the
// session layer reads. It checks value kinds and nullability but converts
// nothing: converting values to the field types, and refusing what does
// not convert, is store/row_check.h's.
//
// Out-of-range type ids, fact ids, field indexes and rows are broken
// invariants and raise the internal fault; the three user-facing refusals
// are returned as text and leave the store as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/column.h"
#include "store/expected.h"
#include "store/fault.h"
#include "store/value.h"

namespace varlox::store {

// A fact as reported outward (results, firing records, justifications).
struct FactView {
  std::string type_name;
  std::vector<std::pair<std::string, Value>> fields;  // schema order
  // Absent in every view the store renders; firing records of aggregation
  // results fill it with the member views (or one-field scalar views).
  std::optional<std::vector<std::optional<FactView>>> members;
  FactId id;  // kNoFact for views that stand for no stored fact

  friend bool operator==(const FactView&, const FactView&) = default;
};

// Per type: one column per schema field and the number of rows appended
// since the last reset (rows are never removed or reused). Invariant: every
// column (and every validity array) has exactly `rows` cells.
struct TypeData {
  std::vector<Column> columns;
  uint32_t rows = 0;
};

// One entry of the fact table.
struct FactRecord {
  TypeId type;
  uint32_t row = 0;
  bool alive = false;
};

class FactStore {
 public:
  // Fields read (and, for `expired` and `event_ts`, written) directly by the
  // engine and the network.

  // Facts whose event expiry passed on the pseudo-clock (by an advance, or
  // before they were inserted) and that are not yet retracted; `kill`
  // removes the id, `reset` empties it.
  std::unordered_set<FactId> expired;
  // For each fact in `expired`, the first fact id handed out once its
  // expiry had passed: a fact from that id on was inserted after it was
  // gone, and the two were never live together. Kept beside `expired` (the
  // set the hot paths read) and dropped with it.
  std::unordered_map<FactId, uint32_t> expired_horizon;
  std::vector<TypeSchema> schemas;  // index = TypeId
  std::vector<TypeData> data;       // index = TypeId
  std::vector<FactRecord> facts;    // index = FactId
  // Per type, every fact inserted since the last reset in insertion order,
  // dead ones included.
  std::vector<std::vector<FactId>> by_type;
  // Per type change counters. `version` grows on every insert, set_value
  // and kill of a live fact of the type; `mod_version` on every set_value
  // and kill of a live fact, and when a live fact expires (so an unchanged
  // `mod_version` means facts were only inserted). Both grow by one on every
  // reset (never set back, so any remembered sum sees the change).
  std::vector<uint64_t> version;
  std::vector<uint64_t> mod_version;
  // Timestamp an event fact was inserted with; preferred over the field's
  // current value by temporal_ts. `reset` empties it; `kill` keeps it.
  std::unordered_map<FactId, int64_t> event_ts;
  // Write watch, for a reader that keeps fact ids to render later: before
  // set_value writes a cell of a fact whose `watch_stamp` entry (by fact id;
  // ids past the end are unwatched) is at least a nonzero `watch_now`, it
  // calls `on_watched_write(watch_ctx, fact, field)`, which may still read
  // the old value. `reset` empties the stamps.
  std::vector<uint64_t> watch_stamp;
  uint64_t watch_now = 0;
  void (*on_watched_write)(void* ctx, FactId fact, uint32_t field) = nullptr;
  void* watch_ctx = nullptr;

  // What a reader outside the engine (the session layer) watches of the
  // store; the store only appends to the log and calls the hook, the reader
  // sets and clears the rest. Neither part is touched by reset.
  struct SessionWatch {
    // While `record_kills` is on, each kill of a live fact appends its id.
    // Off at creation.
    std::vector<FactId> kill_log;
    bool record_kills = false;
    // Change watch, for a reader that renders a type's facts later as they
    // stand now: before the first change to a type whose `change_watch`
    // entry (by type id; ids past the end are unwatched) is nonzero — an
    // insert, an append, a write or a kill of a live fact, a reset — the
    // entry is cleared and `on_type_change(change_ctx, type)` runs, while
    // the type still reads as before.
    std::vector<uint8_t> change_watch;
    void (*on_type_change)(void* ctx, TypeId type) = nullptr;
    void* change_ctx = nullptr;
  };
  SessionWatch session_watch;

  FactStore() = default;
  explicit FactStore(std::vector<TypeSchema> schemas);

  // Appends a type (empty columns, no facts, counters 0); returns its id.
  TypeId add_schema(TypeSchema schema);

  // First schema with exactly this name.
  std::optional<TypeId> type_id(std::string_view name) const;
  // First field of the type with exactly this name.
  std::optional<uint32_t> field_index(TypeId type, std::string_view name) const;
  FieldType field_type(TypeId type, uint32_t field) const;
  const TypeSchema& schema(TypeId type) const { return schemas[check_type(type)]; }
  std::size_t type_count() const { return schemas.size(); }

  // Appends a live fact. Refusals, checked in field order before anything
  // is stored: "type {} expects {} fields, got {}", "null value for a
  // non-nullable field", "column type mismatch for value {:?}".
  Expected<FactId> insert(TypeId type, std::span<const Value> values);
  Expected<FactId> insert(TypeId type, std::vector<Value>&& values);

  // Appends rows [begin, end) of a columnar slice as live facts, one pass
  // per column, ids in row order; returns the first id (the next id when
  // the range is empty). One source per field in schema order; counters
  // move as for as many single inserts. The caller has checked every cell
  // (kinds and nullability): a cell the store would refuse is an internal
  // fault here.
  FactId append_rows(TypeId type, std::span<const ColumnSource> cols, int64_t begin, int64_t end);

  // Overwrites one cell in place, alive or dead. The type's counters grow
  // before the value is checked, so a refused write still counts as a change.
  Status set_value(FactId fact, uint32_t field, Value value);

  // The current value of one field, also of a dead fact.
  Value value(FactId fact, uint32_t field) const;
  // Several fields of one fact, in the order asked.
  std::vector<Value> values(FactId fact, std::span<const uint32_t> fields) const;
  // The event timestamp recorded at insertion, else the field's value.
  Value temporal_ts(FactId fact, uint32_t field) const;

  // Notes that a live fact's event expiry passed: it joins `expired`, and
  // its type's `mod_version` moves, since an expired fact no longer answers
  // a query (whose kept candidates are keyed on the counters). `version`
  // stays: the fact itself is unchanged until it is retracted. `horizon`
  // is the first fact id inserted after the expiry passed: by default the
  // next id to be handed out (a fact that expired before its insert stands
  // as if the clock passed its expiry right after it: its id + 1).
  void mark_expired(FactId fact, std::optional<uint32_t> horizon = std::nullopt);
  // Whether `fact` was inserted once the expiry of `gone` had passed (false
  // while `gone` is not expired).
  bool inserted_after_expiry(FactId fact, FactId gone) const {
    if (expired_horizon.empty()) return false;
    auto it = expired_horizon.find(gone);
    return it != expired_horizon.end() && fact.v >= it->second;
  }
  // Whether a query leaves a fact out because its expiry passed.
  bool gone_for_queries(FactId fact) const { return !expired.empty() && expired.contains(fact); }

  // Marks a fact dead: drops it from `expired`; for a live fact bumps the
  // type's counters and logs it while recording. Killing a dead fact
  // changes nothing else. Rows stay readable.
  void kill(FactId fact);

  // Removes every fact; keeps the schemas (and added ones) with their ids,
  // the kill log and its switch. See the counters above.
  void reset();

  // Type name, every field with its current value, no members, the id.
  // Does not look at liveness.
  FactView render(FactId fact) const;

  // Lookups with the range checks every reader needs.
  const FactRecord& record(FactId fact) const { return facts[check_fact(fact)]; }
  bool alive(FactId fact) const { return record(fact).alive; }
  TypeId type_of(FactId fact) const { return record(fact).type; }
  uint32_t fact_count() const { return static_cast<uint32_t>(facts.size()); }
  const Column& column(TypeId type, uint32_t field) const;

  // Capacity hint for a bulk insert of n more facts of a type.
  void reserve(TypeId type, std::size_t n);

 private:
  std::size_t check_type(TypeId t) const {
    check(t.v < schemas.size(), "type id out of range");
    return t.v;
  }
  std::size_t check_fact(FactId f) const {
    check(f.v < facts.size(), "fact id out of range");
    return f.v;
  }
  void init_type(const TypeSchema& s);
  void before_change(std::size_t t) {
    SessionWatch& w = session_watch;
    if (t < w.change_watch.size() && w.change_watch[t] != 0) [[unlikely]] {
      w.change_watch[t] = 0;
      if (w.on_type_change != nullptr) w.on_type_change(w.change_ctx, TypeId(static_cast<uint32_t>(t)));
    }
  }
  template <class Vals>
  Expected<FactId> insert_impl(TypeId type, Vals&& values);
};

[[gnu::always_inline]] inline Value FactStore::value(FactId fact, uint32_t field) const {
  const FactRecord& r = facts[check_fact(fact)];
  const TypeData& d = data[r.type.v];
  check(field < d.columns.size(), "field index out of range");
  // Every column of a type holds exactly `rows` cells.
  check(r.row < d.rows, "fact row out of range");
  return d.columns[field].get_unchecked(r.row);
}

}  // namespace varlox::store

/*
 * Keeps facts column-wise: a fact id picks a record, whose type and row pick one cell in each
 * column of that type. The per-type tables run parallel to the schemas and grow together, so one
 * type id indexes them all. Inserts and writes call before_change ahead of touching any cell, so a
 * watcher can still read the old state, and then move the counters that readers compare. A kill
 * leaves the row in place, so ids and rows stay readable until a reset empties the tables.
 */
#include "store/fact_store.h"

#include <algorithm>
#include <limits>

#include "store/row_check.h"
#include "store/value_text.h"

namespace varlox::store {

namespace {

TypeData make_type_data(const TypeSchema& s) {
  TypeData d;
  d.columns.reserve(s.fields.size());
  for (std::size_t i = 0; i < s.fields.size(); ++i) d.columns.emplace_back(s.fields[i].second, s.is_nullable(i));
  return d;
}

// Room for `more` elements of a fact table. A bulk append of many rows is
// given half as much again: a later, smaller append (another type's rows,
// the facts a fire inserts) then fits without copying the table. The room
// costs address space only until it is written.
template <class V>
void make_room(V& v, std::size_t more) {
  // With 10 elements, capacity 10 and 10 more to come, need is 20 and room for 30 is reserved.
  // Nothing happens while the present capacity suffices.
  const std::size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(std::max(need + need / 2, v.capacity() + v.capacity() / 2));
}

// Whether a value may enter this column, or the refusal.
Status admit(const Column& c, const Value& v) {
  if (v.is_null()) {
    if (!c.nullable()) return Error{kNullRefused};
    return ok();
  }
  if (!value_kind_matches(v.kind(), c.kind())) return Error{"column type mismatch for value " + debug(v)};
  return ok();
}

}  // namespace

FactStore::FactStore(std::vector<TypeSchema> s) {
  schemas.reserve(s.size());
  for (auto& schema : s) {
    // The schema's fields are read here, so this must come before the move below empties them.
    init_type(schema);
    schemas.push_back(std::move(schema));
  }
}

void FactStore::init_type(const TypeSchema& s) {
  // Runs before the schema is appended, so the size tested is the id the new type will get, and it
  // must fit 32 bits.
  check(schemas.size() < std::numeric_limits<uint32_t>::max(), "too many fact types");
  data.push_back(make_type_data(s));
  by_type.emplace_back();
  version.push_back(0);
  mod_version.push_back(0);
}

TypeId FactStore::add_schema(TypeSchema schema) {
  init_type(schema);
  schemas.push_back(std::move(schema));
  return TypeId(static_cast<uint32_t>(schemas.size() - 1));
}

std::optional<TypeId> FactStore::type_id(std::string_view name) const {
  for (std::size_t i = 0; i < schemas.size(); ++i)
    if (schemas[i].name == name) return TypeId(static_cast<uint32_t>(i));
  return std::nullopt;
}

std::optional<uint32_t> FactStore::field_index(TypeId type, std::string_view name) const {
  const auto& fields = schemas[check_type(type)].fields;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].first == name) return static_cast<uint32_t>(i);
  return std::nullopt;
}

FieldType FactStore::field_type(TypeId type, uint32_t field) const {
  const auto& fields = schemas[check_type(type)].fields;
  check(field < fields.size(), "field index out of range");
  return fields[field].second;
}

const Column& FactStore::column(TypeId type, uint32_t field) const {
  const TypeData& d = data[check_type(type)];
  check(field < d.columns.size(), "field index out of range");
  return d.columns[field];
}

template <class Vals>
[[gnu::hot]]
Expected<FactId> FactStore::insert_impl(TypeId type, Vals&& values) {
  const std::size_t t = check_type(type);
  const TypeSchema& s = schemas[t];
  TypeData& d = data[t];
  if (values.size() != s.fields.size()) {
    return Error{"type " + s.name + " expects " + std::to_string(s.fields.size()) + " fields, got " +
                 std::to_string(values.size())};
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Column& c = d.columns[i];
    const Value& v = values[i];
    // The same test as admit, done inline so that the usual path builds no Status. Only a refused
    // value goes on to admit, which then words the message.
    if (v.is_null() ? c.nullable() : value_kind_matches(v.kind(), c.kind())) [[likely]]
      continue;
    return Error{admit(c, v).error()};
  }
  // Capacity limits are checked before anything grows, so a refused insert
  // never leaves a half-appended row behind.
  check(d.rows < std::numeric_limits<uint32_t>::max(), "row count overflow");
  check(facts.size() < std::numeric_limits<uint32_t>::max(), "fact id overflow");
  // Placed after every refusal, so a rejected insert does not use up the type's change watch, and
  // before the first push, so the hook sees the old rows.
  before_change(t);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if constexpr (std::is_lvalue_reference_v<Vals>) d.columns[i].push(values[i]);
    else d.columns[i].push(std::move(values[i]));
  }
  // The old row count is the index of the cell just pushed to each column, which holds only while
  // all columns of the type have the same length.
  const uint32_t row = d.rows++;
  const FactId id(static_cast<uint32_t>(facts.size()));
  facts.push_back(FactRecord{type, row, true});
  by_type[t].push_back(id);
  ++version[t];
  return id;
}

Expected<FactId> FactStore::insert(TypeId type, std::span<const Value> values) {
  return insert_impl(type, values);
}

Expected<FactId> FactStore::insert(TypeId type, std::vector<Value>&& values) {
  return insert_impl(type, std::move(values));
}

FactId FactStore::append_rows(TypeId type, std::span<const ColumnSource> cols, int64_t begin, int64_t end) {
  const std::size_t t = check_type(type);
  TypeData& d = data[t];
  check(cols.size() == d.columns.size(), "append_rows: one source per field");
  check(0 <= begin && begin <= end, "append_rows: bad row range");
  // Kept in 64 bits so the limit checks below cannot wrap: 4294967290 rows plus 10 would come out
  // as 4 in 32-bit arithmetic.
  const auto n = static_cast<uint64_t>(end - begin);
  check(d.rows + n <= std::numeric_limits<uint32_t>::max(), "row count overflow");
  check(facts.size() + n <= std::numeric_limits<uint32_t>::max(), "fact id overflow");
  const FactId first(static_cast<uint32_t>(facts.size()));
  before_change(t);
  for (std::size_t i = 0; i < cols.size(); ++i) d.columns[i].append(cols[i], begin, end);
  make_room(facts, n);
  make_room(by_type[t], n);
  const uint32_t row0 = d.rows;
  const auto count = static_cast<uint32_t>(n);
  // One table after the other, each cell written once (the room is made).
  for (uint32_t k = 0; k < count; ++k) facts.push_back(FactRecord{type, row0 + k, true});
  std::vector<FactId>& ids = by_type[t];
  // Ids and rows advance together: with 100 facts and 40 rows stored, appending 3 gives ids 100 to
  // 102 at rows 40 to 42.
  for (uint32_t k = 0; k < count; ++k) ids.push_back(FactId(first.v + k));
  d.rows += count;
  // An empty range adds 0 here, so the counter stays put, though before_change has already run.
  // mod_version is left alone because no existing fact changed.
  version[t] += n;
  return first;
}

Status FactStore::set_value(FactId fact, uint32_t field, Value v) {
  const FactRecord& r = facts[check_fact(fact)];
  TypeData& d = data[r.type.v];
  check(field < d.columns.size(), "field index out of range");
  // With watch_now at 5, stamps 5 and 7 trigger the hook and 4 does not. It must run before the
  // cell is overwritten, since the reader may want the old value.
  if (watch_now != 0 && fact.v < watch_stamp.size() && watch_stamp[fact.v] >= watch_now && on_watched_write)
    on_watched_write(watch_ctx, fact, field);
  before_change(r.type.v);
  ++version[r.type.v];
  ++mod_version[r.type.v];
  Column& c = d.columns[field];
  if (Status s = admit(c, v); !s) return s;
  c.set(r.row, std::move(v));
  return ok();
}

std::vector<Value> FactStore::values(FactId fact, std::span<const uint32_t> fields) const {
  std::vector<Value> out;
  out.reserve(fields.size());
  for (uint32_t f : fields) out.push_back(value(fact, f));
  return out;
}

Value FactStore::temporal_ts(FactId fact, uint32_t field) const {
  // Needed because a recorded timestamp answers without going through value(). In that case the
  // field index is not looked at.
  check_fact(fact);
  if (auto it = event_ts.find(fact); it != event_ts.end()) return Value::i64(it->second);
  return value(fact, field);
}

void FactStore::mark_expired(FactId fact, std::optional<uint32_t> horizon) {
  const FactRecord& r = facts[check_fact(fact)];
  // A second call for the same fact stops here, so the first horizon stands and mod_version moves
  // once per expiry.
  if (!r.alive || !expired.insert(fact).second) return;
  // With 8 facts stored and no horizon given, 8 is kept: fact 8 will count as inserted after the
  // expiry, fact 7 does not.
  expired_horizon.emplace(fact, horizon ? *horizon : fact_count());
  ++mod_version[r.type.v];
}

void FactStore::kill(FactId fact) {
  FactRecord& r = facts[check_fact(fact)];
  // Comes before the liveness test, so the id leaves both expiry tables even when the fact is
  // already dead.
  if (expired.erase(fact)) expired_horizon.erase(fact);
  if (!r.alive) return;
  before_change(r.type.v);
  ++version[r.type.v];
  ++mod_version[r.type.v];
  r.alive = false;
  if (session_watch.record_kills) session_watch.kill_log.push_back(fact);
}

void FactStore::reset() {
  // A separate pass over all types, so that every hook runs while the facts of all types are still
  // in place.
  for (std::size_t t = 0; t < schemas.size(); ++t) before_change(t);
  expired.clear();
  expired_horizon.clear();
  event_ts.clear();
  facts.clear();
  watch_stamp.clear();
  for (std::size_t t = 0; t < schemas.size(); ++t) {
    by_type[t].clear();
    ++version[t];
    ++mod_version[t];
    // Fresh columns also bring the row count back to 0, in step with the emptied fact lists.
    data[t] = make_type_data(schemas[t]);
  }
}

FactView FactStore::render(FactId fact) const {
  const FactRecord& r = facts[check_fact(fact)];
  const TypeSchema& s = schemas[r.type.v];
  const TypeData& d = data[r.type.v];
  FactView v;
  v.type_name = s.name;
  v.fields.reserve(s.fields.size());
  for (std::size_t i = 0; i < s.fields.size(); ++i) v.fields.emplace_back(s.fields[i].first, d.columns[i].get(r.row));
  v.id = fact;
  return v;
}

void FactStore::reserve(TypeId type, std::size_t n) {
  const std::size_t t = check_type(type);
  // Columns are asked for the total, rows already stored plus n, while make_room takes only the
  // number to add.
  for (Column& c : data[t].columns) c.reserve(data[t].rows + n);
  make_room(facts, n);
  make_room(by_type[t], n);
}

}  // namespace varlox::store

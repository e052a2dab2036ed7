// Engine creation, reset and the outside insert road.
#include "engine/engine.h"

#include <algorithm>
#include <memory>

#include "engine/fault_gate.h"
#include "store/row_check.h"
#include "store/value_text.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

// Does not report bad input: a missing, empty, non-digit or overflowing text gives the default
// limit. One leading plus is accepted, so "+250" gives 250, while "-5" and "+" give the default
// and "0" gives 0.
uint64_t parse_step_limit(std::optional<std::string_view> text) {
  if (!text) return kDefaultStepLimit;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultStepLimit;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultStepLimit;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, d = 5 passes and yields exactly UINT64_MAX, while d = 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return kDefaultStepLimit;
    v = v * 10 + d;
  }
  return v;
}

std::string abandoned_cause(const Engine& e) {
  const Health& h = e.health();
  const std::string op = h.abandoned_op;
  switch (h.abandoned) {
    case Abandon::None: break;
    case Abandon::Interrupted: return "its last " + op + " was interrupted in the middle of a propagation";
    case Abandon::OutOfMemory: return "its last " + op + " ran out of memory midway";
    case Abandon::Failed:
      return "its last " + op + " failed midway" + (h.abandoned_detail.empty() ? "" : " (" + h.abandoned_detail + ")");
  }
  return {};
}

// Returns nullopt while the engine is usable. An internal fault is reported ahead of an abandoned
// operation, since reset() is offered as a way out only for the latter.
std::optional<std::string> unusable_text(const Engine& e) {
  const Health& h = e.health();
  if (h.fault_text) return "the engine is unusable after an internal fault (" + *h.fault_text + "); build a new session";
  if (h.abandoned == Abandon::None) return std::nullopt;
  return "the engine is unusable: " + abandoned_cause(e) +
         ", which left working memory half-changed; reset() the session (its facts are cleared) or build a new one";
}

namespace {

bool reserved_type_name(std::string_view name) {
  for (const char* b : kBuiltinTypes)
    if (name == b) return true;
  return name.starts_with("__qrow$");
}

// The caller's schemas are checked before the built-in ones are appended, so the reserved-name
// test doesn't trip over the engine's own types, and the caller's types keep their positions at
// the front.
std::vector<TypeSchema> with_builtins(std::vector<TypeSchema> schemas) {
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const TypeSchema& s = schemas[i];
    for (std::size_t j = 0; j < i; ++j)
      if (schemas[j].name == s.name) throw EngineError("duplicate type " + s.name);
    if (reserved_type_name(s.name)) throw EngineError("type name " + s.name + " is reserved");
    if (s.fields.size() > store::kMaxFields) throw EngineError("type " + s.name + ": more than 64 fields");
  }
  auto add = [&](const char* name, std::vector<std::pair<std::string, FieldType>> fields) {
    TypeSchema t;
    t.name = name;
    t.fields = std::move(fields);
    t.nullable = 0;
    schemas.push_back(std::move(t));
  };
  add("InitialFact", {});
  add("Long", {{"value", FieldType::i64()}});
  add("Double", {{"value", FieldType::f64()}});
  add("Collection", {});
  add("SetCollection", {});
  add("BigDecimal", {{"value", FieldType::dec(38, 0)}});
  return schemas;
}


}  // namespace

Engine::Engine(std::vector<TypeSchema> schemas)
    : event_clock(store, rules, prop.event_host()),
      shadows(store, fact_entry_point, prop.event_host()),
      store(with_builtins(std::move(schemas))) {
  // Index 0 stands for DEFAULT; insert() relies on this when it leaves ep at 0 and records
  // nothing.
  entry_points.push_back("DEFAULT");
  auto guard = env::get("VARLO_SPIN_GUARD");
  agenda.step_limit = guard ? parse_step_limit(std::string_view(*guard)) : kDefaultStepLimit;
}

Engine::~Engine() = default;

// Stores the fact at most once, and only when some rule has a pattern on its type. The rules must
// therefore be in place before the call.
void Engine::insert_initial_fact_if_used() {
  auto t = store.type_id("InitialFact");
  if (!t) fault("no schema named InitialFact");
  if (initial_fact) return;
  bool used = false;
  for (const CompiledRule& r : rules) {
    for (const CompiledPattern& p : r.patterns)
      if (p.type_id == *t) used = true;
  }
  if (!used) return;
  auto res = store.insert(*t, std::vector<Value>{});
  if (!res) throw EngineError(res.error());
  initial_fact = *res;
}

// Returns the session to its state before any facts, keeping rules, queries and schemas. The
// network is then rebuilt from the rules. It clears the abandoned mark but does not touch
// fault_text, in line with unusable_text().
void Engine::reset() {
  FaultGate gate(*this, "reset", true);
  try {
    // After an abandoned operation: everything it could have left half
    // changed is emptied here or rebuilt below. Everything is freed before
    // anything is built again, so that a session that ran out of memory can
    // be reset under the same limit.
    health_.abandoned = Abandon::None;
    prop.reset();
    event_clock.reset();
    in_fire_loop = false;
    shadows.reset_recency();
    agenda.focus_stack.clear();
    store.reset();
    // Logs of earlier fires name facts that are gone.
    firing_record.forget_views();
    fact_entry_point.clear();
    initial_fact.reset();
    accumulators.reset();
    agenda.act_seq = 0;
    // The per-query tables are sized again to one entry per query: the queries stay registered,
    // but their pending marks and remembered results go.
    query_pending.assign(queries.size(), 0);
    query_runtime.on_agenda.assign(queries.size(), 0);
    query_runtime.memo.assign(queries.size(), std::nullopt);
    query_runtime.mem = queries::QueryMem();
    query_runtime.rows.clear();
    agenda.clear_error();
    tms.clear();
    // One key per pattern, grouped by rule, is what the network build takes. The keys read
    // store.schemas after store.reset(), so the schemas have to survive that call.
    std::vector<std::vector<std::string>> keys;
    keys.reserve(rules.size());
    for (std::size_t r = 0; r < rules.size(); ++r) {
      std::vector<std::string> k;
      for (std::size_t i = 0; i < rules[r].patterns.size(); ++i)
        k.push_back(pattern_key(store.schemas, rules[r].patterns[i], r, i));
      keys.push_back(std::move(k));
    }
    prop.build(keys);
    index_rules();
    // Works only because initial_fact was emptied above; with the old id still set, the call would
    // return early and the new store would lack the fact.
    insert_initial_fact_if_used();
  } catch (...) {
    gate.failed();
    throw;
  }
}

// Builds a row in schema order from named values given in any order, stores it, then stages it. An
// evaluation error raised by the staging is thrown at the end, when the fact is already in the
// store.
FactId Engine::insert(std::string_view type_name, std::vector<std::pair<std::string, Value>> fields,
                      std::optional<std::string_view> entry_point) {
  FaultGate gate(*this, "insert");
  EvalErrorScope scope(eval_error);
  try {
    uint32_t ep = 0;
    // An absent name, an empty one and "DEFAULT" all mean entry point 0; another name must already
    // be in the index.
    if (entry_point && !entry_point->empty() && *entry_point != "DEFAULT") {
      auto it = entry_point_index.find(std::string(*entry_point));
      if (it == entry_point_index.end())
        throw EngineError("no rule references entry-point " + store::debug_str(*entry_point) +
                          " (the oracle finds no such entry point)");
      ep = it->second;
    }
    if (type_name == "InitialFact") throw EngineError("type name InitialFact is reserved");
    auto tid = store.type_id(type_name);
    if (!tid) throw EngineError("unknown type " + std::string(type_name));
    const TypeSchema& schema = store.schemas[tid->v];
    std::vector<Value> row;
    row.reserve(schema.fields.size());
    // The fields are taken in schema order, each converted as it is taken
    // (store/row_check.h), so a missing field is named only when no earlier
    // one refused its value; the leftovers and the nulls come after.
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      const std::string& fname = schema.fields[i].first;
      auto it = std::find_if(fields.begin(), fields.end(), [&want = fname](const auto& p) { return p.first == want; });
      if (it == fields.end()) throw EngineError(schema.name + ": missing field " + fname);
      // Take the pair out by moving the last pair into its place.
      row.push_back(std::move(it->second));
      // Order in `fields` doesn't matter, so removal needs no shifting: taking a from {b, a, c}
      // leaves {b, c}. When the pair is already last, it is just popped, which avoids a self-move.
      if (it != fields.end() - 1) *it = std::move(fields.back());
      fields.pop_back();
      if (store::Status st = store::convert_cell(schema, i, row.back()); !st) throw EngineError(st.error());
    }
    // Each schema field took one pair, so whatever remains is a name the schema lacks or a second
    // copy of one it has; both are reported as unknown.
    if (!fields.empty()) throw EngineError(schema.name + ": unknown field " + fields.front().first);
    for (std::size_t i = 0; i < row.size(); ++i)
      if (store::Status st = store::check_null(schema, i, row[i]); !st) throw EngineError(st.error());
    auto res = store.insert(*tid, std::move(row));
    if (!res) throw EngineError(res.error());
    FactId f = *res;
    // The table grows only for facts outside DEFAULT: fact 7 in an empty table makes 8 slots, the
    // first seven 0. It is filled before staging because the shadows hold a reference to it.
    if (ep != 0) {
      if (fact_entry_point.size() <= f.v) fact_entry_point.resize(f.v + 1, 0);
      fact_entry_point[f.v] = ep;
    }
    stage_stored(f, *tid);
    if (auto msg = take_eval_error()) throw EngineError(*msg);
    return f;
  } catch (...) {
    gate.failed();
    throw;
  }
}

// Appends the half-open row range [begin, end) and returns the first id; the rows get consecutive
// ids, so 10 to 13 gives first, first + 1 and first + 2.
FactId Engine::insert_rows(TypeId type, std::span<const store::ColumnSource> cols, int64_t begin, int64_t end) {
  FaultGate gate(*this, "insert");
  EvalErrorScope scope(eval_error);
  try {
    // All rows are stored before the first is staged, unlike repeated single inserts, so more than
    // one row is accepted only while staging in bulk.
    check(end - begin <= 1 || stages_in_bulk(), "insert_rows: several rows while not staging in bulk");
    check(type.v < store.schemas.size() && store.schemas[type.v].name != "InitialFact", "insert_rows: type");
    const FactId first = store.append_rows(type, cols, begin, end);
    // Before the first fire, with no shadows, a fact of a type that is no
    // event and no logical type has nothing to be staged for.
    const bool inert = stages_in_bulk() && !event_clock.declared(type) && !tms.logical_types.contains(type);
    if (!inert) {
      for (uint32_t k = 0; k < static_cast<uint32_t>(end - begin); ++k) stage_stored(FactId(first.v + k), type);
    }
    if (auto msg = take_eval_error()) throw EngineError(*msg);
    return first;
  } catch (...) {
    gate.failed();
    throw;
  }
}

// The shared last step of both insert roads; the fact must already be stored. The propagator comes
// last, once the clock, the shadows and truth maintenance have taken note of the fact.
void Engine::stage_stored(FactId f, TypeId tid) {
  event_clock.record_ts(f);
  // Called even without shadows, because it also schedules the expiry; only its result is for the
  // shadows.
  const bool due = event_clock.schedule_expiration(f) == ExpiryOutcome::DueNow;
  if (shadows.any()) shadows.on_insert(f, due);
  event_clock.schedule_window_evictions(f);
  tms.note_stated(f);
  prop.fact_stored(f, tid, std::nullopt);
}

// Evaluation errors met while the clock moves are thrown only after the whole advance has run.
void Engine::advance(int64_t ms) {
  FaultGate gate(*this, "advance");
  EvalErrorScope scope(eval_error);
  try {
    event_clock.advance(ms, shadows);
    if (auto msg = take_eval_error()) throw EngineError(*msg);
  } catch (...) {
    gate.failed();
    throw;
  }
}

}  // namespace varlox::engine

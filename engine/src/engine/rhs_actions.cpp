// Running a rule's actions for one activation: inserts, field setters,
// updates, deletes and focus moves, in right-hand-side order. Changes to
// working memory are only staged into the network here; rules are evaluated
// later by the agenda.
#include <algorithm>
#include <span>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "engine/engine.h"
#include "values/value_coerce.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// A value that coerce would return unchanged for a field of this type
// (decimals are left to coerce, which checks their precision).
bool plain_fit(const Value& v, FieldType ft) {
  using K = FieldType::Kind;
  switch (v.kind()) {
    case Value::Kind::I64: return ft.kind == K::I64;
    case Value::Kind::F64: return ft.kind == K::F64;
    case Value::Kind::Str: return ft.kind == K::Str;
    case Value::Kind::Bool: return ft.kind == K::Bool;
    default: return false;
  }
}

// The cells an expression reads: of the snapshot only, or of the facts as
// they are now too.
void cell_reads_of(const CExpr& e, bool snap_only, std::vector<std::pair<uint32_t, uint32_t>>& out) {
  if (e.kind == CExpr::Kind::SnapField || (!snap_only && e.kind == CExpr::Kind::Field))
    out.emplace_back(e.pos, e.field);
  if (e.lhs) cell_reads_of(*e.lhs, snap_only, out);
  if (e.rhs) cell_reads_of(*e.rhs, snap_only, out);
}

std::vector<std::pair<uint32_t, uint32_t>> rhs_reads_of(const CompiledRule& rule, bool snap_only) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const CompiledAction& a : rule.actions) {
    for (const CExpr& e : a.args) cell_reads_of(e, snap_only, out);
    cell_reads_of(a.value, snap_only, out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> rhs_snap_reads_of(const CompiledRule& rule) {
  return rhs_reads_of(rule, true);
}

std::vector<std::pair<uint32_t, uint32_t>> rhs_cell_reads_of(const CompiledRule& rule) {
  return rhs_reads_of(rule, false);
}

namespace {

// The error of a failed action. Out of line and cold: building the message
// is kept away from the actions' own code.
[[gnu::cold, gnu::noinline]] store::Status rhs_error(const char* text) { return store::Error{text}; }
[[gnu::cold, gnu::noinline]] store::Status rhs_error(const std::string& text) { return store::Error{text}; }

}  // namespace

// The snapshot of the cells the rule's actions read (see execute_rhs).
[[gnu::hot]]
void Engine::rhs_snapshot(std::size_t r, const Tuple& t, std::vector<std::vector<Value>>& snap) {
  snap.resize(t.size());
  for (std::size_t p = 0; p < t.size(); ++p) check(t[p].v < store.facts.size(), "fact id out of range");
  if (r < rhs_snap_reads.size()) [[likely]] {
    // Every snapshot cell the actions read is listed (sorted by position):
    // only the rows of those positions are sized and filled, so a rule
    // whose actions read the facts as they are now touches no row at all.
    std::size_t sized = SIZE_MAX;
    for (auto [p, i] : rhs_snap_reads[r]) {
      if (p >= t.size()) continue;
      if (p != sized) {
        snap[p].resize(store.schemas[store.facts[t[p].v].type.v].fields.size());
        sized = p;
      }
      if (i < snap[p].size()) snap[p][i] = store.value(t[p], i);
    }
  } else {
    rhs_snap_all(t, snap);
  }
}

void Engine::rhs_snap_all(const Tuple& t, std::vector<std::vector<Value>>& snap) {
  for (std::size_t p = 0; p < t.size(); ++p) {
    snap[p].resize(store.schemas[store.facts[t[p].v].type.v].fields.size());
    for (std::size_t i = 0; i < snap[p].size(); ++i) snap[p][i] = store.value(t[p], static_cast<uint32_t>(i));
  }
}

void Engine::rhs_set_focus(const std::string& group) {
  std::vector<std::string>& stack = agenda.focus_stack;
  stack.erase(std::remove(stack.begin(), stack.end(), group), stack.end());
  stack.push_back(group);
  agenda.focus_changed = true;
}

// An insert action: its values are evaluated (and fitted to the fields), the
// fact stored and carried into the network.
[[gnu::hot]]
store::Status Engine::rhs_insert(std::size_t r, const CompiledRule& rule, const CompiledAction& a, const Tuple& t,
                                 const std::vector<std::vector<Value>>& snap, std::vector<Value>& vals) {
  const bool logical = a.kind == CompiledAction::Kind::InsertLogical;
  check(a.type_id.v < store.schemas.size(), "type id out of range");
  const TypeSchema& sch = store.schemas[a.type_id.v];
  check(a.args.size() == sch.fields.size(), "insert argument count differs from the fields");
  vals.clear();
  for (std::size_t i = 0; i < a.args.size(); ++i) {
    int64_t n = 0;
    if (sch.fields[i].second.kind == FieldType::Kind::I64 && eval_cexpr_int(a.args[i], store, t, snap, n) == 1) {
      vals.push_back(Value::i64(n));
      continue;
    }
    auto v = eval_cexpr(rule.name(), a.args[i], t, snap);
    if (!v) [[unlikely]] return rhs_error(v.error());
    Value got = std::move(v).value();
    if (plain_fit(got, sch.fields[i].second)) [[likely]] {
      // Already the field's own kind: stored as it is.
      vals.push_back(std::move(got));
      continue;
    }
    auto c = coerce(std::move(got), sch.fields[i].second);
    if (!c) [[unlikely]]
      return rhs_error(logical ? "RHS insertLogical: arg type mismatch" : "RHS insert: arg type mismatch");
    vals.push_back(std::move(*c));
  }
  if (logical) [[unlikely]] return prop.logical_stored(r, t, a.type_id, vals);
  auto res = store.insert(a.type_id, std::span<const Value>(vals));
  if (!res) [[unlikely]] return rhs_error(res.error());
  FactId f = *res;
  event_clock.schedule_expiration(f);
  event_clock.schedule_window_evictions(f);
  tms.note_stated(f);
  prop.fact_stored(f, a.type_id, Origin(r));
  return store::ok();
}

// A field setter: the new value is evaluated, fitted to the field and stored.
store::Status Engine::rhs_set_field(const CompiledRule& rule, const CompiledAction& a, const Tuple& t,
                                    const std::vector<std::vector<Value>>& snap) {
  const FactId f = t[a.pos];
  const FieldType ft = store.field_type(store.facts.at(f.v).type, a.field);
  int64_t n = 0;
  if (ft.kind == FieldType::Kind::I64 && eval_cexpr_int(a.value, store, t, snap, n) == 1) {
    // An integer for an integer field: coerce would keep it as it is.
    return store.set_value(f, a.field, Value::i64(n));
  }
  auto v = eval_cexpr(rule.name(), a.value, t, snap);
  if (!v) [[unlikely]] return rhs_error(v.error());
  auto c = coerce(*v, ft);
  if (!c) [[unlikely]] return rhs_error("RHS setter: arg type mismatch");
  return store.set_value(f, a.field, std::move(*c));
}

[[gnu::hot]]
store::Status Engine::execute_rhs(std::size_t r, const Tuple& t) {
  check(r < rules.size(), "rule index out of range");
  const CompiledRule& rule = rules[r];
  shadows.note_firing();
  // The keys this activation justified when it fired before: those it does
  // not renew now are released at the end.
  const std::vector<uint32_t> old_keys = tms.begin_firing(r, t);

  // Bound values see the facts as they were when the actions started. The
  // buffers are reused from firing to firing (actions never run nested).
  thread_local std::vector<std::vector<Value>> snap;
  thread_local std::vector<Value> vals;
  // A rule without actions reads nothing: no snapshot is taken. Otherwise
  // each fact gets a row as wide as its type, and only the cells the actions
  // read are copied into it (the others are never read).
  if (!rule.actions.empty()) rhs_snapshot(r, t, snap);
  // Fields set per fact since its last update: a handful at most, so a
  // short inline list is searched instead of hashing.
  boost::container::small_vector<std::pair<FactId, uint64_t>, 4> masks;
  auto mask_of = [&](FactId f) {
    return std::find_if(masks.begin(), masks.end(), [&](const auto& m) { return m.first == f; });
  };

  for (const CompiledAction& a : rule.actions) {
    switch (a.kind) {
      case CompiledAction::Kind::Insert:
      case CompiledAction::Kind::InsertLogical:
        if (auto st = rhs_insert(r, rule, a, t, snap, vals); !st) return st;
        break;
      case CompiledAction::Kind::Setter: {
        check(a.pos < t.size(), "setter position out of range");
        const FactId f = t[a.pos];
        if (auto st = rhs_set_field(rule, a, t, snap); !st) return st;
        auto m = mask_of(f);
        if (m == masks.end()) {
          masks.emplace_back(f, 0);
          m = masks.end() - 1;
        }
        m->second |= uint64_t{1} << (a.field & 63);
        break;
      }
      case CompiledAction::Kind::Update: {
        check(a.pos < t.size(), "update position out of range");
        FactId f = t[a.pos];
        if (!store.facts.at(f.v).alive) break;
        uint64_t mask = ~uint64_t{0};
        if (auto it = mask_of(f); it != masks.end()) {
          mask = it->second;
          masks.erase(it);
        }
        prop.fact_changed(f, mask, Origin(r));
        break;
      }
      case CompiledAction::Kind::Delete: {
        check(a.pos < t.size(), "delete position out of range");
        if (auto st = prop.retract_by_action(r, t[a.pos]); !st) return st;
        break;
      }
      case CompiledAction::Kind::SetFocus:
        rhs_set_focus(a.group);
        break;
    }
  }
  tms.end_firing(r, t, old_keys);
  return store::ok();
}

}  // namespace varlox::engine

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

void snap_reads_of(const CExpr& e, std::vector<std::pair<uint32_t, uint32_t>>& out) {
  if (e.kind == CExpr::Kind::SnapField) out.emplace_back(e.a, e.b);
  if (e.lhs) snap_reads_of(*e.lhs, out);
  if (e.rhs) snap_reads_of(*e.rhs, out);
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> rhs_snap_reads_of(const CompiledRule& rule) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const CompiledAction& a : rule.actions) {
    for (const CExpr& e : a.args) snap_reads_of(e, out);
    snap_reads_of(a.value, out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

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
  if (!rule.actions.empty()) {
    snap.resize(t.size());
    for (std::size_t p = 0; p < t.size(); ++p) check(t[p].v < store.facts.size(), "fact id out of range");
    auto size_row = [&](std::size_t p) {
      snap[p].resize(store.schemas[store.facts[t[p].v].type.v].fields.size());
    };
    if (r < rhs_snap_reads.size()) {
      // Every snapshot cell the actions read is listed (sorted by position):
      // only the rows of those positions are sized and filled, so a rule
      // whose actions read the facts as they are now touches no row at all.
      std::size_t sized = SIZE_MAX;
      for (auto [p, i] : rhs_snap_reads[r]) {
        if (p >= t.size()) continue;
        if (p != sized) size_row(p), sized = p;
        if (i < snap[p].size()) snap[p][i] = store.value(t[p], i);
      }
    } else {
      for (std::size_t p = 0; p < t.size(); ++p) {
        size_row(p);
        for (std::size_t i = 0; i < snap[p].size(); ++i) snap[p][i] = store.value(t[p], static_cast<uint32_t>(i));
      }
    }
  }
  // Fields set per fact since its last update: a handful at most, so a
  // short inline list is searched instead of hashing.
  boost::container::small_vector<std::pair<FactId, uint64_t>, 4> masks;
  auto mask_of = [&](FactId f) {
    return std::find_if(masks.begin(), masks.end(), [&](const auto& m) { return m.first == f; });
  };

  for (const CompiledAction& a : rule.actions) {
    switch (a.kind) {
      case CompiledAction::Kind::Insert:
      case CompiledAction::Kind::InsertLogical: {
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
          if (!v) return store::Error{v.error()};
          Value got = std::move(v).value();
          if (plain_fit(got, sch.fields[i].second)) {
            // Already the field's own kind: stored as it is.
            vals.push_back(std::move(got));
            continue;
          }
          auto c = coerce(std::move(got), sch.fields[i].second);
          if (!c) return store::Error{logical ? "RHS insertLogical: arg type mismatch" : "RHS insert: arg type mismatch"};
          vals.push_back(std::move(*c));
        }
        if (logical) {
          auto made = tms.justify(r, t, a.type_id, vals);
          if (!made) return store::Error{made.error()};
          if (auto m = *made) on_insert(*m, Origin(r));
          network.close_s0_windows();
          break;
        }
        auto res = store.insert(a.type_id, std::span<const Value>(vals));
        if (!res) return store::Error{res.error()};
        FactId f = *res;
        event_clock.schedule_expiration(f);
        event_clock.schedule_window_evictions(f);
        tms.note_stated(f);
        StageSnapshot snap;
        if (event_clock.any_declared()) snap = network.stage_snapshot(rule_flags);
        on_insert(f, Origin(r));
        network.close_s0_windows();
        flushing_type = a.type_id;
        flush_event_changes(std::move(snap), true);
        flushing_type.reset();
        break;
      }
      case CompiledAction::Kind::Setter: {
        check(a.pos < t.size(), "setter position out of range");
        FactId f = t[a.pos];
        const FieldType ft = store.field_type(store.facts.at(f.v).type, a.field);
        int64_t n = 0;
        if (ft.kind == FieldType::Kind::I64 && eval_cexpr_int(a.value, store, t, snap, n) == 1) {
          // An integer for an integer field: coerce would keep it as it is.
          if (auto st = store.set_value(f, a.field, Value::i64(n)); !st) return st;
        } else {
          auto v = eval_cexpr(rule.name(), a.value, t, snap);
          if (!v) return store::Error{v.error()};
          auto c = coerce(*v, ft);
          if (!c) return store::Error{"RHS setter: arg type mismatch"};
          if (auto st = store.set_value(f, a.field, std::move(*c)); !st) return st;
        }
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
        on_update(f, mask, Origin(r));
        network.close_s0_windows();
        break;
      }
      case CompiledAction::Kind::Delete: {
        check(a.pos < t.size(), "delete position out of range");
        FactId f = t[a.pos];
        // Truth maintenance decides which fact the delete removes, if any,
        // and whether a waiting logical insertion takes its place.
        if (store.facts.at(f.v).alive) {
          if (auto d = tms.route_delete(f, true)) {
            if (store.alive(d->fact)) {
              store.kill(d->fact);
              on_delete(d->fact, Origin(r), false);
              if (primed && event_clock.declared(store.facts[d->fact.v].type))
                event_clock.evaluate_watchers(store.facts[d->fact.v].type);
            }
            if (d->reinsert) {
              auto m = tms.materialize(d->reinsert->first, std::move(d->reinsert->second));
              if (!m) return store::Error{m.error()};
            }
          }
        }
        network.close_s0_windows();
        break;
      }
      case CompiledAction::Kind::SetFocus: {
        std::vector<std::string>& stack = agenda.focus_stack;
        stack.erase(std::remove(stack.begin(), stack.end(), a.group), stack.end());
        stack.push_back(a.group);
        agenda.focus_changed = true;
        break;
      }
    }
  }
  tms.end_firing(r, t, old_keys);
  return store::ok();
}

}  // namespace varlox::engine

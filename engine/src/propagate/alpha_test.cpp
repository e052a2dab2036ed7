#include "propagate/alpha_test.h"

#include <cmath>
#include <string_view>

#include "engine/engine.h"
#include "values/regex_glue.h"
#include "compiler/rule_compiler.h"
#include "values/value_cmp.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

[[noreturn]] void unreachable(const char* what) {
  fault(std::string("internal error: entered unreachable code: ") + what);
}

bool str_contains(const std::string& hay, const std::string& needle) {
  return std::string_view(hay).find(needle) != std::string_view::npos;
}

// The comparison operators on an ordering, as eval_cmp applies them.
template <class T>
bool ordered_cmp(CmpOp op, T a, T b) {
  switch (op) {
    case CmpOp::Eq: return a == b;
    case CmpOp::Ne: return a != b;
    case CmpOp::Lt: return a < b;
    case CmpOp::Le: return a <= b;
    case CmpOp::Gt: return a > b;
    case CmpOp::Ge: return a >= b;
  }
  fault("comparison operator code out of range");
}

// Doubles compare only when neither is NaN (then every operator is false,
// != included), as eval_cmp does.
bool double_cmp(CmpOp op, double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  return ordered_cmp(op, a, b);
}

// A field-against-literal test read straight from the fact's typed column,
// without building a Value: 1 passes, 0 fails (a null cell fails), -1 when
// the kinds are not the plain numeric ones (the caller takes the general
// road).
int lit_cmp_typed(const store::Column& col, uint32_t row, CmpOp op, const Value& lit) {
  if (col.validity && !(*col.validity)[row]) return 0;
  switch (col.kind()) {
    case FieldType::Kind::I64: {
      const int64_t x = col.i64s()[row];
      if (const int64_t* y = lit.if_i64()) return ordered_cmp(op, x, *y) ? 1 : 0;
      if (const double* y = lit.if_f64()) return double_cmp(op, static_cast<double>(x), *y) ? 1 : 0;
      return -1;
    }
    case FieldType::Kind::F64: {
      const double x = col.f64s()[row];
      if (const double* y = lit.if_f64()) return double_cmp(op, x, *y) ? 1 : 0;
      if (const int64_t* y = lit.if_i64()) return double_cmp(op, x, static_cast<double>(*y)) ? 1 : 0;
      return -1;
    }
    default: return -1;
  }
}

}  // namespace

bool cmp_bound(const Value& own, CmpOp op, const Value& other) {
  if (op == CmpOp::Eq) {
    const int64_t* i = own.if_i64();
    const double* d = other.if_f64();
    if (i && d) return *i == trunc_sat(*d);
  }
  return eval_cmp(own, op, other);
}

bool eval_alpha_test(const Value& v, const Test& t) {
  switch (t.kind) {
    case Test::Kind::NullTest: return v.is_null() != t.negate;
    case Test::Kind::False: return false;
    case Test::Kind::Matches: {
      const std::string* s = v.if_str();
      return s && t.regex && regex_accepts(*t.regex, *s);
    }
    case Test::Kind::Contains: {
      const std::string* s = v.if_str();
      return s && str_contains(*s, t.text);
    }
    case Test::Kind::Cmp: unreachable("Cmp handled by callers");
    case Test::Kind::Temporal: unreachable("Temporal is beta-only (D-101)");
    case Test::Kind::Group: unreachable("Group handled by callers");
    case Test::Kind::Arith: unreachable("Arith handled by callers (D-291)");
  }
  fault("bad test kind");
}

Tri eval_gexpr(const GExpr& g, const store::FactStore& st, FactId fact, std::optional<TupleView> tuple,
               std::optional<uint32_t> own_pos) {
  switch (g.kind) {
    case GExpr::Kind::IsNull: return (st.value(fact, g.field).is_null() != g.negate) ? Tri::True : Tri::False;
    case GExpr::Kind::Unknown: return Tri::Unknown;
    case GExpr::Kind::Matches: {
      Value v = st.value(fact, g.field);
      if (v.is_null()) return Tri::Unknown;
      const std::string* s = v.if_str();
      return (s && g.regex && regex_accepts(*g.regex, *s)) ? Tri::True : Tri::False;
    }
    case GExpr::Kind::Contains: {
      Value v = st.value(fact, g.field);
      if (v.is_null()) return Tri::Unknown;
      const std::string* s = v.if_str();
      return (s && str_contains(*s, g.text)) ? Tri::True : Tri::False;
    }
    case GExpr::Kind::In: {
      Value v = st.value(fact, g.field);
      if (v.is_null()) return Tri::Unknown;
      bool has_null = false;
      for (const Value& m : g.values) {
        if (m.is_null()) {
          has_null = true;
          continue;
        }
        if (eval_cmp(v, CmpOp::Eq, m)) return g.negate ? Tri::False : Tri::True;
      }
      if (has_null) return Tri::Unknown;
      return g.negate ? Tri::True : Tri::False;
    }
    case GExpr::Kind::Cmp: {
      Value v = st.value(fact, g.field);
      if (v.is_null()) return Tri::Unknown;
      if (g.operand.is_lit()) {
        if (g.operand.lit.is_null())
          unreachable("surface == null compiles to IsNull; list nulls to Unknown");
        return eval_cmp(v, g.op, g.operand.lit) ? Tri::True : Tri::False;
      }
      if (!g.operand.is_field()) unreachable("SnapField in LHS group");
      FactId other = fact;
      if (!(own_pos && *own_pos == g.operand.a)) {
        if (!tuple) fault("cross_var group evaluated without a left tuple");
        check(g.operand.a < tuple->size(), "tuple position out of range");
        other = (*tuple)[g.operand.a];
      }
      Value o = st.value(other, g.operand.b);
      if (o.is_null()) return Tri::Unknown;
      return eval_cmp_join(v, g.op, o) ? Tri::True : Tri::False;
    }
    case GExpr::Kind::And: {
      bool unknown = false;
      for (const GExpr& m : g.items) {
        Tri r = eval_gexpr(m, st, fact, tuple, own_pos);
        if (r == Tri::False) return Tri::False;
        if (r == Tri::Unknown) unknown = true;
      }
      return unknown ? Tri::Unknown : Tri::True;
    }
    case GExpr::Kind::Or: {
      bool unknown = false;
      for (const GExpr& m : g.items) {
        Tri r = eval_gexpr(m, st, fact, tuple, own_pos);
        if (r == Tri::True) return Tri::True;
        if (r == Tri::Unknown) unknown = true;
      }
      return unknown ? Tri::Unknown : Tri::False;
    }
    case GExpr::Kind::Not: {
      check(g.items.size() == 1, "group not without its member");
      Tri r = eval_gexpr(g.items[0], st, fact, tuple, own_pos);
      if (r == Tri::Unknown) return r;
      return r == Tri::True ? Tri::False : Tri::True;
    }
  }
  fault("bad group node");
}

bool Engine::alpha_passes_fields(std::size_t rule, std::size_t pattern, FactId fact) const {
  check(rule < rules.size(), "rule index out of range");
  const CompiledRule& r = rules[rule];
  check(pattern < r.patterns.size(), "pattern index out of range");
  const CompiledPattern& p = r.patterns[pattern];
  const store::FactRecord& rec = store.record(fact);
  if (!(rec.type == p.type_id)) return false;
  uint32_t ep = fact.v < fact_entry_point.size() ? fact_entry_point[fact.v] : 0;
  if (ep != p.entry_point) return false;
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    switch (t.kind) {
      case Test::Kind::Arith: {
        if (t.beta) continue;
        Value l = eval_aexpr(t.lhs, store, fact, std::nullopt, p.pos);
        Value rr = eval_aexpr(t.rhs, store, fact, std::nullopt, p.pos);
        if (!eval_acmp(t.op, l, rr, t.dbl, t.dec)) return false;
        continue;
      }
      case Test::Kind::Group:
        if (t.needs_left) continue;
        if (eval_gexpr(*t.group, store, fact, std::nullopt, p.pos) != Tri::True) return false;
        continue;
      case Test::Kind::Temporal: continue;
      case Test::Kind::False: return false;
      case Test::Kind::Cmp: {
        if (t.operand.is_field() && !(p.pos && *p.pos == t.operand.a)) continue;  // a join test
        if (t.operand.is_lit()) {
          const store::TypeData& d = store.data[rec.type.v];
          check(c.field < d.columns.size() && rec.row < d.rows, "field index out of range");
          const int typed = lit_cmp_typed(d.columns[c.field], rec.row, t.op, t.operand.lit);
          if (typed == 0) return false;
          if (typed == 1) continue;
        }
        Value own = store.value(fact, c.field);
        if (t.operand.is_lit()) {
          if (own.is_null() || !eval_cmp(own, t.op, t.operand.lit)) return false;
          continue;
        }
        if (!t.operand.is_field()) continue;
        if (!cmp_bound(own, t.op, store.value(fact, t.operand.b))) return false;
        continue;
      }
      default:
        if (!eval_alpha_test(store.value(fact, c.field), t)) return false;
        continue;
    }
  }
  return true;
}

}  // namespace varlox::engine

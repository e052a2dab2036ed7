/*
 * Decides which facts pass the alpha tests of a compiled pattern, the ones that need no left
 * tuple. One entry point answers for a single fact; the other narrows a whole selection of one
 * type's facts test by test, and the two have to agree, so they share the helpers for literal and
 * simple cell tests. Those helpers read the typed columns and fall back to a built Value for kinds
 * they do not cover. Constraint groups are evaluated by recursion in three-valued logic. Tests
 * that need a left tuple are passed over, not failed, so a pass here says nothing about them.
 */
#include "propagate/alpha_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "propagate/alpha_kernels.h"
#include "propagate/network.h"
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
[[gnu::hot]]
int lit_cmp_typed(const store::Column& col, uint32_t row, CmpOp op, const Value& lit) {
  // A column without a validity vector is read as having no null cell. The null check comes before
  // the operator, so a null cell fails Ne as well.
  if (col.validity && !(*col.validity)[row]) return 0;
  switch (col.kind()) {
    case FieldType::Kind::I64: {
      const int64_t x = col.i64s()[row];
      // Two integers are compared as integers, because a detour through double would merge large
      // neighbours: 9007199254740993 and 9007199254740992 are the same double.
      if (const int64_t* y = lit.if_i64()) return ordered_cmp(op, x, *y) ? 1 : 0;
      // With a double literal the cell is widened first, so a cell of 9007199254740993 passes Eq
      // against 9007199254740992.0. keep_ordered converts the same way, which keeps the batch in
      // step with this function.
      if (const double* y = lit.if_f64()) return double_cmp(op, static_cast<double>(x), *y) ? 1 : 0;
      return -1;
    }
    case FieldType::Kind::F64: {
      const double x = col.f64s()[row];
      if (const double* y = lit.if_f64()) return double_cmp(op, x, *y) ? 1 : 0;
      if (const int64_t* y = lit.if_i64()) return double_cmp(op, x, static_cast<double>(*y)) ? 1 : 0;
      return -1;
    }
    case FieldType::Kind::Str: {
      // Compared where the cell lies (no copy into a value); a text never
      // orders against another kind, so every operator fails then.
      const std::string* y = lit.if_str();
      if (!y) return 0;
      const std::string_view x = col.strs()[row];
      if (op == CmpOp::Eq) return x.size() == y->size() && x.compare(*y) == 0 ? 1 : 0;
      if (op == CmpOp::Ne) return x.size() != y->size() || x.compare(*y) != 0 ? 1 : 0;
      // The sign of the text comparison is what gets ordered against 0: "abc" against "abd" gives
      // a negative number, so Lt and Le pass and Gt and Ge fail.
      return ordered_cmp(op, x.compare(*y), 0) ? 1 : 0;
    }
    case FieldType::Kind::Bool: {
      const bool* y = lit.if_bool();
      if (!y) return 0;
      // Any nonzero cell byte counts as true and is brought to 1 first, so the operators see 0 or
      // 1 and false orders below true.
      return ordered_cmp(op, static_cast<int>(col.bools()[row] != 0), static_cast<int>(*y)) ? 1 : 0;
    }
    // -1 is neither pass nor fail: a caller that treated it as a boolean would accept the fact
    // untested.
    default: return -1;
  }
}

// The simple value tests on a cell read in place: NullTest, False, Matches,
// Contains (as eval_alpha_test on the cell's value).
bool cell_alpha_test(const store::Column& col, uint32_t row, const Test& t) {
  const bool null = col.validity && !(*col.validity)[row];
  switch (t.kind) {
    // A null cell passes when the test is not negated, a filled cell when it is. This is the one
    // kind here that a null cell can pass.
    case Test::Kind::NullTest: return null != t.negate;
    case Test::Kind::False: return false;
    case Test::Kind::Matches:
      return !null && col.kind() == FieldType::Kind::Str && t.regex && regex_accepts(*t.regex, col.strs()[row]);
    case Test::Kind::Contains:
      return !null && col.kind() == FieldType::Kind::Str &&
             col.strs()[row].find(t.text) != std::string_view::npos;
    // Cmp, Group, Arith and Temporal would end in a fault in eval_alpha_test, so callers have to
    // branch on those kinds before they come here.
    default: return eval_alpha_test(col.get_unchecked(row), t);
  }
}

}  // namespace

bool cmp_bound(const Value& own, CmpOp op, const Value& other) {
  if (op == CmpOp::Eq) {
    const int64_t* i = own.if_i64();
    const double* d = other.if_f64();
    // The operands are not interchangeable. An own 3 equals a bound 3.7, since 3.7 truncates to 3,
    // while an own 3.7 against a bound 3 goes to eval_cmp untruncated.
    if (i && d) return *i == trunc_sat(*d);
  }
  return eval_cmp(own, op, other);
}

bool eval_alpha_test(const Value& v, const Test& t) {
  switch (t.kind) {
    case Test::Kind::NullTest: return v.is_null() != t.negate;
    case Test::Kind::False: return false;
    case Test::Kind::Matches: {
      // if_str yields no pointer for a value that is not text, so nulls and numbers fail Matches
      // and Contains without a separate check.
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

// Recurses over the group tree. Except for IsNull, a leaf that reads a null field gives Unknown
// instead of False, so that a Not above it cannot turn missing data into a pass: not (x > 5) on a
// null x stays Unknown and the fact fails.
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
          // A null member is only remembered, because a later member may still match and settle
          // the result. For the list (null, 4), the value 4 gives True (False when negated), while
          // 7 gives Unknown either way, as the null might have been 7.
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
      // When the operand names the position under test, the other value comes from the same fact
      // and no tuple is needed. Alpha callers pass no tuple, so they must skip groups marked
      // needs_left or this faults.
      if (!(own_pos && *own_pos == g.operand.pos)) {
        if (!tuple) fault("cross_var group evaluated without a left tuple");
        check(g.operand.pos < tuple->size(), "tuple position out of range");
        other = (*tuple)[g.operand.pos];
      }
      Value o = st.value(other, g.operand.field);
      if (o.is_null()) return Tri::Unknown;
      return eval_cmp_join(v, g.op, o) ? Tri::True : Tri::False;
    }
    case GExpr::Kind::And: {
      bool unknown = false;
      for (const GExpr& m : g.items) {
        Tri r = eval_gexpr(m, st, fact, tuple, own_pos);
        // False settles an And at once, but Unknown has to wait for the remaining members:
        // (Unknown, False) is False, and a Not around it is then True instead of Unknown. An And
        // without members is True.
        if (r == Tri::False) return Tri::False;
        if (r == Tri::Unknown) unknown = true;
      }
      return unknown ? Tri::Unknown : Tri::True;
    }
    case GExpr::Kind::Or: {
      bool unknown = false;
      for (const GExpr& m : g.items) {
        Tri r = eval_gexpr(m, st, fact, tuple, own_pos);
        // Mirror of And: one True outranks any Unknown met before it, and an Or without members is
        // False.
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

// Tests one fact against a pattern's type, entry point and alpha tests, stopping at the first
// failure. Tests that belong to a join are skipped with `continue`, so true means that no alpha
// test failed, not that the pattern matches.
[[gnu::hot]]
bool MatchNetwork::alpha_passes_fields(std::size_t rule, std::size_t pattern, FactId fact) const {
  check(rule < rules.size(), "rule index out of range");
  const CompiledRule& r = rules[rule];
  check(pattern < r.patterns.size(), "pattern index out of range");
  const CompiledPattern& p = r.patterns[pattern];
  const store::FactRecord& rec = store.record(fact);
  // The type has to be settled first: the field indexes in the pattern's tests refer to the
  // columns of its own type.
  if (!(rec.type == p.type_id)) return false;
  uint32_t ep = fact.v < fact_entry_point.size() ? fact_entry_point[fact.v] : 0;
  if (ep != p.entry_point) return false;
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    switch (t.kind) {
      case Test::Kind::Arith: {
        if (t.beta) continue;
        // No left tuple is given; passing p.pos as the own position lets operands at that position
        // read this fact.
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
        // A pattern without a position of its own treats every field operand as belonging to a
        // join.
        if (t.operand.is_field() && !(p.pos && *p.pos == t.operand.pos)) continue;  // a join test
        if (t.operand.is_lit()) {
          const store::TypeData& d = store.data[rec.type.v];
          // Field and row are checked here because lit_cmp_typed indexes the column directly.
          check(c.field < d.columns.size() && rec.row < d.rows, "field index out of range");
          const int typed = lit_cmp_typed(d.columns[c.field], rec.row, t.op, t.operand.lit);
          if (typed == 0) return false;
          if (typed == 1) continue;
        }
        // Reached by literals whose kinds lit_cmp_typed left undecided, and by operands that are
        // not literals.
        Value own = store.value(fact, c.field);
        if (t.operand.is_lit()) {
          if (own.is_null() || !eval_cmp(own, t.op, t.operand.lit)) return false;
          continue;
        }
        if (!t.operand.is_field()) continue;
        if (!cmp_bound(own, t.op, store.value(fact, t.operand.field))) return false;
        continue;
      }
      default: {
        const store::TypeData& d = store.data[rec.type.v];
        check(c.field < d.columns.size() && rec.row < d.rows, "field index out of range");
        if (!cell_alpha_test(d.columns[c.field], rec.row, t)) return false;
        continue;
      }
    }
  }
  return true;
}

}  // namespace varlox::engine

namespace varlox::engine {

namespace {

// Copies to (df, dr), in order, the entries of (sf, sr)[0, n) for which
// pass(fact, row) holds (the two may be the same arrays); returns how many.
// Every entry is written and only the kept ones advance the end: no branch
// on a test that passes about half the facts.
template <class Pass>
std::size_t keep_from(const FactId* sf, const uint32_t* sr, FactId* df, uint32_t* dr, std::size_t n, Pass&& pass) {
  // j never passes i, and each entry is read before anything is written, so filtering in place
  // overwrites no unread entry. With 10, 11, 12 and a test that 10 fails, 11 lands on slot 0 and
  // 12 on slot 1; the result is 2 and slot 2 is leftover. The destination needs room for all n
  // entries.
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FactId f = sf[i];
    const uint32_t r = sr[i];
    df[j] = f;
    dr[j] = r;
    j += pass(f, r) ? 1 : 0;
  }
  return j;
}

// A column of numbers against a literal number, one tight loop per
// operator (a null cell fails; a NaN on either side fails every operator,
// != included, as double_cmp has it). `keep` filters the selection.
template <class Keep, class X, class Y>
void keep_ordered(Keep&& keep, const store::Column& col, std::span<const X> xs, CmpOp op, Y y) {
  const std::vector<uint8_t>* valid = col.validity ? &*col.validity : nullptr;
  auto run = [&](auto cmp) {
    // Whether the column has nulls is decided once, outside the loop, so a column without them
    // pays no check per row.
    if (valid) keep([&](FactId, uint32_t r) { return (*valid)[r] && cmp(xs[r]); });
    else keep([&](FactId, uint32_t r) { return cmp(xs[r]); });
  };
  constexpr bool dbl = std::is_floating_point_v<X> || std::is_floating_point_v<Y>;
  using C = std::conditional_t<dbl, double, int64_t>;
  // The comparison type is int64_t only when both sides are integers; otherwise both are compared
  // as doubles.
  const C yc = static_cast<C>(y);
  if constexpr (dbl) {
    if (std::isnan(yc)) return keep([](FactId, uint32_t) { return false; });
  }
  switch (op) {
    case CmpOp::Eq: return run([&](X x) { return static_cast<C>(x) == yc; });
    case CmpOp::Ne:
      // A NaN literal has been dealt with above, so only the cell can still be NaN. The other
      // operators are false on NaN by themselves; != would be true and needs the explicit check.
      if constexpr (dbl) return run([&](X x) { return static_cast<C>(x) != yc && !std::isnan(static_cast<C>(x)); });
      else return run([&](X x) { return static_cast<C>(x) != yc; });
    case CmpOp::Lt: return run([&](X x) { return static_cast<C>(x) < yc; });
    case CmpOp::Le: return run([&](X x) { return static_cast<C>(x) <= yc; });
    case CmpOp::Gt: return run([&](X x) { return static_cast<C>(x) > yc; });
    case CmpOp::Ge: return run([&](X x) { return static_cast<C>(x) >= yc; });
  }
  fault("comparison operator code out of range");
}

}  // namespace

// Filters a selection through the tests from first_test up to, not including, end_test, writing
// the survivors in input order. Type and entry point are checked only when first_test is 0, so a
// call that starts later relies on its input having been through that step. Rows must be the
// facts' rows in the columns of the pattern's type, as they index those columns directly.
void MatchNetwork::alpha_select(std::size_t rule, std::size_t pattern, std::span<const FactId> in_facts,
                          std::span<const uint32_t> in_rows, std::vector<FactId>& facts,
                          std::vector<uint32_t>& rows, std::size_t first_test, std::size_t end_test) const {
  check(rule < rules.size(), "rule index out of range");
  const CompiledRule& r = rules[rule];
  check(pattern < r.patterns.size(), "pattern index out of range");
  const CompiledPattern& p = r.patterns[pattern];
  check(in_facts.size() == in_rows.size(), "selection rows out of step");
  std::size_t n = in_facts.size();
  // Sized to the full input up front because the filters store by index; the surplus is cut off at
  // the end.
  facts.resize(n);
  rows.resize(n);
  // The first filter reads the input and writes the selection, the later
  // ones filter the selection in place.
  const FactId* sf = in_facts.data();
  const uint32_t* sr = in_rows.data();
  auto keep = [&](auto&& pass) {
    n = keep_from(sf, sr, facts.data(), rows.data(), n, pass);
    sf = facts.data();
    sr = rows.data();
  };
  // Groups and arithmetic tests run as column kernels (alpha_kernels.cpp)
  // that mark the facts passing; the selection then keeps those.
  std::vector<uint8_t> pass;
  auto keep_passed = [&] {
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
      facts[j] = sf[i];
      rows[j] = sr[i];
      // The mark itself is added to the end position, so a kernel has to write exactly 0 or 1 for
      // each entry.
      j += pass[i];
    }
    n = j;
    sf = facts.data();
    sr = rows.data();
  };
  // A batch holds facts of one type; a pattern of another type passes none.
  if (first_test == 0) {
    if (n != 0 && !(store.record(sf[0]).type == p.type_id)) n = 0;
    // Facts past the end of the entry-point list (ids ascend) came in by the
    // default entry point.
    if (n != 0 && fact_entry_point.size() > sf[0].v) {
      keep([&](FactId f, uint32_t) {
        const uint32_t ep = f.v < fact_entry_point.size() ? fact_entry_point[f.v] : 0;
        return ep == p.entry_point;
      });
    } else if (p.entry_point != 0) {
      n = 0;
    }
  }
  const store::TypeData& d = store.data[p.type_id.v];
  for (std::size_t ci = first_test; ci < std::min(end_test, p.cmps.size()); ++ci) {
    const CompiledCmp& c = p.cmps[ci];
    if (n == 0) break;
    const Test& t = c.test;
    switch (t.kind) {
      case Test::Kind::Arith:
        if (t.beta) continue;
        // The marks line up with the selection as it stands now, so they are sized to the current
        // n and applied before another test changes it.
        pass.resize(n);
        arith_pass_kernel(t, KernelBatch{store, d, p.pos, sf, sr, n}, pass.data());
        keep_passed();
        continue;
      case Test::Kind::Group:
        if (t.needs_left) continue;
        pass.resize(n);
        group_pass_kernel(*t.group, KernelBatch{store, d, p.pos, sf, sr, n}, pass.data());
        keep_passed();
        continue;
      case Test::Kind::Temporal: continue;
      case Test::Kind::False: n = 0; continue;
      case Test::Kind::Cmp: {
        if (t.operand.is_field() && !(p.pos && *p.pos == t.operand.pos)) continue;  // a join test
        check(c.field < d.columns.size(), "field index out of range");
        const store::Column& col = d.columns[c.field];
        if (t.operand.is_lit()) {
          const Value& lit = t.operand.lit;
          const FieldType::Kind k = col.kind();
          if (k == FieldType::Kind::I64 && lit.if_i64()) {
            keep_ordered(keep, col, col.i64s(), t.op, *lit.if_i64());
          } else if (k == FieldType::Kind::I64 && lit.if_f64()) {
            keep_ordered(keep, col, col.i64s(), t.op, *lit.if_f64());
          } else if (k == FieldType::Kind::F64 && lit.if_f64()) {
            keep_ordered(keep, col, col.f64s(), t.op, *lit.if_f64());
          } else if (k == FieldType::Kind::F64 && lit.if_i64()) {
            // The literal is converted once here, giving the same comparison lit_cmp_typed makes
            // per row.
            keep_ordered(keep, col, col.f64s(), t.op, static_cast<double>(*lit.if_i64()));
          } else if (k == FieldType::Kind::Str && lit.if_str() && (t.op == CmpOp::Eq || t.op == CmpOp::Ne)) {
            // Text equality: the constant's code is looked up once, and
            // each row compares codes (a text the column never held
            // matches no row).
            const store::TextCells& xs = col.strs();
            const uint32_t code = xs.code_of(*lit.if_str());
            const std::span<const uint32_t> codes = xs.codes();
            const bool eq = t.op == CmpOp::Eq;
            const std::vector<uint8_t>* valid = col.validity ? &*col.validity : nullptr;
            keep([&](FactId, uint32_t row) {
              if (valid && !(*valid)[row]) return false;
              // For Ne the match is inverted, so a constant the column never held keeps every row
              // that is not null.
              return (codes[row] == code) == eq;
            });
          } else {
            keep([&](FactId f, uint32_t row) {
              const int typed = lit_cmp_typed(col, row, t.op, lit);
              if (typed >= 0) return typed == 1;
              Value own = store.value(f, c.field);
              return !own.is_null() && eval_cmp(own, t.op, lit);
            });
          }
          continue;
        }
        if (!t.operand.is_field()) continue;
        check(t.operand.field < d.columns.size(), "field index out of range");
        const store::Column& other = d.columns[t.operand.field];
        // The operand lies on the same fact, so both columns are read at the same row.
        keep([&](FactId, uint32_t row) {
          return cmp_bound(col.get_unchecked(row), t.op, other.get_unchecked(row));
        });
        continue;
      }
      default: {
        check(c.field < d.columns.size(), "field index out of range");
        const store::Column& col = d.columns[c.field];
        keep([&](FactId, uint32_t row) { return cell_alpha_test(col, row, t); });
        continue;
      }
    }
  }
  // No filter has run, for instance when the pattern uses entry point 0, the list ends before the
  // first id and all tests belong to joins. The outputs are sized but not yet filled, so the input
  // is copied over.
  if (sf != facts.data()) {
    std::copy(sf, sf + n, facts.data());
    std::copy(sr, sr + n, rows.data());
  }
  facts.resize(n);
  rows.resize(n);
}

}  // namespace varlox::engine

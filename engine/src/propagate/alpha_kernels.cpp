/*
 * Tests a whole batch of facts against one condition by looping over column cells, and writes one
 * byte per fact, 1 for a pass and 0 otherwise. A group is worked out recursively in three-valued
 * bytes, and only the outermost step turns them into passes. An arithmetic test evaluates each
 * side into a vector of integers or doubles and then compares the two vectors. Whatever the column
 * loops do not cover is handed to the evaluators that take one fact at a time, so both roads must
 * agree on every result. Entry i of the rows, the facts and the output all belong to the same
 * fact.
 */
#include "propagate/alpha_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "propagate/alpha_test.h"
#include "values/regex_glue.h"
#include "values/value_arith.h"
#include "values/value_cmp.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// Three-valued results as bytes ordered False < Unknown < True: a
// conjunction is then the least of its members, a disjunction the greatest
// and a negation the mirror image.
constexpr uint8_t kF = 0, kU = 1, kT = 2;

uint8_t tri_code(Tri t) { return t == Tri::True ? kT : t == Tri::False ? kF : kU; }

// A column without a validity vector holds no nulls, so the vector must be tested before it is
// indexed.
bool is_null_at(const store::Column& col, uint32_t row) { return col.validity && !(*col.validity)[row]; }

// res[i] = op(get(i), y) for every row, one loop per operator.
template <class Get, class Y>
void fill_cmp(uint8_t* res, std::size_t n, CmpOp op, Get&& get, Y y) {
  // The operator is chosen once, outside the loop, so each instantiation runs a single fixed
  // comparison over the rows.
  auto run = [&](auto cmp) {
    for (std::size_t i = 0; i < n; ++i) res[i] = cmp(get(i)) ? 1 : 0;
  };
  switch (op) {
    case CmpOp::Eq: return run([&](auto x) { return x == y; });
    case CmpOp::Ne: return run([&](auto x) { return x != y; });
    case CmpOp::Lt: return run([&](auto x) { return x < y; });
    case CmpOp::Le: return run([&](auto x) { return x <= y; });
    case CmpOp::Gt: return run([&](auto x) { return x > y; });
    case CmpOp::Ge: return run([&](auto x) { return x >= y; });
  }
  // Reached only when the operator is none of the six above, since each case returns.
  fault("comparison operator code out of range");
}

// eval_cmp(cell, op, lit) for every row, its cell taken as not null (the
// callers decide null cells themselves); false when the kinds are not ones
// read here in place (the caller then takes the single-fact road).
bool cmp_lit_rows(const store::Column& col, const uint32_t* rows, std::size_t n, CmpOp op, const Value& lit,
                  uint8_t* res) {
  switch (col.kind()) {
    case FieldType::Kind::I64: {
      const int64_t* xs = col.i64s().data();
      if (const int64_t* y = lit.if_i64()) {
        fill_cmp(res, n, op, [&](std::size_t i) { return xs[rows[i]]; }, *y);
        return true;
      }
      // The cell is widened to double, so integers beyond 2^53 may round: 9007199254740993
      // compares as 9007199254740992.
      if (const double* y = lit.if_f64()) {
        // An unordered pair (a NaN) fails every operator, != included.
        if (std::isnan(*y)) std::fill(res, res + n, uint8_t{0});
        else fill_cmp(res, n, op, [&](std::size_t i) { return static_cast<double>(xs[rows[i]]); }, *y);
        return true;
      }
      if (lit.is_dec()) return false;
      // A literal of any other kind does not compare with an integer, so every row fails, under !=
      // as well.
      std::fill(res, res + n, uint8_t{0});
      return true;
    }
    case FieldType::Kind::F64: {
      const double* xs = col.f64s().data();
      double y = 0;
      if (const double* d = lit.if_f64()) y = *d;
      else if (const int64_t* k = lit.if_i64()) y = static_cast<double>(*k);
      else {
        std::fill(res, res + n, uint8_t{0});
        return true;
      }
      if (std::isnan(y)) {
        std::fill(res, res + n, uint8_t{0});
        return true;
      }
      // IEEE comparison already makes a NaN cell fail the other five operators; only != would let
      // it through and needs the pass below.
      fill_cmp(res, n, op, [&](std::size_t i) { return xs[rows[i]]; }, y);
      // A NaN cell orders against nothing: != fails on it too.
      if (op == CmpOp::Ne)
        for (std::size_t i = 0; i < n; ++i)
          if (std::isnan(xs[rows[i]])) res[i] = 0;
      return true;
    }
    case FieldType::Kind::Str: {
      const std::string* y = lit.if_str();
      if (!y) {
        std::fill(res, res + n, uint8_t{0});
        return true;
      }
      const store::TextCells& xs = col.strs();
      if (op == CmpOp::Eq || op == CmpOp::Ne) {
        // The literal's code in this column, looked up once (a text the
        // column never held equals no cell); then codes are compared.
        const bool eq = op == CmpOp::Eq;
        const uint32_t code = xs.code_of(*y);
        const std::span<const uint32_t> codes = xs.codes();
        for (std::size_t i = 0; i < n; ++i) res[i] = (codes[rows[i]] == code) == eq ? 1 : 0;
        return true;
      }
      // The three-way result is tested against 0 with the same operator: a cell "abc" against the
      // literal "abd" compares negative, so < and <= pass.
      for (std::size_t i = 0; i < n; ++i) res[i] = ordered_cmp(op, xs[rows[i]].compare(*y), 0) ? 1 : 0;
      return true;
    }
    case FieldType::Kind::Bool: {
      const bool* y = lit.if_bool();
      if (!y) {
        std::fill(res, res + n, uint8_t{0});
        return true;
      }
      const uint8_t* xs = col.bools().data();
      // Any nonzero byte counts as true; both sides become 0 or 1, so false orders before true.
      fill_cmp(res, n, op, [&](std::size_t i) { return static_cast<int>(xs[rows[i]] != 0); }, static_cast<int>(*y));
      return true;
    }
    default: return false;
  }
}

// The group evaluated fact by fact, as the single-fact road does.
void group_by_fact(const GExpr& g, const KernelBatch& b, uint8_t* out) {
  // Every entry of the output is written, so whatever an abandoned column loop left there is
  // overwritten.
  for (std::size_t i = 0; i < b.n; ++i) out[i] = tri_code(eval_gexpr(g, b.store, b.facts[i], std::nullopt, b.own_pos));
}

const store::Column* own_column(const KernelBatch& b, uint32_t field) {
  // A field beyond the fact's columns gives null, which sends the caller to the single-fact road
  // instead of reading past the end.
  return field < b.data.columns.size() ? &b.data.columns[field] : nullptr;
}

// Fills the output with one three-valued byte per fact. A case that finishes returns; a case that
// breaks gives up on the column loops and reaches the fact by fact evaluation at the end. Each
// node decides this for itself, so one member of a conjunction may fall back while its siblings
// still run over the columns.
void group_tri(const GExpr& g, const KernelBatch& b, uint8_t* out) {
  const std::size_t n = b.n;
  switch (g.kind) {
    case GExpr::Kind::Unknown: std::fill(out, out + n, kU); return;
    case GExpr::Kind::IsNull: {
      const store::Column* col = own_column(b, g.field);
      if (!col) break;
      // A null test has a definite answer for every cell, so it gives True or False and never
      // Unknown.
      for (std::size_t i = 0; i < n; ++i) out[i] = is_null_at(*col, b.rows[i]) != g.negate ? kT : kF;
      return;
    }
    case GExpr::Kind::Matches:
    case GExpr::Kind::Contains: {
      const store::Column* col = own_column(b, g.field);
      if (!col) break;
      const bool text = col->kind() == FieldType::Kind::Str;
      for (std::size_t i = 0; i < n; ++i) {
        const uint32_t row = b.rows[i];
        if (is_null_at(*col, row)) {
          out[i] = kU;
        } else if (!text) {
          out[i] = kF;
        } else {
          const std::string_view s = col->strs()[row];
          // A pattern test without a compiled regex accepts nothing, and the null check keeps it
          // from being dereferenced.
          const bool hit = g.kind == GExpr::Kind::Matches ? g.regex && regex_accepts(*g.regex, s)
                                                          : s.find(g.text) != std::string_view::npos;
          out[i] = hit ? kT : kF;
        }
      }
      return;
    }
    case GExpr::Kind::Cmp: {
      const store::Column* col = own_column(b, g.field);
      if (!col || !g.operand.is_lit() || g.operand.lit.is_null()) break;
      if (!cmp_lit_rows(*col, b.rows, n, g.op, g.operand.lit, out)) break;
      // The comparison also ran over the cells of null rows, so its result there means nothing and
      // is replaced by Unknown.
      for (std::size_t i = 0; i < n; ++i) out[i] = is_null_at(*col, b.rows[i]) ? kU : out[i] ? kT : kF;
      return;
    }
    case GExpr::Kind::In: {
      // True on the first equal member; else Unknown when the list holds a
      // null; else False (mirrored for not in).
      const store::Column* col = own_column(b, g.field);
      if (!col) break;
      // The first vector gathers matches over all members; the second is scratch that each
      // member's comparison overwrites in full.
      std::vector<uint8_t> hit(n, 0), eq(n);
      bool has_null = false, covered = true;
      for (const Value& m : g.values) {
        if (m.is_null()) {
          has_null = true;
          continue;
        }
        // One member that cannot be compared in place sends the whole list to the single-fact
        // road, and the matches gathered so far are dropped.
        if (!cmp_lit_rows(*col, b.rows, n, CmpOp::Eq, m, eq.data())) {
          covered = false;
          break;
        }
        for (std::size_t i = 0; i < n; ++i) hit[i] |= eq[i];
      }
      if (!covered) break;
      // For the list (1, null), a cell 1 gives True and a cell 2 Unknown; negated, 1 gives False
      // and 2 stays Unknown. An empty list gives False for a cell that is not null, or True when
      // negated.
      const uint8_t found = g.negate ? kF : kT;
      const uint8_t missed = has_null ? kU : g.negate ? kT : kF;
      for (std::size_t i = 0; i < n; ++i) out[i] = is_null_at(*col, b.rows[i]) ? kU : hit[i] ? found : missed;
      return;
    }
    case GExpr::Kind::And:
    case GExpr::Kind::Or: {
      // The members only read, so each runs over the whole batch.
      const bool conj = g.kind == GExpr::Kind::And;
      // The starting value leaves the first member's result unchanged under min or max; it is also
      // the result of a group with no members.
      std::fill(out, out + n, conj ? kT : kF);
      std::vector<uint8_t> part(n);
      for (const GExpr& m : g.items) {
        // The member gets a buffer of its own because it overwrites its whole output, which would
        // wipe out the results combined so far.
        group_tri(m, b, part.data());
        if (conj)
          for (std::size_t i = 0; i < n; ++i) out[i] = std::min(out[i], part[i]);
        else
          for (std::size_t i = 0; i < n; ++i) out[i] = std::max(out[i], part[i]);
      }
      return;
    }
    case GExpr::Kind::Not: {
      check(g.items.size() == 1, "group not without its member");
      group_tri(g.items[0], b, out);
      // Subtracting from 2 swaps False and True and leaves Unknown at 1.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(kT - out[i]);
      return;
    }
  }
  group_by_fact(g, b, out);
}

// One side of an arithmetic test over the batch: integers or doubles.
struct NumCol {
  // Tells which of the two vectors holds the current values; the other may be empty or stale.
  bool dbl = false;
  std::vector<int64_t> ints;
  std::vector<double> dbls;

  // Does nothing when the values are doubles already, so callers may widen both sides without
  // checking.
  void to_double(std::size_t n) {
    if (dbl) return;
    dbls.resize(n);
    for (std::size_t i = 0; i < n; ++i) dbls[i] = static_cast<double>(ints[i]);
    dbl = true;
  }
};

// Signed overflow is undefined in C++, so these three compute in unsigned arithmetic, which wraps:
// the largest integer plus 1 becomes the smallest.
int64_t wrap_add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrap_mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// eval_aexpr over the batch for integer and double arithmetic; false for
// what only the single-fact road evaluates (decimals, a field that is not a
// plain number of the fact under test, a zero divisor, which is a fault
// there).
bool eval_num(const AExprC& e, const KernelBatch& b, NumCol& out) {
  const std::size_t n = b.n;
  switch (e.kind) {
    case AExprC::Kind::Lit:
      if (const int64_t* i = e.lit.if_i64()) {
        out.dbl = false;
        out.ints.assign(n, *i);
        return true;
      }
      if (const double* d = e.lit.if_f64()) {
        out.dbl = true;
        out.dbls.assign(n, *d);
        return true;
      }
      return false;
    case AExprC::Kind::Field: {
      if (!(b.own_pos && *b.own_pos == e.pos)) return false;
      const store::Column* col = own_column(b, e.field);
      // A column with a validity vector is refused outright, even if no row of this batch is null,
      // because the number vectors have no way to mark a null.
      if (!col || col->validity) return false;
      if (col->kind() == FieldType::Kind::I64) {
        const int64_t* xs = col->i64s().data();
        out.dbl = false;
        out.ints.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.ints[i] = xs[b.rows[i]];
        return true;
      }
      if (col->kind() == FieldType::Kind::F64) {
        const double* xs = col->f64s().data();
        out.dbl = true;
        out.dbls.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.dbls[i] = xs[b.rows[i]];
        return true;
      }
      return false;
    }
    case AExprC::Kind::Neg:
      if (e.mode == NumKind::Decimal || !eval_num(*e.lhs, b, out)) return false;
      if (out.dbl)
        for (double& d : out.dbls) d = -d;
      else
        for (int64_t& v : out.ints) v = wrap_sub(0, v);
      return true;
    case AExprC::Kind::Bin: {
      if (e.mode == NumKind::Decimal) return false;
      // The output serves as left operand and as result, so only the right operand needs storage
      // of its own.
      NumCol r;
      if (!eval_num(*e.lhs, b, out) || !eval_num(*e.rhs, b, r)) return false;
      // The mode belongs to this node alone: 7 / 2 gives 3.5 here, but 3 in a nested node of
      // integer mode, whose result is widened only afterwards.
      if (e.mode == NumKind::Double) {
        out.to_double(n);
        r.to_double(n);
        double* a = out.dbls.data();
        const double* c = r.dbls.data();
        switch (e.op) {
          case '+': for (std::size_t i = 0; i < n; ++i) a[i] += c[i]; return true;
          case '-': for (std::size_t i = 0; i < n; ++i) a[i] -= c[i]; return true;
          case '*': for (std::size_t i = 0; i < n; ++i) a[i] *= c[i]; return true;
          // A zero divisor is not refused for doubles; IEEE division yields an infinity or a NaN.
          case '/': for (std::size_t i = 0; i < n; ++i) a[i] /= c[i]; return true;
          case '%': for (std::size_t i = 0; i < n; ++i) a[i] = std::fmod(a[i], c[i]); return true;
          default: return false;
        }
      }
      if (out.dbl || r.dbl) return false;
      int64_t* a = out.ints.data();
      const int64_t* c = r.ints.data();
      switch (e.op) {
        case '+': for (std::size_t i = 0; i < n; ++i) a[i] = wrap_add(a[i], c[i]); return true;
        case '-': for (std::size_t i = 0; i < n; ++i) a[i] = wrap_sub(a[i], c[i]); return true;
        case '*': for (std::size_t i = 0; i < n; ++i) a[i] = wrap_mul(a[i], c[i]); return true;
        case '/':
        case '%':
          // A single zero divisor gives up the whole batch before anything is divided, since
          // integer division by zero is undefined in C++.
          if (std::find(c, c + n, int64_t{0}) != c + n) return false;
          // x / -1 wraps (INT64_MIN / -1 is INT64_MIN); x % -1 is 0.
          if (e.op == '/')
            for (std::size_t i = 0; i < n; ++i) a[i] = c[i] == -1 ? wrap_sub(0, a[i]) : a[i] / c[i];
          else
            for (std::size_t i = 0; i < n; ++i) a[i] = c[i] == -1 ? 0 : a[i] % c[i];
          return true;
        default: return false;
      }
    }
  }
  return false;
}

// Each refusal comes before the first write to the output, so after false the caller can start
// over with the single-fact road.
bool arith_batch(const Test& t, const KernelBatch& b, uint8_t* out) {
  if (t.dec || t.beta) return false;
  NumCol l, r;
  if (!eval_num(t.lhs, b, l) || !eval_num(t.rhs, b, r)) return false;
  const std::size_t n = b.n;
  // Unlike the literal comparisons above, where a NaN cell fails !=, a NaN on either side passes
  // != here.
  auto run = [&](auto get_l, auto get_r) {
    switch (t.op) {
      // Plain IEEE operators on doubles: a NaN fails all but !=.
      case CmpOp::Eq: for (std::size_t i = 0; i < n; ++i) out[i] = get_l(i) == get_r(i); return;
      case CmpOp::Ne: for (std::size_t i = 0; i < n; ++i) out[i] = get_l(i) != get_r(i); return;
      case CmpOp::Lt: for (std::size_t i = 0; i < n; ++i) out[i] = get_l(i) < get_r(i); return;
      case CmpOp::Le: for (std::size_t i = 0; i < n; ++i) out[i] = get_l(i) <= get_r(i); return;
      case CmpOp::Gt: for (std::size_t i = 0; i < n; ++i) out[i] = get_l(i) > get_r(i); return;
      case CmpOp::Ge: for (std::size_t i = 0; i < n; ++i) out[i] = get_l(i) >= get_r(i); return;
    }
    fault("comparison operator code out of range");
  };
  if (t.dbl) {
    l.to_double(n);
    r.to_double(n);
    const double* a = l.dbls.data();
    const double* c = r.dbls.data();
    run([a](std::size_t i) { return a[i]; }, [c](std::size_t i) { return c[i]; });
    return true;
  }
  // Integers are compared as integers, without rounding through double; a double on either side of
  // a test not marked as double is left to the single-fact road.
  if (l.dbl || r.dbl) return false;
  const int64_t* a = l.ints.data();
  const int64_t* c = r.ints.data();
  run([a](std::size_t i) { return a[i]; }, [c](std::size_t i) { return c[i]; });
  return true;
}

}  // namespace

// Unknown becomes a failure only here, after the whole group is evaluated. Were it dropped to
// False earlier, a negation would turn it into a pass: for a null x, not (x > 5) is 2 - 1 = 1,
// still Unknown, and the fact fails.
void group_pass_kernel(const GExpr& g, const KernelBatch& b, uint8_t* out) {
  group_tri(g, b, out);
  for (std::size_t i = 0; i < b.n; ++i) out[i] = out[i] == kT ? 1 : 0;
}

// Tries the whole batch first and otherwise evaluates both sides for each fact in batch order, so
// a fault such as a zero divisor is raised at the fact that causes it.
void arith_pass_kernel(const Test& t, const KernelBatch& b, uint8_t* out) {
  if (arith_batch(t, b, out)) return;
  for (std::size_t i = 0; i < b.n; ++i) {
    const Value l = eval_aexpr(t.lhs, b.store, b.facts[i], std::nullopt, b.own_pos);
    const Value r = eval_aexpr(t.rhs, b.store, b.facts[i], std::nullopt, b.own_pos);
    out[i] = eval_acmp(t.op, l, r, t.dbl, t.dec) ? 1 : 0;
  }
}

}  // namespace varlox::engine

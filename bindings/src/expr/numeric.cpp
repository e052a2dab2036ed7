// Numeric kernels: checked 64-bit integer arithmetic, IEEE double
// arithmetic and comparison, power, the unary math ops with their domain
// checks, conversions between i64 and f64, and decimal rounding.
#include <charconv>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <limits>

#include "expr/kernels.h"
#include "expr/loops.h"
#include "expr/text.h"
#include "store/fault.h"

namespace varlox::expr {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Two scalars yield a single row whatever `rows` says; with at least one array operand the result
// has `rows` elements.
int64_t out_len(const Ev& l, const Ev& r, int64_t rows) { return l.scalar && r.scalar ? 1 : rows; }

// A null bitmap pointer means that no row is null, so the integer loops can pass on their `v`
// without testing it first.
bool valid_at(const uint8_t* v, int64_t i) { return v == nullptr || get_bit(v, i); }

[[noreturn]] void fail(KernelError::Kind k, std::string detail = {}) {
  throw KernelError{k, std::move(detail)};
}

// Integer ops: each returns a code per element (0 ok, 1 division by zero,
// 2 overflow) so the loop stays branch-free; the first coded row that is
// not null decides the error.
template <class Op>
void int_loop(const Ev& l, const Ev& r, int64_t m, ColumnBuilder& b, const uint8_t* v, Op op) {
  const int64_t* x = l.col->i64();
  const int64_t* y = r.col->i64();
  int64_t* o = b.i64();
  // Null rows are computed like the others, so a nonzero `any` may come from a null slot alone; it
  // only says that the second pass has to look.
  unsigned any = 0;
  loops::each2(l.scalar, r.scalar, m, [&](int64_t ia, int64_t ib, int64_t i) {
    unsigned code;
    o[i] = op(x[ia], y[ib], code);
    any |= code;
  });
  if (any == 0) return;
  // Runs op again to find the row at fault. Null rows are skipped, so a zero divisor under a null
  // raises nothing, and if every coded row is null the loop ends and the output stands.
  for (int64_t i = 0; i < m; ++i) {
    if (!valid_at(v, i)) continue;
    unsigned code;
    op(x[l.scalar ? 0 : i], y[r.scalar ? 0 : i], code);
    if (code == 1) fail(KernelError::Kind::DivZero);
    if (code == 2) fail(KernelError::Kind::Overflow);
  }
}

// Double arithmetic over operands that are F64 or I64 (an I64 element is
// converted on the fly, exactly as to_f64 would), so mixed operands need no
// converted copy.
template <class TA, class TB, class Op>
void f64_loop_t(const TA* x, bool xs, const TB* y, bool ys, int64_t m, double* o, Op op) {
  loops::each2(xs, ys, m, [&](int64_t ia, int64_t ib, int64_t i) {
    o[i] = op(static_cast<double>(x[ia]), static_cast<double>(y[ib]));
  });
}

// Picks the element types once per call, so the inner loop has no type test. The last branch
// serves two I64 operands, which arrive here from Div and from power. Only values are written;
// validity is the caller's job.
template <class Op>
void f64_loop_into(const Ev& l, const Ev& r, int64_t m, double* o, Op op) {
  const Column& x = *l.col;
  const Column& y = *r.col;
  if (x.type == Dt::F64 && y.type == Dt::F64) f64_loop_t(x.f64(), l.scalar, y.f64(), r.scalar, m, o, op);
  else if (x.type == Dt::F64) f64_loop_t(x.f64(), l.scalar, y.i64(), r.scalar, m, o, op);
  else if (y.type == Dt::F64) f64_loop_t(x.i64(), l.scalar, y.f64(), r.scalar, m, o, op);
  else f64_loop_t(x.i64(), l.scalar, y.i64(), r.scalar, m, o, op);
}

template <class Op>
void f64_loop(const Ev& l, const Ev& r, int64_t m, ColumnBuilder& b, Op op) {
  f64_loop_into(l, r, m, b.f64(), op);
}

bool numeric(Dt t) { return t == Dt::I64 || t == Dt::F64; }

// An F64 array operand whose buffers nobody else holds (an intermediate
// result of this evaluation), which a double operation may overwrite with
// its result, sparing a fresh output column; `other` must add no nulls.
// Returns the operand to overwrite, or null.
const Ev* reusable_f64(const Ev& l, const Ev& r) {
  auto owned = [](const Ev& e) {
    // Both the column and its `keep` must have a single holder, or the overwrite would change
    // values that another holder still reads. A scalar is refused because it has one element where
    // the result needs m.
    return !e.scalar && e.col->type == Dt::F64 && !e.col->foreign && e.col->offset == 0 &&
           e.col.use_count() == 1 && e.col->keep.use_count() == 1;
  };
  // The reused column keeps its own validity, so the other side must be a valid scalar or an array
  // without a bitmap. An array whose bitmap has every bit set is refused as well, since the bits
  // are not scanned.
  auto adds_no_nulls = [](const Ev& e) { return e.scalar ? e.col->is_valid(0) : e.col->validity == nullptr; };
  if (owned(l) && adds_no_nulls(r)) return &l;
  if (owned(r) && adds_no_nulls(l)) return &r;
  return nullptr;
}

// Divisor made safe for the hardware divide: zero and the one overflowing
// pair are replaced by 1 and reported through `code`.
inline int64_t safe_div(int64_t a, int64_t d, unsigned& code) {
  // The bitwise operators evaluate both sides, which avoids short-circuit branches. With d = 0 the
  // code is 1, with a = kMin and d = -1 it is 2, and in both cases the caller divides by 1.
  unsigned z = d == 0;
  unsigned o = (a == kMin) & (d == -1);
  code = z ? 1u : (o ? 2u : 0u);
  return (z | o) ? 1 : d;
}

// Array times a constant: the products that fit are exactly the factors in
// [lo, hi], so the overflow test is two comparisons and the loop
// vectorises.
void mul_by_constant(const Ev& l, const Ev& r, int64_t m, ColumnBuilder& b, const uint8_t* v) {
  // Exactly one operand must be the scalar. Multiplication commutes, so the side it stands on does
  // not matter.
  const Ev& arr = l.scalar ? r : l;
  const int64_t c = (l.scalar ? l : r).col->i64()[0];
  int64_t lo, hi;
  // Zero and -1 are taken apart because the general formulas fail on them: c = 0 would divide by
  // zero and kMin / -1 overflows itself. For -1 only kMin has no product, hence lo = kMin + 1.
  if (c == 0) {
    lo = kMin;
    hi = std::numeric_limits<int64_t>::max();
  } else if (c == -1) {
    lo = kMin + 1;
    hi = std::numeric_limits<int64_t>::max();
  } else if (c > 0) {
    // Division truncates toward zero, which moves both bounds inward. For c = 3 they are
    // -3074457345618258602 and 3074457345618258602, and one step further on either side no longer
    // fits.
    lo = kMin / c;
    hi = std::numeric_limits<int64_t>::max() / c;
  } else {
    // A negative factor reverses the order, so the maximum now gives the lower bound. For c = -2,
    // lo is -4611686018427387903 and hi is 4611686018427387904, whose product is exactly kMin.
    lo = std::numeric_limits<int64_t>::max() / c;
    hi = kMin / c;
  }
  const int64_t* x = arr.col->i64();
  int64_t* o = b.i64();
  const uint64_t uc = static_cast<uint64_t>(c);
  unsigned any = 0;
  for (int64_t i = 0; i < m; ++i) {
    // The product is taken in unsigned arithmetic, which wraps. A signed overflow would be
    // undefined behaviour even in a null row whose value is never used.
    o[i] = static_cast<int64_t>(static_cast<uint64_t>(x[i]) * uc);
    any |= static_cast<unsigned>(x[i] < lo) | static_cast<unsigned>(x[i] > hi);
  }
  if (any == 0) return;
  for (int64_t i = 0; i < m; ++i)
    if ((x[i] < lo || x[i] > hi) && valid_at(v, i)) fail(KernelError::Kind::Overflow);
}

}  // namespace

// Integer results go through the coded loops and raise on overflow or a zero divisor. Double
// results follow IEEE rules instead, so 1.0 / 0.0 gives infinity without an error, and so does 1 /
// 0 on two I64 operands.
Ev arith(BinOp op, const Ev& l, const Ev& r, int64_t rows) {
  int64_t m = out_len(l, r, rows);
  check(numeric(l.type()) && numeric(r.type()), "typechecked arithmetic");
  // Two i64 operands stay integer except for division; anything else
  // computes in doubles.
  const Dt t = l.type() == Dt::I64 && r.type() == Dt::I64 && op != BinOp::Div ? Dt::I64 : Dt::F64;
  if (t == Dt::F64) {
    if (const Ev* into = reusable_f64(l, r)) {
      // Element i is read before it is written, so the overwrite is safe.
      double* o = const_cast<double*>(into->col->f64());
      switch (op) {
        case BinOp::Add: f64_loop_into(l, r, m, o, [](double a, double c) { return a + c; }); break;
        case BinOp::Sub: f64_loop_into(l, r, m, o, [](double a, double c) { return a - c; }); break;
        case BinOp::Mul: f64_loop_into(l, r, m, o, [](double a, double c) { return a * c; }); break;
        case BinOp::Div: f64_loop_into(l, r, m, o, [](double a, double c) { return a / c; }); break;
        case BinOp::Rem: f64_loop_into(l, r, m, o, [](double a, double c) { return std::fmod(a, c); }); break;
        default: fault("typechecked arithmetic");
      }
      // The column's own validity is already the right one, because reusable_f64 made sure that
      // the other side adds no nulls. It also accepts only arrays, hence the false.
      return {into->col, false};
    }
  }
  ColumnBuilder b(t, m);
  // The combined validity has to exist before the integer loops run, since `v` tells them which
  // coded rows are null and must not raise.
  const uint8_t* v = and_validity(b, *l.col, l.scalar, *r.col, r.scalar, m);
  if (t == Dt::I64) {
    switch (op) {
      case BinOp::Add:
        // Wrapping sum; it overflowed when both operands differ in sign
        // from it. Branch-free, so the loop vectorises.
        int_loop(l, r, m, b, v, [](int64_t a, int64_t c, unsigned& code) {
          int64_t res = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(c));
          // The maximum plus 1 wraps to kMin, whose sign differs from both operands, so the top
          // bit of the AND is set; moving it down by 63 and up by 1 gives code 2.
          code = static_cast<unsigned>(static_cast<uint64_t>((a ^ res) & (c ^ res)) >> 63) << 1;
          return res;
        });
        break;
      case BinOp::Sub:
        int_loop(l, r, m, b, v, [](int64_t a, int64_t c, unsigned& code) {
          int64_t res = static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(c));
          // A difference overflows only when the operands differ in sign and the result differs in
          // sign from a. kMin - 1 wraps to the maximum, both XORs are negative, and the code is 2.
          code = static_cast<unsigned>(static_cast<uint64_t>((a ^ c) & (a ^ res)) >> 63) << 1;
          return res;
        });
        break;
      case BinOp::Mul:
        // With one constant factor the range test of mul_by_constant applies. Two arrays have no
        // fixed factor, and two scalars are a single product, so both take the per-element check.
        if (l.scalar != r.scalar) {
          mul_by_constant(l, r, m, b, v);
          break;
        }
        int_loop(l, r, m, b, v, [](int64_t a, int64_t c, unsigned& code) {
          int64_t res;
          // The builtin stores the wrapped product even when it reports overflow, so the output
          // slot is defined for null rows too.
          code = __builtin_mul_overflow(a, c, &res) ? 2u : 0u;
          return res;
        });
        break;
      case BinOp::Rem:
        int_loop(l, r, m, b, v, [](int64_t a, int64_t c, unsigned& code) {
          int64_t d = safe_div(a, c, code);
          // The remainder takes the sign of the dividend: -7 % 3 gives -1. After a zero divisor
          // the slot holds a % 1 = 0 and the code decides.
          return a % d;
        });
        break;
      case BinOp::FloorDiv:
        int_loop(l, r, m, b, v, [](int64_t a, int64_t c, unsigned& code) {
          int64_t d = safe_div(a, c, code);
          int64_t q = a / d;
          int64_t rem = a % d;
          // C++ division truncates toward zero, so 1 is subtracted when a remainder exists and its
          // sign differs from the divisor's. For -7 and 2, q = -3 and rem = -1 give -4; for -7 and
          // -2, q = 3 and rem = -1 leave 3.
          return q - static_cast<int64_t>((rem != 0) & ((rem < 0) != (d < 0)));
        });
        break;
      default:
        fault("typechecked arithmetic");
    }
  } else {
    switch (op) {
      case BinOp::Add: f64_loop(l, r, m, b, [](double a, double c) { return a + c; }); break;
      case BinOp::Sub: f64_loop(l, r, m, b, [](double a, double c) { return a - c; }); break;
      case BinOp::Mul: f64_loop(l, r, m, b, [](double a, double c) { return a * c; }); break;
      case BinOp::Div: f64_loop(l, r, m, b, [](double a, double c) { return a / c; }); break;
      case BinOp::Rem: f64_loop(l, r, m, b, [](double a, double c) { return std::fmod(a, c); }); break;
      default: fault("typechecked arithmetic");
    }
  }
  return {b.finish(), l.scalar && r.scalar};
}

namespace {

template <class T>
bool cmp_op(BinOp op, const T& a, const T& b) {
  switch (op) {
    case BinOp::Eq: return a == b;
    case BinOp::Neq: return a != b;
    case BinOp::Lt: return a < b;
    case BinOp::LtEq: return a <= b;
    case BinOp::Gt: return a > b;
    case BinOp::GtEq: return a >= b;
    default: fault("internal error: entered unreachable code");
  }
}

// Chooses the comparator once, outside the loop, and passes it on as a function object, so each
// operator gets its own packed loop. `get(i, j, f)` loads both elements and applies f; pack2
// supplies index 0 for a scalar side.
template <class Get>
void cmp_fill(BinOp op, uint8_t* out, bool as, bool bs, int64_t m, Get get) {
  switch (op) {
    case BinOp::Eq: loops::pack2(out, as, bs, m, [&](int64_t i, int64_t j) { return get(i, j, std::equal_to<>()); }); break;
    case BinOp::Neq: loops::pack2(out, as, bs, m, [&](int64_t i, int64_t j) { return get(i, j, std::not_equal_to<>()); }); break;
    case BinOp::Lt: loops::pack2(out, as, bs, m, [&](int64_t i, int64_t j) { return get(i, j, std::less<>()); }); break;
    case BinOp::LtEq: loops::pack2(out, as, bs, m, [&](int64_t i, int64_t j) { return get(i, j, std::less_equal<>()); }); break;
    case BinOp::Gt: loops::pack2(out, as, bs, m, [&](int64_t i, int64_t j) { return get(i, j, std::greater<>()); }); break;
    case BinOp::GtEq: loops::pack2(out, as, bs, m, [&](int64_t i, int64_t j) { return get(i, j, std::greater_equal<>()); }); break;
    default: fault("internal error: entered unreachable code");
  }
}

}  // namespace

// Both operands must have the same type; a mix of I64 and F64 fails the check and belongs in
// compare_f64. Null rows are compared like the others, and the validity set here marks their
// results as null.
Ev compare(BinOp op, const Ev& l, const Ev& r, int64_t rows) {
  int64_t m = out_len(l, r, rows);
  check(l.type() == r.type(), "typechecked comparison");
  ColumnBuilder b(Dt::Bool, m);
  and_validity(b, *l.col, l.scalar, *r.col, r.scalar, m);
  const Column& x = *l.col;
  const Column& y = *r.col;
  switch (l.type()) {
    case Dt::I64: {
      const int64_t* p = x.i64();
      const int64_t* q = y.i64();
      cmp_fill(op, b.bits(), l.scalar, r.scalar, m, [&](int64_t i, int64_t j, auto f) { return f(p[i], q[j]); });
      break;
    }
    // Text is ordered by its raw bytes, without collation, so "Z" sorts before "a".
    case Dt::Utf8:
      cmp_fill(op, b.bits(), l.scalar, r.scalar, m,
               [&](int64_t i, int64_t j, auto f) { return f(x.str_at(i), y.str_at(j)); });
      break;
    case Dt::Bool:
      cmp_fill(op, b.bits(), l.scalar, r.scalar, m,
               [&](int64_t i, int64_t j, auto f) { return f(x.bool_at(i), y.bool_at(j)); });
      break;
    case Dt::F64:
      return compare_f64(op, l, r, rows);
  }
  return {b.finish(), l.scalar && r.scalar};
}

// An I64 side is converted per element, so large integers are rounded before the test:
// 9007199254740993 equals 9007199254740992.0 here. NaN compares as in IEEE, where Neq alone is
// true.
Ev compare_f64(BinOp op, const Ev& l, const Ev& r, int64_t rows) {
  int64_t m = out_len(l, r, rows);
  check(numeric(l.type()) && numeric(r.type()) && (l.type() == Dt::F64 || r.type() == Dt::F64), "typechecked f64");
  check(is_comparison(op), "internal error: entered unreachable code");
  ColumnBuilder b(Dt::Bool, m);
  and_validity(b, *l.col, l.scalar, *r.col, r.scalar, m);
  auto run = [&](const auto* p, const auto* q) {
    cmp_fill(op, b.bits(), l.scalar, r.scalar, m, [&](int64_t i, int64_t j, auto f) {
      return f(static_cast<double>(p[i]), static_cast<double>(q[j]));
    });
  };
  const Column& x = *l.col;
  const Column& y = *r.col;
  // The check above rules out two I64 operands, so the last branch can rely on y being F64.
  if (x.type == Dt::F64 && y.type == Dt::F64) run(x.f64(), y.f64());
  else if (x.type == Dt::F64) run(x.f64(), y.i64());
  else run(x.i64(), y.f64());
  return {b.finish(), l.scalar && r.scalar};
}

// Computes in doubles even for two I64 operands and has no domain checks, unlike unary_num: -8 to
// the power 0.5 gives NaN and 0 to the power -1 gives infinity.
Ev power(const Ev& base, const Ev& ex, int64_t rows) {
  check(numeric(base.type()) && numeric(ex.type()), "typechecked f64");
  int64_t m = out_len(base, ex, rows);
  ColumnBuilder b(Dt::F64, m);
  and_validity(b, *base.col, base.scalar, *ex.col, ex.scalar, m);
  f64_loop(base, ex, m, b, [](double x, double y) { return std::pow(x, y); });
  return {b.finish(), base.scalar && ex.scalar};
}

namespace {

// Validity copied from the operand (same kind and length).
void copy_validity(ColumnBuilder& b, const Column& x) {
  if (x.validity == nullptr) return;
  uint8_t* v = b.with_validity();
  copy_bits(v, x.validity, x.offset, x.length);
}

// f runs on every slot, null rows included, so it must cope with whatever value lies there and
// must not throw. The copied validity hides those results.
template <class F>
Ev map_f64(const Ev& x, F f) {
  const Column& c = *x.col;
  ColumnBuilder b(Dt::F64, c.length);
  copy_validity(b, c);
  const double* p = c.f64();
  double* o = b.f64();
  for (int64_t i = 0; i < c.length; ++i) o[i] = f(p[i]);
  return {b.finish(), x.scalar};
}

// The checked map: `bad(x)` flags an element outside the domain; the first
// non-null flagged element in row order raises `err(x)`.
template <class F, class Bad, class Err>
Ev checked_f64(const Ev& x, F f, Bad bad, Err err) {
  const Column& c = *x.col;
  const double* p = c.f64();
  // This pass ends before map_f64 builds any output, and a flagged null row is passed over. `err`
  // is expected to throw; if it returned, the element would still reach f. NaN is flagged by none
  // of the tests used below and flows through f.
  for (int64_t i = 0; i < c.length; ++i)
    if (bad(p[i]) && c.is_valid(i)) err(p[i]);
  return map_f64(x, f);
}

[[noreturn]] void compute(std::string detail) { fail(KernelError::Kind::Compute, std::move(detail)); }

// Must be called with x <= 0, so whatever is not zero is negative. -0.0 compares equal to 0 and
// gets the message for zero.
void check_log(const char* name, double x) {
  if (x == 0) compute(std::string(name) + " of zero is undefined");
  compute(std::string(name) + " of a negative (" + f64_plain(x) + ") is undefined");
}

}  // namespace

// I64 input is accepted for Neg and Abs only and stays I64, with overflow checked. For the other
// ops the operand must already be F64, which to_f64 provides.
Ev unary_num(UnOp op, const Ev& x) {
  const Column& c = *x.col;
  if (c.type == Dt::I64) {
    check(op == UnOp::Neg || op == UnOp::Abs, "typechecked f64");
    const int64_t* p = c.i64();
    // kMin is the one value that can fail, since its negation is one above the maximum.
    for (int64_t i = 0; i < c.length; ++i)
      if (p[i] == kMin && c.is_valid(i)) fail(KernelError::Kind::Overflow);
    ColumnBuilder b(Dt::I64, c.length);
    copy_validity(b, c);
    int64_t* o = b.i64();
    // Wrapping arithmetic in unsigned: rows holding the minimum are null
    // here (checked above), so the wrapped value is never seen.
    if (op == UnOp::Neg) {
      for (int64_t i = 0; i < c.length; ++i) o[i] = static_cast<int64_t>(0ull - static_cast<uint64_t>(p[i]));
    } else {
      for (int64_t i = 0; i < c.length; ++i) {
        uint64_t u = static_cast<uint64_t>(p[i]);
        // For -5, u is 2^64 - 5, and 0 minus that wraps to 5.
        o[i] = static_cast<int64_t>(p[i] < 0 ? 0ull - u : u);
      }
    }
    return {b.finish(), x.scalar};
  }
  check(c.type == Dt::F64, "typechecked f64");
  switch (op) {
    case UnOp::Neg: return map_f64(x, [](double v) { return -v; });
    case UnOp::Abs: return map_f64(x, [](double v) { return std::fabs(v); });
    case UnOp::Floor: return map_f64(x, [](double v) { return std::floor(v); });
    case UnOp::Ceil: return map_f64(x, [](double v) { return std::ceil(v); });
    case UnOp::Sqrt:
      return checked_f64(x, [](double v) { return std::sqrt(v); }, [](double v) { return v < 0; },
                         [](double v) { compute("square root of a negative (" + f64_plain(v) + ")"); });
    case UnOp::Sin:
    case UnOp::Cos:
    case UnOp::Tan: {
      // std::sin and its siblings are overloaded, so the casts select the double version. The
      // function is chosen once, before the loop.
      double (*fn)(double) = op == UnOp::Sin ? static_cast<double (*)(double)>(std::sin)
                             : op == UnOp::Cos ? static_cast<double (*)(double)>(std::cos)
                                               : static_cast<double (*)(double)>(std::tan);
      return checked_f64(x, fn, [](double v) { return std::isinf(v); },
                         [](double v) { compute("trig of an infinite input (" + f64_plain(v) + ")"); });
    }
    case UnOp::Asin:
    case UnOp::Acos: {
      const char* name = op == UnOp::Asin ? "asin" : "acos";
      double (*fn)(double) = op == UnOp::Asin ? static_cast<double (*)(double)>(std::asin)
                                              : static_cast<double (*)(double)>(std::acos);
      return checked_f64(x, fn, [](double v) { return std::fabs(v) > 1; }, [&](double v) {
        compute(std::string(name) + " is undefined outside [-1, 1] (got " + f64_plain(v) + ")");
      });
    }
    case UnOp::Atan: return map_f64(x, [](double v) { return std::atan(v); });
    case UnOp::Ln:
      // Zero and negatives raise here, where std::log alone would return -infinity or NaN.
      return checked_f64(x, [](double v) { return std::log(v); }, [](double v) { return v <= 0; },
                         [](double v) { check_log("ln", v); });
    case UnOp::Log10:
      return checked_f64(x, [](double v) { return std::log10(v); }, [](double v) { return v <= 0; },
                         [](double v) { check_log("log10", v); });
    case UnOp::Exp: return map_f64(x, [](double v) { return std::exp(v); });
    case UnOp::Degrees: return map_f64(x, [](double v) { return v * 57.29577951308232; });
    case UnOp::Radians: return map_f64(x, [](double v) { return v * 0.017453292519943295; });
    default: fault("typechecked f64");
  }
}

// An F64 operand comes back sharing its column. While both handles live the use count is above 1,
// which keeps reusable_f64 from overwriting it. I64 values beyond 2^53 in magnitude may be
// rounded.
Ev to_f64(const Ev& x) {
  const Column& c = *x.col;
  if (c.type == Dt::F64) return x;
  check(c.type == Dt::I64, "typechecked i64");
  ColumnBuilder b(Dt::F64, c.length);
  copy_validity(b, c);
  const int64_t* p = c.i64();
  double* o = b.f64();
  for (int64_t i = 0; i < c.length; ++i) o[i] = static_cast<double>(p[i]);
  return {b.finish(), x.scalar};
}

Ev cast_to_i64(const Ev& x) {
  const Column& c = *x.col;
  check(c.type == Dt::F64, "typechecked f64");
  ColumnBuilder b(Dt::I64, c.length);
  copy_validity(b, c);
  const double* p = c.f64();
  int64_t* o = b.i64();
  // 2^63 is exact as a double while the I64 maximum is not, so the upper bound is tested with >=.
  // -2^63 is itself a valid I64 and passes.
  constexpr double kTwo63 = 9223372036854775808.0;
  for (int64_t i = 0; i < c.length; ++i) {
    // A null slot may hold any double, and converting NaN or an out-of-range value to int64_t is
    // undefined, so it is filled without a conversion.
    if (!c.is_valid(i)) {
      o[i] = 0;
      continue;
    }
    double v = p[i];
    if (!std::isfinite(v)) fail(KernelError::Kind::Cast, f64_plain(v) + " has no i64 value");
    // 2.5 becomes 2 and 3.5 becomes 4. The range is tested after rounding, on the value that is
    // really converted.
    double r = std::nearbyint(v);  // the default rounding mode: half to even
    if (r >= kTwo63 || r < -kTwo63) fail(KernelError::Kind::Cast, f64_plain(v) + " is out of range for i64");
    o[i] = static_cast<int64_t>(r);
  }
  return {b.finish(), x.scalar};
}

// A negative ndigits rounds to the left of the point: 1234 with -2 gives 1200.
Ev round_f64(const Ev& x, int32_t ndigits) {
  return map_f64(x, [ndigits](double v) { return round_shortest_decimal(ndigits, v); });
}

namespace {

// Powers of ten by repeated squaring: for p = 5 (binary 101) r takes 10 and then 10^4. A negative
// p is computed as a positive power and inverted once at the end.
double pow10_binary(int64_t p) {
  uint64_t e = static_cast<uint64_t>(p < 0 ? -p : p);
  double base = 10.0, r = 1.0;
  while (e != 0) {
    if (e & 1) r *= base;
    base *= base;
    e >>= 1;
  }
  return p < 0 ? 1.0 / r : r;
}

}  // namespace

// Rounds on the decimal digits of x rather than on its binary value. With digits 2675 and E = 0,
// two places give 2.68, although the double nearest 2.675 lies slightly below it. A digit of 5 or
// more rounds away from zero, unlike the half-to-even of cast_to_i64.
double round_shortest_decimal(int32_t ndigits, double x) {
  if (x == 0 || !std::isfinite(x)) return x;
  std::string d;
  int E;
  f64_digits(x, d, E);
  // k is the index in `d` of the last digit to keep, E being the decimal exponent of d[0]. The sum
  // is 64-bit so that an extreme ndigits cannot overflow it.
  int64_t k = static_cast<int64_t>(E) + ndigits;
  double res;
  // The first digit lies at least two places below the last kept one, so the value is under a
  // tenth of that unit: 0.004 to one place has k = -2 and gives 0.
  if (k < -1) {
    res = 0.0;
  } else if (k == -1) {
    // No digit is kept, but the first one decides the rounding. To one place, 0.07 has E = -2 and
    // k = -1 and becomes 0.1, while 0.04 becomes 0.
    res = d[0] >= '5' ? pow10_binary(-static_cast<int64_t>(ndigits)) : 0.0;
  } else if (k >= static_cast<int64_t>(d.size()) - 1) {
    // Every digit is kept, so the value needs no rebuilding: 1.5 to three places has k = 3 with
    // two digits.
    res = std::fabs(x);
  } else {
    // The deciding digit must be read before the resize cuts it off.
    bool up = d[static_cast<size_t>(k + 1)] >= '5';
    d.resize(static_cast<size_t>(k + 1));
    if (up) {
      // Carries leftward: each 9 turns into 0 and passes the carry on, until a smaller digit
      // absorbs it.
      int64_t i = k;
      while (i >= 0) {
        if (d[static_cast<size_t>(i)] == '9') {
          d[static_cast<size_t>(i)] = '0';
          --i;
        } else {
          ++d[static_cast<size_t>(i)];
          break;
        }
      }
      // Every kept digit was a 9. For 9.99 to one place, 99 becomes 00, the leading 1 makes it 100
      // and E rises to 1, which reads as 1.00e1 = 10.
      if (i < 0) {
        d.insert(d.begin(), '1');
        ++E;
      }
    }
    // The digits go back through from_chars as d.ddde±E, so the result is the double nearest to
    // the rounded decimal, without the error that scaling by a power of ten could add.
    std::string text;
    text += d[0];
    text += '.';
    text += d.size() > 1 ? d.substr(1) : std::string("0");
    text += 'e';
    text += std::to_string(E);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), res);
    check(ec == std::errc() && end == text.data() + text.size(), "rebuilt decimal parses");
  }
  // The branches above work on the magnitude. The sign is restored even on zero, so -0.4 rounded
  // to no places gives -0.0.
  return std::signbit(x) ? -res : res;
}

}  // namespace varlox::expr

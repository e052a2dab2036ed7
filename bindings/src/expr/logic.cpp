// Boolean kernels: not, null tests, Kleene and/or, zip (if_else and
// fill_null), all word- or byte-wise over the bitmaps.
#include "expr/kernels.h"
#include "expr/loops.h"
#include "store/fault.h"

namespace varlox::expr {
namespace {

// Bits [off, off + n) of `p` as a fresh offset-0 bitmap in `dst`; all ones
// when `p` is null.
void bits_or_ones(uint8_t* dst, const uint8_t* p, int64_t off, int64_t n) {
  if (p == nullptr) {
    std::memset(dst, 0xFF, static_cast<size_t>(bitmap_bytes(n)));
    return;
  }
  copy_bits(dst, p, off, n);
}

struct Bits {
  std::unique_ptr<uint8_t, void (*)(void*)> p{nullptr, std::free};
};

// An offset-0 copy of a column's value bits and validity bits (ones when
// it has no nulls), padded to whole 64-bit words.
void load(const Column& c, Bits& val, Bits& valid) {
  int64_t nb = bitmap_bytes(c.length);
  val.p.reset(alloc_bytes(nb));
  valid.p.reset(alloc_bytes(nb));
  std::memset(val.p.get(), 0, static_cast<size_t>(nb));
  std::memset(valid.p.get(), 0, static_cast<size_t>(nb));
  copy_bits(val.p.get(), c.bits(), c.offset, c.length);
  bits_or_ones(valid.p.get(), c.validity, c.offset, c.length);
}

}  // namespace

Ev not_(const Ev& x) {
  const Column& c = *x.col;
  check(c.type == Dt::Bool, "typechecked bool");
  ColumnBuilder b(Dt::Bool, c.length);
  copy_bits(b.bits(), c.bits(), c.offset, c.length);
  int64_t nb = (c.length + 7) >> 3;
  uint8_t* o = b.bits();
  for (int64_t i = 0; i < nb; ++i) o[i] = static_cast<uint8_t>(~o[i]);
  if (c.validity != nullptr) copy_bits(b.with_validity(), c.validity, c.offset, c.length);
  return {b.finish(), x.scalar};
}

Ev null_test(const Ev& x, bool want_null) {
  const Column& c = *x.col;
  ColumnBuilder b(Dt::Bool, c.length);
  uint8_t* o = b.bits();
  bits_or_ones(o, c.validity, c.offset, c.length);
  if (want_null) {
    int64_t nb = (c.length + 7) >> 3;
    for (int64_t i = 0; i < nb; ++i) o[i] = static_cast<uint8_t>(~o[i]);
  }
  return {b.finish(), x.scalar};
}

ColumnRef valid_mask(const Column& x) { return null_test(Ev{std::make_shared<Column>(x), false}, false).col; }

ColumnRef kleene(bool is_and, const Column& a, const Column& b) {
  check(a.type == Dt::Bool && b.type == Dt::Bool, "typechecked bool");
  check(a.length == b.length, "kleene length");
  int64_t n = a.length;
  ColumnBuilder out(Dt::Bool, n);
  if (a.validity == nullptr && b.validity == nullptr) {
    // No nulls: plain bitwise logic.
    uint8_t* o = out.bits();
    copy_bits(o, a.bits(), a.offset, n);
    Bits bv, bn;
    load(b, bv, bn);
    int64_t nb = (n + 7) >> 3;
    const uint8_t* q = bv.p.get();
    if (is_and)
      for (int64_t i = 0; i < nb; ++i) o[i] &= q[i];
    else
      for (int64_t i = 0; i < nb; ++i) o[i] |= q[i];
    return out.finish();
  }
  Bits av, an, bv, bn;
  load(a, av, an);
  load(b, bv, bn);
  uint8_t* o = out.bits();
  uint8_t* ov = out.with_validity();
  int64_t words = (n + 63) / 64;
  for (int64_t w = 0; w < words; ++w) {
    uint64_t x, xv, y, yv;
    std::memcpy(&x, av.p.get() + 8 * w, 8);
    std::memcpy(&xv, an.p.get() + 8 * w, 8);
    std::memcpy(&y, bv.p.get() + 8 * w, 8);
    std::memcpy(&yv, bn.p.get() + 8 * w, 8);
    uint64_t val, valid;
    if (is_and) {
      uint64_t xf = xv & ~x, yf = yv & ~y;  // known false
      val = x & y;
      valid = (xv & yv) | xf | yf;
      val &= valid;
    } else {
      uint64_t xt = xv & x, yt = yv & y;  // known true
      val = xt | yt;
      valid = (xv & yv) | xt | yt;
    }
    std::memcpy(o + 8 * w, &val, 8);
    std::memcpy(ov + 8 * w, &valid, 8);
  }
  return out.finish();
}

ColumnRef nulls_false(const ColumnRef& cond) {
  if (cond->validity == nullptr) return cond;
  const Column& c = *cond;
  ColumnBuilder b(Dt::Bool, c.length);
  uint8_t* o = b.bits();
  copy_bits(o, c.bits(), c.offset, c.length);
  Bits v;
  v.p.reset(alloc_bytes(bitmap_bytes(c.length)));
  copy_bits(v.p.get(), c.validity, c.offset, c.length);
  int64_t nb = (c.length + 7) >> 3;
  for (int64_t i = 0; i < nb; ++i) o[i] &= v.p.get()[i];
  return b.finish();
}

ColumnRef zip(const Column& cond, const Column& t, bool ts, const Column& e, bool es) {
  check(cond.type == Dt::Bool && cond.validity == nullptr, "zip condition");
  check(t.type == e.type, "zip branch types");
  int64_t n = cond.length;
  ColumnBuilder b(t.type, n);
  auto pick = [&](int64_t i) { return cond.bool_at(i); };
  auto ti = [&](int64_t i) { return ts ? 0 : i; };
  auto ei = [&](int64_t i) { return es ? 0 : i; };
  if (t.validity != nullptr || e.validity != nullptr || (ts && !t.is_valid(0)) || (es && !e.is_valid(0))) {
    uint8_t* v = b.with_validity();
    loops::pack(v, n, [&](int64_t i) { return pick(i) ? t.is_valid(ti(i)) : e.is_valid(ei(i)); });
  }
  switch (t.type) {
    case Dt::I64: {
      const int64_t* p = t.i64();
      const int64_t* q = e.i64();
      int64_t* o = b.i64();
      loops::each2(ts, es, n, [&](int64_t ia, int64_t ib, int64_t i) { o[i] = pick(i) ? p[ia] : q[ib]; });
      break;
    }
    case Dt::F64: {
      const double* p = t.f64();
      const double* q = e.f64();
      double* o = b.f64();
      loops::each2(ts, es, n, [&](int64_t ia, int64_t ib, int64_t i) { o[i] = pick(i) ? p[ia] : q[ib]; });
      break;
    }
    case Dt::Bool:
      loops::pack(b.bits(), n, [&](int64_t i) { return pick(i) ? t.bool_at(ti(i)) : e.bool_at(ei(i)); });
      break;
    case Dt::Utf8: {
      int64_t total = 0;
      for (int64_t i = 0; i < n; ++i)
        total += static_cast<int64_t>(pick(i) ? t.str_at(ti(i)).size() : e.str_at(ei(i)).size());
      if (total > INT32_MAX) throw ArrowError{"offset overflow"};
      grow_data(*b.st, 0, total + 1);
      int32_t* o = b.offsets();
      uint8_t* d = b.st->data;
      int64_t pos = 0;
      for (int64_t i = 0; i < n; ++i) {
        std::string_view s = pick(i) ? t.str_at(ti(i)) : e.str_at(ei(i));
        if (!s.empty()) std::memcpy(d + pos, s.data(), s.size());
        pos += static_cast<int64_t>(s.size());
        o[i + 1] = static_cast<int32_t>(pos);
      }
      break;
    }
  }
  return b.finish();
}

}  // namespace varlox::expr

// Boolean kernels: not, null tests, Kleene and/or, zip (if_else and
// fill_null), all word- or byte-wise over the bitmaps.
#include <bit>

#include "expr/kernels.h"
#include "expr/loops.h"
#include "store/fault.h"

namespace varlox::expr {
namespace {

// Bits [off, off + n) of `p` as a fresh offset-0 bitmap in `dst`; all ones
// when `p` is null.
void bits_or_ones(uint8_t* dst, const uint8_t* p, int64_t off, int64_t n) {
  // No bitmap means every row is valid. The fill covers whole bytes, so bits past row n in the
  // last byte are set as well.
  if (p == nullptr) {
    std::memset(dst, 0xFF, static_cast<size_t>(bitmap_bytes(n)));
    return;
  }
  copy_bits(dst, p, off, n);
}

}  // namespace

// Copies the value bits to offset 0 and flips them there a byte at a time. Validity is copied
// unflipped and also to offset 0, so the two bitmaps line up: a null row stays null, whatever its
// value bit becomes.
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

// The validity bitmap itself becomes the values: as it stands it answers "is not null", inverted
// it answers "is null". The result carries no validity, since the test has an answer for null rows
// too. A column without nulls starts as all ones, so asking for nulls flips it to all false.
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

// The scalar flag is false, so even a one-row `x` is treated as a full column.
ColumnRef valid_mask(const Column& x) { return null_test(Ev{std::make_shared<Column>(x), false}, false).col; }

ColumnRef kleene(bool is_and, const Column& a, const Column& b) {
  check(a.type == Dt::Bool && b.type == Dt::Bool, "typechecked bool");
  check(a.length == b.length, "kleene length");
  // The `bit_word` calls below pass a word index and no offset, so both bitmaps have to start at
  // bit 0.
  check(a.offset == 0 && b.offset == 0, "kernel column offset");
  const int64_t n = a.length;
  const int64_t words = (n + 63) / 64;
  ColumnBuilder out(Dt::Bool, n);
  // Results are stored as whole words, so the buffer must have room up to a multiple of eight
  // bytes: 70 rows write 16 bytes, though only 9 carry rows.
  uint64_t* o = reinterpret_cast<uint64_t*>(out.bits());
  if (a.validity == nullptr && b.validity == nullptr) {
    // No nulls: plain bitwise logic.
    for (int64_t w = 0; w < words; ++w) {
      const uint64_t x = bit_word(a.bits(), w, n), y = bit_word(b.bits(), w, n);
      o[w] = is_and ? x & y : x | y;
    }
    return out.finish();
  }
  uint64_t* ov = reinterpret_cast<uint64_t*>(out.with_validity());
  for (int64_t w = 0; w < words; ++w) {
    const uint64_t x = bit_word(a.bits(), w, n), y = bit_word(b.bits(), w, n);
    const uint64_t xv = a.validity ? bit_word(a.validity, w, n) : ~uint64_t{0};
    const uint64_t yv = b.validity ? bit_word(b.validity, w, n) : ~uint64_t{0};
    uint64_t val, valid;
    if (is_and) {
      const uint64_t xf = xv & ~x, yf = yv & ~y;  // known false
      // A row is valid when both sides are known or either is a known false. For false and null,
      // xf is 1, so the row is a valid false; for true and null, all three terms are 0 and the row
      // is null.
      valid = (xv & yv) | xf | yf;
      val = x & y & valid;
    } else {
      const uint64_t xt = xv & x, yt = yv & y;  // known true
      // Built from known trues only, so a null row holds a 0 value bit. True or null gives xt = 1,
      // a valid true; false or null stays null.
      val = xt | yt;
      valid = (xv & yv) | xt | yt;
    }
    o[w] = val;
    ov[w] = valid;
  }
  return out.finish();
}

ColumnRef nulls_false(const ColumnRef& cond) {
  // Without nulls the same column is handed back, shared and not copied.
  if (cond->validity == nullptr) return cond;
  const Column& c = *cond;
  check(c.offset == 0, "kernel column offset");
  const int64_t n = c.length;
  ColumnBuilder b(Dt::Bool, n);
  uint64_t* o = reinterpret_cast<uint64_t*>(b.bits());
  // A null row becomes false whatever value bit lies under it. With no validity on the result, it
  // meets the condition check in `zip`.
  for (int64_t w = 0; w < (n + 63) / 64; ++w) o[w] = bit_word(c.bits(), w, n) & bit_word(c.validity, w, n);
  return b.finish();
}

namespace {

// Rows [64w, 64w + 64) of a branch's validity: all ones for a column
// without nulls; a scalar's one bit spread over the word.
uint64_t valid_word(const Column& c, bool scalar, int64_t w, int64_t n) {
  if (scalar) return c.is_valid(0) ? ~uint64_t{0} : 0;
  if (c.validity == nullptr) return ~uint64_t{0};
  return bit_word(c.validity, w, n);
}

// One instance per branch form, so the inner loop has no form test.
template <bool TS, bool ES, class T>
void zip_fixed_t(const uint64_t* cond, int64_t n, const T* t, const T* e, T* o) {
  const int64_t words = (n + 63) / 64;
  for (int64_t w = 0; w < words; ++w) {
    const int64_t base = w * 64;
    const int64_t len = n - base < 64 ? n - base : 64;
    const uint64_t c = cond[w];
    // The copy has a fixed size of 64 elements, so a shorter last block must take the loop; a
    // scalar branch must as well, having only one element to read.
    if (c == ~uint64_t{0} && !TS && len == 64) {
      std::memcpy(o + base, t + base, 64 * sizeof(T));
    } else if (c == 0 && !ES && len == 64) {
      std::memcpy(o + base, e + base, 64 * sizeof(T));
    } else {
      // A select by bit masks, not a branch: the condition is data.
      for (int64_t k = 0; k < len; ++k) {
        const uint64_t tv = std::bit_cast<uint64_t>(t[TS ? 0 : base + k]);
        const uint64_t ev = std::bit_cast<uint64_t>(e[ES ? 0 : base + k]);
        // Bit 1 gives 0 - 1, all ones, which keeps tv; bit 0 gives 0, which keeps ev. Working on
        // raw bits carries NaN payloads and -0.0 through unchanged.
        const uint64_t m = uint64_t{0} - ((c >> k) & 1);
        o[base + k] = std::bit_cast<T>((tv & m) | (ev & ~m));
      }
    }
  }
}

template <class T>
void zip_fixed(const uint64_t* cond, int64_t n, const T* t, bool ts, const T* e, bool es, T* o) {
  if (ts && es) zip_fixed_t<true, true>(cond, n, t, e, o);
  else if (ts) zip_fixed_t<true, false>(cond, n, t, e, o);
  else if (es) zip_fixed_t<false, true>(cond, n, t, e, o);
  else zip_fixed_t<false, false>(cond, n, t, e, o);
}

}  // namespace

ColumnRef zip(const Column& cond, const Column& t, bool ts, const Column& e, bool es) {
  check(cond.type == Dt::Bool && cond.validity == nullptr, "zip condition");
  check(t.type == e.type, "zip branch types");
  check(cond.offset == 0 && t.offset == 0 && e.offset == 0, "kernel column offset");
  const int64_t n = cond.length;
  const int64_t words = (n + 63) / 64;
  // The condition as whole words, once.
  std::unique_ptr<uint64_t[]> cw(new uint64_t[static_cast<size_t>(words > 0 ? words : 1)]);
  for (int64_t w = 0; w < words; ++w) cw[w] = bit_word(cond.bits(), w, n);
  ColumnBuilder b(t.type, n);
  // A scalar branch counts as having nulls only if its one element is null. When neither branch
  // has any, the result gets no validity bitmap.
  const bool t_nulls = ts ? !t.is_valid(0) : t.validity != nullptr;
  const bool e_nulls = es ? !e.is_valid(0) : e.validity != nullptr;
  if (t_nulls || e_nulls) {
    uint64_t* v = reinterpret_cast<uint64_t*>(b.with_validity());
    for (int64_t w = 0; w < words; ++w)
      v[w] = (cw[w] & valid_word(t, ts, w, n)) | (~cw[w] & valid_word(e, es, w, n));
  }
  switch (t.type) {
    case Dt::I64: zip_fixed(cw.get(), n, t.i64(), ts, e.i64(), es, b.i64()); break;
    case Dt::F64: zip_fixed(cw.get(), n, t.f64(), ts, e.f64(), es, b.f64()); break;
    case Dt::Bool: {
      uint64_t* o = reinterpret_cast<uint64_t*>(b.bits());
      for (int64_t w = 0; w < words; ++w) {
        // A scalar's single bit is spread over the word, so the same mask formula serves both
        // forms.
        uint64_t tv = ts ? (t.bool_at(0) ? ~uint64_t{0} : 0) : bit_word(t.bits(), w, n);
        uint64_t ev = es ? (e.bool_at(0) ? ~uint64_t{0} : 0) : bit_word(e.bits(), w, n);
        o[w] = (cw[w] & tv) | (~cw[w] & ev);
      }
      break;
    }
    case Dt::Utf8: {
      // Row 70 is bit 6 of word 1.
      auto pick = [&](int64_t i) { return (cw[i >> 6] >> (i & 63)) & 1; };
      auto ti = [&](int64_t i) { return ts ? 0 : i; };
      auto ei = [&](int64_t i) { return es ? 0 : i; };
      // First pass: add up the chosen lengths, so that the 32-bit offset limit is tested and the
      // data buffer sized before any byte is copied.
      int64_t total = 0;
      for (int64_t i = 0; i < n; ++i)
        total += static_cast<int64_t>(pick(i) ? t.str_at(ti(i)).size() : e.str_at(ei(i)).size());
      if (total > INT32_MAX) throw ArrowError{"offset overflow"};
      grow_data(*b.st, 0, total + 1);
      int32_t* o = b.offsets();
      // Taken only after `grow_data`, which may move the buffer.
      uint8_t* d = b.st->data;
      int64_t pos = 0;
      for (int64_t i = 0; i < n; ++i) {
        std::string_view s = pick(i) ? t.str_at(ti(i)) : e.str_at(ei(i));
        // An empty view may have a null data pointer, which `memcpy` must not be given even for
        // zero bytes.
        if (!s.empty()) std::memcpy(d + pos, s.data(), s.size());
        pos += static_cast<int64_t>(s.size());
        // Each entry is the end of its row and the start of the next: chosen lengths 3, 0 and 2
        // store 3, 3 and 5.
        o[i + 1] = static_cast<int32_t>(pos);
      }
      break;
    }
  }
  return b.finish();
}

}  // namespace varlox::expr

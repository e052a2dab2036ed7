// Text kernels: the string predicates, concat and byte length, all on the
// UTF-8 bytes (case-sensitive, no normalisation).
#include <cstring>
#include <type_traits>

#include "expr/kernels.h"
#include "expr/loops.h"
#include "store/fault.h"

namespace varlox::expr {
namespace {

bool contains(std::string_view h, std::string_view n) {
  if (n.size() == 1) return std::memchr(h.data(), n[0], h.size()) != nullptr;
  return h.find(n) != std::string_view::npos;
}

struct StartsWith {};
struct EndsWith {};
struct Contains {};

// Starts-with and ends-with of a column against a needle of 1 to 8 bytes:
// each row's prefix or suffix is loaded as one 8-byte word (when the source
// has the bytes) and compared under a mask, with no call per row. Returns
// false when the case does not apply.
template <class P>
bool short_needle(uint8_t* out, const Column& x, std::string_view n, int64_t m) {
  if constexpr (std::is_same_v<P, Contains>) {
    return false;
  } else {
    const size_t nl = n.size();
    if (nl == 0 || nl > 8) return false;
    uint64_t want = 0;
    std::memcpy(&want, n.data(), nl);
    const uint64_t keep = nl == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * nl)) - 1;
    const int32_t* off = x.offsets();
    const uint8_t* d = x.data;
    const int64_t end = off[x.length];  // bytes [0, end) are readable
    const int64_t len = static_cast<int64_t>(nl);
    loops::pack(out, m, [&](int64_t i) {
      const int64_t lo = off[i], hi = off[i + 1];
      if (hi - lo < len) return false;
      const int64_t at = std::is_same_v<P, StartsWith> ? lo : hi - len;
      uint64_t w = 0;
      if (at + 8 <= end) std::memcpy(&w, d + at, 8);
      else std::memcpy(&w, d + at, nl);
      return (w & keep) == want;
    });
    return true;
  }
}

template <class Tag, class P>
Ev pred_loop(const Ev& l, const Ev& r, int64_t rows, P p) {
  const Column& x = *l.col;
  const Column& y = *r.col;
  check(x.type == Dt::Utf8 && y.type == Dt::Utf8, "typechecked utf8");
  int64_t m = l.scalar && r.scalar ? 1 : rows;
  ColumnBuilder b(Dt::Bool, m);
  and_validity(b, x, l.scalar, y, r.scalar, m);
  if (r.scalar && !l.scalar && y.is_valid(0) && short_needle<Tag>(b.bits(), x, y.str_at(0), m)) {
    // done: a literal needle of at most 8 bytes, compared word-wise
  } else if (r.scalar) {
    // The common case (a literal needle): hoist it out of the loop.
    std::string_view n = y.str_at(0);
    loops::pack(b.bits(), m, [&](int64_t i) { return p(x.str_at(l.scalar ? 0 : i), n); });
  } else {
    loops::pack2(b.bits(), l.scalar, r.scalar, m,
                 [&](int64_t i, int64_t j) { return p(x.str_at(i), y.str_at(j)); });
  }
  return {b.finish(), l.scalar && r.scalar};
}

}  // namespace

Ev str_pred(BinOp op, const Ev& l, const Ev& r, int64_t rows) {
  switch (op) {
    case BinOp::StrContains:
      return pred_loop<Contains>(l, r, rows, [](std::string_view h, std::string_view n) { return contains(h, n); });
    case BinOp::StrStartsWith:
      // The first byte rules out most rows before a call to memcmp.
      return pred_loop<StartsWith>(l, r, rows, [](std::string_view h, std::string_view n) {
        return h.size() >= n.size() &&
               (n.empty() || (h[0] == n[0] && std::memcmp(h.data(), n.data(), n.size()) == 0));
      });
    case BinOp::StrEndsWith:
      return pred_loop<EndsWith>(l, r, rows, [](std::string_view h, std::string_view n) {
        return h.size() >= n.size() && std::memcmp(h.data() + (h.size() - n.size()), n.data(), n.size()) == 0;
      });
    default:
      fault("typechecked utf8");
  }
}

Ev str_concat(const Ev& l, const Ev& r, int64_t rows) {
  const Column& x = *l.col;
  const Column& y = *r.col;
  check(x.type == Dt::Utf8 && y.type == Dt::Utf8, "typechecked utf8");
  int64_t m = l.scalar && r.scalar ? 1 : rows;
  ColumnBuilder b(Dt::Utf8, m);
  const uint8_t* v = and_validity(b, x, l.scalar, y, r.scalar, m);
  int32_t* o = b.offsets();
  grow_data(*b.st, 0, 1024);
  int64_t pos = 0;
  for (int64_t i = 0; i < m; ++i) {
    if (v == nullptr || get_bit(v, i)) {
      std::string_view s = x.str_at(l.scalar ? 0 : i);
      std::string_view t = y.str_at(r.scalar ? 0 : i);
      int64_t need = pos + static_cast<int64_t>(s.size() + t.size());
      if (need > INT32_MAX) throw KernelError{KernelError::Kind::Other, "offset overflow"};
      grow_data(*b.st, pos, need + 1);
      if (!s.empty()) std::memcpy(b.st->data + pos, s.data(), s.size());
      if (!t.empty()) std::memcpy(b.st->data + pos + s.size(), t.data(), t.size());
      pos = need;
    }
    o[i + 1] = static_cast<int32_t>(pos);
  }
  return {b.finish(), l.scalar && r.scalar};
}

Ev str_len(const Ev& x) {
  const Column& c = *x.col;
  check(c.type == Dt::Utf8, "typechecked utf8");
  ColumnBuilder b(Dt::I64, c.length);
  if (c.validity != nullptr) copy_bits(b.with_validity(), c.validity, c.offset, c.length);
  const int32_t* off = c.offsets();
  int64_t* o = b.i64();
  for (int64_t i = 0; i < c.length; ++i) o[i] = off[i + 1] - off[i];
  return {b.finish(), x.scalar};
}

}  // namespace varlox::expr

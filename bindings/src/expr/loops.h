// Loop skeletons shared by the kernels: one instantiation per operand form
// (array/array, array/scalar, scalar/array), so the inner loops carry no
// per-row form test and stay vectorisable.
#pragma once

#include <cstdint>

#include "expr/column.h"

namespace varlox::expr::loops {

// Calls f(ia, ib, i) for i in [0, m): ia/ib are i or 0 for a scalar side.
template <class F>
inline void each2(bool as, bool bs, int64_t m, F&& f) {
  if (as && bs) {
    for (int64_t i = 0; i < m; ++i) f(int64_t{0}, int64_t{0}, i);
  } else if (as) {
    for (int64_t i = 0; i < m; ++i) f(int64_t{0}, i, i);
  } else if (bs) {
    for (int64_t i = 0; i < m; ++i) f(i, int64_t{0}, i);
  } else {
    for (int64_t i = 0; i < m; ++i) f(i, i, i);
  }
}

// Writes bit i of `out` (offset 0) as pred(i) for i in [0, m), a byte at a
// time.
template <class P>
inline void pack(uint8_t* out, int64_t m, P&& pred) {
  int64_t full = m >> 3;
  for (int64_t k = 0; k < full; ++k) {
    unsigned byte = 0;
    for (int j = 0; j < 8; ++j) byte |= static_cast<unsigned>(pred(k * 8 + j)) << j;
    out[k] = static_cast<uint8_t>(byte);
  }
  if (m & 7) {
    unsigned byte = 0;
    for (int64_t i = full * 8; i < m; ++i) byte |= static_cast<unsigned>(pred(i)) << (i & 7);
    out[full] = static_cast<uint8_t>(byte);
  }
}

// As `pack`, with the two operand forms resolved outside the loop.
template <class P>
inline void pack2(uint8_t* out, bool as, bool bs, int64_t m, P&& pred) {
  if (as && bs) pack(out, m, [&](int64_t) { return pred(int64_t{0}, int64_t{0}); });
  else if (as) pack(out, m, [&](int64_t i) { return pred(int64_t{0}, i); });
  else if (bs) pack(out, m, [&](int64_t i) { return pred(i, int64_t{0}); });
  else pack(out, m, [&](int64_t i) { return pred(i, i); });
}

}  // namespace varlox::expr::loops

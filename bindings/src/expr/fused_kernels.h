// The loops of the fused evaluator over one chunk of rows, included by
// fused.cpp once per instruction set it is built for (inside a namespace of
// its own each time), so this file includes nothing and has no include
// guard. Each operand form gets its own loop, so no loop tests the form per
// row, and the loops carry no per-row branch, so they vectorise.

template <class T, class U, class F>
inline void map2(const View& x, const View& y, U* __restrict o, int64_t n, F f) {
  const T* __restrict p = static_cast<const T*>(x.vals);
  const T* __restrict q = static_cast<const T*>(y.vals);
  if (x.scalar) {
    const T a = p[0];
    for (int64_t i = 0; i < n; ++i) o[i] = f(a, q[i]);
  } else if (y.scalar) {
    const T b = q[0];
    for (int64_t i = 0; i < n; ++i) o[i] = f(p[i], b);
  } else {
    for (int64_t i = 0; i < n; ++i) o[i] = f(p[i], q[i]);
  }
}

// Integer op: f(a, b, code) gives the (wrapped) result and a code per row
// (0 ok, else a failure), branch-free. False when a row that is not null
// failed.
template <class F>
bool int_op(const View& x, const View& y, int64_t* __restrict o, int64_t n, const uint64_t* v, F f) {
  uint64_t any = 0;
  map2<int64_t>(x, y, o, n, [&](int64_t a, int64_t b) {
    uint64_t code;
    int64_t r = f(a, b, code);
    any |= code;
    return r;
  });
  if (any == 0) return true;
  const int64_t* p = x.i64();
  const int64_t* q = y.i64();
  for (int64_t i = 0; i < n; ++i) {
    uint64_t code;
    f(p[x.scalar ? 0 : i], q[y.scalar ? 0 : i], code);
    if (code != 0 && (v == nullptr || bit_of(v, i))) return false;
  }
  return true;
}

// Divisor made safe for the hardware divide: zero and the one overflowing
// pair are replaced by 1 and reported through `code`.
inline int64_t safe_div(int64_t a, int64_t d, uint64_t& code) {
  uint64_t z = d == 0;
  uint64_t ov = (a == kMin) & (d == -1);
  code = z | ov;
  return (z | ov) ? 1 : d;
}

// Array times a constant: the products that fit are exactly the factors in
// [lo, hi], so the overflow test is two comparisons and the loop vectorises.
bool mul_const(const View& arr, int64_t c, int64_t* __restrict o, int64_t n, const uint64_t* v) {
  int64_t lo, hi;
  if (c == 0) {
    lo = kMin;
    hi = kMax;
  } else if (c == -1) {
    lo = kMin + 1;
    hi = kMax;
  } else if (c > 0) {
    lo = kMin / c;
    hi = kMax / c;
  } else {
    lo = kMax / c;
    hi = kMin / c;
  }
  const int64_t* __restrict x = arr.i64();
  const uint64_t uc = static_cast<uint64_t>(c);
  uint64_t any = 0;
  for (int64_t i = 0; i < n; ++i) {
    o[i] = static_cast<int64_t>(static_cast<uint64_t>(x[i]) * uc);
    any |= static_cast<uint64_t>(x[i] < lo) | static_cast<uint64_t>(x[i] > hi);
  }
  if (any == 0) return true;
  for (int64_t i = 0; i < n; ++i)
    if ((x[i] < lo || x[i] > hi) && (v == nullptr || bit_of(v, i))) return false;
  return true;
}

// Comparison into bitmap words: a byte per row first (a loop that
// vectorises), then eight bytes of 0/1 packed into a bit each by one
// multiply: byte k of the load lands on bit 56 + k, and no two partial
// products meet.
template <class T, class C>
void cmp_rows(const View& x, const View& y, uint64_t* o, int64_t n, C cmp) {
  alignas(64) uint8_t tmp[kChunk];
  map2<T>(x, y, tmp, n, [&](T a, T b) { return static_cast<uint8_t>(cmp(a, b)); });
  const int64_t nw = (n + 63) / 64;
  std::memset(tmp + n, 0, static_cast<size_t>(nw * 64 - n));
  for (int64_t w = 0; w < nw; ++w) {
    uint64_t word = 0;
    for (int j = 0; j < 8; ++j) {
      uint64_t b8;
      std::memcpy(&b8, tmp + w * 64 + j * 8, 8);
      word |= ((b8 * 0x0102040810204080ull) >> 56) << (8 * j);
    }
    o[w] = word;
  }
}

template <class T>
void cmp_op(BinOp op, const View& x, const View& y, uint64_t* o, int64_t n) {
  switch (op) {
    case BinOp::Eq: cmp_rows<T>(x, y, o, n, [](T a, T b) { return a == b; }); break;
    case BinOp::Neq: cmp_rows<T>(x, y, o, n, [](T a, T b) { return a != b; }); break;
    case BinOp::Lt: cmp_rows<T>(x, y, o, n, [](T a, T b) { return a < b; }); break;
    case BinOp::LtEq: cmp_rows<T>(x, y, o, n, [](T a, T b) { return a <= b; }); break;
    case BinOp::Gt: cmp_rows<T>(x, y, o, n, [](T a, T b) { return a > b; }); break;
    case BinOp::GtEq: cmp_rows<T>(x, y, o, n, [](T a, T b) { return a >= b; }); break;
    default: fault("internal error: entered unreachable code");
  }
}

// Where bit k of cond word w is set the element of `t`, else of `e`: a
// select by bit masks, not a branch, as the condition is data.
template <bool TS, bool ES, class T>
void select_t(const uint64_t* cw, int64_t n, const T* __restrict t, const T* __restrict e, T* __restrict o) {
  const int64_t nw = (n + 63) / 64;
  for (int64_t w = 0; w < nw; ++w) {
    const int64_t base = w * 64;
    const int64_t len = n - base < 64 ? n - base : 64;
    const uint64_t c = cw[w];
    if (c == kOnes && !TS && len == 64) {
      std::memcpy(o + base, t + base, 64 * sizeof(T));
    } else if (c == 0 && !ES && len == 64) {
      std::memcpy(o + base, e + base, 64 * sizeof(T));
    } else {
      for (int64_t k = 0; k < len; ++k) {
        const uint64_t tv = std::bit_cast<uint64_t>(t[TS ? 0 : base + k]);
        const uint64_t ev = std::bit_cast<uint64_t>(e[ES ? 0 : base + k]);
        const uint64_t m = uint64_t{0} - ((c >> k) & 1);
        o[base + k] = std::bit_cast<T>((tv & m) | (ev & ~m));
      }
    }
  }
}

template <class T>
void select_rows(const uint64_t* cw, int64_t n, const View& t, const View& e, T* o) {
  const T* tp = static_cast<const T*>(t.vals);
  const T* ep = static_cast<const T*>(e.vals);
  if (t.scalar && e.scalar) select_t<true, true>(cw, n, tp, ep, o);
  else if (t.scalar) select_t<true, false>(cw, n, tp, ep, o);
  else if (e.scalar) select_t<false, true>(cw, n, tp, ep, o);
  else select_t<false, false>(cw, n, tp, ep, o);
}

template <class F>
void map1_f64(const View& x, double* __restrict o, int64_t n, F f) {
  const double* __restrict p = x.f64();
  for (int64_t i = 0; i < n; ++i) o[i] = f(p[i]);
}

// Copies the n 8-byte values of a chunk to their output column. The
// output is far larger than the caches and only written here, so on x86 the
// stores bypass the caches: no line is read first only to be overwritten,
// and the inputs are not evicted by it. `src` is 64-byte aligned, and `dst`
// is wherever the chunk starts in a 64-byte aligned column.
void store_out(uint8_t* dst, const uint8_t* src, int64_t n) {
  int64_t i = 0;
#if defined(VARLOX_FUSED_AVX2_BODY)
  if ((reinterpret_cast<uintptr_t>(dst) & 31) == 0)
    for (; i + 4 <= n; i += 4)
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + 8 * i),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(src + 8 * i)));
#elif defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(dst) & 15) == 0)
    for (; i + 2 <= n; i += 2)
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 8 * i),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(src + 8 * i)));
#endif
  if (i < n) std::memcpy(dst + 8 * i, src + 8 * i, static_cast<size_t>(8 * (n - i)));
}

int64_t count_bits(const uint64_t* w, int64_t nw) {
  int64_t c = 0;
  for (int64_t k = 0; k < nw; ++k) c += __builtin_popcountll(w[k]);
  return c;
}

// static_cast<double>(x) (nearest, ties to even) in operations that
// vectorise, as there is no packed conversion from 64-bit integers before
// AVX-512. With the sign bit flipped, x + 2^63 = h * 2^32 + l (h, l < 2^32);
// both halves become doubles exactly through the bits of 2^84 + h * 2^32 and
// 2^52 + l, and the one rounding is that of the final sum, which is exactly
// x's.
inline double i64_to_f64(int64_t x) {
  const uint64_t u = static_cast<uint64_t>(x) ^ (uint64_t{1} << 63);
  const double hi = std::bit_cast<double>((u >> 32) | 0x4530000000000000ull) -
                    std::bit_cast<double>(uint64_t{0x4530000080000000ull});  // 2^84 + 2^63
  const double lo = std::bit_cast<double>((u & 0xFFFFFFFFull) | 0x4330000000000000ull) -
                    std::bit_cast<double>(uint64_t{0x4330000000000000ull});  // 2^52
  return hi + lo;
}

// Validity of a row-wise combination: null where either side is. Returns
// true (writing nothing) when every row is valid.
bool and_valid(const uint64_t* x, const uint64_t* y, uint64_t* v, int64_t nw) {
  if (x == nullptr && y == nullptr) return true;
  if (x == nullptr || y == nullptr) {
    std::memcpy(v, x != nullptr ? x : y, static_cast<size_t>(nw * 8));
    return false;
  }
  for (int64_t w = 0; w < nw; ++w) v[w] = x[w] & y[w];
  return false;
}

bool int_kernel(Op op, const View& a, const View& b, int64_t* o, int64_t n, const uint64_t* v) {
  switch (op) {
    case Op::AddI:
      // Wrapping sum; it overflowed when both operands differ in sign
      // from it.
      return int_op(a, b, o, n, v, [](int64_t x, int64_t y, uint64_t& code) {
        int64_t r = static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
        code = static_cast<uint64_t>((x ^ r) & (y ^ r)) >> 63;
        return r;
      });
    case Op::SubI:
      return int_op(a, b, o, n, v, [](int64_t x, int64_t y, uint64_t& code) {
        int64_t r = static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
        code = static_cast<uint64_t>((x ^ y) & (x ^ r)) >> 63;
        return r;
      });
    case Op::MulI:
      if (a.scalar) return mul_const(b, a.i64()[0], o, n, v);
      if (b.scalar) return mul_const(a, b.i64()[0], o, n, v);
      return int_op(a, b, o, n, v, [](int64_t x, int64_t y, uint64_t& code) {
        int64_t r;
        code = __builtin_mul_overflow(x, y, &r) ? 1u : 0u;
        return r;
      });
    case Op::RemI:
      return int_op(a, b, o, n, v, [](int64_t x, int64_t y, uint64_t& code) {
        int64_t d = safe_div(x, y, code);
        return x % d;
      });
    case Op::FloorDivI:
      return int_op(a, b, o, n, v, [](int64_t x, int64_t y, uint64_t& code) {
        int64_t d = safe_div(x, y, code);
        int64_t q = x / d;
        int64_t r = x % d;
        return q - static_cast<int64_t>((r != 0) & ((r < 0) != (d < 0)));
      });
    default:
      fault("typechecked arithmetic");
  }
}

// Runs `in` over the n rows of a chunk: operands a, b, c; the values go to
// `ov`, the validity words to `vw` unless every row is valid (`all`). False
// when a row that is not null raised.
bool run_instr(const Instr& in, const View& a, const View& b, const View& c, void* ov, uint64_t* vw, int64_t n,
               bool& all) {
  const int64_t nw = (n + 63) / 64;
  auto* oi = static_cast<int64_t*>(ov);
  auto* of = static_cast<double*>(ov);
  auto* ob = static_cast<uint64_t*>(ov);
  all = true;
  bool ok = true;
  switch (in.op) {
    case Op::ToF64: {
      all = and_valid(a.valid, nullptr, vw, nw);
      const int64_t* __restrict p = a.i64();
      for (int64_t i = 0; i < n; ++i) of[i] = i64_to_f64(p[i]);
      break;
    }
    case Op::AddI:
    case Op::SubI:
    case Op::MulI:
    case Op::RemI:
    case Op::FloorDivI: {
      all = and_valid(a.valid, b.valid, vw, nw);
      const uint64_t* v = all ? nullptr : vw;
      ok = int_kernel(in.op, a, b, oi, n, v);
      break;
    }
    case Op::AddF: all = and_valid(a.valid, b.valid, vw, nw); map2<double>(a, b, of, n, [](double x, double y) { return x + y; }); break;
    case Op::SubF: all = and_valid(a.valid, b.valid, vw, nw); map2<double>(a, b, of, n, [](double x, double y) { return x - y; }); break;
    case Op::MulF: all = and_valid(a.valid, b.valid, vw, nw); map2<double>(a, b, of, n, [](double x, double y) { return x * y; }); break;
    case Op::DivF: all = and_valid(a.valid, b.valid, vw, nw); map2<double>(a, b, of, n, [](double x, double y) { return x / y; }); break;
    case Op::RemF: all = and_valid(a.valid, b.valid, vw, nw); map2<double>(a, b, of, n, [](double x, double y) { return std::fmod(x, y); }); break;
    case Op::PowF: all = and_valid(a.valid, b.valid, vw, nw); map2<double>(a, b, of, n, [](double x, double y) { return std::pow(x, y); }); break;
    case Op::CmpI:
      all = and_valid(a.valid, b.valid, vw, nw);
      cmp_op<int64_t>(in.cmp, a, b, ob, n);
      break;
    case Op::CmpF:
      all = and_valid(a.valid, b.valid, vw, nw);
      cmp_op<double>(in.cmp, a, b, ob, n);
      break;
    case Op::And:
    case Op::Or: {
      // Kleene logic: a known false (and) or known true (or) side decides
      // the row even when the other side is null.
      const bool is_and = in.op == Op::And;
      const uint64_t* x = a.words();
      const uint64_t* y = b.words();
      if (a.valid == nullptr && b.valid == nullptr) {
        for (int64_t w = 0; w < nw; ++w) ob[w] = is_and ? x[w] & y[w] : x[w] | y[w];
        break;
      }
      all = false;
      for (int64_t w = 0; w < nw; ++w) {
        const uint64_t xv = a.valid ? a.valid[w] : kOnes, yv = b.valid ? b.valid[w] : kOnes;
        if (is_and) {
          const uint64_t valid = (xv & yv) | (xv & ~x[w]) | (yv & ~y[w]);
          ob[w] = x[w] & y[w] & valid;
          vw[w] = valid;
        } else {
          const uint64_t xt = xv & x[w], yt = yv & y[w];
          ob[w] = xt | yt;
          vw[w] = (xv & yv) | xt | yt;
        }
      }
      break;
    }
    case Op::Not:
      all = and_valid(a.valid, nullptr, vw, nw);
      for (int64_t w = 0; w < nw; ++w) ob[w] = ~a.words()[w];
      break;
    case Op::IsNull:
      for (int64_t w = 0; w < nw; ++w) ob[w] = a.valid ? ~a.valid[w] : 0;
      break;
    case Op::IsNotNull:
      for (int64_t w = 0; w < nw; ++w) ob[w] = a.valid ? a.valid[w] : kOnes;
      break;
    case Op::Select: {
      const View& cond = a;
      const View& t = b;
      const View& e = c;
      uint64_t cw[kWords];
      // A null condition picks the else branch.
      for (int64_t w = 0; w < nw; ++w) cw[w] = cond.words()[w] & (cond.valid ? cond.valid[w] : kOnes);
      if (t.valid != nullptr || e.valid != nullptr) {
        all = false;
        for (int64_t w = 0; w < nw; ++w)
          vw[w] = (cw[w] & (t.valid ? t.valid[w] : kOnes)) | (~cw[w] & (e.valid ? e.valid[w] : kOnes));
      }
      switch (in.type) {
        case Dt::I64: select_rows<int64_t>(cw, n, t, e, oi); break;
        case Dt::F64: select_rows<double>(cw, n, t, e, of); break;
        default:
          for (int64_t w = 0; w < nw; ++w) ob[w] = (cw[w] & t.words()[w]) | (~cw[w] & e.words()[w]);
          break;
      }
      break;
    }
    case Op::NegI:
    case Op::AbsI: {
      all = and_valid(a.valid, nullptr, vw, nw);
      const int64_t* __restrict p = a.i64();
      uint64_t any = 0;
      // Wrapping arithmetic in unsigned; a row holding the minimum fails
      // unless it is null.
      if (in.op == Op::NegI) {
        for (int64_t i = 0; i < n; ++i) {
          oi[i] = static_cast<int64_t>(0ull - static_cast<uint64_t>(p[i]));
          any |= static_cast<uint64_t>(p[i] == kMin);
        }
      } else {
        for (int64_t i = 0; i < n; ++i) {
          const uint64_t u = static_cast<uint64_t>(p[i]);
          oi[i] = static_cast<int64_t>(p[i] < 0 ? 0ull - u : u);
          any |= static_cast<uint64_t>(p[i] == kMin);
        }
      }
      if (any != 0)
        for (int64_t i = 0; i < n; ++i)
          if (p[i] == kMin && (all || bit_of(vw, i))) ok = false;
      break;
    }
    case Op::NegF: all = and_valid(a.valid, nullptr, vw, nw); map1_f64(a, of, n, [](double x) { return -x; }); break;
    case Op::AbsF: all = and_valid(a.valid, nullptr, vw, nw); map1_f64(a, of, n, [](double x) { return std::fabs(x); }); break;
    case Op::FloorF: all = and_valid(a.valid, nullptr, vw, nw); map1_f64(a, of, n, [](double x) { return std::floor(x); }); break;
    case Op::CeilF: all = and_valid(a.valid, nullptr, vw, nw); map1_f64(a, of, n, [](double x) { return std::ceil(x); }); break;
  }
  return ok;
}

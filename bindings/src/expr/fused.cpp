#include "expr/fused.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "expr/check.h"
#include "expr/column.h"
#include "expr/error.h"
#include "expr/eval.h"
#include "store/fault.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace varlox::expr {
namespace {

// Rows per chunk: a register of 8-byte values is 8 KiB, so the few live at
// once stay in the first-level cache next to the input chunks. A multiple of
// 64, so a chunk starts on a bitmap word.
constexpr int64_t kChunk = 1024;
constexpr int64_t kWords = kChunk / 64;
constexpr int64_t kRegBytes = kChunk * 8 + kWords * 8;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kOnes = ~uint64_t{0};

enum class Op : uint8_t {
  ToF64,
  AddI, SubI, MulI, RemI, FloorDivI,
  AddF, SubF, MulF, DivF, RemF, PowF,
  CmpI, CmpF,
  And, Or, Not, IsNull, IsNotNull,
  Select,
  NegI, AbsI, NegF, AbsF, FloorF, CeilF,
};

// Where an instruction reads an operand: a register, a leaf column (an input
// column or one evaluated up front) or a constant.
struct Arg {
  enum class Kind : uint8_t { None, Reg, Leaf, Const };
  Kind kind = Kind::None;
  Dt type = Dt::I64;
  int idx = 0;
};

struct Instr {
  Op op;
  BinOp cmp;
  Dt type;  // of the result
  Arg a, b, c;
  int dst;  // register, or -1: the output `out`
  int out;
};

// A leaf column and, for the current chunk, its validity words and (Bool)
// value words, read once per chunk however many instructions use them.
struct Leaf {
  ColumnRef col;
  uint64_t valid[kWords];
  uint64_t bits[kWords];
};

// A constant of a numeric or Bool type (never null).
struct Const {
  int64_t i = 0;
  double f = 0;
  uint64_t words[kWords] = {};
};

// An operand over the current chunk. Bool values are bitmap words; a
// numeric constant is a scalar (one element standing for every row).
struct View {
  const void* vals = nullptr;
  const uint64_t* valid = nullptr;  // null: every row is valid
  bool scalar = false;
  const int64_t* i64() const { return static_cast<const int64_t*>(vals); }
  const double* f64() const { return static_cast<const double*>(vals); }
  const uint64_t* words() const { return static_cast<const uint64_t*>(vals); }
};

struct NotFused {};

bool has_col(const Ex& n) {
  if (n.kind == Ex::Kind::Col) return true;
  return (n.a && has_col(*n.a)) || (n.b && has_col(*n.b)) || (n.c && has_col(*n.c));
}

inline bool bit_of(const uint64_t* w, int64_t i) { return (w[i >> 6] >> (i & 63)) & 1; }

namespace base {
#include "expr/fused_kernels.h"
}  // namespace base

// The same loops for CPUs with AVX2 (four doubles or i64 per instruction,
// 64-bit compares, per-lane shifts for the selects), picked at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VARLOX_FUSED_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#define VARLOX_FUSED_AVX2_BODY 1
namespace avx2 {
#include "expr/fused_kernels.h"
}  // namespace avx2
#undef VARLOX_FUSED_AVX2_BODY
#pragma GCC pop_options
#endif

struct Kernels {
  bool (*run_instr)(const Instr&, const View&, const View&, const View&, void*, uint64_t*, int64_t, bool&);
  void (*store_out)(uint8_t*, const uint8_t*, int64_t);
  int64_t (*count_bits)(const uint64_t*, int64_t);
};

Kernels pick_kernels(Fused::Isa isa) {
#if defined(VARLOX_FUSED_AVX2)
  if (isa == Fused::Isa::Best && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
    return {avx2::run_instr, avx2::store_out, avx2::count_bits};
#endif
  return {base::run_instr, base::store_out, base::count_bits};
}

}  // namespace

struct Fused::Impl {
  const Ctx& cols;
  std::string_view ctx;
  std::vector<Instr> prog;
  std::vector<std::unique_ptr<Leaf>> leaves;
  std::vector<Const> consts;
  std::vector<Dt> outs;
  int regs = 0;
  std::vector<int> free_regs;

  // Run state.
  const Kernels k;
  uint8_t* reg_mem = nullptr;
  uint8_t* out_tmp = nullptr;  // the chunk of an 8-byte output, before it is stored
  std::vector<char> reg_all_valid;
  std::vector<std::shared_ptr<Storage>> out_st;
  std::vector<int64_t> out_nulls;

  Impl(const Ctx& c, Isa isa) : cols(c), k(pick_kernels(isa)) {}

  void clear() {
    prog.clear();
    leaves.clear();
    consts.clear();
    outs.clear();
    regs = 0;
    free_regs.clear();
  }

  // ---- compiling ----

  int new_reg() {
    if (!free_regs.empty()) {
      int r = free_regs.back();
      free_regs.pop_back();
      return r;
    }
    return regs++;
  }

  void release(const Arg& a) {
    if (a.kind == Arg::Kind::Reg) free_regs.push_back(a.idx);
  }

  // The destination is taken before the operands are released, so no
  // instruction writes over its own operand.
  Arg emit(Op op, Dt t, Arg a, Arg b = {}, Arg c = {}, BinOp cmp = BinOp::Eq) {
    int d = new_reg();
    release(a);
    release(b);
    release(c);
    prog.push_back(Instr{op, cmp, t, a, b, c, d, -1});
    return {Arg::Kind::Reg, t, d};
  }

  Arg leaf(const ColumnRef& c) {
    if (c->offset != 0) throw NotFused{};
    for (size_t i = 0; i < leaves.size(); ++i)
      if (leaves[i]->col.get() == c.get()) return {Arg::Kind::Leaf, c->type, static_cast<int>(i)};
    auto l = std::make_unique<Leaf>();
    l->col = c;
    leaves.push_back(std::move(l));
    return {Arg::Kind::Leaf, c->type, static_cast<int>(leaves.size() - 1)};
  }

  Arg constant(const Column& c) {
    if (c.type == Dt::Utf8 || !c.is_valid(0)) throw NotFused{};
    Const k;
    switch (c.type) {
      case Dt::I64: k.i = c.i64()[0]; break;
      case Dt::F64: k.f = c.f64()[0]; break;
      default:
        for (uint64_t& w : k.words) w = c.bool_at(0) ? kOnes : 0;
        break;
    }
    consts.push_back(k);
    return {Arg::Kind::Const, c.type, static_cast<int>(consts.size() - 1)};
  }

  // A part the chunk loop has no instruction for, evaluated up front into a
  // column (or a constant) the program reads like an input. Never the root:
  // a tree that is all such work gains nothing from a pass.
  Arg opaque(const Ex& n, bool root) {
    if (root) throw NotFused{};
    Ev v = eval(ctx, n, cols);
    if (v.scalar) return constant(*v.col);
    return leaf(v.col);
  }

  // An operand read as f64: an i64 one converted to its nearest double, as
  // the node-at-a-time kernels read it.
  Arg as_f64(const Arg& a) {
    if (a.type == Dt::F64) return a;
    if (a.kind == Arg::Kind::Const) {
      Const k;
      k.f = static_cast<double>(consts[static_cast<size_t>(a.idx)].i);
      consts.push_back(k);
      return {Arg::Kind::Const, Dt::F64, static_cast<int>(consts.size() - 1)};
    }
    return emit(Op::ToF64, Dt::F64, a);
  }

  Arg compile(const Ex& n, bool root) {
    if (!has_col(n)) return opaque(n, root);  // a constant; eval folds it
    switch (n.kind) {
      case Ex::Kind::Col:
        if (root) throw NotFused{};
        return leaf(cols.columns[cols.lookup(ctx, n.text)]);
      case Ex::Kind::Unary:
        return compile_unary(n, root);
      case Ex::Kind::Binary:
        return compile_binary(n, root);
      case Ex::Kind::IfElse: {
        Dt tt = check(ctx, *n.b, cols);
        Dt te = check(ctx, *n.c, cols);
        if (tt == Dt::Utf8) return opaque(n, root);
        Arg c = compile(*n.a, false);
        Arg t = compile(*n.b, false);
        Arg e = compile(*n.c, false);
        if (is_numeric(tt) && tt != te) {
          t = as_f64(t);
          e = as_f64(e);
        }
        return emit(Op::Select, t.type, c, t, e);
      }
      case Ex::Kind::Cast: {
        Dt x = check(ctx, *n.a, cols);
        Dt target = n.to_f64 ? Dt::F64 : Dt::I64;
        if (x == target) return compile(*n.a, root);  // the operand as it is
        if (x == Dt::I64) return as_f64(compile(*n.a, false));
        return opaque(n, root);
      }
      case Ex::Kind::Round:
        if (check(ctx, *n.a, cols) == Dt::I64) return compile(*n.a, root);
        return opaque(n, root);
      default:
        return opaque(n, root);
    }
  }

  Arg compile_unary(const Ex& n, bool root) {
    switch (n.un) {
      case UnOp::Neg:
      case UnOp::Abs: {
        Arg x = compile(*n.a, false);
        bool neg = n.un == UnOp::Neg;
        if (x.type == Dt::I64) return emit(neg ? Op::NegI : Op::AbsI, Dt::I64, x);
        return emit(neg ? Op::NegF : Op::AbsF, Dt::F64, x);
      }
      case UnOp::Floor:
      case UnOp::Ceil:
        if (check(ctx, *n.a, cols) == Dt::I64) return compile(*n.a, root);  // integral already
        return emit(n.un == UnOp::Floor ? Op::FloorF : Op::CeilF, Dt::F64, compile(*n.a, false));
      case UnOp::Not:
        return emit(Op::Not, Dt::Bool, compile(*n.a, false));
      case UnOp::IsNull:
      case UnOp::IsNotNull:
        return emit(n.un == UnOp::IsNull ? Op::IsNull : Op::IsNotNull, Dt::Bool, compile(*n.a, false));
      default:
        return opaque(n, root);
    }
  }

  Arg compile_binary(const Ex& n, bool root) {
    const BinOp op = n.bin;
    if (op == BinOp::And || op == BinOp::Or) {
      Arg x = compile(*n.a, false);
      Arg y = compile(*n.b, false);
      return emit(op == BinOp::And ? Op::And : Op::Or, Dt::Bool, x, y);
    }
    if (is_comparison(op)) {
      if (!is_numeric(check(ctx, *n.a, cols)) || !is_numeric(check(ctx, *n.b, cols))) return opaque(n, root);
      Arg x = compile(*n.a, false);
      Arg y = compile(*n.b, false);
      if (x.type == Dt::I64 && y.type == Dt::I64) return emit(Op::CmpI, Dt::Bool, x, y, {}, op);
      x = as_f64(x);
      y = as_f64(y);
      return emit(Op::CmpF, Dt::Bool, x, y, {}, op);
    }
    if (op > BinOp::Pow) return opaque(n, root);  // text ops, fill_null
    Arg x = compile(*n.a, false);
    Arg y = compile(*n.b, false);
    // Two i64 operands stay integer except for division and power; anything
    // else computes in doubles.
    if (x.type == Dt::I64 && y.type == Dt::I64 && op != BinOp::Div && op != BinOp::Pow) {
      switch (op) {
        case BinOp::Add: return emit(Op::AddI, Dt::I64, x, y);
        case BinOp::Sub: return emit(Op::SubI, Dt::I64, x, y);
        case BinOp::Mul: return emit(Op::MulI, Dt::I64, x, y);
        case BinOp::Rem: return emit(Op::RemI, Dt::I64, x, y);
        case BinOp::FloorDiv: return emit(Op::FloorDivI, Dt::I64, x, y);
        default: fault("typechecked arithmetic");
      }
    }
    varlox::check(op != BinOp::FloorDiv, "typechecked floordiv");
    x = as_f64(x);
    y = as_f64(y);
    switch (op) {
      case BinOp::Add: return emit(Op::AddF, Dt::F64, x, y);
      case BinOp::Sub: return emit(Op::SubF, Dt::F64, x, y);
      case BinOp::Mul: return emit(Op::MulF, Dt::F64, x, y);
      case BinOp::Div: return emit(Op::DivF, Dt::F64, x, y);
      case BinOp::Rem: return emit(Op::RemF, Dt::F64, x, y);
      case BinOp::Pow: return emit(Op::PowF, Dt::F64, x, y);
      default: fault("typechecked arithmetic");
    }
  }

  // ---- running ----

  uint8_t* reg_base(int r) const { return reg_mem + static_cast<int64_t>(r) * kRegBytes; }

  View view(const Arg& a, int64_t start) const {
    View v;
    switch (a.kind) {
      case Arg::Kind::Reg: {
        uint8_t* p = reg_base(a.idx);
        v.vals = p;
        if (!reg_all_valid[static_cast<size_t>(a.idx)]) v.valid = reinterpret_cast<const uint64_t*>(p + kChunk * 8);
        break;
      }
      case Arg::Kind::Leaf: {
        const Leaf& l = *leaves[static_cast<size_t>(a.idx)];
        const Column& c = *l.col;
        if (c.validity != nullptr) v.valid = l.valid;
        switch (c.type) {
          case Dt::I64: v.vals = c.i64() + start; break;
          case Dt::F64: v.vals = c.f64() + start; break;
          case Dt::Bool: v.vals = l.bits; break;
          case Dt::Utf8: break;  // only its validity is read
        }
        break;
      }
      case Arg::Kind::Const: {
        const Const& k = consts[static_cast<size_t>(a.idx)];
        switch (a.type) {
          case Dt::I64: v.vals = &k.i; v.scalar = true; break;
          case Dt::F64: v.vals = &k.f; v.scalar = true; break;
          default: v.vals = k.words; break;
        }
        break;
      }
      case Arg::Kind::None:
        break;
    }
    return v;
  }

  void load_leaves(int64_t start) {
    const int64_t rows = cols.rows;
    const int64_t w0 = start / 64;
    const int64_t nw = ((rows - start < kChunk ? rows - start : kChunk) + 63) / 64;
    for (auto& lp : leaves) {
      Leaf& l = *lp;
      const Column& c = *l.col;
      if (c.validity != nullptr)
        for (int64_t w = 0; w < nw; ++w) l.valid[w] = bit_word(c.validity, w0 + w, rows);
      if (c.type == Dt::Bool)
        for (int64_t w = 0; w < nw; ++w) l.bits[w] = bit_word(c.bits(), w0 + w, rows);
    }
  }

  // Runs one instruction over rows [start, start + n); false when a row
  // that is not null raised.
  bool exec(const Instr& in, int64_t start, int64_t n) {
    const int64_t nw = (n + 63) / 64;
    const View a = view(in.a, start);
    const View b = view(in.b, start);
    void* ov;
    uint64_t* vw;
    if (in.dst >= 0) {
      uint8_t* p = reg_base(in.dst);
      ov = p;
      vw = reinterpret_cast<uint64_t*>(p + kChunk * 8);
    } else {
      Storage& st = *out_st[static_cast<size_t>(in.out)];
      if (in.type == Dt::Bool) ov = reinterpret_cast<uint64_t*>(st.values) + start / 64;
      else ov = out_tmp;  // then streamed to the column
      vw = reinterpret_cast<uint64_t*>(st.validity) + start / 64;
    }
    bool all = true;  // every row of the result valid (vw untouched)
    if (!k.run_instr(in, a, b, view(in.c, start), ov, vw, n, all)) return false;
    if (in.dst >= 0) {
      reg_all_valid[static_cast<size_t>(in.dst)] = all;
      return true;
    }
    // An output: every validity word written, bits past the last row clear.
    if (in.type != Dt::Bool) k.store_out(out_st[static_cast<size_t>(in.out)]->values + 8 * start, out_tmp, n);
    if (all)
      for (int64_t w = 0; w < nw; ++w) vw[w] = kOnes;
    if (n & 63) {
      const uint64_t tail = (uint64_t{1} << (n & 63)) - 1;
      vw[nw - 1] &= tail;
      if (in.type == Dt::Bool) static_cast<uint64_t*>(ov)[nw - 1] &= tail;
    }
    out_nulls[static_cast<size_t>(in.out)] += n - k.count_bits(vw, nw);
    return true;
  }

  std::optional<std::vector<ColumnRef>> run() {
    const int64_t rows = cols.rows;
    reg_mem = alloc_bytes(kRegBytes * (regs + 1));
    out_tmp = reg_mem + kRegBytes * regs;
    reg_all_valid.assign(static_cast<size_t>(regs), 1);
    out_st.clear();
    out_nulls.assign(outs.size(), 0);
    for (Dt t : outs) {
      auto st = std::make_shared<Storage>();
      st->values = alloc_bytes(t == Dt::Bool ? bitmap_bytes(rows) : 8 * rows);
      st->validity = alloc_bytes(bitmap_bytes(rows));
      out_st.push_back(std::move(st));
    }
    bool ok = true;
    try {
      for (int64_t start = 0; start < rows && ok; start += kChunk) {
        const int64_t n = rows - start < kChunk ? rows - start : kChunk;
        load_leaves(start);
        for (const Instr& in : prog)
          if (!exec(in, start, n)) {
            ok = false;
            break;
          }
      }
    } catch (...) {
      free_bytes(reg_mem);
      reg_mem = nullptr;
      throw;
    }
#if defined(__SSE2__)
    _mm_sfence();  // the streamed stores are ordered before the columns are handed on
#endif
    free_bytes(reg_mem);
    reg_mem = nullptr;
    std::optional<std::vector<ColumnRef>> res;
    if (ok) {
      res.emplace();
      for (size_t k = 0; k < outs.size(); ++k) {
        auto c = std::make_shared<Column>();
        c->type = outs[k];
        c->length = rows;
        Storage& st = *out_st[k];
        c->values = st.values;
        if (out_nulls[k] == 0) {
          free_bytes(st.validity);
          st.validity = nullptr;
        } else {
          c->validity = st.validity;
          c->null_count = out_nulls[k];
        }
        c->keep = out_st[k];
        res->push_back(std::move(c));
      }
    }
    out_st.clear();
    clear();
    return res;
  }
};

Fused::Fused(const Ctx& cols, Isa isa) : impl_(std::make_unique<Impl>(cols, isa)) {}
Fused::~Fused() = default;

bool Fused::empty() const { return impl_->outs.empty(); }

bool Fused::add(std::string_view ctx, const Ex& node) {
  Impl& m = *impl_;
  if (m.cols.rows == 0) return false;
  const size_t prog = m.prog.size(), leaves = m.leaves.size(), consts = m.consts.size();
  const int regs = m.regs;
  const std::vector<int> free_regs = m.free_regs;
  try {
    m.ctx = ctx;
    Arg r = m.compile(node, true);
    varlox::check(r.kind == Arg::Kind::Reg && !m.prog.empty() && m.prog.back().dst == r.idx, "fused root");
    // The root instruction writes the output column directly.
    m.free_regs.push_back(r.idx);
    m.prog.back().dst = -1;
    m.prog.back().out = static_cast<int>(m.outs.size());
    m.outs.push_back(r.type);
    return true;
  } catch (const NotFused&) {
  } catch (const Error&) {
  }
  m.prog.resize(prog);
  m.leaves.resize(leaves);
  m.consts.resize(consts);
  m.regs = regs;
  m.free_regs = free_regs;
  return false;
}

std::optional<std::vector<ColumnRef>> Fused::run() { return impl_->run(); }

}  // namespace varlox::expr

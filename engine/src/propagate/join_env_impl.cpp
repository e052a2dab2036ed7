#include "propagate/join_env_impl.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "propagate/alpha_test.h"
#include "values/value_cmp.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// A join equality: an Eq comparison with a bound field of another position.
bool is_join_eq(const CompiledPattern& p, const Test& t) {
  return t.kind == Test::Kind::Cmp && t.op == CmpOp::Eq && t.operand.is_field() &&
         !(p.pos && *p.pos == t.operand.pos);
}

const Test* first_temporal(const CompiledPattern& p) {
  for (const CompiledCmp& c : p.cmps)
    if (c.test.kind == Test::Kind::Temporal) return &c.test;
  return nullptr;
}

FactId at(const network::Tuple& t, uint32_t pos) {
  check(pos < t.size(), "tuple position out of range");
  return t[pos];
}

// The stored cell of a fact's field, read in place.
struct Cell {
  const store::Column* col;
  uint32_t row;
};

Cell cell_of(const store::FactStore& st, FactId f, uint32_t field) {
  const store::FactRecord& r = st.record(f);
  const store::TypeData& d = st.data[r.type.v];
  check(field < d.columns.size() && r.row < d.rows, "fact cell out of range");
  return Cell{&d.columns[field], r.row};
}

inline bool cell_null(Cell c) { return c.col->validity && !(*c.col->validity)[c.row]; }

// A stored cell read in place when it is a non-null integer (null otherwise).
const int64_t* int_cell(const store::TypeData& d, uint32_t field, uint32_t row) {
  check(field < d.columns.size() && row < d.rows, "fact cell out of range");
  const store::Column& col = d.columns[field];
  const auto* v = std::get_if<0>(&col.cells);
  if (!v || (col.validity && !(*col.validity)[row])) return nullptr;
  return &(*v)[row];
}

// Compares two stored cells as the value comparison would, without copying
// them out (a text copy per test dominates join tests over text keys).
// Answers only for two non-null cells of one kind among integer, text and
// boolean, where the comparison is the plain order of that kind; anything
// else (nulls, doubles, decimals, mixed kinds) is left to the caller.
std::optional<bool> cmp_cells(Cell a, uint8_t op, Cell b) {
  const store::Column::Cells& ca = a.col->cells;
  const store::Column::Cells& cb = b.col->cells;
  if (ca.index() != cb.index() || cell_null(a) || cell_null(b)) return std::nullopt;
  if (const auto* x = std::get_if<0>(&ca)) {
    const int64_t l = (*x)[a.row], r = (*std::get_if<0>(&cb))[b.row];
    return apply_cmp_code(op, l <=> r);
  }
  if (const auto* x = std::get_if<2>(&ca)) {
    const std::string_view l = (*x)[a.row];
    const std::string_view r = (*std::get_if<2>(&cb))[b.row];
    if (op == 0) return l == r;
    if (op == 1) return l != r;
    // Byte-wise order (as unsigned char), as the value comparison orders texts.
    return apply_cmp_code(op, l.compare(r) <=> 0);
  }
  if (const auto* x = std::get_if<3>(&ca)) {
    const int l = (*x)[a.row] != 0, r = (*std::get_if<3>(&cb))[b.row] != 0;
    return apply_cmp_code(op, l <=> r);
  }
  return std::nullopt;
}

// Whether two texts are equal. Join keys are mostly short names: up to
// sixteen bytes are compared by two overlapping loads within each text
// instead of a call.
inline bool text_eq(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto load8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto load4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return load8(x) == load8(y) && load8(x + n - 8) == load8(y + n - 8);
  }
  if (n >= 4) return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
  if (n == 0) return true;
  return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
}

// Two doubles compared as the value comparison compares them: in their
// plain order, with a NaN on either side false for every operator (Ne too).
inline bool f64_cmp_code(uint8_t op, double l, double r) {
  if (std::isnan(l) || std::isnan(r)) return false;
  switch (op) {
    case 0: return l == r;
    case 1: return l != r;
    case 2: return l < r;
    case 3: return l <= r;
    case 4: return l > r;
    default: return l >= r;
  }
}

// The same for a cell against a literal.
std::optional<bool> cmp_cell_lit(Cell a, uint8_t op, const Value& lit) {
  if (cell_null(a)) return std::nullopt;
  const store::Column::Cells& ca = a.col->cells;
  if (const auto* x = std::get_if<0>(&ca)) {
    if (const int64_t* y = lit.if_i64()) {
      const int64_t l = (*x)[a.row];
      return apply_cmp_code(op, l <=> *y);
    }
    return std::nullopt;
  }
  if (const auto* x = std::get_if<2>(&ca)) {
    if (const std::string* y = lit.if_str()) {
      const std::string_view l = (*x)[a.row];
      if (op == 0) return l == *y;
      if (op == 1) return l != *y;
      return apply_cmp_code(op, l.compare(*y) <=> 0);
    }
    return std::nullopt;
  }
  if (const auto* x = std::get_if<3>(&ca)) {
    if (const bool* y = lit.if_bool()) return apply_cmp_code(op, int((*x)[a.row] != 0) <=> int(*y));
    return std::nullopt;
  }
  return std::nullopt;
}

// Makes an empty key sized once for every equality-join value of the
// pattern (a key of two or three values would otherwise grow twice).
void reserve_key(network::Key& key, const CompiledPattern& p) {
  std::size_t n = 0;
  for (const CompiledCmp& c : p.cmps) n += is_join_eq(p, c.test);
  key.emplace();
  key->reserve(n);
}

// The value hash of a key as it is built (see KeyVals::vhash_seed): the
// hash so far, and its class, which the first null or inexact value settles.
struct KeyHash {
  uint64_t h;
  uint8_t st = network::KeyVals::kExact;
  void add(uint64_t part) {
    if (st == network::KeyVals::kExact) h = network::KeyVals::vhash_step(h, part);
  }
  void settle(uint8_t s) {
    if (st == network::KeyVals::kExact) st = s;
  }
};

// Writes a stored cell into a (null) key value in place: no value is built
// and then moved, and a text is copied straight from its column. The cell's
// part of the key's hash is folded in on the way, while its kind is known.
// Kept inline in the key builders, which run once per keyed tuple or fact.
[[gnu::always_inline]] inline void put_cell(Value& v, Cell c, KeyHash& kh) {
  if (cell_null(c)) return kh.settle(network::KeyVals::kNever);
  Value::Repr& r = v.repr();
  const store::Column::Cells& cells = c.col->cells;
  if (const auto* x = std::get_if<2>(&cells)) {
    const std::string_view t = (*x)[c.row];
    // Built straight in the value's storage: `emplace` would copy the text
    // into a temporary first and move it in. The null held before needs no
    // destruction; a failed copy leaves an integer, as the key is dropped.
    static_assert(std::is_trivially_destructible_v<store::Null>);
    std::destroy_at(&r);
    try {
      std::construct_at(&r, std::in_place_index<2>, t);
    } catch (...) {
      std::construct_at(&r);
      throw;
    }
    kh.add(network::KeyVals::vhash_text(t));
  } else if (const auto* x = std::get_if<0>(&cells)) {
    r.emplace<0>((*x)[c.row]);
    kh.add(network::KeyVals::vhash_i64((*x)[c.row]));
  } else if (const auto* x = std::get_if<1>(&cells)) {
    r.emplace<1>((*x)[c.row]);
    kh.settle(network::KeyVals::kInexact);
  } else if (const auto* x = std::get_if<3>(&cells)) {
    r.emplace<3>((*x)[c.row] != 0);
    kh.add(network::KeyVals::vhash_bool((*x)[c.row] != 0));
  } else {
    const store::DecCells& d = std::get<4>(cells);
    r.emplace<5>(store::Dec{d.u[c.row], d.s[c.row]});
    kh.settle(network::KeyVals::kInexact);
  }
}

// The key of a pattern with a planned equality key: one value per source,
// read from the left tuple (`left`) or from the right fact, whose row is
// looked up once for all its values. The key leaves with its value hash.
[[gnu::hot]]
network::Key planned_key(const store::FactStore& st, const CompiledPattern& p, const network::Tuple* left,
                         FactId right) {
  // Built engaged from the start: an empty optional of a key is made by
  // clearing all of its storage, the values' space included.
  if (p.eq_key.empty()) return std::nullopt;
  network::Key key(std::in_place);
  network::KeyVals& k = *key;
  k.reserve(p.eq_key.size());
  KeyHash kh{network::KeyVals::vhash_seed(p.eq_key.size())};
  if (left) {
    for (const CompiledPattern::EqKeySrc& s : p.eq_key)
      put_cell(k.emplace_back(), cell_of(st, at(*left, s.pos), s.field), kh);
  } else {
    const store::FactRecord& r = st.record(right);
    const store::TypeData& d = st.data[r.type.v];
    check(r.row < d.rows, "fact cell out of range");
    for (const CompiledPattern::EqKeySrc& s : p.eq_key) {
      check(s.own_field < d.columns.size(), "fact cell out of range");
      put_cell(k.emplace_back(), Cell{&d.columns[s.own_field], r.row}, kh);
    }
  }
  k.set_vhash(kh.h, kh.st);
  return key;
}

int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

// The Allen relations over the event clock's intervals. Defined weak: the
// event-clock code may provide the engine's own definition, which then wins.
// Differences are taken in 128 bits, so no bound or timestamp can overflow.
__attribute__((weak)) bool eval_allen(uint8_t op, std::span<const int64_t> bounds, int64_t s1, int64_t e1,
                                      int64_t s2, int64_t e2) {
  using W = __int128;
  const size_t n = bounds.size();
  auto b = [&](size_t i) -> W { return i < n ? W{bounds[i]} : W{0}; };
  auto abs_w = [](W x) { return x < 0 ? -x : x; };
  const W m = n >= 1 ? b(0) : W{0};
  const W max = W{std::numeric_limits<int64_t>::max()};
  const W S1 = s1, E1 = e1, S2 = s2, E2 = e2;
  // Overlaps/OverlappedBy and During/Includes share their bound rules.
  auto range = [&](W& lo, W& hi) {
    if (n == 1) {
      lo = 1;
      hi = b(0);
    } else if (n == 2) {
      lo = b(0);
      hi = b(1);
    } else {
      lo = 1;
      hi = max;
    }
  };
  switch (op) {
    case drl::AllenOp::Before: return b(0) <= S2 - E1 && S2 - E1 <= b(1);
    case drl::AllenOp::Coincides: {
      W p = 0, q = 0;
      if (n == 1) p = q = b(0);
      if (n == 2) {
        p = b(0);
        q = b(1);
      }
      return abs_w(S2 - S1) <= p && abs_w(E2 - E1) <= q;
    }
    case drl::AllenOp::Meets: return abs_w(S2 - E1) <= m;
    case drl::AllenOp::MetBy: return abs_w(S1 - E2) <= m;
    case drl::AllenOp::Overlaps: {
      W lo, hi;
      range(lo, hi);
      return S1 < S2 && S2 < E1 && E1 < E2 && lo <= E1 - S2 && E1 - S2 <= hi;
    }
    case drl::AllenOp::OverlappedBy: {
      W lo, hi;
      range(lo, hi);
      return S2 < S1 && S1 < E2 && E2 < E1 && lo <= E2 - S1 && E2 - S1 <= hi;
    }
    case drl::AllenOp::During:
    case drl::AllenOp::Includes: {
      W lo1, hi1;
      range(lo1, hi1);
      W lo2 = lo1, hi2 = hi1;
      if (n == 4) {
        lo1 = b(0);
        hi1 = b(1);
        lo2 = b(2);
        hi2 = b(3);
      }
      if (op == drl::AllenOp::During) return lo1 <= S1 - S2 && S1 - S2 <= hi1 && lo2 <= E2 - E1 && E2 - E1 <= hi2;
      return lo1 <= S2 - S1 && S2 - S1 <= hi1 && lo2 <= E1 - E2 && E1 - E2 <= hi2;
    }
    case drl::AllenOp::Starts: return E1 < E2 && abs_w(S1 - S2) <= m;
    case drl::AllenOp::StartedBy: return E2 < E1 && abs_w(S1 - S2) <= m;
    case drl::AllenOp::Finishes: return S2 < S1 && abs_w(E1 - E2) <= m;
    case drl::AllenOp::FinishedBy: return S1 < S2 && abs_w(E1 - E2) <= m;
    default:  // After, and any code above 12
      return b(0) <= S1 - E2 && S1 - E2 <= b(1);
  }
}

JoinEnvImpl::JoinEnvImpl(const store::FactStore& store, const CompiledRule& rule, uint64_t counter,
                         bool admit_expired, InterruptPoll* interrupt)
    : network::JoinEnv(counter, admit_expired, interrupt), store_(store), rule_(rule) {
  // `is_expired` below is membership in this set: the nodes read it directly.
  expired_set = &store.expired;
}

const CompiledPattern& JoinEnvImpl::pattern(std::size_t node_idx) const {
  check(node_idx + 1 < rule_.patterns.size(), "node index beyond the rule's patterns");
  return rule_.patterns[node_idx + 1];
}

// Asked for every candidate pair of a join; the set is usually empty.
bool JoinEnvImpl::is_expired(FactId f) const { return !store_.expired.empty() && store_.expired.count(f) != 0; }

bool JoinEnvImpl::check_tests(const CompiledPattern& p, const network::Tuple& left, FactId fact,
                              std::optional<uint32_t> skip) const {
  TupleView tv(left.data(), left.size());
  // The tested fact's cells are all read from one row of one type.
  const store::FactRecord& own_rec = store_.record(fact);
  const store::TypeData& own_data = store_.data[own_rec.type.v];
  check(own_rec.row < own_data.rows, "fact cell out of range");
  auto own_cell = [&](uint32_t field) {
    check(field < own_data.columns.size(), "fact cell out of range");
    return Cell{&own_data.columns[field], own_rec.row};
  };
  for (uint32_t i = 0; i < p.cmps.size(); ++i) {
    if (skip && *skip == i) continue;
    const CompiledCmp& c = p.cmps[i];
    const Test& t = c.test;
    switch (t.kind) {
      case Test::Kind::Arith: {
        Value l = eval_aexpr(t.lhs, store_, fact, tv, p.pos);
        Value r = eval_aexpr(t.rhs, store_, fact, tv, p.pos);
        if (!eval_acmp(t.op, l, r, t.dbl, t.dec)) return false;
        break;
      }
      case Test::Kind::Group:
        if (eval_gexpr(*t.group, store_, fact, tv, p.pos) != Tri::True) return false;
        break;
      case Test::Kind::Cmp: {
        const uint8_t op = static_cast<uint8_t>(t.op);
        if (t.operand.is_lit()) {
          if (std::optional<bool> r = cmp_cell_lit(own_cell(c.field), op, t.operand.lit)) {
            if (!*r) return false;
            break;
          }
          Value own = store_.value(fact, c.field);
          if (own.is_null() || !eval_cmp(own, t.op, t.operand.lit)) return false;
        } else if (t.operand.is_field()) {
          FactId o = (p.pos && *p.pos == t.operand.pos) ? fact : at(left, t.operand.pos);
          if (std::optional<bool> r =
                  cmp_cells(own_cell(c.field), op, cell_of(store_, o, t.operand.field))) {
            if (!*r) return false;
            break;
          }
          if (!cmp_bound(store_.value(fact, c.field), t.op, store_.value(o, t.operand.field))) return false;
        }
        break;
      }
      case Test::Kind::Temporal: {
        Value own_ts = store_.temporal_ts(fact, c.field);
        FactId anchor = at(left, t.anchor_pos);
        Value an_ts = store_.temporal_ts(anchor, t.anchor_ts_field);
        if (!own_ts.is_i64() || !an_ts.is_i64()) return false;
        int64_t own_d = 0, an_d = 0;
        if (t.own_duration) {
          Value d = store_.value(fact, *t.own_duration);
          if (d.is_i64()) own_d = d.as_i64();
        }
        if (t.anchor_duration) {
          Value d = store_.value(anchor, *t.anchor_duration);
          if (d.is_i64()) an_d = d.as_i64();
        }
        int64_t s1 = own_ts.as_i64(), s2 = an_ts.as_i64();
        if (!eval_allen(t.allen, t.bounds, s1, wrap_add(s1, own_d), s2, wrap_add(s2, an_d))) return false;
        break;
      }
      default:
        if (!eval_alpha_test(store_.value(fact, c.field), t)) return false;
        break;
    }
  }
  return true;
}

// The tests of a pattern with plain tests (see CompiledPattern::plain_tests),
// but test `skip`, answered from the columns as cmp_cells and cmp_cell_lit
// would; nullopt at the first null cell, or a cell not of the planned kind,
// which the general loop then answers.
[[gnu::hot]]
std::optional<bool> JoinEnvImpl::plain_tests(const CompiledPattern& p, const network::Tuple& left, FactId fact,
                                             uint32_t skip) const {
  using PT = CompiledPattern::PlainTest;
  const store::FactRecord& own_rec = store_.record(fact);
  const store::TypeData& own_data = store_.data[own_rec.type.v];
  const uint32_t own_row = own_rec.row;
  const store::Column* const own_cols = own_data.columns.data();
  const std::size_t own_ncols = own_data.columns.size();
  check(own_row < own_data.rows, "fact cell out of range");
  // The other fact of the last bound test: tests on two fields of one
  // earlier fact look it up once.
  uint32_t b_pos = UINT32_MAX;
  const store::TypeData* b_data = nullptr;
  uint32_t b_row = 0;
  const uint32_t n = static_cast<uint32_t>(p.plain_tests.size());
  for (uint32_t i = 0; i < n; ++i) {
    if (i == skip) continue;
    const PT& t = p.plain_tests[i];
    check(t.own_field < own_ncols, "fact cell out of range");
    const store::Column& a = own_cols[t.own_field];
    if (a.cells.index() != t.kind || (a.validity && !(*a.validity)[own_row])) return std::nullopt;
    if (t.other == PT::Other::Lit) {
      const Value& lit = p.cmps[i].test.operand.lit;
      bool r;
      if (t.kind == 0) r = apply_cmp_code(t.op, std::get<0>(a.cells)[own_row] <=> *lit.if_i64());
      else if (t.kind == 1) r = f64_cmp_code(t.op, std::get<1>(a.cells)[own_row], *lit.if_f64());
      else if (t.kind == 2) r = apply_cmp_code(t.op, std::get<2>(a.cells)[own_row].compare(*lit.if_str()) <=> 0);
      else r = apply_cmp_code(t.op, int(std::get<3>(a.cells)[own_row] != 0) <=> int(*lit.if_bool()));
      if (!r) return false;
      continue;
    }
    const store::Column* b;
    uint32_t row;
    if (t.other == PT::Other::Own) {
      check(t.field < own_ncols, "fact cell out of range");
      b = &own_cols[t.field];
      row = own_row;
    } else {
      if (t.pos != b_pos) {
        const store::FactRecord& r = store_.record(at(left, t.pos));
        b_data = &store_.data[r.type.v];
        b_row = r.row;
        b_pos = t.pos;
        check(b_row < b_data->rows, "fact cell out of range");
      }
      check(t.field < b_data->columns.size(), "fact cell out of range");
      b = &b_data->columns[t.field];
      row = b_row;
    }
    if (b->cells.index() != t.kind || (b->validity && !(*b->validity)[row])) return std::nullopt;
    // The kinds were checked above: the cells are read without a second check.
    if (t.kind == 2) {
      const std::string_view l = (*std::get_if<2>(&a.cells))[own_row];
      const std::string_view r = (*std::get_if<2>(&b->cells))[row];
      const bool eq = text_eq(l, r);
      if (t.op == 0) {
        if (!eq) return false;
      } else if (t.op == 1) {
        if (eq) return false;
      } else if (!apply_cmp_code(t.op, l.compare(r) <=> 0)) {
        return false;
      }
    } else if (t.kind == 0) {
      const int64_t l = (*std::get_if<0>(&a.cells))[own_row], r = (*std::get_if<0>(&b->cells))[row];
      if (!apply_cmp_code(t.op, l <=> r)) return false;
    } else if (t.kind == 1) {
      if (!f64_cmp_code(t.op, (*std::get_if<1>(&a.cells))[own_row], (*std::get_if<1>(&b->cells))[row])) return false;
    } else {
      const int l = (*std::get_if<3>(&a.cells))[own_row] != 0, r = (*std::get_if<3>(&b->cells))[row] != 0;
      if (!apply_cmp_code(t.op, l <=> r)) return false;
    }
  }
  return true;
}

// An evaluation a due timer started admits expired events (a timer that came
// due before its tuple's events expired still lets the tuple through), but
// only beside the facts that were live with them: a fact inserted once an
// event had expired never met it, whichever side of the pair holds which.
// The left tuple's facts are read at the positions of its plain patterns:
// an accumulate's result, a query's row and the initial fact are made by the
// engine, whatever their ids say.
[[gnu::cold, gnu::noinline]]
bool JoinEnvImpl::never_met(std::size_t node_idx, const network::Tuple& left, FactId right) const {
  for (FactId f : left)
    if (store_.inserted_after_expiry(right, f)) return true;
  if (!store_.expired.contains(right)) return false;
  for (std::size_t j = 0; j <= node_idx && j < rule_.patterns.size(); ++j) {
    const CompiledPattern& q = rule_.patterns[j];
    if (!q.pos || *q.pos >= left.size() || q.kind != CeKind::Positive || q.acc || q.qce) continue;
    const FactId f = left[*q.pos];
    if (store_.inserted_after_expiry(f, right) && f.v < store_.fact_count() &&
        store_.schema(store_.type_of(f)).name != "InitialFact")
      return true;
  }
  return false;
}

[[gnu::hot]]
bool JoinEnvImpl::allowed(std::size_t node_idx, const network::Tuple& left, FactId right) const {
  tick();
  if (admit_expired && !store_.expired.empty() && never_met(node_idx, left, right)) [[unlikely]]
    return false;
  const CompiledPattern& p = pattern(node_idx);
  // A pattern without tests (one that only binds) allows every pair.
  if (p.cmps.empty()) return true;
  if (!p.plain_tests.empty())
    if (std::optional<bool> r = plain_tests(p, left, right, UINT32_MAX)) return *r;
  return check_tests(p, left, right, std::nullopt);
}

// The plain tests of a pattern over a run of pairs, a test at a time: the
// rows of the right facts and of each earlier fact a test reads are
// gathered once, then each test runs down the pairs still standing. A pair
// answers as `allowed` does: false at its first failing test, and a pair
// meeting a null cell before that is left to the general loop (as
// plain_tests leaves it). Anything the columns cannot answer for every pair
// alike (facts of another type than the first pair's, a column of another
// kind than planned) sends the whole run pair by pair.
void JoinEnvImpl::allowed_runs(std::size_t node_idx, std::span<const network::Tuple* const> lefts,
                               std::span<const uint32_t> at_, std::span<const FactId> rights, uint8_t* ok,
                               bool by_int_key) const {
  using PT = CompiledPattern::PlainTest;
  const CompiledPattern& p = pattern(node_idx);
  const std::size_t n = rights.size();
  check(at_.size() == lefts.size() + 1 && (lefts.empty() || at_.back() == n), "pair runs out of range");
  if (!pair_kernels || n == 0 || p.cmps.empty() || p.plain_tests.empty() ||
      (admit_expired && !store_.expired.empty())) {
    network::JoinEnv::allowed_runs(node_idx, lefts, at_, rights, ok, by_int_key);
    return;
  }
  // The tests a pair cannot fail are not asked: one of the right fact alone
  // (against a literal or another of its fields), which the fact met, cells
  // not null, to enter right memory; and the equality of the one-field
  // integer key the pairs were found by. The others answer as before: the
  // first failing one, or the first meeting a null, is the same.
  boost::container::small_vector<uint32_t, 8> asked;
  for (uint32_t ti = 0; ti < p.plain_tests.size(); ++ti) {
    const PT& t = p.plain_tests[ti];
    if (t.other != PT::Other::Bound) continue;
    const bool key_test = by_int_key && p.eq_key_ready && p.eq_key.size() == 1 && t.kind == 0 && t.op == 0 &&
                          t.pos == p.eq_key[0].pos && t.field == p.eq_key[0].field &&
                          t.own_field == p.eq_key[0].own_field;
    if (!key_test) asked.push_back(ti);
  }
  if (asked.empty()) {
    std::fill(ok, ok + n, uint8_t{1});
    tick(n);
    return;
  }
  // The records and cells of a large batch lie far apart: each is loaded a
  // stretch ahead of its use, so that the misses overlap.
  constexpr std::size_t kAhead = 16;
  auto fetch_record = [&](FactId f) {
    if (f.v < store_.facts.size()) __builtin_prefetch(store_.facts.data() + f.v);
  };
  // Rows of the right facts, all of the first pair's type.
  std::vector<uint32_t> own_rows(n);
  const TypeId own_type = store_.record(rights[0]).type;
  check(own_type.v < store_.data.size(), "fact type out of range");
  const store::TypeData& own_data = store_.data[own_type.v];
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) fetch_record(rights[k + kAhead]);
    const store::FactRecord& r = store_.record(rights[k]);
    if (r.type != own_type || r.row >= own_data.rows) {
      network::JoinEnv::allowed_runs(node_idx, lefts, at_, rights, ok, by_int_key);
      return;
    }
    own_rows[k] = r.row;
  }
  // Rows of the earlier facts the bound tests read, one list per tuple
  // position, per left tuple (each stands for the pairs of its run).
  struct BoundRows {
    uint32_t pos;
    const store::TypeData* data;
    std::vector<uint32_t> rows;
  };
  boost::container::small_vector<BoundRows, 2> bound;
  for (uint32_t ti : asked) {
    const PT& t = p.plain_tests[ti];
    if (t.other != PT::Other::Bound) continue;
    bool seen = false;
    for (const BoundRows& b : bound) seen |= b.pos == t.pos;
    if (seen) continue;
    BoundRows b{t.pos, nullptr, std::vector<uint32_t>(lefts.size())};
    for (std::size_t i = 0; i < lefts.size(); ++i) {
      if (i + kAhead < lefts.size() && t.pos < lefts[i + kAhead]->size()) fetch_record((*lefts[i + kAhead])[t.pos]);
      const store::FactRecord& r = store_.record(at(*lefts[i], t.pos));
      if (!b.data) {
        check(r.type.v < store_.data.size(), "fact type out of range");
        b.data = &store_.data[r.type.v];
      }
      if (&store_.data[r.type.v] != b.data || r.row >= b.data->rows) {
        network::JoinEnv::allowed_runs(node_idx, lefts, at_, rights, ok, by_int_key);
        return;
      }
      b.rows[i] = r.row;
    }
    bound.push_back(std::move(b));
  }
  // The column of each side of each test, checked to be of the planned kind.
  for (uint32_t ti : asked) {
    const PT& t = p.plain_tests[ti];
    bool fits = t.own_field < own_data.columns.size() && own_data.columns[t.own_field].cells.index() == t.kind;
    if (t.other == PT::Other::Own) fits &= t.field < own_data.columns.size() &&
                                           own_data.columns[t.field].cells.index() == t.kind;
    if (t.other == PT::Other::Bound)
      for (const BoundRows& b : bound)
        if (b.pos == t.pos)
          fits &= b.data == nullptr ||
                  (t.field < b.data->columns.size() && b.data->columns[t.field].cells.index() == t.kind);
    if (!fits) {
      network::JoinEnv::allowed_runs(node_idx, lefts, at_, rights, ok, by_int_key);
      return;
    }
  }
  // The left tuple of each pair.
  std::vector<uint32_t> pair_left(n);
  for (std::size_t i = 0; i < lefts.size(); ++i)
    for (uint32_t k = at_[i]; k < at_[i + 1]; ++k) pair_left[k] = static_cast<uint32_t>(i);
  // 1: standing, 0: failed, 2: met a null first (the general loop answers).
  std::fill(ok, ok + n, uint8_t{1});
  for (uint32_t ti : asked) {
    const PT& t = p.plain_tests[ti];
    const store::Column& a = own_data.columns[t.own_field];
    const store::Column* b = nullptr;
    const std::vector<uint32_t>* brows = nullptr;
    if (t.other == PT::Other::Own) {
      b = &own_data.columns[t.field];
    } else if (t.other == PT::Other::Bound) {
      for (const BoundRows& x : bound)
        if (x.pos == t.pos) {
          b = &x.data->columns[t.field];
          brows = &x.rows;
        }
    }
    const Value* lit = t.other == PT::Other::Lit ? &p.cmps[ti].test.operand.lit : nullptr;
    // The row of the other side of pair k.
    auto other_row = [&](std::size_t k) { return brows ? (*brows)[pair_left[k]] : own_rows[k]; };
    auto null_at = [](const store::Column& c, uint32_t row) { return c.validity && !(*c.validity)[row]; };
    const std::size_t width = t.kind == 0 ? sizeof(int64_t) : t.kind == 1 ? sizeof(double)
                              : t.kind == 2 ? sizeof(std::string) : sizeof(uint8_t);
    const char* acells = static_cast<const char*>(std::visit([](const auto& v) -> const void* {
      if constexpr (requires { v.data(); }) return v.data();
      else return nullptr;
    }, a.cells));
    const char* bcells = b ? static_cast<const char*>(std::visit([](const auto& v) -> const void* {
      if constexpr (requires { v.data(); }) return v.data();
      else return nullptr;
    }, b->cells)) : nullptr;
    auto run = [&](auto&& holds) {
      for (std::size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) {
          if (acells) __builtin_prefetch(acells + std::size_t{own_rows[k + kAhead]} * width);
          if (bcells) __builtin_prefetch(bcells + std::size_t{other_row(k + kAhead)} * width);
        }
        if (ok[k] != 1) continue;
        const uint32_t ar = own_rows[k];
        if (null_at(a, ar)) {
          ok[k] = 2;
          continue;
        }
        if (b && null_at(*b, other_row(k))) {
          ok[k] = 2;
          continue;
        }
        if (!holds(k, ar)) ok[k] = 0;
      }
    };
    const uint8_t op = t.op;
    check(op <= 5, "comparison operator code out of range");
    switch (t.kind) {
      case 0: {
        const int64_t* av = std::get<0>(a.cells).data();
        if (lit) {
          const int64_t y = *lit->if_i64();
          run([&](std::size_t, uint32_t ar) { return apply_cmp_code(op, av[ar] <=> y); });
        } else {
          const int64_t* bv = std::get<0>(b->cells).data();
          run([&](std::size_t k, uint32_t ar) { return apply_cmp_code(op, av[ar] <=> bv[other_row(k)]); });
        }
        break;
      }
      case 1: {
        const double* av = std::get<1>(a.cells).data();
        if (lit) {
          const double y = *lit->if_f64();
          run([&](std::size_t, uint32_t ar) { return f64_cmp_code(op, av[ar], y); });
        } else {
          const double* bv = std::get<1>(b->cells).data();
          run([&](std::size_t k, uint32_t ar) { return f64_cmp_code(op, av[ar], bv[other_row(k)]); });
        }
        break;
      }
      case 2: {
        const store::TextCells& av = std::get<2>(a.cells);
        if (lit && op <= 1) {
          // Equality with a constant: its code in this column, once.
          const uint32_t code = av.code_of(*lit->if_str());
          run([&](std::size_t, uint32_t ar) { return (av.code(ar) == code) == (op == 0); });
        } else if (lit) {
          const std::string_view r = *lit->if_str();
          run([&](std::size_t, uint32_t ar) { return apply_cmp_code(op, av[ar].compare(r) <=> 0); });
        } else {
          const store::TextCells& bv = std::get<2>(b->cells);
          run([&](std::size_t k, uint32_t ar) {
            const uint32_t br = other_row(k);
            // Within one column equal texts share a code.
            if (&av == &bv && op <= 1) return (av.code(ar) == bv.code(br)) == (op == 0);
            const std::string_view l = av[ar], r = bv[br];
            if (op == 0) return text_eq(l, r);
            if (op == 1) return !text_eq(l, r);
            return apply_cmp_code(op, l.compare(r) <=> 0);
          });
        }
        break;
      }
      default: {
        const uint8_t* av = std::get<3>(a.cells).data();
        if (lit) {
          const int y = *lit->if_bool();
          run([&](std::size_t, uint32_t ar) { return apply_cmp_code(op, int(av[ar] != 0) <=> y); });
        } else {
          const uint8_t* bv = std::get<3>(b->cells).data();
          run([&](std::size_t k, uint32_t ar) {
            return apply_cmp_code(op, int(av[ar] != 0) <=> int(bv[other_row(k)] != 0));
          });
        }
        break;
      }
    }
  }
  for (std::size_t k = 0; k < n; ++k)
    if (ok[k] == 2) ok[k] = check_tests(p, *lefts[pair_left[k]], rights[k], std::nullopt);
  tick(n);
}

bool JoinEnvImpl::allowed_ce(std::size_t node_idx, const network::Tuple& left, FactId right) const {
  tick();
  if (admit_expired && !store_.expired.empty() && never_met(node_idx, left, right)) [[unlikely]]
    return false;
  const CompiledPattern& p = pattern(node_idx);
  if (p.cmps.empty()) return true;
  if (!p.plain_tests.empty())
    if (std::optional<bool> r = plain_tests(p, left, right, p.range_cmp ? *p.range_cmp : UINT32_MAX)) return *r;
  return check_tests(p, left, right, p.range_cmp);
}

namespace {

// The keys of patterns without a planned key (temporal and range indexes,
// and patterns built without the join index), kept out of line so that the
// planned key's path stays a short call.
// A temporal pattern keys on the clock only while its node keeps no index:
// an equality or range index compares the keys of both sides as join
// values, and timestamps there would stand in for the joined fields (the
// temporal test itself is checked pair by pair in `allowed`).
[[gnu::noinline]] network::Key unplanned_left_key(const store::FactStore& st, const CompiledPattern& p,
                                                  const network::Tuple& left) {
  const Test* t = p.index_kind == 6 ? first_temporal(p) : nullptr;
  if (t) {
    network::KeyVals k;
    k.push_back(st.temporal_ts(at(left, t->anchor_pos), t->anchor_ts_field));
    return k;
  }
  if (p.range_cmp) {
    check(*p.range_cmp < p.cmps.size(), "range constraint index out of range");
    const Test& t = p.cmps[*p.range_cmp].test;
    if (t.kind == Test::Kind::Cmp && t.operand.is_field()) {
      network::KeyVals k;
      k.push_back(st.value(at(left, t.operand.pos), t.operand.field));
      return k;
    }
  }
  network::Key key;
  for (const CompiledCmp& c : p.cmps)
    if (is_join_eq(p, c.test)) {
      if (!key) reserve_key(key, p);
      key->push_back(st.value(at(left, c.test.operand.pos), c.test.operand.field));
    }
  return key;
}

[[gnu::noinline]] network::Key unplanned_right_key(const store::FactStore& st, const CompiledPattern& p,
                                                   FactId right) {
  if (p.index_kind == 6)
    for (const CompiledCmp& c : p.cmps)
      if (c.test.kind == Test::Kind::Temporal) {
        network::KeyVals k;
        k.push_back(st.temporal_ts(right, c.field));
        return k;
      }
  if (p.range_cmp) {
    check(*p.range_cmp < p.cmps.size(), "range constraint index out of range");
    network::KeyVals k;
    k.push_back(st.value(right, p.cmps[*p.range_cmp].field));
    return k;
  }
  network::Key key;
  for (const CompiledCmp& c : p.cmps)
    if (is_join_eq(p, c.test)) {
      if (!key) reserve_key(key, p);
      key->push_back(st.value(right, c.field));
    }
  return key;
}

}  // namespace

network::Key JoinEnvImpl::key_of_left(std::size_t node_idx, const network::Tuple& left) const {
  tick();
  const CompiledPattern& p = pattern(node_idx);
  if (p.eq_key_ready) return planned_key(store_, p, &left, FactId{});
  return unplanned_left_key(store_, p, left);
}

void JoinEnvImpl::prefetch_left_key(std::size_t node_idx, const network::Tuple& left, int stage) const {
  const CompiledPattern& p = pattern(node_idx);
  if (!p.eq_key_ready || p.eq_key.empty()) return;
  const CompiledPattern::EqKeySrc& s = p.eq_key[0];
  if (s.pos >= left.size() || left[s.pos].v >= store_.facts.size()) return;
  const store::FactRecord* r = store_.facts.data() + left[s.pos].v;
  if (stage == 0) {
    __builtin_prefetch(r);
    return;
  }
  if (r->type.v >= store_.data.size()) return;
  const store::TypeData& d = store_.data[r->type.v];
  if (s.field >= d.columns.size() || r->row >= d.rows) return;
  if (const void* at = d.columns[s.field].cell_address(r->row)) __builtin_prefetch(at);
}

network::Key JoinEnvImpl::key_of_right(std::size_t node_idx, FactId right) const {
  tick();
  const CompiledPattern& p = pattern(node_idx);
  if (p.eq_key_ready) return planned_key(store_, p, nullptr, right);
  return unplanned_right_key(store_, p, right);
}

// A planned key whose values are all integers stays the key while every
// cell it was read from still holds that integer (planned_key would put the
// same integers in the same order); any other key is left to be rebuilt.
bool JoinEnvImpl::key_still_left(std::size_t node_idx, const network::Tuple& left, const network::Key& cached) const {
  const CompiledPattern& p = pattern(node_idx);
  if (!p.eq_key_ready || p.eq_key.empty() || !cached || cached->size() != p.eq_key.size()) return false;
  for (std::size_t k = 0; k < p.eq_key.size(); ++k) {
    const int64_t* was = (*cached)[k].if_i64();
    if (!was) return false;
    const store::FactRecord& r = store_.record(at(left, p.eq_key[k].pos));
    const int64_t* now = int_cell(store_.data[r.type.v], p.eq_key[k].field, r.row);
    if (!now || *now != *was) return false;
  }
  tick();
  return true;
}

bool JoinEnvImpl::key_still_right(std::size_t node_idx, FactId right, const network::Key& cached) const {
  const CompiledPattern& p = pattern(node_idx);
  if (!p.eq_key_ready || p.eq_key.empty() || !cached || cached->size() != p.eq_key.size()) return false;
  const store::FactRecord& r = store_.record(right);
  const store::TypeData& d = store_.data[r.type.v];
  for (std::size_t k = 0; k < p.eq_key.size(); ++k) {
    const int64_t* was = (*cached)[k].if_i64();
    if (!was) return false;
    const int64_t* now = int_cell(d, p.eq_key[k].own_field, r.row);
    if (!now || *now != *was) return false;
  }
  tick();
  return true;
}

bool not_waits_on_timer(const CompiledPattern& p) {
  if (p.kind != CeKind::Not) return false;
  const Test* t = first_temporal(p);
  return t && (t->allen == drl::AllenOp::After ||
               (t->allen == drl::AllenOp::Before && !t->bounds.empty() && t->bounds[0] == 0));
}

std::optional<uint64_t> JoinEnvImpl::not_fire_time(std::size_t node_idx, const network::Tuple& left) const {
  const CompiledPattern& p = pattern(node_idx);
  const Test* t = first_temporal(p);
  if (!t) return std::nullopt;
  Value ts = store_.value(at(left, t->anchor_pos), t->anchor_ts_field);
  if (!ts.is_i64()) return std::nullopt;
  if (t->allen == drl::AllenOp::After) {
    check(t->bounds.size() >= 2, "temporal after/before without two bounds");
    // Times are unsigned on the timer schedule; the sum wraps like the
    // clock arithmetic of the schedule.
    return static_cast<uint64_t>(ts.as_i64()) + static_cast<uint64_t>(t->bounds[1]);
  }
  if (t->allen == drl::AllenOp::Before) {
    check(!t->bounds.empty(), "temporal after/before without two bounds");
    if (t->bounds[0] == 0) return static_cast<uint64_t>(ts.as_i64());
  }
  return std::nullopt;
}

bool JoinEnvImpl::left_update_optimization(std::size_t node_idx) const {
  const CompiledPattern& p = pattern(node_idx);
  uint32_t n = 0;
  bool all_eq = true;
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    bool beta = (t.kind == Test::Kind::Arith && t.beta) || (t.kind == Test::Kind::Group && t.needs_left) ||
                (t.kind == Test::Kind::Cmp && t.operand.is_field() && !(p.pos && *p.pos == t.operand.pos));
    if (!beta) continue;
    ++n;
    if (!(t.kind == Test::Kind::Cmp && t.op == CmpOp::Eq)) all_eq = false;
  }
  return n < 2 || all_eq;
}

}  // namespace varlox::engine

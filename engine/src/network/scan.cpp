// Memory scans: which entries of the opposite memory can match an arriving
// fact or tuple, and in which order. The order of the candidates becomes the
// order of the node's children, so every sort here is stable and ties keep
// memory order.
#include <algorithm>
#include <cmath>
#include <limits>

#include "network/node.h"
#include "network/value_ops.h"
#include "store/decimal.h"
#include "store/stable_sort.h"

namespace varlox::network {

std::weak_ordering Node::value_ord(const Value& a, const Value& b) {
  using WO = std::weak_ordering;
  auto from_strong = [](std::strong_ordering o) {
    return o < 0 ? WO::less : (o > 0 ? WO::greater : WO::equivalent);
  };
  if (a.is_i64() && b.is_i64()) return from_strong(a.as_i64() <=> b.as_i64());
  if (a.is_f64() && b.is_f64()) {
    double x = a.as_f64(), y = b.as_f64();
    if (std::isnan(x) || std::isnan(y)) return WO::equivalent;
    return x < y ? WO::less : (y < x ? WO::greater : WO::equivalent);
  }
  if (a.is_str() && b.is_str()) {
    const std::string& x = a.as_str();
    const std::string& y = b.as_str();
    int c = x.compare(y);  // char_traits<char>::compare is unsigned-byte order
    return c < 0 ? WO::less : (c > 0 ? WO::greater : WO::equivalent);
  }
  if (a.is_bool() && b.is_bool()) return from_strong(a.as_bool() <=> b.as_bool());
  if (a.is_dec() && b.is_dec()) return from_strong(store::dec_cmp(a.as_dec(), b.as_dec()));
  if (a.is_dec() && b.is_i64()) return from_strong(store::dec_cmp(a.as_dec().u, a.as_dec().s, b.as_i64(), 0));
  if (a.is_i64() && b.is_dec()) return from_strong(store::dec_cmp(a.as_i64(), 0, b.as_dec().u, b.as_dec().s));
  return WO::equivalent;
}

namespace {

bool value_match(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return false;
  if (b.is_i64()) {
    int64_t y = b.as_i64();
    if (a.is_i64()) return a.as_i64() == y;
    if (a.is_f64()) return a.as_f64() == static_cast<double>(y);  // NaN never equals
    if (a.is_dec()) return store::dec_cmp(a.as_dec().u, a.as_dec().s, y, 0) == 0;
    return false;
  }
  if (b.is_f64()) {
    double y = b.as_f64();
    if (a.is_i64()) return a.as_i64() == trunc_sat(y);
    if (a.is_f64()) return a.as_f64() == y;
    return false;
  }
  if (b.is_dec()) {
    if (a.is_i64()) return store::dec_cmp(a.as_i64(), 0, b.as_dec().u, b.as_dec().s) == 0;
    if (a.is_dec()) return store::dec_cmp(a.as_dec(), b.as_dec()) == 0;
    return false;
  }
  if (b.is_str()) return a.is_str() && a.as_str() == b.as_str();
  if (b.is_bool()) return a.is_bool() && a.as_bool() == b.as_bool();
  return false;
}

// The probe value brought to the kind of a cached value.
Value convert_probe(const Value& p, const Value& k) {
  if (k.is_i64() && p.is_f64()) return Value::i64(trunc_sat(p.as_f64()));
  if (k.is_f64() && p.is_i64()) return Value::f64(static_cast<double>(p.as_i64()));
  return p;
}

struct Cand {
  std::size_t idx;
  const Value* k;
};

// Candidates of a comparison index. `probe_left`: the probe stands on the
// left of the operator (scan of left memory by a right fact's value);
// `ascending`: the sort direction by cached value.
template <class Entries>
std::vector<std::size_t> range_scan(const Entries& mem, const Key& probe, uint8_t op, bool probe_left,
                                    bool ascending) {
  std::vector<std::size_t> out;
  if (!probe || probe->empty()) return out;
  const Value& p = (*probe)[0];
  std::vector<Cand> kept;
  for (auto it = mem.begin(); it != mem.end(); ++it) {
    std::size_t i = it.raw();
    const Key& key = it->key;
    if (!key || key->empty()) continue;
    const Value& k = (*key)[0];
    Value pc = convert_probe(p, k);
    bool ok = probe_left ? cmp_values(pc, op, k) : cmp_values(k, op, pc);
    if (ok) kept.push_back(Cand{i, &k});
  }
  varlox::stable_sort(kept, [&](const Cand& a, const Cand& b) {
    auto o = Node::value_ord(*a.k, *b.k);
    if (o != 0) return ascending ? o < 0 : o > 0;
    return mem.order_of(a.idx) < mem.order_of(b.idx);  // memory order
  });
  out.reserve(kept.size());
  for (const Cand& c : kept) out.push_back(c.idx);
  return out;
}

bool is_gt_ge(uint8_t op) { return op == 4 || op == 5; }

}  // namespace

bool Node::keys_match_any(const KeyVals& cached, const KeyVals& probe) {
  if (cached.size() != probe.size()) return false;
  for (std::size_t i = 0; i < cached.size(); ++i) {
    const Value& a = cached[i];
    const Value& b = probe[i];
    // Two integers, texts or booleans match exactly when they are equal;
    // the conversions of value_match only concern mixed and numeric kinds.
    if (const int64_t* x = a.if_i64()) {
      if (const int64_t* y = b.if_i64()) {
        if (*x != *y) return false;
        continue;
      }
    } else if (const std::string* x = a.if_str()) {
      if (const std::string* y = b.if_str()) {
        if (*x != *y) return false;
        continue;
      }
    }
    if (!value_match(a, b)) return false;
  }
  return true;
}

[[gnu::hot]]
std::vector<Tuple> Node::lefts_matching_key(const Key& probe) const {
  std::vector<Tuple> out;
  each_left_matching_key(probe, [&](const Tuple& t) { out.push_back(t); });
  return out;
}

std::vector<FactId> Node::rights_matching_key(const Key& probe) const {
  std::vector<FactId> out;
  first_right_matching_key(probe, [&](FactId f) {
    out.push_back(f);
    return false;
  });
  return out;
}

// Comparison indexes give the candidates nearest to the probe first: for a
// right fact probing left memory under Gt/Ge the largest left values below it
// (descending), otherwise ascending; for a left tuple probing right memory
// the opposite directions.
std::vector<Tuple> Node::scan_lefts(const Key& probe) const {
  if (index_op >= kIndexNone) return lefts_matching_key(probe);
  std::vector<Tuple> out;
  for (std::size_t i : range_scan(lefts, probe, index_op, true, !is_gt_ge(index_op))) out.push_back(lefts.raw(i).tuple);
  return out;
}

std::vector<FactId> Node::scan_rights(const Key& probe) const {
  if (index_op >= kIndexNone) return rights_matching_key(probe);
  std::vector<FactId> out;
  for (std::size_t i : range_scan(rights, probe, index_op, false, is_gt_ge(index_op))) out.push_back(rights.raw(i).fact);
  return out;
}

std::optional<EqIdx> Node::build_rights_eq_idx() const {
  if (index_op != kIndexEqKey) return std::nullopt;
  return EqIdx::build(rights);
}

std::optional<EqIdx> Node::build_lefts_eq_idx() const {
  if (index_op != kIndexEqKey) return std::nullopt;
  return EqIdx::build(lefts);
}

std::optional<std::span<const std::size_t>> EqIdx::positions(const Key& probe) const {
  std::span<const std::size_t> none;
  if (!probe || probe->size() != 1) return none;
  const Value& v = (*probe)[0];
  auto look = [&](const Value& key) -> std::span<const std::size_t> {
    auto it = map.find(store::KeyVal::from(key));
    return it == map.end() ? none : std::span<const std::size_t>(it->second);
  };
  auto look_int = [&](int64_t key) -> std::span<const std::size_t> {
    auto it = ints.find(key);
    return it == ints.end() ? none : std::span<const std::size_t>(it->second.data(), it->second.size());
  };
  if (v.is_i64() && kind == 0) return look_int(v.as_i64());
  if (v.is_f64() && kind == 0) return look_int(trunc_sat(v.as_f64()));
  if (v.is_str() && kind == 1) return look(v);
  if (v.is_bool() && kind == 2) return look(v);
  if (v.is_dec() && kind == 0) return std::nullopt;
  return none;
}

}  // namespace varlox::network

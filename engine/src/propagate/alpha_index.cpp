// The alpha sites of a type indexed by the integer constant a field must
// equal, so that a fact visits only the sites whose constant it holds and
// those without such a test. Skipping a site is exact only when its test
// would have failed without any other effect: only tests that record nothing
// when they run (comparisons, null and text tests) come before the constant
// test, and the fact's field is read from an integer column, where `==` with
// an integer is plain equality and a null fails.
#include <algorithm>

#include "propagate/network.h"

namespace varlox::engine {

namespace {

struct EqConst {
  uint32_t field;
  int64_t value;
};

// The `field == integer` tests a site can be indexed by: those before any
// test that may record something when it runs (arithmetic, groups).
std::vector<EqConst> eq_consts(const CompiledPattern& p) {
  std::vector<EqConst> out;
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    if (t.kind == Test::Kind::Arith || t.kind == Test::Kind::Group) break;
    if (!t.is_lit_cmp() || t.op != CmpOp::Eq) continue;
    if (const int64_t* v = t.operand.lit.if_i64()) out.push_back(EqConst{c.field, *v});
  }
  return out;
}

}  // namespace

void MatchNetwork::build_alpha_index() {
  alpha_index.assign(sites_by_type.size(), {});
  alpha_keys.clear();
  if (!alpha_index_on) return;
  for (std::size_t ty = 0; ty < sites_by_type.size(); ++ty) {
    const std::vector<uint32_t>& sites = sites_by_type[ty];
    std::vector<std::vector<EqConst>> keys(sites.size());
    std::unordered_map<uint32_t, uint32_t> per_field;
    for (std::size_t k = 0; k < sites.size(); ++k) {
      const AlphaSite& s = alpha_sites[sites[k]];
      keys[k] = eq_consts(rules[s.rule].patterns[s.pos]);
      uint64_t seen = 0;
      for (const EqConst& e : keys[k]) {
        // Once per site and field.
        if (e.field < 64 && (seen >> e.field & 1)) continue;
        if (e.field < 64) seen |= uint64_t{1} << e.field;
        ++per_field[e.field];
      }
    }
    // The field most sites test (the lowest on a tie).
    uint32_t best = UINT32_MAX, count = 0;
    for (const auto& [f, n] : per_field)
      if (n > count || (n == count && f < best)) best = f, count = n;
    // A handful of sites is tested as fast as it is looked up.
    if (count < 4) continue;
    AlphaIndex& ix = alpha_index[ty];
    ix.field = best;
    for (std::size_t k = 0; k < sites.size(); ++k) {
      // A site with two constants on the field passes only facts holding
      // both: listing it under the first is enough.
      const EqConst* key = nullptr;
      for (const EqConst& e : keys[k])
        if (e.field == best) {
          key = &e;
          break;
        }
      if (key) ix.by_const[key->value].push_back(static_cast<uint32_t>(k));
      else ix.rest.push_back(static_cast<uint32_t>(k));
    }
  }
}

bool MatchNetwork::alpha_candidates(uint32_t ty, uint32_t row, const std::vector<uint32_t>*& keyed,
                              const std::vector<uint32_t>*& rest) const {
  if (ty >= alpha_index.size() || ty >= store.data.size()) return false;
  const AlphaIndex& ix = alpha_index[ty];
  if (ix.field == UINT32_MAX) return false;
  const store::TypeData& d = store.data[ty];
  if (ix.field >= d.columns.size() || row >= d.rows) return false;
  const store::Column& col = d.columns[ix.field];
  if (col.kind() != FieldType::Kind::I64) return false;
  rest = &ix.rest;
  keyed = nullptr;
  if (col.validity && !(*col.validity)[row]) return true;
  auto it = ix.by_const.find(col.i64s()[row]);
  if (it != ix.by_const.end()) keyed = &it->second;
  return true;
}

AlphaKey MatchNetwork::alpha_key_now(uint32_t ty, FactId f) const {
  const std::vector<uint32_t>* keyed = nullptr;
  const std::vector<uint32_t>* rest = nullptr;
  const uint32_t row = store.facts[f.v].row;
  if (!alpha_candidates(ty, row, keyed, rest)) return {};
  const store::Column& col = store.data[ty].columns[alpha_index[ty].field];
  if (col.validity && !(*col.validity)[row]) return {AlphaKey::Null, 0};
  return {AlphaKey::Int, col.i64s()[row]};
}

}  // namespace varlox::engine

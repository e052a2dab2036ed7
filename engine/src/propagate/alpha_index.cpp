// The alpha sites of a type, and apart from them the shared nodes that read
// it, indexed by the integer constant a field must equal, so that a fact
// visits only the sites and nodes whose constant it holds and those without
// such a test. Skipping a site is exact only when its test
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

// One type's index over its sites or nodes, given each one's indexable tests
// (none for one that must always be visited): the field most of them test
// (the lowest on a tie), or none when fewer than four do, since a handful is
// tested as fast as it is looked up.
AlphaIndex index_of(const std::vector<std::vector<EqConst>>& keys) {
  AlphaIndex ix;
  std::unordered_map<uint32_t, uint32_t> per_field;
  for (const std::vector<EqConst>& ks : keys) {
    uint64_t seen = 0;
    for (const EqConst& e : ks) {
      // Once per site and field.
      if (e.field < 64 && (seen >> e.field & 1)) continue;
      if (e.field < 64) seen |= uint64_t{1} << e.field;
      ++per_field[e.field];
    }
  }
  uint32_t best = UINT32_MAX, count = 0;
  for (const auto& [f, n] : per_field)
    if (n > count || (n == count && f < best)) best = f, count = n;
  if (count < 4) return ix;
  ix.field = best;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // One with two constants on the field passes only facts holding both:
    // listing it under the first is enough.
    const EqConst* key = nullptr;
    for (const EqConst& e : keys[k])
      if (e.field == best) {
        key = &e;
        break;
      }
    if (key) ix.by_const[key->value].push_back(static_cast<uint32_t>(k));
    else ix.rest.push_back(static_cast<uint32_t>(k));
  }
  return ix;
}

// The candidates of a fact at `row` under a type's index.
bool candidates_in(const AlphaIndex& ix, const store::FactStore& store, uint32_t ty, uint32_t row,
                   const std::vector<uint32_t>*& keyed, const std::vector<uint32_t>*& rest) {
  if (ix.field == UINT32_MAX || ty >= store.data.size()) return false;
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

AlphaKey key_in(const AlphaIndex& ix, const store::FactStore& store, uint32_t ty, FactId f) {
  const std::vector<uint32_t>* keyed = nullptr;
  const std::vector<uint32_t>* rest = nullptr;
  const uint32_t row = store.facts[f.v].row;
  if (!candidates_in(ix, store, ty, row, keyed, rest)) return {};
  const store::Column& col = store.data[ty].columns[ix.field];
  if (col.validity && !(*col.validity)[row]) return {AlphaKey::Null, 0};
  return {AlphaKey::Int, col.i64s()[row]};
}

}  // namespace

void MatchNetwork::build_alpha_index() {
  alpha_index.assign(sites_by_type.size(), {});
  node_alpha_index.assign(nodes_by_type.size(), {});
  alpha_keys.clear();
  node_alpha_keys.clear();
  if (!alpha_index_on) return;
  for (std::size_t ty = 0; ty < sites_by_type.size(); ++ty) {
    std::vector<std::vector<EqConst>> keys;
    keys.reserve(sites_by_type[ty].size());
    for (uint32_t si : sites_by_type[ty]) {
      const AlphaSite& site = alpha_sites[si];
      keys.push_back(eq_consts(rules[site.rule].patterns[site.pos]));
    }
    alpha_index[ty] = index_of(keys);
  }
  // A node is skipped only where all a fact's visit does is fail its alpha
  // test: accumulates (windows step on every fact), query and grouped
  // patterns are always visited.
  for (std::size_t ty = 0; ty < nodes_by_type.size(); ++ty) {
    std::vector<std::vector<EqConst>> keys;
    keys.reserve(nodes_by_type[ty].size());
    for (uint32_t n : nodes_by_type[ty]) {
      const CompiledPattern& P = rules[nodes[n].rule].patterns[nodes[n].pos];
      const bool plain = !P.acc && !P.qce && P.role.kind == SubRole::Kind::Plain && P.type_id.v == ty;
      keys.push_back(plain ? eq_consts(P) : std::vector<EqConst>{});
    }
    node_alpha_index[ty] = index_of(keys);
  }
}

bool MatchNetwork::alpha_candidates(uint32_t ty, uint32_t row, const std::vector<uint32_t>*& keyed,
                                    const std::vector<uint32_t>*& rest) const {
  if (ty >= alpha_index.size()) return false;
  return candidates_in(alpha_index[ty], store, ty, row, keyed, rest);
}

AlphaKey MatchNetwork::alpha_key_now(uint32_t ty, FactId f) const {
  if (ty >= alpha_index.size()) return {};
  return key_in(alpha_index[ty], store, ty, f);
}

AlphaKey MatchNetwork::node_alpha_key_now(uint32_t ty, FactId f) const {
  if (ty >= node_alpha_index.size()) return {};
  return key_in(node_alpha_index[ty], store, ty, f);
}

}  // namespace varlox::engine

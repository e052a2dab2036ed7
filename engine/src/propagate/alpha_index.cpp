// The alpha sites of a type, and apart from them the shared nodes that read
// it, indexed by the integer constant a field must equal, so that a fact
// visits only the sites and nodes whose constant it holds and those without
// such a test. Skipping a site is exact only when its test
// would have failed without any other effect: only tests that record nothing
// when they run (comparisons, null and text tests) come before the constant
// test, and the fact's field is read from an integer column, where `==` with
// an integer is plain equality and a null fails.
#include <algorithm>
#include <string>
#include <unordered_map>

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

// A node pattern's single-fact tests as alpha_passes_fields makes them,
// written out so that two patterns with the same text make the same tests
// (entry point, then each test's kind, fields, operator and literal), with
// the fields they read. False when the pattern is not plainly tested or a
// test may record something as it runs (arithmetic, a group) or has a
// literal not written out here: such a node is a group of its own and is
// tested on every change.
bool tests_text(const CompiledPattern& p, uint32_t ty, std::string& text, uint64_t& reads) {
  if (p.acc || p.qce || p.role.kind != SubRole::Kind::Plain || p.type_id.v != ty) return false;
  auto num = [&](uint64_t v) {
    text += std::to_string(v);
    text += ',';
  };
  auto bit = [&](uint32_t f) { reads |= uint64_t{1} << (f & 63); };
  num(p.entry_point);
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    switch (t.kind) {
      case Test::Kind::Arith:
        if (t.beta) continue;
        return false;
      case Test::Kind::Group:
        if (t.needs_left) continue;
        return false;
      case Test::Kind::Temporal: continue;
      case Test::Kind::False: text += "F;"; continue;
      case Test::Kind::Cmp: {
        if (t.operand.is_field() && !(p.pos && *p.pos == t.operand.pos)) continue;  // a join test
        if (t.operand.is_lit()) {
          const Value& v = t.operand.lit;
          text += 'L';
          num(c.field);
          num(static_cast<uint64_t>(t.op));
          if (const int64_t* i = v.if_i64()) {
            text += 'i';
            num(static_cast<uint64_t>(*i));
          } else if (const bool* b = v.if_bool()) {
            text += *b ? "b1," : "b0,";
          } else if (const std::string* s = v.if_str()) {
            text += 's';
            num(s->size());
            text += *s;
          } else {
            return false;
          }
          text += ';';
          bit(c.field);
          continue;
        }
        if (!t.operand.is_field()) continue;
        text += 'O';
        num(c.field);
        num(static_cast<uint64_t>(t.op));
        num(t.operand.field);
        text += ';';
        bit(c.field);
        bit(t.operand.field);
        continue;
      }
      case Test::Kind::NullTest:
        text += t.negate ? "N1," : "N0,";
        num(c.field);
        text += ';';
        bit(c.field);
        continue;
      case Test::Kind::Matches:
      case Test::Kind::Contains:
        text += t.kind == Test::Kind::Matches ? 'M' : 'C';
        num(c.field);
        num(t.text.size());
        text += t.text;
        text += ';';
        bit(c.field);
        continue;
    }
    return false;
  }
  return true;
}

}  // namespace

void MatchNetwork::build_alpha_index() {
  // The nodes' test groups do not depend on the constant index.
  node_tests.assign(std::max(nodes_by_type.size(), sites_by_type.size()), {});
  for (std::size_t ty = 0; ty < sites_by_type.size(); ++ty) {
    std::string text;
    for (uint32_t si : sites_by_type[ty]) {
      const AlphaSite& site = alpha_sites[si];
      text.clear();
      uint64_t reads = 0;
      if (!tests_text(rules[site.rule].patterns[site.pos], static_cast<uint32_t>(ty), text, reads))
        reads = ~uint64_t{0};
      node_tests[ty].site_reads.push_back(reads);
    }
  }
  for (std::size_t ty = 0; ty < nodes_by_type.size(); ++ty) {
    NodeTestGroups& g = node_tests[ty];
    std::unordered_map<std::string, uint32_t> by_text;
    std::string text;
    for (uint32_t n : nodes_by_type[ty]) {
      const CompiledPattern& P = rules[nodes[n].rule].patterns[nodes[n].pos];
      text.clear();
      uint64_t reads = 0;
      const auto fresh = static_cast<uint32_t>(g.reads.size());
      if (!tests_text(P, static_cast<uint32_t>(ty), text, reads)) {
        g.group.push_back(fresh);
        g.reads.push_back(~uint64_t{0});
        continue;
      }
      auto [it, added] = by_text.try_emplace(text, fresh);
      g.group.push_back(it->second);
      if (added) g.reads.push_back(reads);
    }
  }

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

// The alpha sites and shared nodes indexed by the integer a field must
// equal: a fact visits only those listed under its value and those without
// such a test. The firings, their order and the memory must be those of visiting every site,
// on the batched first fire, on single inserts and on updates that move a
// fact between constants (into and out of sites), with nulls and with
// tests the index must leave alone, and on deletes.
#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// T's g is nullable.
std::unique_ptr<Engine> make(const char* drl, bool indexed, bool batch) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("T", {{"id", 'i'}, {"g", 'i'}, {"v", 'i'}}, 1u << 1), schema("U", {{"x", 'i'}})});
  internals(*e).prop.network_state().alpha_index_on = indexed;
  internals(*e).prop.set_prime_batch(batch);
  e->add_rules_drl(drl);
  return e;
}

void insert_facts(Engine& e, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (i % 53 == 0) {
      e.insert("U", {{"x", I(i)}});
      continue;
    }
    const Value g = i % 17 == 0 ? Value::null() : I(i % 9 - 1);
    e.insert("T", {{"id", I(i)}, {"g", g}, {"v", I(i % 4)}});
  }
}

struct Outcome {
  std::vector<std::string> trail;
  std::vector<std::string> memory;
  std::size_t dead_members = 0;  // deleted facts some site or node still holds
};

Outcome run(const char* drl, bool indexed, bool batch) {
  auto e = make(drl, indexed, batch);
  EXPECT_EQ(internals(*e).prop.network_state().alpha_index.at(0).field != UINT32_MAX, indexed);
  EXPECT_EQ(internals(*e).prop.network_state().node_alpha_index.at(0).field != UINT32_MAX, indexed);
  Outcome out;
  insert_facts(*e, 0, 9000);
  auto fire = [&] {
    for (const std::string& f : render(e->fire_all(1000000))) out.trail.push_back(f);
    out.trail.push_back("--");
  };
  fire();
  insert_facts(*e, 9000, 9400);
  fire();
  // Outside updates: into, between and out of the constants, to null and
  // back, and of a field no index reads.
  for (uint32_t i = 1; i < 9400; i += 7) {
    if (i % 53 == 0) continue;
    const Value g = i % 5 == 0 ? Value::null() : I((i * 3) % 10 - 2);
    e->update_fact(FactId{i}, {{"g", g}, {"v", I(i % 3 + 1)}});
    if (i % 11 == 0) e->update_fact(FactId{i}, {{"v", I(2)}});
    if (i % 13 == 0) fire();
  }
  fire();
  // Outside deletes, of facts moved between constants above and of facts a
  // rule's setter moved without telling the network: each must leave every
  // site that holds it.
  for (uint32_t i = 3; i < 9400; i += 5) {
    if (i % 53 == 0) continue;
    e->delete_fact(FactId{i});
    if (i % 29 == 0) fire();
  }
  fire();
  for (const AlphaSite& site : internals(*e).prop.network_state().alpha_sites)
    site.members.for_each([&](FactId f) { out.dead_members += !e->fact_store().facts.at(f.v).alive; });
  for (const SharedNode& node : internals(*e).prop.network_state().nodes)
    for (FactId f : node.admitted) out.dead_members += !e->fact_store().facts.at(f.v).alive;
  out.memory = memory(*e);
  return out;
}

TEST(AlphaIndex, VisitingTheIndexedSitesFiresAsVisitingEverySite) {
  const char* drl = R"(
rule "g0" when $t : T(g == 0, v > 0, $v : v) then modify($t) { setG(1), setV($v - 1) } end
rule "g1" salience 3 when $t : T(g == 1, v > 0, $v : v) then modify($t) { setG(2), setV($v - 1) } end
rule "g2" when $t : T(v > 1, g == 2, $v : v) then modify($t) { setG(4), setV($v - 2) } end
rule "g3" when $t : T(g == 3, $v : v, v > 0) then modify($t) { setG(-1), setV($v - 1) } end
rule "g3b" when T(g == 3) then end
rule "g-1" when $t : T(g == -1, $v : v, v > 2) then modify($t) { setG(0), setV($v - 1) } end
rule "g5" when $t : T(g == 5) $u : U(x > 0) then end
rule "g6 join" when $t : T(g == 6, $i : id) U(x < $i) then end
rule "not g4" when U() not T(g == 4, v > 2) then end
rule "ne" when T(g != 2, v == 3) then end
rule "null" when T(g == null, v == 2) then end
rule "float" when T(g == 4.0, v == 1) then end
rule "v first" when T(v == 3, g == 1) then end
rule "u" when U(x == 53) then end
rule "silent" when $t : T(g == 7, v == 2) then $t.setG(8); end
rule "u g1" when U(x == 106) T(g == 1, v > 0) then end
rule "u g2" when U(x == 53) $t : T(g == 2) then end
rule "u not g3" when U(x == 106) not T(g == 3, v == 1) then end
rule "u exists g0" when U(x == 159) exists T(g == 0) then end
rule "u g-1" when U(x == 212) T(v == 2, g == -1) then end
rule "g7 join" when T(g == 7) $u : U(x > 100) then end
)";
  for (bool batch : {true, false}) {
    SCOPED_TRACE(batch);
    const Outcome indexed = run(drl, true, batch);
    const Outcome full = run(drl, false, batch);
    EXPECT_EQ(indexed.trail, full.trail);
    EXPECT_EQ(indexed.memory, full.memory);
    EXPECT_EQ(indexed.dead_members, 0u);
    EXPECT_EQ(full.dead_members, 0u);
    EXPECT_GT(indexed.trail.size(), 3000u);
  }
}

}  // namespace
}  // namespace varlox::engine::testing

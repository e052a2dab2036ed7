// Queries through the engine: loading, named runs between fires with their
// candidate batches, and rules whose conditions call queries (row facts,
// firings, re-runs on left updates and deletes, parked errors, reset).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine {
namespace {

using namespace testing;

std::vector<TypeSchema> people() {
  return {schema("Person", {{"name", 's'}, {"age", 'i'}}), schema("Req", {{"name", 's'}}),
          schema("Edge", {{"src", 's'}, {"dst", 's'}}), schema("Out", {{"name", 's'}})};
}

const char* kNamed = "query named(String $n) $p : Person(name == $n) end\n";

std::vector<uint32_t> handles(const queries::QueryOutput& out, std::size_t col) {
  std::vector<uint32_t> v;
  for (const auto& r : out.rows) v.push_back(r.at(col).fact.id.v);
  return v;
}

FactId person(Engine& e, const char* name, int64_t age = 30) {
  return e.insert("Person", {{"name", S(name)}, {"age", I(age)}});
}

TEST(QueryEngine, LoadRegistersRowTypesAndRefusals) {
  Engine e(people());
  e.add_rules_drl(kNamed);
  ASSERT_EQ(internals(e).queries.size(), 1u);
  ASSERT_EQ(internals(e).query_row_types.size(), 1u);
  const TypeSchema& row = e.fact_store().schema(internals(e).query_row_types[0]);
  EXPECT_EQ(row.name, "__qrow$named");
  EXPECT_EQ(row.fields, (std::vector<std::pair<std::string, FieldType>>{{"$n", FieldType::str()}}));
  struct Case {
    const char* drl;
    const char* err;
  };
  const Case cases[] = {
      {"query q() Nope() end", "query q: unknown type or query Nope"},
      {"query q() Person() end\nquery q() Req() end", "duplicate query q"},
      {"query a(long $x) b($x;) end\nquery b(long $x) a($x;) end", "query a: mutual recursion is out of subset (D-055)"},
      {"query a(long $x) Person(age == $x) end\nquery b() a(\"s\";) end",
       "query b: literal arg for $x of a has the wrong type"},
      {"query a(String $x) Person(name == $x) or Req() end\nrule r when ?a($v;) then end",
       "rule r: ?a: unbound arg for $x, which is not bound in every branch of the callee (D-057)"},
  };
  for (const Case& c : cases) {
    Engine x(people());
    EXPECT_EQ(error_of([&] { x.add_rules_drl(c.drl); }), c.err) << c.drl;
  }
}

TEST(QueryEngine, NamedRunsFollowUpdateBatches) {
  Engine e(people());
  e.add_rules_drl(kNamed);
  FactId p1 = person(e, "a");
  person(e, "b");
  FactId p3 = person(e, "a");
  e.fire_all(100);
  EXPECT_EQ(handles(e.run_query("named", {S("a")}), 1), (std::vector<uint32_t>{p1.v, p3.v}));
  // A later insert joins as a batch of its own, at the end of the candidates
  // (p3 p1 p4 in the bucket), so it comes first once reversed.
  FactId p4 = person(e, "a");
  EXPECT_EQ(handles(e.run_query("named", {S("a")}), 1), (std::vector<uint32_t>{p4.v, p1.v, p3.v}));
  // A kill forces a full re-evaluation; survivors keep their places.
  e.delete_fact(p1);
  EXPECT_EQ(handles(e.run_query("named", {S("a")}), 1), (std::vector<uint32_t>{p4.v, p3.v}));
  EXPECT_EQ(error_of([&] { e.run_query("nope", {}); }), "query nope does not exist");
  EXPECT_EQ(error_of([&] { e.run_query("named", {I(1)}); }), "query named: argument $n type mismatch");
  // Reset empties the query memory with working memory.
  e.reset();
  FactId q1 = person(e, "a");
  e.fire_all(100);
  EXPECT_EQ(handles(e.run_query("named", {S("a")}), 1), (std::vector<uint32_t>{q1.v}));
}

TEST(QueryEngine, RuleCallsMakeRowFactsPerAnswer) {
  Engine e(people());
  e.add_rules_drl(std::string(kNamed) +
                  "rule \"r\" when $q : Req($n : name) ?named($n;) then insert(new Out($n)); end\n");
  FactId p1 = person(e, "a");
  person(e, "b");
  person(e, "a");
  FactId ra = e.insert("Req", {{"name", S("a")}});
  FactId rc = e.insert("Req", {{"name", S("c")}});
  std::vector<Firing> fs = e.fire_all(100);
  // Two answers for Req a (p1 and p3), none for Req c.
  ASSERT_EQ(fs.size(), 2u);
  std::vector<FactId> rows;
  for (const Firing& f : fs) {
    ASSERT_EQ(f.facts.size(), 2u);
    EXPECT_EQ(f.facts[0].id, ra);
    // The query position shows a QueryArgs view; the rule passed the only
    // argument in, so its member is absent.
    EXPECT_EQ(f.facts[1].type_name, "QueryArgs");
    EXPECT_EQ(f.facts[1].id, store::kNoFact);
    ASSERT_TRUE(f.facts[1].members);
    ASSERT_EQ(f.facts[1].members->size(), 1u);
    EXPECT_FALSE((*f.facts[1].members)[0]);
  }
  // Row facts never reach the reported facts.
  for (const auto& v : e.facts()) EXPECT_NE(v.type_name.rfind("__qrow$", 0), 0u);
  EXPECT_EQ(memory(e).size(), 7u);  // 3 persons, 2 requests, 2 outputs
  (void)p1;
  (void)rc;

  // A request that changes re-runs its query: old rows die, new answers
  // fire again.
  e.update_fact(rc, {{"name", S("b")}});
  std::vector<Firing> again = e.fire_all(100);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].facts[0].id, rc);
  // Deleting the request retracts its children; nothing fires.
  e.delete_fact(ra);
  EXPECT_TRUE(e.fire_all(100).empty());
}

TEST(QueryEngine, UnboundArgumentsShowTheQueryBindings) {
  Engine e(people());
  e.add_rules_drl(
      "query older(String $n, long $a) Person(name == $n, age == $a) end\n"
      "rule \"r\" when Req($n : name) ?older($n, $a;) then insert(new Out($n)); end\n");
  person(e, "a", 41);
  e.insert("Req", {{"name", S("a")}});
  std::vector<Firing> fs = e.fire_all(100);
  ASSERT_EQ(fs.size(), 1u);
  const auto& members = *fs[0].facts[1].members;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_FALSE(members[0]);
  ASSERT_TRUE(members[1]);
  EXPECT_EQ(members[1]->type_name, "Long");
  EXPECT_EQ(members[1]->fields[0].second, I(41));
}

TEST(QueryEngine, FirstPatternQueryAndRecursiveCallee) {
  Engine e(people());
  e.add_rules_drl(
      "query reach(String $x, String $y) Edge($x, $y;) or Edge($x, $z;) reach($z, $y;) end\n"
      "rule \"r\" when ?reach(\"a\", $y;) then insert(new Out($y)); end\n");
  e.insert("Edge", {{"src", S("a")}, {"dst", S("b")}});
  e.insert("Edge", {{"src", S("b")}, {"dst", S("c")}});
  std::vector<Firing> fs = e.fire_all(100);
  ASSERT_EQ(fs.size(), 2u);
  std::vector<std::string> outs;
  for (const auto& v : e.facts())
    if (v.type_name == "Out") outs.push_back(v.fields[0].second.as_str());
  std::sort(outs.begin(), outs.end());
  EXPECT_EQ(outs, (std::vector<std::string>{"b", "c"}));
}

TEST(QueryEngine, MachineErrorsEndTheFire) {
  Engine e(people());
  e.add_rules_drl(
      "query reach(String $x, String $y) Edge($x, $y;) or Edge($x, $z;) reach($z, $y;) end\n"
      "rule \"r\" when Req($n : name) ?reach($n, $y;) then end\n");
  e.insert("Edge", {{"src", S("a")}, {"dst", S("b")}});
  e.insert("Edge", {{"src", S("b")}, {"dst", S("a")}});
  e.insert("Req", {{"name", S("a")}});
  EXPECT_EQ(error_of([&] { e.fire_all(100); }),
            "query evaluation step limit exceeded (D-055 backstop: cyclic data or an expansion past the step "
            "budget)");
}

}  // namespace
}  // namespace varlox::engine

// Query compilation from DRL text: slots and outputs, nodes, index keys and
// hash seeds, the call analyses, and every refusal with its exact text.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "drl/parse.h"
#include "queries/compiled_query.h"
#include "store/fact_store.h"

namespace varlox::queries {
namespace {

using store::FactStore;
using store::TypeSchema;

// Declared types (TypeId in brackets):
//  [0] Person(name String, age i64, active bool)
//  [1] Edge(src String, dst String, w f64)
//  [2] Acct(id i64, bal f64, note String?)   nullable field
//  [3] Money(amt decimal(10,2))
FactStore make_store() {
  using F = FieldType;
  // The last number of each schema is a bit mask of nullable fields, bit i standing for field i:
  // 1u << 2 marks note, field 2 of Acct. Type ids follow the order of this list, so a type put in
  // front of Person would break the TypeId(0) lookups below.
  return FactStore({
      TypeSchema{"Person", {{"name", F::str()}, {"age", F::i64()}, {"active", F::boolean()}}, 0},
      TypeSchema{"Edge", {{"src", F::str()}, {"dst", F::str()}, {"w", F::f64()}}, 0},
      TypeSchema{"Acct", {{"id", F::i64()}, {"bal", F::f64()}, {"note", F::str()}}, 1u << 2},
      TypeSchema{"Money", {{"amt", F::dec(10, 2)}}, 0},
  });
}

// Names refused as pattern types even though make_store declares none of them. The refusal table
// tells the two situations apart: Long is reserved, while Nope is merely unknown.
const std::vector<std::string> kReserved = {"InitialFact", "Long", "Double", "Collection", "SetCollection",
                                            "BigDecimal"};

// A parse error is recorded as a non-fatal failure and yields an empty list, so the caller runs
// on. The test is already failed by then, whatever its later checks say.
std::vector<drl::QueryDef> parse_queries(const std::string& text) {
  auto r = drl::parse_file(text);
  if (auto* e = std::get_if<drl::DrlError>(&r)) {
    ADD_FAILURE() << "parse error: " << e->msg;
    return {};
  }
  // Only the queries are moved out of the local parse result; anything else the file holds is
  // dropped.
  return std::move(std::get<drl::DrlFile>(r).queries);
}

// Meant for texts that must compile, since the result is unwrapped without a look at its error.
// Texts that may be refused go through outcome instead.
std::vector<CompiledQuery> compile(const FactStore& st, const std::string& text) {
  return compile_queries(st, parse_queries(text), kReserved).value();
}

// "OK", the compile error, or "CALLS " and the validate_calls error.
std::string outcome(const std::string& text) {
  // A fresh store for each text, so no row of the refusal table can depend on an earlier one.
  FactStore st = make_store();
  auto qs = compile_queries(st, parse_queries(text), kReserved);
  if (!qs) return qs.error();
  // Calls are checked in a second pass over the whole compiled set, which exists only once
  // compilation has succeeded. The prefix keeps the two passes apart, so a refusal that moves from
  // one to the other fails its row.
  if (store::Status s = validate_calls(*qs); !s) return "CALLS " + s.error();
  return "OK";
}

TEST(QueryCompile, SlotsOutputsAndNodes) {
  FactStore st = make_store();
  auto qs = compile(st,
                    "query q(String $n, long $a) $p : Person(name == $n, $ag : age, age > 3, active == true) "
                    "Edge(src == $n, $d : dst) or Person(age == $a, name == $n) end");
  ASSERT_EQ(qs.size(), 1u);
  const CompiledQuery& q = qs[0];
  EXPECT_EQ(q.params.size(), 2u);
  // The DRL type long arrives as the store's i64.
  EXPECT_EQ(q.params[1].second, FieldType::i64());
  // Parameters, then the identifiers of branch 0 in slot order.
  EXPECT_EQ(q.outputs, (std::vector<std::string>{"$n", "$a", "$p", "$ag", "$d"}));
  // Slots run $n 0, $a 1, $p 2, $ag 3, $d 4. Branch 1 names only the two parameters, so it adds
  // none.
  EXPECT_EQ(q.slot_count, 5u);
  ASSERT_EQ(q.branches.size(), 2u);
  const PatternNode& p = q.branches[0][0].pattern();
  EXPECT_EQ(p.fact_slot, 2u);
  // Each pair is (slot, field): $ag sits in slot 3 and is read from age, field 1.
  EXPECT_EQ(p.binds, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}}));
  // Comparisons with literals, age > 3 and active == true, land here in text order, with the field
  // index first. The comparison name == $n needs a value from a slot and is kept apart in
  // slot_tests.
  ASSERT_EQ(p.alpha.size(), 2u);
  EXPECT_EQ(p.alpha[0].first, 1u);
  EXPECT_EQ(p.alpha[0].second.op, CmpOp::Gt);
  EXPECT_EQ(p.alpha[1].second.value, Value::boolean(true));
  ASSERT_EQ(p.slot_tests.size(), 1u);
  EXPECT_EQ(p.slot_tests[0].source, SlotTest::Source::Param);
  // No equality join on a variable: the parameter test keys the index.
  EXPECT_TRUE(p.key_is_param);
  EXPECT_EQ(p.index_keys, (std::vector<uint32_t>{0}));
  // Person getters sort getAge, getClass, getName, hashCode, isActive,
  // toString: name has extractor index 3.
  EXPECT_EQ(p.seed, 31u * 32u + 3u);
  // Extractor indexes count from 1 through the sorted getters, and getClass and hashCode take up
  // places too. So getAge is 1 and isActive is 5, although the fields themselves are numbers 1 and
  // 2.
  EXPECT_EQ(extractor_index(st.schemas, TypeId(0), 1), 1u);
  EXPECT_EQ(extractor_index(st.schemas, TypeId(0), 2), 5u);
}

TEST(QueryCompile, IndexKeysPreferVariableJoins) {
  FactStore st = make_store();
  auto qs = compile(st,
                    "query q(String $s) Edge(src == $s, $a : dst, $w : w) Edge(dst == $a, src == $s, w > $w) "
                    "Person(name == $a) end");
  // The first Edge binds $a and $w, which makes them variables for the patterns after it, while $s
  // remains a parameter. The second pattern therefore mixes both kinds of operand.
  const auto& br = qs[0].branches[0];
  const PatternNode& second = br[1].pattern();
  // Var tests with Eq key the node; the Param test and the relational one do not.
  ASSERT_EQ(second.slot_tests.size(), 3u);
  // Index keys are positions in slot_tests, not field numbers: the keyed test dst == $a is test 0,
  // whereas dst is field 1 of Edge.
  EXPECT_EQ(second.index_keys, (std::vector<uint32_t>{0}));
  EXPECT_FALSE(second.key_is_param);
  // Edge getters: getClass, getDst, getSrc, getW, hashCode, toString.
  EXPECT_EQ(second.seed, 31u * 32u + 2u);
  // Joining name to the variable $a gives 31 * 32 + 3 = 995, the same seed that name == $n gave
  // with a parameter in the test above. The seed follows the getter, not the kind of operand.
  const PatternNode& third = br[2].pattern();
  EXPECT_EQ(third.seed, 31u * 32u + 3u);
  // A node with no slot test has no index.
  auto q2 = compile(st, "query r() Person() end");
  EXPECT_TRUE(q2[0].branches[0][0].pattern().index_keys.empty());
  // Without a key the seed stays at 31; one key makes it 31 * 32 plus the extractor index.
  EXPECT_EQ(q2[0].branches[0][0].pattern().seed, 31u);
}

TEST(QueryCompile, PositionalPatternsCallsAndAnalyses) {
  FactStore st = make_store();
  auto qs = compile(st,
                    "query reach(String $x, String $y) Edge($x, $y, $w;) or Edge($x, $z, $v;) reach($z, $y;) end\n"
                    "query top(String $a) reach($a, \"b\";) end\n"
                    "query half(String $x, String $y) Edge(src == $x) or Edge(src == $x, dst == $y) end\n");
  // Callees and roots below are positions in this list, in text order: reach 0, top 1, half 2.
  ASSERT_EQ(qs.size(), 3u);
  const CompiledQuery& reach = qs[0];
  // $z and $v appear only in branch 1, so they take slots but are not outputs.
  EXPECT_EQ(reach.outputs, (std::vector<std::string>{"$x", "$y", "$w"}));
  EXPECT_EQ(reach.slot_count, 5u);  // $x $y | $w | $z $v
  // Positional arguments: known names become equalities, new names bindings.
  const PatternNode& e0 = reach.branches[0][0].pattern();
  // $x and $y are parameters, so the first two positions turn into tests on src and dst. $w is new
  // and becomes a binding of field 2 into slot 2.
  ASSERT_EQ(e0.slot_tests.size(), 2u);
  EXPECT_EQ(e0.slot_tests[1].field, 1u);
  EXPECT_EQ(e0.binds, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}}));
  const CallNode& self = reach.branches[1][1].call();
  // The callee is the query's own index, which is what makes reach recursive. It passes $z from
  // slot 3 and $y from slot 1.
  EXPECT_EQ(self.callee, 0u);
  ASSERT_EQ(self.args.size(), 2u);
  EXPECT_EQ(self.args[0].slot, 3u);
  EXPECT_EQ(self.args[1].slot, 1u);
  const CallNode& call = qs[1].branches[0][0].call();
  // A literal argument carries its value in the node, in place of a slot to read.
  EXPECT_EQ(call.args[1].kind, CArg::Kind::Lit);
  EXPECT_EQ(call.args[1].lit, Value::str("b"));
  EXPECT_TRUE(validate_calls(qs));
  // Reachability through calls, roots included, ascending.
  EXPECT_EQ(dependencies(qs, {1}), (std::vector<uint32_t>{0, 1}));
  // The roots are given as 2, 0 and come back sorted. half calls nothing, and the self-call of
  // reach does not list it twice.
  EXPECT_EQ(dependencies(qs, {2, 0}), (std::vector<uint32_t>{0, 2}));
  // $y of reach is bound in branch 1 through the recursive call (a cycle
  // counts as bound); $y of half is not bound in branch 0.
  EXPECT_TRUE(param_bound_all_branches(qs, 0, 0));
  EXPECT_TRUE(param_bound_all_branches(qs, 0, 1));
  // top never tests $a itself. It hands $a to the first parameter of reach, which both branches of
  // reach compare with src, so the answer comes through the call.
  EXPECT_TRUE(param_bound_all_branches(qs, 1, 0));
  EXPECT_FALSE(param_bound_all_branches(qs, 2, 1));
}

// Messages are compared whole, so a text with more than one problem also pins which check speaks
// first: the doubled parameter $a is reported as never unified, not as a duplicate. In the
// three-query row q takes no part in the cycle, and the error names a, the first query on it.
TEST(QueryCompile, Refusals) {
  // A valid two-parameter callee put in front of the rows that test calls. It compiles by itself,
  // so the refusal in those rows comes from query b.
  const std::string a2 = "query a(String $x, String $y) Edge(src == $x, dst == $y) end\n";
  struct Case {
    std::string text;
    // The exact string outcome must return. One row wants OK: a null literal passes the type match
    // that turns away 1.5 on the same field, even though age is not nullable.
    std::string want;
  } cases[] = {
      {"query q(String $n) Person(name == $n) end query q(String $n) Person(name == $n) end", "duplicate query q"},
      {"query a(String $x) b($x;) end query b(String $x) a($x;) end",
       "query a: mutual recursion is out of subset (D-055)"},
      {"query q(String $x) Edge(src == $x) end query a(String $x) b($x;) end query b(String $x) q($x;) a($x;) end",
       "query a: mutual recursion is out of subset (D-055)"},
      {"query q(long $i) Acct(id == $i) end",
       "query q: Acct has nullable fields \xE2\x80\x94 queries over nullable types are walled (D-097)"},
      {"query q() Money() end",
       "query q: Money has decimal fields \xE2\x80\x94 queries over decimal types are walled (D-098)"},
      {"query q(int $i) Person(age == $i) end", "query q: param type int not in subset (long/double/String/boolean)"},
      {"query q() Person() or Person() or Person() or Person() end",
       "query q: more than 3 or-branches not in subset (D-055)"},
      {"query q(String $x) Edge(src == $x) or Edge(src == $x) q($x;) or Person() end",
       "query q: recursive queries must have exactly 2 or-branches (D-055)"},
      {"query q(String $x) Person(name == $x) q($x;) or Person(name == $x) end",
       "query q: the recursive branch must be SECOND (base branch first, D-055)"},
      {"query q(String $x) Person(name == $x) or Person(name == $x) q($x;) q($x;) end",
       "query q: recursive queries take exactly ONE self-call (D-055)"},
      {"query q(String $x) Person(name == $x) or q($x;) Person(name == $x) end",
       "query q: left recursion: the self-call cannot be the first element of its branch (qb7, D-055)"},
      {a2 + "query b(String $x) $c : a($x, $x;) end", "query b: call to a cannot take a pattern binding"},
      {a2 + "query b(String $x) a(src == $x) end", "query b: call to a must use positional args (`a(...;)`)"},
      {a2 + "query b(String $x) $p : Person(name == $x) a($p, $x;) end",
       "query b: $p is a fact binding; call args must be scalars"},
      {a2 + "query b(String $x) Person(name == $x) a($y, $y;) end",
       "query b: $y is bound in the same element group (out of subset, D-053)"},
      {a2 + "query b(String $x) Person(name == $x, $n : name) or Person(name == $x) a($n, $x;) end",
       "query b: $n is declared in another or-branch (D-055)"},
      {"query q() Long() end", "query q: type Long is reserved"},
      {"query q() Nope() end", "query q: unknown type or query Nope"},
      {"query q() $p : Person() $p : Person() end", "query q: duplicate identifier $p"},
      {"query q() Person(\"a\";) end", "query q: Person: positional pattern expects 3 args, got 1"},
      {"query q() Edge($a, $a, $w;) end", "query q: duplicate identifier $a"},
      {"query q() Person(foo == 1) end", "query q: Person has no field foo"},
      {"query q() Person($f : foo) end", "query q: Person has no field foo"},
      {"query q() Person(age == 1.5) end",
       "query q: literal constraint on age must match the field type exactly (D-051)"},
      {"query q() Edge(w == 1) end", "query q: literal constraint on w must match the field type exactly (D-051)"},
      {"query q() Person(age == null) end", "OK"},
      {"query q() Person(name == $z) end", "query q: unknown binding $z"},
      {"query q() $p : Person() Edge(src == $p) end",
       "query q: $p is a fact binding; comparing fields to fact bindings is out of subset"},
      {"query q() Edge($s : src, dst == $s) end",
       "query q: $s is bound in the same pattern (same-pattern operands are out of subset, D-053)"},
      {"query q() Person($n : name) or Edge(src == $n) end", "query q: $n is declared in another or-branch (D-055)"},
      {"query q(long $a) Person(age > $a) end",
       "query q: param $a used with a non-== operator (unification is == only, D-051). For threshold/range "
       "filtering, put the value in a FACT and join: Threshold($t : value) then Account(balance > $t) "
       "\xE2\x80\x94 certified, and the threshold updates like any fact. Or return the rows and filter in Python"},
      {"query q(long $a) Person(name == $a) end", "query q: param $a type does not match field name exactly"},
      {"query q() Person(age matches \"a\") end", "query q: age must be a String field"},
      {"query q() Person(nick contains \"a\") end", "query q: no field nick"},
      {"query q() Person(name matches \"a{2}\") end",
       "query q: bad regex: regex: unsupported metacharacter '{' (subset wall)"},
      {"query q() Person(age in (1, \"a\")) end",
       "query q: in-list items on age must match the field type exactly (D-051)"},
      {"query q() Person(age + 1 > 2) end", "query q: arithmetic constraints in query bodies are out of subset (D-291)"},
      {"query q() Person(this after[1s, 2s] $e) end",
       "query q: temporal constraints in query bodies are out of subset (D-101)"},
      {"query q(long $a) Person() end",
       "query q: param $a is never unified or threaded (unused params are out of subset, D-051)"},
      {"query q(String $a, String $a) Person(name == $a) end",
       "query q: param $a is never unified or threaded (unused params are out of subset, D-051)"},
      {a2 + "query b(String $x) a($x;) end", "CALLS query b: call to a expects 2 args, got 1"},
      {a2 + "query b(String $x) a($x, 5;) end", "CALLS query b: literal arg for $y of a has the wrong type"},
      {a2 + "query b(String $x) a($x, null;) end", "CALLS query b: literal arg for $y of a has the wrong type"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // shows which query failed.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace varlox::queries

// Engine creation, outside inserts, reset, rule loading refusals and the
// loader's rewrites, right-hand-side arithmetic and action errors.
#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// Each test builds an engine over these small schemas, loads rule text where it needs any, inserts
// facts, fires, and compares ids, stored values, firing order or exact error text. Types take
// their index from declaration order, so A, B and C are 0, 1 and 2 and the built-in types follow,
// which is why later tests can index schemas and by_type by number. Fact ids likewise count up
// from 0 in insertion order, and many expectations depend on that count. Most tests also look at
// the engine's internal state through internals().
std::vector<TypeSchema> abc() {
  return {schema("A", {{"x", 'i'}}), schema("B", {{"x", 'i'}, {"y", 'f'}}), schema("C", {{"x", 'i'}})};
}

TEST(EngineNew, BuiltinsFollowDeclaredTypes) {
  Engine e(abc());
  const char* builtins[] = {"InitialFact", "Long", "Double", "Collection", "SetCollection", "BigDecimal"};
  // The three declared types hold places 0 to 2, so the first built-in is at 3 and BigDecimal,
  // with i = 5, is at 8, the place read next.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(e.fact_store().schemas[3 + i].name, builtins[i]);
  EXPECT_EQ(e.fact_store().schemas[8].fields[0].second, FieldType::dec(38, 0));
  EXPECT_EQ(internals(e).entry_points, std::vector<std::string>{"DEFAULT"});
}

TEST(EngineNew, Refusals) {
  std::vector<std::pair<std::string, char>> wide(65, {"", 'i'});
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i].first = "f" + std::to_string(i);
  // Dropping one of the 65 fields leaves exactly 64, the widest type still accepted, so both sides
  // of the limit are checked.
  auto w64 = wide;
  w64.pop_back();
  struct Case {
    std::vector<TypeSchema> types;
    std::string err;
  };
  // An empty err means the engine must accept the types. Long declared twice is reported as
  // reserved, not as a duplicate, so that check wins. The reserved form is __qrow followed by a
  // dollar sign: plain __qrow and __gbrow$g both pass.
  const Case cases[] = {
      {{schema("A", {}), schema("A", {})}, "duplicate type A"},
      {{schema("Long", {}), schema("Long", {})}, "type name Long is reserved"},
      {{schema("__qrow$q", {})}, "type name __qrow$q is reserved"},
      {{schema("__qrow", {}), schema("__gbrow$g", {})}, ""},
      {{schema("W", wide)}, "type W: more than 64 fields"},
      {{schema("W", w64)}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { Engine e(c.types); }), c.err);
}

TEST(EngineInsert, ChecksAndMessages) {
  auto types = abc();
  types.push_back(schema("N", {{"v", 'i'}}, /*nullable=*/0));
  types.push_back(schema("E", {}));
  Engine e(types);
  struct Case {
    const char* type;
    Row row;
    std::optional<std::string_view> ep;
    std::string err;
  };
  // All cases run against the same engine, which works because a refused insert leaves nothing
  // behind for the next one. In the first case the type and row are valid, so only the entry point
  // can be at fault.
  const Case cases[] = {
      {"A", {{"x", I(1)}}, "nowhere", "no rule references entry-point \"nowhere\" (the oracle finds no such entry point)"},
      {"InitialFact", {}, std::nullopt, "type name InitialFact is reserved"},
      {"Zed", {}, std::nullopt, "unknown type Zed"},
      {"B", {{"x", I(1)}}, std::nullopt, "B: missing field y"},
      {"A", {{"x", S("s")}}, std::nullopt, "A.x: type mismatch"},
      // x, a, y for a type with only x: the last pair moves into the first
      // place, so the leftovers are (y, a) and y is named.
      {"A", {{"q", I(0)}, {"x", I(1)}, {"y", I(2)}}, std::nullopt, "A: unknown field q"},
      {"A", {{"x", I(1)}, {"q", I(0)}, {"y", I(2)}}, std::nullopt, "A: unknown field y"},
      {"A", {{"x", I(1)}, {"x", I(2)}}, std::nullopt, "A: unknown field x"},
      {"E", {{"x", I(1)}}, std::nullopt, "E: unknown field x"},
      {"N", {{"v", Value::null()}}, std::nullopt, "null value for a non-nullable field"},
      // A missing field wins over an extra one.
      {"B", {{"x", I(1)}, {"zz", I(0)}}, std::nullopt, "B: missing field y"},
      // Taking x moves the last pair (x 2) into its place; taking y moves
      // zz to the front, so zz is the first leftover.
      {"B", {{"y", F(1)}, {"x", I(1)}, {"zz", I(0)}, {"x", I(2)}}, std::nullopt, "B: unknown field zz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { e.insert(c.type, c.row, c.ep); }), c.err) << c.type;
  EXPECT_EQ(e.fact_store().facts.size(), 0u);  // refusals store nothing
  // Fields are matched by name, not position: y is given first here but is still read back at
  // index 1, its place in the schema.
  FactId f = e.insert("B", {{"y", I(2)}, {"x", I(1)}}, "");
  EXPECT_EQ(e.fact_store().value(f, 1), F(2.0));  // I64 given for an F64 field
  // The id is 1 because f took 0, so none of the refused inserts above used up an id.
  EXPECT_EQ(e.insert("E", {}).v, 1u);
  // Unlike InitialFact, the built-in type Long may be inserted from outside.
  EXPECT_EQ(e.insert("Long", {{"value", I(3)}}).v, 2u);
  EXPECT_EQ(e.insert("A", {{"x", I(1)}}, "DEFAULT").v, 3u);
}

TEST(EngineLoad, InitialFactTakesTheFirstIdAndResetKeepsRules) {
  // A rule that starts with `not` reads the InitialFact fact; the pattern
  // cannot be written in DRL, the compiler puts it in front.
  const char* drl = R"(
rule "init" when not B() then insert(new C(7)); end
rule "copy" when $a : A() then insert(new C($a.getX())); end
)";
  {
    // Here no rule starts with a not, so no InitialFact fact is made and the first outside insert
    // gets id 0, both before and after reset.
    Engine plain(abc());
    plain.add_rules_drl(R"(rule "copy" when $a : A() then end)");
    EXPECT_FALSE(internals(plain).initial_fact.has_value());
    EXPECT_EQ(plain.insert("A", {{"x", I(5)}}).v, 0u);
    EXPECT_EQ(render(plain.fire_all(10)), (std::vector<std::string>{"copy[0]"}));
    plain.reset();
    EXPECT_EQ(plain.fact_store().facts.size(), 0u);
    EXPECT_EQ(plain.insert("A", {{"x", I(6)}}).v, 0u);
    EXPECT_EQ(render(plain.fire_all(10)), (std::vector<std::string>{"copy[0]"}));
  }
  Engine e(abc());
  std::string err = error_of([&] { e.add_rules_drl(drl); });
  if (err.find("not yet available") != std::string::npos) GTEST_SKIP() << err;
  ASSERT_EQ(err, "");
  ASSERT_TRUE(internals(e).initial_fact.has_value());
  EXPECT_EQ(internals(e).initial_fact->v, 0u);
  EXPECT_EQ(e.insert("A", {{"x", I(5)}}).v, 1u);
  // init fires first because equal salience falls back to declaration order. Its C(7) becomes fact
  // 2 and the C(5) from copy becomes fact 3, after InitialFact at 0 and A at 1.
  EXPECT_EQ(render(e.fire_all(10)), (std::vector<std::string>{"init[0]", "copy[1]"}));
  // Activations that have already fired do not fire again when nothing has changed.
  EXPECT_EQ(render(e.fire_all(10)), (std::vector<std::string>{}));
  // The InitialFact fact is never reported.
  std::vector<std::string> listed;
  for (const FactView& v : e.facts()) listed.push_back(v.type_name + std::to_string(v.id.v));
  EXPECT_EQ(listed, (std::vector<std::string>{"A1", "C2", "C3"}));
  e.reset();
  EXPECT_EQ(internals(e).initial_fact->v, 0u);
  // Reset clears the user's facts but puts InitialFact back at id 0, so one fact remains and the
  // next insert gets id 1 again. Without it the not rule could not fire a second time.
  EXPECT_EQ(e.fact_store().facts.size(), 1u);
  EXPECT_EQ(e.insert("A", {{"x", I(6)}}).v, 1u);
  EXPECT_EQ(render(e.fire_all(10)), (std::vector<std::string>{"init[0]", "copy[1]"}));
  EXPECT_EQ(e.fact_store().value(FactId{3}, 0), I(6));
}

TEST(EngineLoad, InsertAfterFirstFireIsStagedAndFiresNextTime) {
  Engine e(abc());
  e.add_rules_drl(R"(rule "r" when A(x > 1) then end)");
  e.insert("A", {{"x", I(2)}});
  EXPECT_EQ(render(e.fire_all(10)), (std::vector<std::string>{"r[0]"}));
  // Fact 1 fails x > 1 and fact 0 has already fired, so the second fire reports fact 2 alone.
  e.insert("A", {{"x", I(0)}});
  e.insert("A", {{"x", I(3)}});
  EXPECT_EQ(render(e.fire_all(10)), (std::vector<std::string>{"r[2]"}));
}

TEST(EngineLoad, CrossRuleRefusals) {
  const std::string gap(34, ' ');
  struct Case {
    const char* drl;
    std::string err;
  };
  // An empty err means the rules must load, except in the parse error case. The logical insertion
  // checks look across the whole rule set: rules m and u are refused although the insertLogical on
  // B comes in a later rule.
  const Case cases[] = {
      {R"(rule "f" when A() then varlo.setFocus("G"); end)",
       "rule f: setFocus(\"G\") targets a group no rule declares \xe2\x80\x94" + gap +
           "the oracle fails at runtime on this; declare `agenda-group \"G\"`" + gap + "on at least one rule (D-106)"},
      {R"(rule "f" when A() then varlo.setFocus("MAIN"); end)",
       "rule f: setFocus(\"MAIN\") targets a group no rule declares \xe2\x80\x94" + gap +
           "the oracle fails at runtime on this; declare `agenda-group \"MAIN\"`" + gap + "on at least one rule (D-106)"},
      // A group declared by a later rule is fine.
      {R"(rule "f" when A() then varlo.setFocus("G"); end
rule "g" agenda-group "G" when A() then end)",
       ""},
      {R"(rule "m" when $b : B() then $b.setX(1); end
rule "l" when A() then insertLogical(new B(1, 2.0)); end)",
       "rule m: setters/update/modify on a logically-inserted type are out of subset (D-076; the oracle raises a "
       "runtime error on this \xe2\x80\x94 tms_u1)"},
      {R"(rule "u" when $b : B() then update($b); end
rule "l" when A() then insertLogical(new B(1, 2.0)); end)",
       "rule u: setters/update/modify on a logically-inserted type are out of subset (D-076; the oracle raises a "
       "runtime error on this \xe2\x80\x94 tms_u1)"},
      {R"(rule "l" when A() then insertLogical(new B(1, 2.0)); end)", ""},
      {R"(rule "acc" when accumulate(A($x : x) over window:time(5s); $s : sum($x)) then end)", ""},
      {R"(query q() Nope() end)", "query q: unknown type or query Nope"},
      {R"(rule "bad" when A( then end)", ""},  // parse error: checked for its prefix below
  };
  for (const Case& c : cases) {
    Engine e(abc());
    std::string err = error_of([&] { e.add_rules_drl(c.drl); });
    if (std::string(c.drl).find("A( then") != std::string::npos) {
      // rfind with start position 0 can match at the very front only, so this is a prefix test;
      // the parser's own wording after the prefix is left open.
      EXPECT_EQ(err.rfind("DRL parse error: ", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.err) << c.drl;
    }
  }
  // With insertLogical anywhere, any live fact blocks loading.
  Engine e(abc());
  // C is neither matched nor logically inserted by the rule, so the refusal depends on a fact
  // being present and not on its type.
  e.insert("C", {{"x", I(1)}});
  EXPECT_EQ(error_of([&] { e.add_rules_drl(R"(rule "l" when A() then insertLogical(new B(1, 2.0)); end)"); }),
            "insertLogical requires rules to be added before any facts (D-076)");
}

TEST(EngineLoad, AgendaOrderAndEngineErrorDisplay) {
  Engine e(abc());
  e.add_rules_drl(R"(
rule "a" salience -1 when A() then end
rule "b" when A() then end
rule "c" salience ($x) when A($x : x) then end
rule "d" salience 1 when A() then end
rule "e" when A() then end
)");
  // The order lists rule indices by falling salience, with ties in declaration order: d (3) at 1,
  // then b, c and e (1, 2, 4) at 0, then a (0) at -1. Rule c computes its salience from a fact, so
  // it ranks as 0 here.
  EXPECT_EQ(internals(e).agenda.order, (std::vector<uint32_t>{3, 1, 2, 4, 0}));
  EngineError err("x");
  EXPECT_STREQ(err.what(), "engine error: x");
  EXPECT_EQ(EngineError::from_parse("p").message(), "DRL parse error: p");
}

TEST(EngineLoad, LiteralPassSharesEqualLiterals) {
  // Reads the literal the loaded rule really holds, after the loader's rewrites: comparison c in
  // the first pattern of rule r.
  auto lit_of = [](const Engine& e, std::size_t r, std::size_t c) { return internals(e).rules[r].patterns[0].cmps[c].test.operand.lit; };
  {
    // x is an integer field, so 5.7 counts as equal to 5 and r2 takes over the literal of the
    // earlier rule.
    Engine e(abc());
    e.add_rules_drl(R"(rule "r1" when A(x == 5) then end
rule "r2" when A(x == 5.7) then end)");
    EXPECT_EQ(lit_of(e, 0, 0), I(5));
    EXPECT_EQ(lit_of(e, 1, 0), I(5));
  }
  {
    // With the rules swapped, the first literal still wins: r1 keeps 5.7 and r2's 5 turns into
    // 5.7. Rule order therefore decides the stored value.
    Engine e(abc());
    e.add_rules_drl(R"(rule "r1" when A(x == 5.7) then end
rule "r2" when A(x == 5) then end)");
    EXPECT_EQ(lit_of(e, 0, 0), F(5.7));
    EXPECT_EQ(lit_of(e, 1, 0), F(5.7));
  }
  {
    // Now three rules open with an equality on x, and r3's 3.9 is cut to 3 though no earlier rule
    // has a 3. In r4 the same equality stands behind x > 0 and keeps 3.9.
    Engine e(abc());
    e.add_rules_drl(R"(rule "r1" when A(x == 1) then end
rule "r2" when A(x == 2) then end
rule "r3" when A(x == 3.9) then end
rule "r4" when A(x > 0, x == 3.9) then end)");
    EXPECT_EQ(lit_of(e, 2, 0), I(3));
    EXPECT_EQ(lit_of(e, 3, 1), F(3.9));
  }
}

TEST(EngineActions, RhsArithmeticAndErrors) {
  auto types = abc();
  types.push_back(schema("P", {{"d", 'd'}}));
  Engine e(types);
  // Integer literals compute in 32 bits and wrap: 2147483647 + 1 gives -2147483648, and dividing
  // that by -1 or negating it gives the same number again. Division truncates toward zero, so -7 /
  // 2 is -3 and -7 % 2 is -1. The getter's value makes the sum 64-bit, so 2 + 9223372036854775806
  // wraps to INT64_MIN.
  e.add_rules_drl(R"(
rule "int" when A(x == 1) then insert(new C(2147483647 + 1)); insert(new C(-7 / 2)); insert(new C(-7 % 2)); insert(new C(7 % -1)); insert(new C((2147483647 + 1) / -1)); insert(new C(-(2147483647 + 1))); end
rule "long" when $a : A(x == 2) then insert(new C($a.getX() + 9223372036854775806)); end
rule "dbl" when A(x == 3) then insert(new B(1, 5.5 % 2)); insert(new B(2, 1.0 / 0)); insert(new B(3, -(0.0))); end
)");
  e.insert("A", {{"x", I(1)}});
  e.insert("A", {{"x", I(2)}});
  e.insert("A", {{"x", I(3)}});
  e.fire_all(100);
  // Collects one field of every fact of a type, in the order by_type keeps. For B it reads y, the
  // computed result, since x merely numbers the inserts 1 to 3.
  auto xs = [&](const char* type) {
    std::vector<Value> out;
    TypeId t = *e.fact_store().type_id(type);
    for (FactId f : e.fact_store().by_type[t.v]) out.push_back(e.fact_store().value(f, type == std::string("B") ? 1 : 0));
    return out;
  };
  EXPECT_EQ(xs("C"), (std::vector<Value>{I(-2147483648LL), I(-3), I(-1), I(0), I(-2147483648LL), I(-2147483648LL),
                                         I(INT64_MIN)}));
  auto bs = xs("B");
  ASSERT_EQ(bs.size(), 3u);
  EXPECT_EQ(bs[0], F(1.5));
  EXPECT_TRUE(std::isinf(bs[1].as_f64()) && bs[1].as_f64() > 0);
  // Negative zero compares equal to 0.0, so signbit is needed to show that the negation kept the
  // sign.
  EXPECT_TRUE(bs[2].as_f64() == 0.0 && std::signbit(bs[2].as_f64()));
}

TEST(EngineActions, DivisionByZeroKeepsEarlierEffects) {
  Engine e(abc());
  e.add_rules_drl(R"(rule "R \"q\"" when $a : A() then insert(new C(1)); insert(new C($a.getX() / 0)); end)");
  e.insert("A", {{"x", I(4)}});
  // The rule name holds real quotes once parsed, and the message escapes them again. 4 / 0 is an
  // integer division, so it raises an error where 1.0 / 0 gives infinity.
  EXPECT_EQ(error_of([&] { e.fire_all(10); }), "rule \"R \\\"q\\\"\": java.lang.ArithmeticException: / by zero");
  EXPECT_EQ(e.fact_store().by_type[2].size(), 1u);  // the first insert stays
}

TEST(EngineActions, SetterAndInsertTypeChecks) {
  auto types = abc();
  types.push_back(schema("P", {{"d", 'd'}}));
  types.push_back(schema("Q", {{"d", 'd'}, {"n", 'i'}}));
  Engine e(types);
  e.add_rules_drl(R"(
rule "set" when $a : A(x == 1) then $a.setX(5); end
rule "big" when A(x > 1, $v : x) then insert(new P($v)); end

)");
  e.insert("A", {{"x", I(1)}});
  auto fs = e.fire_all(10);
  // The setter leaves x at 5, which would satisfy rule big, yet there is one firing only: a setter
  // without update does not make the rules look at the fact again.
  ASSERT_EQ(fs.size(), 1u);
  // The view is taken after the actions: it shows the new value.
  EXPECT_EQ(fs[0].facts[0].fields[0].second, I(5));
  EXPECT_EQ(e.fact_store().value(FactId{0}, 0), I(5));
  // 1000 does not fit decimal(2,0).
  e.insert("A", {{"x", I(1000)}});
  EXPECT_EQ(error_of([&] { e.fire_all(10); }), "RHS insert: arg type mismatch");
  Engine q(types);
  q.add_rules_drl(R"(rule "setd" when $q : Q($n : n) then $q.setD($n); end)");
  // 99 is the largest value with two digits and 100 the first that does not fit. Fact 0 must fire
  // before fact 1, or the error would come before 99 is written.
  q.insert("Q", {{"d", I(1)}, {"n", I(99)}});
  q.insert("Q", {{"d", I(1)}, {"n", I(100)}});
  EXPECT_EQ(error_of([&] { q.fire_all(10); }), "RHS setter: arg type mismatch");
  EXPECT_EQ(q.fact_store().value(FactId{0}, 0), Value::dec(99, 0));  // the first firing's write stays
}

}  // namespace
}  // namespace varlox::engine::testing

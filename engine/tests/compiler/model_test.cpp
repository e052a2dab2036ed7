// The compiled rule model: tuple positions, self slots, group markers, the
// shape fields of three-pattern rules, salience forms.
#include "fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// Holds only the parts of a CompiledPattern that the position tests compare, with the type id
// unwrapped to its plain number. pos and slot stay empty where the pattern has none, which a check
// can tell apart from position 0.
struct Shape {
  std::optional<uint32_t> pos, slot;
  uint32_t type;
  CeKind kind;
  SubRole::Kind role;
};

// Gives one entry per compiled pattern in order, including those the compiler adds, so an index
// here is an index into r.patterns and can differ from the order in the rule text.
std::vector<Shape> shapes(const CompiledRule& r) {
  std::vector<Shape> out;
  for (const CompiledPattern& p : r.patterns) out.push_back({p.pos, p.self_slot, p.type_id.v, p.kind, p.role.kind});
  return out;
}

// Ids 0 to 5 go to the types of fixture_schemas(), so a type added there shifts this number.
constexpr uint32_t kInitialFact = 6;  // first built-in after the six declared types

TEST(CompiledModel, PositionsAndSelfSlots) {
  auto e = make_engine();
  {
    CompiledRule r = compile_one(*e, "rule r when not B() then end");
    auto s = shapes(r);
    // One written pattern compiles to two: a leading not gets an InitialFact pattern in front of
    // it, which takes position 0.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, kInitialFact);
    EXPECT_EQ(s[0].pos, 0u);
    EXPECT_EQ(s[0].slot, 0u);
    // A not pattern adds no fact to the tuple and so has no position; its self slot comes from a
    // separate range that starts at kCeSlotBase.
    EXPECT_EQ(s[1].pos, std::nullopt);
    EXPECT_EQ(s[1].slot, kCeSlotBase);
  }
  {
    CompiledRule r = compile_one(*e, "rule r when A() not B() not T() Order() then end");
    auto s = shapes(r);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1].slot, kCeSlotBase);
    EXPECT_EQ(s[2].slot, kCeSlotBase + 1);
    // Order directly follows A's position 0, because the two not patterns between them use up
    // slots but no positions.
    EXPECT_EQ(s[3].pos, 1u);
  }
  {
    CompiledRule r = compile_one(*e, "rule r when A() not( B() and T() ) Order() then end");
    auto s = shapes(r);
    // A, the members B and T, the marker that closes the group, and Order make five.
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[1].pos, 1u);
    EXPECT_EQ(s[1].role, SubRole::Kind::Member);
    EXPECT_EQ(s[2].pos, 2u);
    EXPECT_EQ(s[3].role, SubRole::Kind::Marker);
    EXPECT_EQ(s[3].kind, CeKind::Not);
    EXPECT_EQ(s[3].type, kInitialFact);
    EXPECT_EQ(s[3].pos, std::nullopt);
    EXPECT_EQ(s[3].slot, std::nullopt);
    EXPECT_EQ(r.patterns[3].role.group_members, 2u);
    // The marker describes its members as a range: two positions starting at 1, so 1 and 2.
    EXPECT_EQ(r.patterns[3].role.group_first_pos, 1u);
    EXPECT_EQ(s[4].pos, 1u);  // positions of group members are reused
  }
  {
    // An accumulate first gets the leading InitialFact pattern.
    CompiledRule r = compile_one(*e, "rule r when accumulate(Order($a : amount); $t : sum($a)) then end");
    auto s = shapes(r);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, kInitialFact);
    // Unlike a not, an accumulate takes a tuple position of its own, since later patterns can read
    // its result.
    EXPECT_EQ(s[1].pos, 1u);
  }
}

// A shadow field holds the index of the middle not or exists pattern, 1 in these rules. Which
// field is set depends on whether that pattern's type is a declared event and, for other types, on
// whether the engine has any events at all.
TEST(CompiledModel, ShadowShapeFields) {
  {
    auto e = make_engine(true);
    CompiledRule r = compile_one(*e, "rule r when A() not E() B() then end");
    EXPECT_EQ(r.event_shadow, 1u);
    EXPECT_FALSE(r.event_shadow_exists);
    r = compile_one(*e, "rule r when A() exists E() B() then end");
    EXPECT_EQ(r.event_shadow, 1u);
    EXPECT_TRUE(r.event_shadow_exists);
    r = compile_one(*e, "rule r when A() not T() B() then end");
    // T is not an event type, so the index moves from event_shadow to not_shadow.
    EXPECT_EQ(r.event_shadow, std::nullopt);
    EXPECT_EQ(r.not_shadow, 1u);
    r = compile_one(*e, "rule r when A() exists T() B() then end");
    EXPECT_EQ(r.exists_shadow, 1u);
  }
  auto e = make_engine(false);
  CompiledRule r = compile_one(*e, "rule r when A() not T() B() then end");
  EXPECT_EQ(r.not_shadow, std::nullopt);  // no event type declared
  EXPECT_EQ(r.exists_shadow, std::nullopt);
}

TEST(CompiledModel, Salience) {
  auto e = make_engine();
  CompiledRule r = compile_one(*e, "rule r salience 10 when A() then end");
  EXPECT_TRUE(r.salience.is_static);
  EXPECT_EQ(r.salience.value, 10);
  // A literal wider than 32 bits keeps its low word.
  r = compile_one(*e, "rule r salience 4294967297 when A() then end");
  // 4294967297 is 2^32 + 1, so the low 32 bits hold 1.
  EXPECT_EQ(r.salience.value, 1);
  r = compile_one(*e, "rule r salience -9223372036854775808 when A() then end");
  // The literal is -2^63, whose low 32 bits are all zero.
  EXPECT_EQ(r.salience.value, 0);
  r = compile_one(*e, "rule r when A() then end");
  EXPECT_TRUE(r.salience.is_static);
  EXPECT_EQ(r.salience.value, 0);
  r = compile_one(*e, "rule r salience $s * 2 when A($s : x) then end");
  // A salience that reads a binding depends on the matched fact, so it is kept as two operands and
  // an operator instead of one value.
  EXPECT_FALSE(r.salience.is_static);
  EXPECT_EQ(r.salience.first.kind, 1);
  EXPECT_EQ(r.salience.first.w0, 0u);
  EXPECT_EQ(r.salience.first.w1, 0u);
  EXPECT_EQ(r.salience.op, '*');
  EXPECT_EQ(r.salience.second.kind, 0);
  EXPECT_EQ(r.salience.second.literal(), 2);
  r = compile_one(*e, "rule r salience $y + 10 when A($y : y) then end");
  // The bound field y is an f64, which the operand has to record.
  EXPECT_EQ(r.salience.first.dbl, 1);
  EXPECT_EQ(r.salience.first.w1, 1u);
  EXPECT_EQ(r.salience.second.literal(), 10);
}


TEST(CompiledModel, MasksBetaAndIndexChoice) {
  auto e = make_engine();
  CompiledRule r = compile_one(*e, "rule r when A($v : x, s == \"a\") B(y > $v, z matches \"q\") then end");
  // Bit i stands for field i: x is field 0 and s is field 2, giving 0b101. Only x is bound, so
  // bound_mask has bit 0 alone.
  EXPECT_EQ(r.patterns[0].read_mask, 0b101u);
  EXPECT_EQ(r.patterns[0].bound_mask, 0b1u);
  EXPECT_FALSE(r.patterns[0].has_beta);
  EXPECT_EQ(r.patterns[1].read_mask, 0b110u);
  // y > $v reads a fact of another pattern, which makes it a join test; the matches on z alone
  // would not.
  EXPECT_TRUE(r.patterns[1].has_beta);
  EXPECT_EQ(r.patterns[1].cmps[0].binding, "$v");
  // A same-fact binding comparison is no beta test.
  r = compile_one(*e, "rule r when B($v : x, y > $v) then end");
  EXPECT_FALSE(r.patterns[0].has_beta);
  // For a range index, kind is the CmpOp number and range is the place of that test in the
  // pattern's cmps. In the second row z == "a" is test 0, so y >= $x gives range 1. Kind 7 marks
  // an equality join and 6 the rows that have neither; both leave range empty.
  struct Case {
    const char* lhs;
    uint8_t kind;
    std::optional<uint32_t> range;
  } cases[] = {
      {"A($x : x) not B(y < $x)", 2, 0u},       // I64 against F64: numeric pair
      {"A($x : x) not B(z == \"a\", y >= $x)", 5, 1u},
      {"A($x : x) not B(y == $x)", 7, std::nullopt},
      {"A($x : x) not B(y < $x, x == $x)", 7, std::nullopt},  // an equality wins
      {"A($x : x) B(y < $x)", 6, std::nullopt},  // positive patterns get no range index
      {"A($s : s) exists B(z > $s)", 4, 0u},     // same type
      {"A($x : x) not B(y < 5)", 6, std::nullopt},
  };
  for (const Case& c : cases) {
    CompiledRule cr = compile_one(*e, std::string("rule r when ") + c.lhs + " then end");
    EXPECT_EQ(cr.patterns[1].index_kind, c.kind) << c.lhs;
    EXPECT_EQ(cr.patterns[1].range_cmp, c.range) << c.lhs;
  }
}

TEST(CompiledModel, AccumulateGroupbyAndQueryCallParts) {
  auto e = make_engine();
  CompiledRule r = compile_one(*e, "rule r when accumulate(Order($a : amount); $t : sum($a)) A(x > $t) then end");
  // Pattern 0 is the added InitialFact, so the accumulate is pattern 1. acc refers into r and must
  // not be read once r is assigned again below.
  const CompiledAcc& acc = *r.patterns[1].acc;
  EXPECT_EQ(e->fact_store().schemas[acc.result_type.v].name, "Long");
  EXPECT_EQ(acc.src_field, 0u);
  EXPECT_EQ(acc.result_field_type, FieldType::i64());
  r = compile_one(*e, "rule r when accumulate(Order($p : price) over window:time(5s); $t : sum($p)) then end");
  EXPECT_EQ(e->fact_store().schemas[r.patterns[1].acc->result_type.v].name, "BigDecimal");
  // The sum keeps the scale 2 of price, a dec(12, 2), and widens the precision to 38.
  EXPECT_EQ(r.patterns[1].acc->result_field_type, FieldType::dec(38, 2));
  EXPECT_EQ(r.patterns[1].acc->window_ms, 5000);
  r = compile_one(*e, "rule r when accumulate(Order($p : price); $t : averageExact($p, 4, half_even)) then end");
  // Here the scale is the 4 passed to averageExact, not the 2 of price.
  EXPECT_EQ(r.patterns[1].acc->result_field_type, FieldType::dec(38, 4));
  EXPECT_EQ(r.patterns[1].acc->mode, 6);
  r = compile_one(*e, "rule r when $l : List() from collect(Order(amount > 1)) then end");
  EXPECT_EQ(e->fact_store().schemas[r.patterns[1].acc->result_type.v].name, "Collection");
  EXPECT_EQ(r.patterns[1].acc->func, AccFunc::Collect);
  r = compile_one(*e, "rule r when accumulate(Order($c : cust); $s : collectSet($c)) then end");
  EXPECT_EQ(e->fact_store().schemas[r.patterns[1].acc->result_type.v].name, "SetCollection");

  // A leading groupby registers its row type at the pattern's position and
  // binds the key at field 1 of the row.
  const size_t types_before = e->fact_store().schemas.size();
  r = compile_one(*e,
                  "rule \"big-spenders\" when groupby(Order($c : cust, $a : amount); $c; $t : max($a)) "
                  "A(s == $c, x < $t) then end");
  ASSERT_EQ(e->fact_store().schemas.size(), types_before + 1);
  const auto& row = e->fact_store().schemas.back();
  // The name joins the rule's name and the pattern's index, 1 after the InitialFact.
  EXPECT_EQ(row.name, "__gbrow$big-spenders$1");
  ASSERT_EQ(row.fields.size(), 2u);
  EXPECT_EQ(row.fields[0], (std::pair<std::string, FieldType>{"res", FieldType::i64()}));
  EXPECT_EQ(row.fields[1], (std::pair<std::string, FieldType>{"key", FieldType::str()}));
  EXPECT_EQ(internals(*e).groupby_row_types.back().v, types_before);
  // The key's source is cust, field 3 of Order, while later patterns read it from field 1 of the
  // row.
  EXPECT_EQ(r.patterns[1].acc->key_field, 3u);
  EXPECT_EQ(r.patterns[2].cmps[0].test.operand.pos, 1u);
  EXPECT_EQ(r.patterns[2].cmps[0].test.operand.field, 1u);  // the key
  EXPECT_EQ(r.patterns[2].cmps[1].test.operand.field, 0u);  // the result

  // load_queries replaces the engine's queries but appends to query_row_types, so the two lists
  // match by index only if an engine loads queries once.
  auto q = make_engine();
  r = compile_one(*q,
                  "query p(long $a, long $b) B(x == $a) B(x == $b) end\n"
                  "query w(long $a, long $b) p($a, $b;) end\n"
                  "rule r when A($v : x) ?w($o, $v;) then end");
  const CompiledPattern& call = r.patterns[1];
  ASSERT_TRUE(call.qce);
  EXPECT_EQ(call.qce->query, 1u);
  EXPECT_EQ(call.qce->args[0].code(), 7);
  EXPECT_EQ(call.qce->args[1].code(), 6);
  // Bit i stands for argument i. Only the second argument, $v, is bound before the call; $o is
  // left for the query to fill.
  EXPECT_EQ(call.qce->input_mask, 0b10u);
  EXPECT_EQ(call.pos, 1u);
  EXPECT_EQ(call.type_id, internals(*q).query_row_types[1]);
  // The rule calls only w, but w calls p, so both queries are listed.
  EXPECT_EQ(r.query_deps, (std::vector<uint32_t>{0, 1}));
}

TEST(CompiledModel, EventRetention) {
  {
    auto e = make_engine(true);
    compile_one(*e, "rule r when $e : E() F(this after[0ms, 10s] $e) then end");
    // An E must stay for 10 s, because an F up to 10000 ms later can still match it.
    EXPECT_EQ(internals(*e).event_inference.inferred_expiry.at(TypeId(2)), 10000);
    // The F never comes before its E, so it has no later partner to wait for.
    EXPECT_EQ(internals(*e).event_inference.inferred_expiry.at(TypeId(3)), 0);
    EXPECT_TRUE(internals(*e).event_inference.unbounded_event_types.empty());
  }
  {
    // A negative largest distance leaves the type unbounded.
    auto e = make_engine(true);
    compile_one(*e, "rule r when $e : E() F(this before[1s, 2s] $e) then end");
    EXPECT_EQ(internals(*e).event_inference.inferred_expiry.at(TypeId(3)), 2000);
    // The F lies 1 to 2 s before the E, so seen from E the largest distance is -1000 ms.
    EXPECT_TRUE(internals(*e).event_inference.unbounded_event_types.count(TypeId(2)));
  }
  {
    auto e = make_engine(true);
    compile_one(*e, "rule r when E() then end");
    // No temporal constraint or window limits how long this E can matter.
    EXPECT_TRUE(internals(*e).event_inference.unbounded_event_types.count(TypeId(2)));
    compile_one(*e, "rule s when accumulate(F($v : v) over window:time(5s); $n : sum($v)) then end");
    // The window gives its length less one millisecond: 5000 - 1. The same engine is used for the
    // next rules, because the expiry builds up over compiled rules.
    EXPECT_EQ(internals(*e).event_inference.inferred_expiry.at(TypeId(3)), 4999);
    compile_one(*e, "rule t when accumulate(F($v : v) over window:time(9s); $n : sum($v)) then end");
    EXPECT_EQ(internals(*e).event_inference.inferred_expiry.at(TypeId(3)), 8999);  // raised, never lowered
    compile_one(*e, "rule u when accumulate(F($v : v) over window:time(1s); $n : sum($v)) then end");
    EXPECT_EQ(internals(*e).event_inference.inferred_expiry.at(TypeId(3)), 8999);
    EXPECT_FALSE(internals(*e).event_inference.unbounded_event_types.count(TypeId(3)));
  }
  {
    // Without declared events nothing is recorded.
    auto e = make_engine(false);
    compile_one(*e, "rule r when E() then end");
    EXPECT_TRUE(internals(*e).event_inference.unbounded_event_types.empty());
  }
}

TEST(CompiledModel, ActionsAndEntryPoints) {
  auto e = make_engine();
  CompiledRule r = compile_one(*e,
                               "rule r when $a : A($x : x) from entry-point \"in\" $b : B() from entry-point \"in\" "
                               "T() from entry-point \"other\" then "
                               "insert(new B($x, $a.getY() * 2, \"s\")); modify($b){ setZ(\"q\") } retract($a); "
                               "varlo.setFocus(\"g\"); end");
  EXPECT_EQ(r.patterns[0].entry_point, 1u);
  EXPECT_EQ(r.patterns[1].entry_point, 1u);
  EXPECT_EQ(r.patterns[2].entry_point, 2u);
  // Entry points are numbered by first use after DEFAULT at 0, and a repeated name such as "in"
  // reuses its number.
  EXPECT_EQ(internals(*e).entry_points, (std::vector<std::string>{"DEFAULT", "in", "other"}));
  // Four statements give five actions, because modify compiles to a Setter for its one field and
  // then an Update.
  ASSERT_EQ(r.actions.size(), 5u);
  const CompiledAction& ins = r.actions[0];
  EXPECT_EQ(ins.kind, CompiledAction::Kind::Insert);
  ASSERT_EQ(ins.args.size(), 3u);
  EXPECT_EQ(ins.args[0].code(), 7);  // a scalar binding: snapshot value
  EXPECT_EQ(ins.args[1].code(), 9);
  // getY() reads an f64, so the product is computed as double although the 2 is an integer.
  EXPECT_EQ(ins.args[1].mode, 2);
  EXPECT_EQ(ins.args[1].lhs->code(), 6);  // a getter reads the fact's current value
  EXPECT_EQ(ins.args[2].code(), 2);
  EXPECT_EQ(r.actions[1].kind, CompiledAction::Kind::Setter);
  EXPECT_EQ(r.actions[1].pos, 1u);
  EXPECT_EQ(r.actions[1].field, 2u);
  EXPECT_EQ(r.actions[2].kind, CompiledAction::Kind::Update);
  EXPECT_EQ(r.actions[3].kind, CompiledAction::Kind::Delete);
  EXPECT_EQ(r.actions[3].pos, 0u);
  EXPECT_EQ(r.actions[4].group, "g");
  // RHS arithmetic kinds: 32-bit literals, 64-bit, double.
  struct Case {
    const char* arg;
    uint8_t mode;
  } kinds[] = {{"1 + 2", 0}, {"3000000000 + 1", 1}, {"$x + 1", 1}, {"1.5 * 2", 2}, {"-(1)", 0}};
  for (const Case& c : kinds) {
    CompiledRule k = compile_one(*e, std::string("rule k when A($x : x) then insert(new B(1, ") + c.arg +
                                         ", \"s\")); end");
    // The mode follows the operands, not the target: argument 1 fills the f64 field y, yet "1 + 2"
    // stays 0. 3000000000 is above 2147483647 and so needs 64 bits.
    EXPECT_EQ(k.actions[0].args[1].mode, c.mode) << c.arg;
  }
}
}  // namespace
}  // namespace varlox::engine::testing

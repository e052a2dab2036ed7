// Node scenarios over real compiled rules: the nodes are driven through the
// engine's JoinEnvImpl over a fact store, so keys, join tests, range indexes
// and temporal tests are the compiler's own. Each scenario is a table of
// steps: a change to the stored facts, the staged inputs, and the node's
// ordered output and memories afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <variant>

#include "../network/fake_env.h"
#include "drl/parse.h"
#include "engine/engine.h"
#include "propagate/join_env_impl.h"
#include "network/trace_text.h"
#include "network/node.h"
#include "store/fault.h"
#include "engine/engine_internals.h"

namespace varlox::engine {
namespace {

using namespace network::nettest;
using network::Kind;
using network::Node;
using store::FieldType;
using store::TypeId;
using store::TypeSchema;

// A(x i64, s String) [0], B(x i64, y f64) [1], E(ts i64, v i64) [2, event],
// N(x i64?) [3], S(s String?, b bool?, x i64?, y f64?, d dec?) [4].
std::vector<TypeSchema> schemas() {
  return {
      TypeSchema{"A", {{"x", FieldType::i64()}, {"s", FieldType::str()}}, 0},
      TypeSchema{"B", {{"x", FieldType::i64()}, {"y", FieldType::f64()}}, 0},
      TypeSchema{"E", {{"ts", FieldType::i64()}, {"v", FieldType::i64()}}, 0},
      TypeSchema{"N", {{"x", FieldType::i64()}}, 1},
      TypeSchema{"S",
                 {{"s", FieldType::str()},
                  {"b", FieldType::boolean()},
                  {"x", FieldType::i64()},
                  {"y", FieldType::f64()},
                  {"d", FieldType::dec(10, 2)}},
                 0x1f},
  };
}

struct World {
  std::unique_ptr<Engine> e = std::make_unique<Engine>(schemas());
  CompiledRule rule;

  explicit World(const std::string& lhs) {
    internals(*e).event_clock.declare(TypeId(2), EventDecl{0, std::nullopt, std::nullopt});
    auto parsed = drl::parse_file("rule r when " + lhs + " then end");
    auto* file = std::get_if<drl::DrlFile>(&parsed);
    if (!file || file->rules.size() != 1) {
      ADD_FAILURE() << "rule did not parse: " << lhs;
      return;
    }
    rule = compile_rule(internals(*e).compile_target(), std::move(file->rules[0]));
  }
  FactId add(uint32_t type, std::vector<Value> vals) {
    auto f = internals(*e).store.insert(TypeId(type), std::move(vals));
    EXPECT_TRUE(f.has_value());
    return *f;
  }
  FactId a(int64_t x, const char* s = "s") { return add(0, {Value::i64(x), Value::str(s)}); }
  FactId b(int64_t x, double y = 0.0) { return add(1, {Value::i64(x), Value::f64(y)}); }
  FactId ev(int64_t ts) { return add(2, {Value::i64(ts), Value::i64(0)}); }
  void set(FactId f, uint32_t field, Value v) { ASSERT_TRUE(internals(*e).store.set_value(f, field, std::move(v)).has_value()); }

  // The node of pattern 1, as the network builder makes it.
  Node node() const {
    const CompiledPattern& p = rule.patterns.at(1);
    Kind k = p.kind == CeKind::Not ? Kind::Not : p.kind == CeKind::Exists ? Kind::Exists : Kind::Join;
    return Node::make(p.index_kind, k, p.has_temporal());
  }
  JoinEnvImpl env(bool admit_expired = false) const { return JoinEnvImpl(internals(*e).store, rule, 0, admit_expired); }
};

struct Step {
  const char* what;
  std::function<void(World&)> change;  // applied to the store before the step
  TupleStaged sl;
  FactStaged sr;
  const char* out;
  const char* lefts;
  const char* rights;
};

void run_steps(World& w, Node& n, std::vector<Step>& steps) {
  Eval run;
  for (Step& s : steps) {
    if (s.change) s.change(w);
    JoinEnvImpl env = w.env();
    run.prev = TupleStaged();  // the previous output was consumed downstream
    EXPECT_EQ(run(env, n, std::move(s.sl), std::move(s.sr)), s.out) << s.what;
    EXPECT_EQ(lefts_txt(n), s.lefts) << s.what;
    EXPECT_EQ(rights_txt(n), s.rights) << s.what;
  }
}

std::string capture_trace(const std::function<void()>& fn) {
  ScopedEnv tr("VARLO_TRACE", "");
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Facts: a1=0 (x 1), a2=1 (x 2), a3=2 (x 1); b1=3 (x 1), b2=4 (x 2),
// b3=5 (x 1), b4=6 (x 2, added later).
TEST(RealEnvJoin, EqualityKeyLifecycle) {
  World w("A($ax : x) B(x == $ax)");
  ASSERT_EQ(w.rule.patterns.at(1).index_kind, network::kIndexEqKey);
  w.a(1), w.a(2), w.a(1), w.b(1), w.b(2), w.b(1);
  Node n = w.node();
  std::vector<Step> steps;
  steps.push_back({"batch of inserts: rights first (no partner yet), then each left insert meets rights in "
                   "memory order; the child made last stands first",
                   nullptr, SL({{T({2}), {}}, {T({1}), {}}, {T({0}), {}}}), SR({{5, {}}, {4, {}}, {3, {}}}),
                   "ins[0.3@-:0 0.5@-:0 1.4@-:0 2.3@-:0 2.5@-:0] upd[] del[]", "2 1 0", "5 4 3"});
  steps.push_back({"a right insert meets left memory with phase 1", [](World& w) { w.b(2); }, SL({}),
                   SR({{6, 7}}), "ins[1.6@7:1] upd[] del[]", "2 1 0", "5 4 3 6"});
  steps.push_back({"right update moving the key away from the first child: every child goes, the new bucket "
                   "gets inserts of phase 2",
                   [](World& w) { w.set(FactId(3), 0, Value::i64(2)); }, SL({}), SR({}, {{3, 8, 2}}),
                   "ins[1.3@8:2] upd[] del[0.3@8:0 2.3@8:0]", "2 1 0", "5 4 6 3"});
  steps.push_back({"left update to a new key: the children whose right key no longer matches go",
                   [](World& w) { w.set(FactId(1), 0, Value::i64(1)); }, SL({}, {{T({1}), 9, 2}}), SR({}),
                   "ins[1.5@9:2] upd[] del[1.3@9:0 1.6@9:0 1.4@9:0]", "2 0 1", "5 4 6 3"});
  steps.push_back({"left update keeping its key: the existing child is updated",
                   [](World& w) { w.set(FactId(2), 1, Value::str("t")); }, SL({}, {{T({2}), 10, 2}}), SR({}),
                   "ins[] upd[2.5@10:2] del[]", "0 1 2", "5 4 6 3"});
  steps.push_back({"right and left delete: the fact's children go in child-list order with its pos", nullptr,
                   SL({}, {}, {{T({0}), 12}}), SR({}, {}, {{5, 11}}),
                   "ins[] upd[] del[2.5@11:0 1.5@11:0 0.5@11:0]", "1 2", "4 6 3"});
  run_steps(w, n, steps);
}

// Join tests over integer fields read the columns directly; a null cell on
// either side fails the test as the general comparison does.
TEST(RealEnvJoin, IntegerTestsWithNulls) {
  World w("N($nx : x) N(x == $nx, x < 5)");
  World r("N($nx : x) N(x < $nx)");
  ASSERT_FALSE(w.rule.patterns.at(1).plain_tests.empty());
  FactId one = w.add(3, {Value::i64(1)}), other = w.add(3, {Value::i64(1)}), big = w.add(3, {Value::i64(7)});
  FactId none = w.add(3, {Value::null()});
  FactId r0 = r.add(3, {Value::i64(0)}), r2 = r.add(3, {Value::i64(2)}), rn = r.add(3, {Value::null()});
  struct Case {
    const World& w;
    FactId left, right;
    bool want;
  };
  const Case cases[] = {
      {w, one, other, true},  {w, big, big, false},  {w, one, none, false}, {w, none, one, false},
      {w, none, none, false}, {r, r2, r0, true},     {r, r0, r2, false},    {r, rn, r0, false},
      {r, r2, rn, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.w.env().allowed(0, T({c.left.v}), c.right), c.want) << c.left.v << " " << c.right.v;
}

// Join tests over same-kind text, boolean and integer fields (and literals)
// are read from the columns; their answers are those of the general tests
// for every pair, nulls included. Mixed or numeric kinds keep the general
// tests.
TEST(RealEnvJoin, PlainTestsAnswerAsTheGeneralTests) {
  const char* rules[] = {
      R"(S($s : s, $b : b) S(s != $s, b == $b))",
      R"(S($s : s, $x : x) S(s == $s, x >= $x, s < "m"))",
      R"(S($s : s) S($t : s, s > $s, s == $t, b != true))",
      R"(S($b : b, $x : x) S(b != $b, x < $x, x != 2))",
  };
  for (const char* lhs : rules) {
    World w(lhs);
    ASSERT_FALSE(w.rule.patterns.at(1).plain_tests.empty()) << lhs;
    World general(lhs);
    general.rule.patterns.at(1).plain_tests.clear();
    std::vector<std::vector<Value>> rows = {
        {Value::str("k"), Value::boolean(true), Value::i64(1), Value::null(), Value::null()},
        {Value::str("k"), Value::boolean(false), Value::i64(2), Value::null(), Value::null()},
        {Value::str("z"), Value::boolean(true), Value::i64(-3), Value::null(), Value::null()},
        {Value::str(""), Value::null(), Value::i64(1), Value::null(), Value::null()},
        {Value::null(), Value::boolean(true), Value::null(), Value::null(), Value::null()},
        {Value::str("a\xff"), Value::boolean(false), Value::i64(2), Value::null(), Value::null()},
    };
    // Texts of one length that differ in their first, middle or last byte.
    for (const char* t : {"ab", "bb", "abc", "axc", "abcde", "abcdf", "eight888", "fight888", "sixteen-bytes-00", "sixteen-bytes-01",
                          "sixteen-byt_s-00", "a text well past sixteen bytes", "a text well past sixteen bytez"})
      rows.push_back({Value::str(t), Value::boolean(true), Value::i64(1), Value::null(), Value::null()});
    std::vector<FactId> ids;
    for (const auto& r : rows) {
      ids.push_back(w.add(4, r));
      general.add(4, r);
    }
    int matched = 0;
    for (FactId l : ids)
      for (FactId r : ids) {
        const bool want = general.env().allowed(0, T({l.v}), r);
        EXPECT_EQ(w.env().allowed(0, T({l.v}), r), want) << lhs << ": " << l.v << " " << r.v;
        EXPECT_EQ(w.env().allowed_ce(0, T({l.v}), r), want) << lhs << ": " << l.v << " " << r.v;
        matched += want;
      }
    EXPECT_GT(matched, 0) << lhs;
  }
  for (const char* lhs : {"S($x : x) S(y == $x)", "S($d : d) S(d == $d)", "S($x : x) S(d > $x)",
                          R"(S($s : s) S(s matches "k.*", s != $s))"}) {
    World w(lhs);
    EXPECT_TRUE(w.rule.patterns.at(1).plain_tests.empty()) << lhs;
  }
}

// A planned key leaves the builder with its value hash; that hash is the one
// the key would work out afresh, on either side, for every kind of value.
TEST(RealEnvJoin, BuiltKeyHashIsTheWorkedOutOne) {
  World w(R"(S($s : s, $b : b, $x : x, $y : y, $d : d) S(s == $s, b == $b, x == $x, y == $y, d == $d))");
  World one(R"(S($s : s) S(s == $s))");
  ASSERT_TRUE(w.rule.patterns.at(1).eq_key_ready);
  const char* texts[] = {"", "k", "seven77", "eight888", "nine99999", "a text well past sixteen bytes"};
  std::vector<FactId> facts, singles;
  for (const char* t : texts) {
    facts.push_back(w.add(4, {Value::str(t), Value::boolean(true), Value::i64(-5), Value::null(), Value::null()}));
    singles.push_back(one.add(4, {Value::str(t), Value::null(), Value::null(), Value::null(), Value::null()}));
  }
  facts.push_back(w.add(4, {Value::null(), Value::boolean(false), Value::i64(0), Value::null(), Value::null()}));
  facts.push_back(w.add(4, {Value::str("k"), Value::boolean(false), Value::i64(0), Value::f64(1.5), Value::null()}));
  auto check_key = [](const JoinEnvImpl& env, FactId f) {
    network::Key right = env.key_of_right(0, f);
    network::Key left = env.key_of_left(0, T({f.v}));
    ASSERT_TRUE(right && left);
    uint64_t hr = 0, hl = 0, hf = 0;
    const uint8_t sr = right->vhash_state(hr), sl = left->vhash_state(hl);
    network::KeyVals fresh = *right;
    fresh.begin();  // mutable access forgets the kept hash
    const uint8_t sf = fresh.vhash_state(hf);
    EXPECT_EQ(sr, sf) << f.v;
    EXPECT_EQ(sl, sf) << f.v;
    if (sf == network::KeyVals::kExact) {
      EXPECT_EQ(hr, hf) << f.v;
      EXPECT_EQ(hl, hf) << f.v;
    }
  };
  World dec(R"(S($d : d) S(d == $d))");
  FactId d = dec.add(4, {Value::null(), Value::null(), Value::null(), Value::null(), Value::dec(150, 2)});
  for (FactId f : facts) check_key(w.env(), f);
  for (FactId f : singles) check_key(one.env(), f);
  check_key(dec.env(), d);
  uint64_t h = 0;
  EXPECT_EQ(w.env().key_of_right(0, facts[6])->vhash_state(h), network::KeyVals::kNever);
  EXPECT_EQ(w.env().key_of_right(0, facts[7])->vhash_state(h), network::KeyVals::kInexact);
  EXPECT_EQ(dec.env().key_of_right(0, d)->vhash_state(h), network::KeyVals::kInexact);
}

// A cached key is taken as still current only when every value is an
// integer its cell still holds; anything else is rebuilt by the caller.
TEST(RealEnvJoin, KeyStillCurrent) {
  World w("A($ax : x, $as : s) B(x == $ax)");
  World t("A($as : s) A(s == $as)");
  FactId a = w.a(1), b = w.b(1);
  FactId ta = t.a(1, "k");
  const network::Key one = network::KeyVals{Value::i64(1)};
  const network::Key text = network::KeyVals{Value::str("k")};
  struct Case {
    const char* what;
    std::function<bool()> ask;
    bool want;
  };
  std::vector<Case> cases = {
      {"right, same integer", [&] { return w.env().key_still_right(0, b, one); }, true},
      {"left, same integer", [&] { return w.env().key_still_left(0, T({a.v}), one); }, true},
      {"right, no cached key", [&] { return w.env().key_still_right(0, b, network::Key{}); }, false},
      {"right, cached key of another size",
       [&] { return w.env().key_still_right(0, b, network::KeyVals{Value::i64(1), Value::i64(1)}); }, false},
      {"text key", [&] { return t.env().key_still_right(0, ta, text); }, false},
      {"right, cell changed", [&] { w.set(b, 0, Value::i64(2)); return w.env().key_still_right(0, b, one); }, false},
      {"left, cell changed", [&] { w.set(a, 0, Value::i64(3)); return w.env().key_still_left(0, T({a.v}), one); }, false},
  };
  for (Case& c : cases) EXPECT_EQ(c.ask(), c.want) << c.what;
}

TEST(RealEnvJoin, TraceLinesOfARightUpdate) {
  World w("A($ax : x) B(x == $ax)");
  w.a(1), w.a(2), w.a(1), w.b(1), w.b(2), w.b(1), w.b(2);
  Node n = w.node();
  Eval run;
  {
    JoinEnvImpl env = w.env();
    run(env, n, SL({{T({2}), {}}, {T({1}), {}}, {T({0}), {}}}), SR({{6, {}}, {5, {}}, {4, {}}, {3, {}}}));
  }
  run.prev = TupleStaged();
  w.set(FactId(3), 0, Value::i64(2));
  JoinEnvImpl env = w.env();
  auto ls = lines(capture_trace([&] { run(env, n, SL({}), SR({}, {{3, 8, 2}})); }));
  ASSERT_GE(ls.size(), 4u);
  EXPECT_EQ(ls[0], "do_node[0] sl(ins=[] upd=[] del=[]) sr(ins=[] upd=[(FactId(3), Some(8), 2)] del=[])");
  EXPECT_EQ(ls[1], "  rupd f=FactId(3) rkey=Some([I64(2)]) bucket=[[FactId(1)]] first_child=None");
  EXPECT_EQ(ls[2],
            "  trg ins=[([FactId(1), FactId(3)], Some(8), 2)] upd=[] del=[([FactId(0), FactId(3)], Some(8), 0), "
            "([FactId(2), FactId(3)], Some(8), 0)]");
  EXPECT_EQ(ls[3],
            "  rights=[(FactId(6), Some([I64(2)])), (FactId(5), Some([I64(1)])), (FactId(4), Some([I64(2)])), "
            "(FactId(3), Some([I64(2)]))] lefts=[([FactId(2)], Some([I64(1)])), ([FactId(1)], Some([I64(2)])), "
            "([FactId(0)], Some([I64(1)]))]");
  std::vector<std::string> post(ls.begin() + 4, ls.end());
  std::sort(post.begin(), post.end());
  EXPECT_EQ(post, (std::vector<std::string>{
                      "  post by_right[FactId(3)] alive=[[FactId(1), FactId(3)]]",
                      "  post by_right[FactId(4)] alive=[[FactId(1), FactId(4)]]",
                      "  post by_right[FactId(5)] alive=[[FactId(2), FactId(5)], [FactId(0), FactId(5)]]",
                      "  post by_right[FactId(6)] alive=[[FactId(1), FactId(6)]]",
                  }));
}

// The environment refuses a node index past the rule's patterns with the
// internal fault, whatever path of the node asks first.
TEST(RealEnvJoin, NodeIndexBeyondThePatternsIsAFault) {
  World w("A($ax : x) B(x == $ax)");
  w.a(1), w.b(1);
  for (uint8_t side = 0; side < 2; ++side) {
    Node n = w.node();
    Eval run;
    JoinEnvImpl env = w.env();
    EXPECT_THROW(side ? run(env, n, SL({}), SR({{1, {}}}), 1) : run(env, n, SL({{T({0}), {}}}), SR({}), 1),
                 InternalFault);
  }
}

// A not node over a range index: candidates come nearest to the probe first
// (for Gt the smallest right values above it), ties by memory position, and
// a blocker that leaves hands its tuple to the next candidate.
// Facts: a=0 (x 2); B x: 1=5, 2=3, 3=9, 4=3, 5=1, 6=4 (added later).
TEST(RealEnvNot, RangeIndexBlockerChoice) {
  World w("A($ax : x) not B(x > $ax)");
  ASSERT_EQ(w.rule.patterns.at(1).index_kind, 4);  // Gt
  w.a(2), w.b(5), w.b(3), w.b(9), w.b(3), w.b(1);
  Node n = w.node();
  auto blocker = [&]() -> int {
    auto it = n.blocker_of.find(T({0}));
    return it == n.blocker_of.end() ? -1 : int(it->second.v);
  };
  struct Case {
    const char* what;
    std::function<void(World&)> change;
    TupleStaged sl;
    FactStaged sr;
    const char* out;
    int blocker;
  };
  std::vector<Case> cases;
  cases.push_back({"the tuple arrives after the facts: blocked by the nearest value above 2, the first of the "
                   "two 3s",
                   nullptr, SL({{T({0}), 0}}), SR({{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}}), "ins[] upd[] del[]",
                   2});
  cases.push_back({"its blocker leaves: the other 3", nullptr, SL({}), SR({}, {}, {{2, 4}}), "ins[] upd[] del[]", 4});
  cases.push_back({"both next candidates leave in one batch: a fact staged for deletion is never chosen", nullptr,
                   SL({}), SR({}, {}, {{4, 5}, {1, 6}}), "ins[] upd[] del[]", 3});
  cases.push_back({"the last blocker drops below the probe: the tuple is passed on with phase 2",
                   [](World& w) { w.set(FactId(3), 0, Value::i64(0)); }, SL({}), SR({}, {{3, 7, 2}}),
                   "ins[0@7:2] upd[] del[]", -1});
  cases.push_back({"a new fact above the probe blocks it again: the child is deleted", [](World& w) { w.b(4); },
                   SL({}), SR({{6, 8}}), "ins[] upd[] del[0@8:0]", 6});
  Eval run;
  for (Case& c : cases) {
    if (c.change) c.change(w);
    JoinEnvImpl env = w.env();
    run.prev = TupleStaged();
    EXPECT_EQ(run(env, n, std::move(c.sl), std::move(c.sr)), c.out) << c.what;
    EXPECT_EQ(blocker(), c.blocker) << c.what;
  }
  EXPECT_EQ(rights_txt(n), "5 3 6");
  // The trace of the last evaluation, byte for byte.
  w.b(7);  // fact 7 (x 7): blocks nothing new, the tuple is already blocked
  JoinEnvImpl env = w.env();
  std::string err = capture_trace([&] { run(env, n, SL({}), SR({{7, 9}})); });
  EXPECT_EQ(err,
            "do_exist[0:Not] sl(ins=[] upd=[] del=[]) sr(ins=[(FactId(7), Some(9), 0)] upd=[] del=[])\n"
            "  trg ins=[] upd=[] del=[]\n"
            "  rights=[(FactId(5), Some([I64(1)])), (FactId(3), Some([I64(0)])), (FactId(6), Some([I64(4)])), "
            "(FactId(7), Some([I64(7)]))] lefts=[] blocked={FactId(6): [[FactId(0)]]}\n");
}

// VARLO_JSR=tail walks the staged right inserts oldest first: on an exists
// node the oldest fact becomes the blocker and lends the child its pos.
TEST(RealEnvExists, JsrTailPicksTheOldestBlocker) {
  struct Case {
    const char* jsr;
    const char* out;
    int blocker;
    const char* rights;
  };
  const Case cases[] = {
      {nullptr, "ins[0@1:1] upd[] del[]", 1, "1 2"},
      {"tail", "ins[0@2:1] upd[] del[]", 2, "2 1"},
      {"Tail", "ins[0@1:1] upd[] del[]", 1, "1 2"},
  };
  for (const Case& c : cases) {
    ScopedEnv jsr("VARLO_JSR", c.jsr);
    World w("A($ax : x) exists B(x == $ax)");
    w.a(1), w.b(1), w.b(1);
    Node n = w.node();
    Eval run;
    JoinEnvImpl env = w.env();
    EXPECT_EQ(run(env, n, SL({{T({0}), 0}}), SR({})), "ins[] upd[] del[]");
    run.prev = TupleStaged();
    // Front to back: fact 1 (newest), fact 2.
    EXPECT_EQ(run(env, n, SL({}), SR({{1, 1}, {2, 2}})), c.out) << (c.jsr ? c.jsr : "unset");
    EXPECT_EQ(n.blocker_of.at(T({0})).v, uint32_t(c.blocker));
    EXPECT_EQ(rights_txt(n), c.rights);
  }
}

// A self-join over one event type where both patterns see the same batch
// (e0 oldest, e2 newest; "after" admits a pair when the right event is not
// earlier than the left one): every pair of the batch is considered once and
// every child carries the pos of the front left insert. A later update of a
// right event hands the two-pattern rule to the temporal replay.
TEST(RealEnvTemporal, SameBatchSelfJoinThenReplay) {
  World w("$e1 : E() $e2 : E(this after[0s, 10s] $e1)");
  const CompiledPattern& p = w.rule.patterns.at(1);
  ASSERT_TRUE(p.has_temporal());
  ASSERT_NE(p.index_kind, network::kIndexEqKey);
  w.ev(1000), w.ev(2000), w.ev(3000);
  Node n = w.node();
  Eval run;
  JoinEnvImpl env = w.env();
  EXPECT_EQ(run(env, n, SL({{T({2}), 5}, {T({1}), 6}, {T({0}), 7}}), SR({{2, 1}, {1, 2}, {0, 3}})),
            "ins[0.0@5:1 1.1@5:1 0.1@5:1 2.2@5:1 1.2@5:1 0.2@5:1] upd[] del[]");
  EXPECT_EQ(lefts_txt(n), "0 1 2");
  EXPECT_EQ(rights_txt(n), "0 1 2");
  run.prev = TupleStaged();
  std::string err = capture_trace([&] { run(env, n, SL({}), SR({}, {{1, 9, 2}})); });
  EXPECT_EQ(err,
            "do_node[0] sl(ins=[] upd=[] del=[]) sr(ins=[] upd=[(FactId(1), Some(9), 2)] del=[])\n"
            "  replay ops: RUpd(FactId(1))@0\n"
            "  (replay) trg ins=[] upd=[([FactId(1), FactId(1)], Some(9), 2), ([FactId(0), FactId(1)], Some(9), 2)] "
            "del=[]\n"
            "  rights=[(FactId(0), Some([I64(1000)])), (FactId(1), Some([I64(2000)])), (FactId(2), "
            "Some([I64(3000)]))] lefts=[([FactId(0)], Some([I64(1000)])), ([FactId(1)], Some([I64(2000)])), ([FactId(2)], "
            "Some([I64(3000)]))]\n");
}

}  // namespace
}  // namespace varlox::engine

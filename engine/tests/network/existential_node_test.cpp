// Not and exists node scenarios: blockers, children, deferral and release,
// re-homing after updates, and the temporal exists admission.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "fake_env.h"
#include "network/trace_text.h"

namespace varlox::network {
namespace {

using namespace nettest;

Node ce(Kind k, uint8_t op = kIndexEqKey, bool temporal = false) { return Node::make(op, k, temporal); }

std::optional<FactId> blocker_of(const Node& n, const Tuple& t) {
  auto it = n.blocker_of.find(t);
  if (it == n.blocker_of.end()) return std::nullopt;
  return it->second;
}

TEST(ExistentialNode, SameBatchAndTrace) {
  FakeEnv env;
  env.val = {{1, 10}, {5, 10}};
  {
    // Exists: blocked at the left insert; without its own pos the child takes
    // the pos of the blocker's staged insert.
    Node n = ce(Kind::Exists);
    Eval run;
    std::string got;
    ::testing::internal::CaptureStderr();
    {
      ScopedEnv tr("VARLO_TRACE", "");
      got = run(env, n, SL({{T({1}), {}}}), SR({{5, 8}}));
    }
    EXPECT_EQ(got, "ins[1@8:0] upd[] del[]");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "do_exist[0:Exists] sl(ins=[([FactId(1)], None, 0)] upd=[] del=[]) sr(ins=[(FactId(5), Some(8), 0)] "
              "upd=[] del=[])\n"
              "  trg ins=[([FactId(1)], Some(8), 0)] upd=[] del=[]\n"
              "  rights=[(FactId(5), Some([I64(10)]))] lefts=[] blocked={FactId(5): [[FactId(1)]]}\n");
  }
  {
    // Not: blocked at the left insert, nothing is ever staged.
    Node n = ce(Kind::Not);
    Eval run;
    EXPECT_EQ(run(env, n, SL({{T({1}), {}}}), SR({{5, 8}})), "ins[] upd[] del[]");
    EXPECT_EQ(blocker_of(n, T({1})), F(5));
    EXPECT_TRUE(n.lefts.empty());
  }
}

TEST(ExistentialNode, DeletesByKind) {
  FakeEnv env;
  env.val = {{1, 10}, {5, 10}};
  struct Case {
    Kind kind;
    bool temporal;
    bool with_blocker;
    char del;  // 'l' left delete of [1], 'r' right delete of 5
    const char* want;
    const char* lefts;
  };
  const Case cases[] = {
      {Kind::Exists, false, true, 'l', "ins[] upd[] del[1@2:0]", ""},
      {Kind::Exists, false, false, 'l', "ins[] upd[] del[]", ""},
      {Kind::Not, false, false, 'l', "ins[] upd[] del[1@2:0]", ""},
      {Kind::Not, false, true, 'l', "ins[] upd[] del[]", ""},
      // The last blocker leaves: a not node passes the tuple on (phase 2),
      // a temporal not node only returns it to left memory.
      {Kind::Not, false, true, 'r', "ins[1@2:2] upd[] del[]", "1"},
      {Kind::Not, true, true, 'r', "ins[] upd[] del[]", "1"},
      {Kind::Exists, false, true, 'r', "ins[] upd[] del[1@2:0]", "1"},
  };
  for (const Case& c : cases) {
    Node n = ce(c.kind, kIndexEqKey, c.temporal);
    Eval run;
    run(env, n, SL({{T({1}), 0}}), c.with_blocker ? SR({{5, 1}}) : SR({}));
    std::string got = c.del == 'l' ? run(env, n, SL({}, {}, {{T({1}), 2}}), SR({}))
                                   : run(env, n, SL({}), SR({}, {}, {{5, 2}}));
    EXPECT_EQ(got, c.want) << int(c.kind) << c.with_blocker << c.del;
    EXPECT_EQ(lefts_txt(n), c.lefts) << int(c.kind) << c.with_blocker << c.del;
    EXPECT_FALSE(blocker_of(n, T({1})));
  }
}

TEST(ExistentialNode, RightInsertAndLeftUpdate) {
  FakeEnv env;
  env.val = {{1, 10}, {2, 10}, {5, 10}};
  Node n = ce(Kind::Exists);
  Eval run;
  run(env, n, SL({{T({1}), 0}, {T({2}), 1}}), SR({}));
  // A tuple pending as a left update is skipped by the right insert and
  // decided by the left-update phase alone (phase 2).
  EXPECT_EQ(run(env, n, SL({}, {{T({2}), 3}}), SR({{5, 4}})), "ins[2@3:2 1@4:1] upd[] del[]");
  EXPECT_EQ(blocker_of(n, T({1})), F(5));
  EXPECT_EQ(blocker_of(n, T({2})), F(5));
  // Its key moves away from the blocker: unblocked, back to left memory,
  // child deleted.
  env.val[2] = 11;
  EXPECT_EQ(run(env, n, SL({}, {{T({2}), 6}}), SR({})), "ins[] upd[] del[2@6:0]");
  EXPECT_EQ(lefts_txt(n), "2");
}

TEST(ExistentialNode, DeferredNotChildrenAndRelease) {
  FakeEnv env;
  env.val = {{2, 2}, {102, 2}};
  env.fire_times[T({2})] = 5000;
  Node n = ce(Kind::Not, kIndexEqKey, true);
  Eval run;
  EXPECT_EQ(run(env, n, SL({{T({2}), 4}}), SR({})), "ins[] upd[] del[]");
  ASSERT_EQ(n.deferred_not.size(), 1u);
  EXPECT_EQ(n.deferred_not[0].fire_time, 5000u);
  EXPECT_EQ(n.deferred_not[0].pos, Pos(4));
  n.deferred_not.clear();  // taken by the engine's timer schedule
  // Released twice: the second finds a live child and is dropped.
  n.released_not = {{T({2}), 4}, {T({2}), 5}};
  EXPECT_EQ(run(env, n, SL({}), SR({})), "ins[2@4:0] upd[] del[]");
  EXPECT_TRUE(n.released_not.empty());
  // Blocked meanwhile: the release is dropped.
  EXPECT_EQ(run(env, n, SL({}), SR({{102, 7}})), "ins[] upd[] del[2@7:0]");
  n.released_not = {{T({2}), 8}};
  EXPECT_EQ(run(env, n, SL({}), SR({})), "ins[] upd[] del[]");
  // Without a fire time a temporal not node emits at once.
  env.fire_times.clear();
  EXPECT_EQ(run(env, n, SL({{T({3}), 9}}), SR({})), "ins[3@9:0] upd[] del[]");
}

TEST(ExistentialNode, RightUpdateRehomesOrphansFromHints) {
  struct Case {
    std::vector<RIn> upd;
    uint32_t want;
  };
  // Rights in memory order g=11, f2=12, h=13 (value 10), f1=14 (value 20).
  // f2's orphan starts its search at the next eligible fact h; once an
  // updated fact (f1) had no eligible neighbour, later orphans search from
  // the first candidate.
  for (const Case& c : {Case{{{14, 1, 2}, {12, 2, 2}}, 11}, Case{{{12, 2, 2}}, 13}}) {
    FakeEnv env;
    env.val = {{1, 20}, {2, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 20}};
    std::set<std::pair<uint32_t, uint32_t>> deny{{2, 11}};
    env.pred = [&](const Tuple& l, FactId f) { return env.v(l.back()) == env.v(f) && !deny.count({l.back().v, f.v}); };
    Node n = ce(Kind::Not);
    Eval run;
    run(env, n, SL({{T({1}), {}}, {T({2}), {}}}), SR({{11, {}}, {12, {}}, {13, {}}, {14, {}}}));
    ASSERT_EQ(blocker_of(n, T({2})), F(12));
    deny.clear();
    EXPECT_EQ(run(env, n, SL({}), SR({}, c.upd)), "ins[] upd[] del[]");
    EXPECT_EQ(blocker_of(n, T({2})), F(c.want));
    EXPECT_EQ(blocker_of(n, T({1})), F(14));
    EXPECT_TRUE(n.upd_orphans.empty());
    EXPECT_TRUE(n.upd_hints.empty());
  }
}

TEST(ExistentialNode, TemporalExistsAdmissionInFactIdOrder) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  struct Case {
    std::vector<LIn> l;
    std::vector<RIn> r;
    const char* want;
  };
  const Case cases[] = {
      {{{T({3, 7}), 1}}, {{5, 2}}, "ins[3.7@1:0] upd[] del[]"},  // fact 5 admitted first
      {{{T({3, 7}), 1}}, {{9, 2}}, "ins[3.7@2:0] upd[] del[]"},  // the tuple first, then blocked by 9
      {{{T({1}), 3}, {T({2}), 3}}, {{9, 4}}, "ins[2@4:0 1@4:0] upd[] del[]"},
  };
  for (const Case& c : cases) {
    Node n = ce(Kind::Exists, kIndexNone, true);
    Eval run;
    EXPECT_EQ(run(env, n, SL(c.l), SR(c.r)), c.want);
    EXPECT_TRUE(n.lefts.empty());
  }
  Node n = ce(Kind::Exists, kIndexNone, true);
  Eval run;
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv tr("VARLO_TRACE", "");
    run(env, n, SL({{T({3, 7}), 1}}), SR({{5, 2}}));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "do_exist[0:Exists] sl(ins=[([FactId(3), FactId(7)], Some(1), 0)] upd=[] del=[]) sr(ins=[(FactId(5), "
            "Some(2), 0)] upd=[] del=[])\n"
            "  [flush_admit] trg ins=[([FactId(3), FactId(7)], Some(1), 0)] blocked={FactId(5): [[FactId(3), "
            "FactId(7)]]}\n");
}

TEST(ExistentialNode, MaskMissReAddKeepsEveryTupleHomed) {
  FakeEnv env;
  env.keyed = false;
  bool allow = true;
  env.pred = [&](const Tuple&, FactId) { return allow; };
  Node n = ce(Kind::Not, kIndexNone);
  Eval run;
  run(env, n, SL({{T({2}), {}}}), SR({{12, {}}, {11, {}}}));  // rights: 12, 11? (newest first walk)
  ASSERT_EQ(rights_txt(n), "12 11");
  ASSERT_EQ(blocker_of(n, T({2})), F(12));
  // The search starts at the next fact (11) and the moved fact is last.
  n.not_mask_miss_re_add(env, 0, F(12));
  EXPECT_EQ(rights_txt(n), "11 12");
  EXPECT_EQ(blocker_of(n, T({2})), F(11));
  // No blocker found (cannot happen for a listened-field miss): the tuple
  // stays with the moved fact rather than in neither memory.
  allow = false;
  n.not_mask_miss_re_add(env, 0, F(11));
  EXPECT_EQ(blocker_of(n, T({2})), F(11));
  EXPECT_EQ(n.blocked[F(11)].size(), 1u);
  EXPECT_TRUE(n.lefts.empty());
  // A fact that blocks nothing only moves.
  n.not_mask_miss_re_add(env, 0, F(12));
  EXPECT_EQ(rights_txt(n), "11 12");
}

// An update of a fact the node never stored must not make it a blocker: a
// blocker is always a fact of right memory.
TEST(ExistentialNode, UpdateOfAnUnknownFactBlocksNothing) {
  for (Kind k : {Kind::Not, Kind::Exists}) {
    FakeEnv env;
    env.keyed = false;
    env.pred = [](const Tuple&, FactId) { return true; };
    Node n = ce(k, kIndexNone);
    Eval run;
    run(env, n, SL({{T({1}), 0}}), SR({}));
    run.prev = TupleStaged();
    EXPECT_EQ(run(env, n, SL({}), SR({}, {{9, 3, 2}})), "ins[] upd[] del[]") << int(k);
    EXPECT_EQ(lefts_txt(n), "1");
    EXPECT_TRUE(n.blocker_of.empty());
    EXPECT_TRUE(n.rights.empty());
  }
}

// A not node fed one left tuple twice (a bulk-filled input) passes it once,
// in the order of the inserts, whether its output began empty or already
// held an insert; a blocked tuple passes nothing.
TEST(ExistentialNode, NotNodePassesATwinOnce) {
  FakeEnv env;
  env.val = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {7, 40}};
  for (bool prefilled : {false, true}) {
    Node n = ce(Kind::Not);
    TupleStaged trg, prev;
    if (prefilled) trg.add_insert(T({3}), 9, Phase::Main);
    do_node(env, 0, n, SL({{T({1}), 0}, {T({4}), 3}, {T({2}), 1}, {T({1}), 2}}), SR({{7, {}}}), Out{trg, prev});
    EXPECT_EQ(out_txt(trg), prefilled ? "ins[2@1:0 1@0:0 3@9:0] upd[] del[]" : "ins[2@1:0 1@0:0] upd[] del[]")
        << prefilled;
    // A later staging sees every passed tuple as staged.
    trg.add_insert(T({2}), 5, Phase::Main);
    EXPECT_EQ(trg.ins.live_count(), prefilled ? 3u : 2u) << prefilled;
  }
}

}  // namespace
}  // namespace varlox::network

// Join node scenarios: staged inputs and memories in, memories and the
// ordered output out. The orders are what these tests pin down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "fake_env.h"
#include "network/trace_text.h"
#include "store/fault.h"

namespace varlox::network {
namespace {

using namespace nettest;

Node join(uint8_t op = kIndexEqKey, bool temporal = false) { return Node::make(op, Kind::Join, temporal); }

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(JoinNode, InsertOrders) {
  FakeEnv env;
  env.val = {{1, 10}, {2, 10}, {3, 20}, {5, 10}, {6, 10}, {7, 20}};
  Node n = join();
  Eval run;
  // Left tuples first: no partner yet.
  EXPECT_EQ(run(env, n, SL({{T({2}), 1}, {T({1}), 0}}), SR({})), "ins[] upd[] del[]");
  EXPECT_EQ(n.left_seq(T({1})), 1u);  // sequence numbers are handed out oldest first
  EXPECT_EQ(n.left_seq(T({2})), 2u);
  // Right inserts newest first, each meeting left memory in memory order;
  // the child created last stands first.
  EXPECT_EQ(run(env, n, SL({}), SR({{6, {}}, {5, {}}})), "ins[1.5@-:1 2.5@-:1 1.6@-:1 2.6@-:1] upd[] del[]");
  // A new tuple and a new fact of one batch are paired once, by the left step.
  EXPECT_EQ(run(env, n, SL({{T({3}), 0}}), SR({{7, {}}})), "ins[3.7@0:0] upd[] del[]");
  EXPECT_EQ(rights_txt(n), "6 5 7");
  EXPECT_EQ(lefts_txt(n), "2 1 3");
}

// A left tuple staged twice (a bulk-filled input) gives two children with one
// tuple: the output holds it once, as a staged insert of a live key is
// dropped, whichever of the two child lists shows the twin.
TEST(JoinNode, TwinChildrenAreStagedOnce) {
  struct Case {
    const char* name;
    std::vector<RIn> rights;
    std::vector<LIn> first;  // staged before the twins
    const char* want;
  };
  const Case cases[] = {
      {"right lists shorter", {{5, {}}, {6, {}}, {7, {}}}, {}, "ins[1.7@0:0 1.6@0:0 1.5@0:0] upd[] del[]"},
      {"left list shorter", {{5, {}}}, {{T({2}), 9}, {T({3}), 9}}, "ins[1.5@0:0] upd[] del[]"},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    env.val = {{1, 5}, {2, 5}, {3, 5}, {5, 5}, {6, 5}, {7, 5}};
    Node n = join();
    Eval run;
    run(env, n, SL({}), SR(c.rights));
    run(env, n, SL(c.first), SR({}));
    EXPECT_EQ(run(env, n, SL({{T({1}), 0}, {T({1}), 1}}), SR({})), c.want) << c.name;
    EXPECT_EQ(n.live_children(), 2 * c.rights.size() + c.first.size() * c.rights.size()) << c.name;
  }
}

TEST(JoinNode, RightInsertPhasesAndFinalPass) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  struct Case {
    const char* jsr;
    const char* want;
    const char* rights;
  };
  const Case cases[] = {
      {nullptr,
       "ins[1.16@8:1 2.16@8:1 1.15@9:1 2.15@9:1 1.12@-:1 2.12@-:1 1.13@-:1 2.13@-:1 1.14@-:1 2.14@-:1 1.11@-:1 "
       "2.11@-:1] upd[] del[]",
       "11 14 13 12 15 16"},
      // "tail" reverses only the final pass; the main pass order is fixed by phase.
      {"tail",
       "ins[1.15@9:1 2.15@9:1 1.16@8:1 2.16@8:1 1.12@-:1 2.12@-:1 1.13@-:1 2.13@-:1 1.14@-:1 2.14@-:1 1.11@-:1 "
       "2.11@-:1] upd[] del[]",
       "11 14 13 12 16 15"},
      {"other", nullptr, "11 14 13 12 15 16"},
  };
  for (const Case& c : cases) {
    ScopedEnv jsr("VARLO_JSR", c.jsr);
    Node n = join(kIndexNone);
    Eval run;
    run(env, n, SL({{T({2}), {}}, {T({1}), {}}}), SR({}));  // lefts: [2] (seq 2), [1] (seq 1)
    std::string got = run(env, n, SL({}),
                          SR({{11, {}, 4}, {12, {}, 5}, {13, {}, 0}, {14, {}, 4}, {15, 9, 1}, {16, 8, 1}}));
    if (c.want) {
      EXPECT_EQ(got, c.want) << (c.jsr ? c.jsr : "unset");
    }
    EXPECT_EQ(rights_txt(n), c.rights);
  }
}

TEST(JoinNode, LateRightInsertMeetsNewestLeftFirst) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  Node n = join(kIndexNone);
  Eval run;
  // The phase-1 insert is joined after the batch's left inserts, so it also
  // meets them, newest sequence number first.
  EXPECT_EQ(run(env, n, SL({{T({1}), 0}, {T({2}), 1}}), SR({{9, 4, 1}})), "ins[2.9@4:1 1.9@4:1] upd[] del[]");
}

TEST(JoinNode, FullPrimingPassNeverJoinsAFactTwice) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  Node n = join(kIndexNone);
  n.multi_term_priming = true;
  Eval run;
  run(env, n, SL({{T({2}), {}}, {T({1}), {}}}), SR({}));
  // A phase-1 insert without pos makes the main pass take every entry; the
  // one with a pos must not be stored or joined again by the final pass.
  EXPECT_EQ(run(env, n, SL({}), SR({{21, {}, 1}, {22, 3, 1}, {23, {}, 0}})),
            "ins[1.23@-:1 2.23@-:1 1.22@3:1 2.22@3:1 1.21@-:1 2.21@-:1] upd[] del[]");
  EXPECT_EQ(rights_txt(n), "21 22 23");
}

TEST(JoinNode, Deletes) {
  FakeEnv env;
  env.val = {{1, 10}, {5, 10}};
  {
    Node n = join();
    Eval run;
    run(env, n, SL({{T({1}), 0}}), SR({{5, {}}}));
    // Unknown fact: nothing.
    EXPECT_EQ(run(env, n, SL({}), SR({}, {}, {{8, 1}})), "ins[] upd[] del[]");
    // Both parents deleted: one delete, with the right delete's pos.
    EXPECT_EQ(run(env, n, SL({}, {}, {{T({1}), 7}}), SR({}, {}, {{5, 4}})), "ins[] upd[] del[1.5@4:0]");
    EXPECT_TRUE(n.lefts.empty());
    EXPECT_TRUE(n.rights.empty());
  }
  {
    // A child still pending downstream is withdrawn, not deleted.
    Node n = join();
    Eval run;
    run(env, n, SL({{T({1}), 0}}), SR({{5, {}}}));
    run.prev = run.trg;
    EXPECT_EQ(run(env, n, SL({}), SR({}, {}, {{5, 4}})), "ins[] upd[] del[] cancelled[1.5]");
    EXPECT_FALSE(run.prev.ins.contains(T({1, 5})));
  }
}

TEST(JoinNode, RightUpdateWithEqualityKey) {
  FakeEnv env;
  env.val = {{1, 10}, {2, 10}, {3, 20}, {5, 10}};
  Node n = join();
  Eval run;
  run(env, n, SL({{T({1}), {}}, {T({2}), {}}, {T({3}), {}}}), SR({{5, {}}}));
  env.val[5] = 20;
  std::string got;
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv tr("VARLO_TRACE", "");
    got = run(env, n, SL({}), SR({}, {{5, 6, 2}}));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // The new key no longer meets the first child's: every child goes, and the
  // matching tuples get new children as inserts of the update phase.
  EXPECT_EQ(got, "ins[3.5@6:2] upd[] del[2.5@6:0 1.5@6:0]");
  auto ls = lines(err);
  ASSERT_GE(ls.size(), 2u);
  EXPECT_EQ(ls[0], "do_node[0] sl(ins=[] upd=[] del=[]) sr(ins=[] upd=[(FactId(5), Some(6), 2)] del=[])");
  EXPECT_EQ(ls[1], "  rupd f=FactId(5) rkey=Some([I64(20)]) bucket=[[FactId(3)]] first_child=None");
}

TEST(JoinNode, RightUpdateWalksChildrenInPlace) {
  FakeEnv env;
  env.keyed = false;
  std::set<std::pair<uint32_t, uint32_t>> ok{{1, 5}, {3, 5}};
  env.pred = [&](const Tuple& l, FactId f) { return ok.count({l.back().v, f.v}) > 0; };
  Node n = join(kIndexNone);
  Eval run;
  run(env, n, SL({{T({1}), {}}, {T({2}), {}}, {T({3}), {}}}), SR({{5, {}}}));
  ok = {{2, 5}, {3, 5}};
  // Still joined: update; now failing: delete; newly passing: insert, placed
  // before the current child in the fact's child list.
  EXPECT_EQ(run(env, n, SL({}), SR({}, {{5, 1, 2}})), "ins[2.5@1:2] upd[3.5@1:2] del[1.5@1:0]");
  std::vector<std::string> alive;
  for (ChildIdx c : n.list_ids(&n.children_by_right[F(5)]))
    if (!n.children[c].dead) alive.push_back(tup(n.children[c].tuple));
  EXPECT_EQ(alive, (std::vector<std::string>{"2.5", "3.5"}));
  // A right update leaves children of tuples updated in the same batch to
  // the left update.
  ok = {{3, 5}};
  EXPECT_EQ(run(env, n, SL({}, {{T({2}), 2}}), SR({}, {{5, 1, 2}})), "ins[] upd[3.5@1:2] del[2.5@2:0]");
}

// Left updates switch to hashed look-ups at 16; a double probe against
// integer keys is truncated alike on both paths.
TEST(JoinNode, LeftUpdatesIndexedModeMatchesScan) {
  for (uint32_t count : {15u, 16u}) {
    struct Env : FakeEnv {
      std::map<uint32_t, double> lkey;
      Key key_of_left(std::size_t, const Tuple& l) const override {
        return KeyVals{Value::f64(lkey.at(l.back().v))};
      }
      Key key_of_right(std::size_t, FactId r) const override { return KeyVals{Value::i64(r.v - 100)}; }
    } env;
    env.pred = [&](const Tuple& l, FactId f) { return trunc(env.lkey.at(l.back().v)) == f.v - 100.0; };
    Node n = join();
    Eval run;
    std::vector<LIn> ins, upd;
    for (uint32_t i = 1; i <= count; ++i) {
      env.lkey[i] = 99.5;
      ins.push_back({T({i}), i});
      upd.push_back({T({i}), i, 2});
    }
    run(env, n, SL(ins), SR({{100, {}}, {101, {}}, {102, {}}, {103, {}}}));
    ASSERT_TRUE(n.children.empty());
    for (uint32_t i = 1; i <= count; ++i) env.lkey[i] = (i % 4) + 0.7;
    std::string want;
    for (uint32_t i = count; i >= 1; --i)
      want += (want.empty() ? "" : " ") + std::to_string(i) + "." + std::to_string(100 + i % 4) + "@" +
              std::to_string(i) + ":2";
    EXPECT_EQ(run(env, n, SL({}, upd), SR({})), "ins[" + want + "] upd[] del[]") << count;
  }
}

TEST(JoinNode, RightInsertsIndexedModeMatchesScan) {
  for (uint32_t count : {15u, 16u}) {
    struct Env : FakeEnv {
      Key key_of_left(std::size_t, const Tuple& l) const override { return KeyVals{Value::i64(l.back().v % 10)}; }
      Key key_of_right(std::size_t, FactId r) const override { return KeyVals{Value::f64((r.v % 10) + 0.5)}; }
    } env;
    env.pred = [](const Tuple& l, FactId f) { return l.back().v % 10 == f.v % 10; };
    Node n = join();
    Eval run;
    std::vector<LIn> ins;
    for (uint32_t i = 0; i < 100; ++i) ins.push_back({T({i}), {}});
    run(env, n, SL(ins), SR({}));
    std::vector<RIn> rins;
    for (uint32_t k = 0; k < count; ++k) rins.push_back({1000 + k, k});
    std::string got = run(env, n, SL({}), SR(rins));
    // Creation order: each fact in R order (front to back) meets the tuples
    // with its key in memory order; the output is that order reversed.
    std::vector<std::string> made;
    for (uint32_t k = 0; k < count; ++k)
      for (uint32_t i = 0; i < 100; ++i)
        if (i % 10 == (1000 + k) % 10) made.push_back(std::to_string(i) + "." + std::to_string(1000 + k) + "@" +
                                                       std::to_string(k) + ":1");
    std::reverse(made.begin(), made.end());
    std::string want;
    for (auto& m : made) want += (want.empty() ? "" : " ") + m;
    EXPECT_EQ(got, "ins[" + want + "] upd[] del[]") << count;
  }
}

TEST(JoinNode, RightUpdatesIndexedModeMatchesScan) {
  for (uint32_t count : {15u, 16u}) {
    FakeEnv env;
    for (uint32_t i = 0; i < 40; ++i) env.val[i] = i % 8;
    for (uint32_t k = 0; k < count; ++k) env.val[100 + k] = 100;  // no partner yet
    Node n = join();
    Eval run;
    std::vector<LIn> ins;
    for (uint32_t i = 0; i < 40; ++i) ins.push_back({T({i}), {}});
    std::vector<RIn> rins, rupd;
    for (uint32_t k = 0; k < count; ++k) {
      rins.push_back({100 + k, {}});
      rupd.push_back({100 + k, k, 2});
    }
    run(env, n, SL(ins), SR(rins));
    ASSERT_TRUE(n.children.empty());
    for (uint32_t k = 0; k < count; ++k) env.val[100 + k] = k % 8;
    std::vector<std::string> made;
    for (uint32_t k = 0; k < count; ++k)
      for (uint32_t i = 0; i < 40; ++i)
        if (i % 8 == k % 8) made.push_back(std::to_string(i) + "." + std::to_string(100 + k) + "@" + std::to_string(k) + ":2");
    std::reverse(made.begin(), made.end());
    std::string want;
    for (auto& m : made) want += (want.empty() ? "" : " ") + m;
    EXPECT_EQ(run(env, n, SL({}), SR({}, rupd)), "ins[" + want + "] upd[] del[]") << count;
  }
}

TEST(JoinNode, ExpiredFacts) {
  for (bool admit : {false, true}) {
    FakeEnv env;
    env.val = {{1, 10}, {5, 10}, {7, 10}};
    env.expired = {5, 7};
    env.admit_expired = admit;
    Node n = join();
    Eval run;
    run(env, n, SL({{T({1}), {}}}), SR({}));
    std::string got = run(env, n, SL({{T({7}), {}}}), SR({{5, {}}}));
    EXPECT_EQ(got, admit ? "ins[7.5@-:0 1.5@-:1] upd[] del[]" : "ins[] upd[] del[]");
    EXPECT_EQ(rights_txt(n), "5");  // stored either way
    EXPECT_EQ(lefts_txt(n), "1 7");
  }
}

TEST(JoinNode, TemporalArrivalGroups) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  Node n = join(kIndexNone, true);
  Eval run;
  run(env, n, SL({{T({1}), {}}, {T({2}), {}}, {T({3}), {}}, {T({4}), {}}}), SR({}));
  n.left_arrival = {{T({1}), 12}, {T({2}), 5}, {T({4}), 11}};
  n.right_arrival = {{F(9), 10}};
  // Stamps after the fact's first (11, 12), then the others by (stamp, seq):
  // no stamp counts as 0.
  EXPECT_EQ(run(env, n, SL({}), SR({{9, 2}})), "ins[2.9@2:1 3.9@2:1 1.9@2:1 4.9@2:1] upd[] del[]");
}

// On a temporal node the right-insert pass walks the staged right inserts
// newest first, or oldest first when VARLO_JSR is exactly "tail".
TEST(JoinNode, TemporalRightInsertWalkFollowsJsr) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  struct Case {
    const char* jsr;
    const char* want;
    const char* rights;
  };
  const Case cases[] = {
      {nullptr, "ins[2.9@2:1 1.9@2:1 2.8@1:1 1.8@1:1] upd[] del[]", "8 9"},
      {"tail", "ins[2.8@1:1 1.8@1:1 2.9@2:1 1.9@2:1] upd[] del[]", "9 8"},
      {"", "ins[2.9@2:1 1.9@2:1 2.8@1:1 1.8@1:1] upd[] del[]", "8 9"},
  };
  for (const Case& c : cases) {
    ScopedEnv jsr("VARLO_JSR", c.jsr);
    Node n = join(kIndexNone, true);
    Eval run;
    run(env, n, SL({{T({1}), {}}, {T({2}), {}}}), SR({}));
    EXPECT_EQ(run(env, n, SL({}), SR({{8, 1}, {9, 2}})), c.want) << (c.jsr ? c.jsr : "unset");
    EXPECT_EQ(rights_txt(n), c.rights);
  }
}

TEST(JoinNode, TemporalSameBatchSelfJoin) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  Node n = join(kIndexNone, true);
  Eval run;
  EXPECT_EQ(run(env, n, SL({{T({20}), {}}}), SR({{21, {}}})), "ins[20.21@-:1] upd[] del[]");
  std::string got = run(env, n, SL({{T({30}), 5}, {T({31}), 6}, {T({32}), 7}}), SR({{30, 1}, {31, 2}, {32, 3}}));
  EXPECT_EQ(got,
            "ins[32.21@5:0 32.32@5:1 20.32@5:1 31.21@5:0 31.32@5:0 31.31@5:1 20.31@5:1 32.31@5:1 30.21@5:0 "
            "30.31@5:0 30.32@5:0 30.30@5:1 20.30@5:1 31.30@5:1 32.30@5:1] upd[] del[]");
  EXPECT_EQ(lefts_txt(n), "20 32 31 30");
  EXPECT_EQ(rights_txt(n), "21 32 31 30");
  // Each item's own pair ends its child list.
  const ChildList& l30 = *n.left_list(T({30}));
  EXPECT_EQ(tup(n.children[l30.tail].tuple), "30.30");
  // Differing batches take the general path.
  Node g = join(kIndexNone, true);
  EXPECT_EQ(run(env, g, SL({{T({40}), 1}, {T({41}), 2}}), SR({{40, {}}, {42, {}}})),
            "ins[41.42@-:1 40.42@-:1 41.40@-:1 40.40@-:1] upd[] del[]");
}

TEST(JoinNode, TemporalHandOffToReplayWithTrace) {
  FakeEnv env;
  env.keyed = false;
  env.patterns = 2;
  env.pred = [](const Tuple&, FactId) { return true; };
  Node n = join(kIndexNone, true);
  Eval run;
  // Inserts only: no hand-off.
  EXPECT_EQ(run(env, n, SL({{T({1}), 0}}), SR({{5, {}}})), "ins[1.5@-:1] upd[] del[]");
  run.prev = TupleStaged();
  n.left_arrival[T({2})] = 7;
  n.right_arrival[F(6)] = 3;
  std::string got;
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv tr("VARLO_TRACE", "1");
    got = run(env, n, SL({{T({2}), 4}}), SR({{6, {}}}, {{5, 3, 2}}));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "ins[1.6@-:1 2.6@4:0 2.5@4:0] upd[1.5@3:2] del[]");
  EXPECT_EQ(err,
            "do_node[0] sl(ins=[([FactId(2)], Some(4), 0)] upd=[] del=[]) sr(ins=[(FactId(6), None, 0)] "
            "upd=[(FactId(5), Some(3), 2)] del=[])\n"
            "  replay ops: RUpd(FactId(5))@0 RIns(FactId(6))@3 LIns([FactId(2)])@7\n"
            "  (replay) trg ins=[([FactId(1), FactId(6)], None, 1), ([FactId(2), FactId(6)], Some(4), 0), "
            "([FactId(2), FactId(5)], Some(4), 0)] upd=[([FactId(1), FactId(5)], Some(3), 2)] del=[]\n"
            "  rights=[(FactId(5), None), (FactId(6), None)] lefts=[([FactId(1)], None), ([FactId(2)], None)]\n");
}

TEST(JoinNode, TraceLinesOfAPlainEvaluation) {
  FakeEnv env;
  env.val = {{1, 10}, {2, 10}, {5, 10}, {6, 10}};
  Node n = join();
  Eval run;
  run(env, n, SL({{T({2}), 1}, {T({1}), 0}}), SR({}));
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv tr("VARLO_TRACE", "");
    run(env, n, SL({}), SR({{6, {}}, {5, {}}}));
  }
  auto ls = lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(ls.size(), 5u);
  EXPECT_EQ(ls[0], "do_node[0] sl(ins=[] upd=[] del=[]) sr(ins=[(FactId(6), None, 0), (FactId(5), None, 0)] upd=[] del=[])");
  EXPECT_EQ(ls[1],
            "  trg ins=[([FactId(1), FactId(5)], None, 1), ([FactId(2), FactId(5)], None, 1), ([FactId(1), "
            "FactId(6)], None, 1), ([FactId(2), FactId(6)], None, 1)] upd=[] del=[]");
  EXPECT_EQ(ls[2],
            "  rights=[(FactId(6), Some([I64(10)])), (FactId(5), Some([I64(10)]))] lefts=[([FactId(2)], "
            "Some([I64(10)])), ([FactId(1)], Some([I64(10)]))]");
  std::vector<std::string> post(ls.begin() + 3, ls.end());
  std::sort(post.begin(), post.end());
  EXPECT_EQ(post[0], "  post by_right[FactId(5)] alive=[[FactId(2), FactId(5)], [FactId(1), FactId(5)]]");
  EXPECT_EQ(post[1], "  post by_right[FactId(6)] alive=[[FactId(2), FactId(6)], [FactId(1), FactId(6)]]");
  // A value that is not valid UTF-8 counts as unset.
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv tr("VARLO_TRACE", "\xff");
    run(env, n, SL({}), SR({}, {}, {{6, {}}}));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(JoinNode, EngineSideKindsFault) {
  FakeEnv env;
  struct Case {
    Kind k;
    const char* text;
  };
  for (Case c : {Case{Kind::Acc, "internal error: entered unreachable code: accumulate nodes evaluate engine-side"},
                 Case{Kind::Query,
                      "internal error: entered unreachable code: ?query CE nodes evaluate engine-side (D-056)"},
                 Case{Kind::SubnetExists,
                      "internal error: entered unreachable code: subnetwork CE nodes evaluate engine-side (D-089)"}}) {
    Node n = Node::make(kIndexNone, c.k, false);
    Eval run;
    try {
      run(env, n, SL({{T({1}), 0}}), SR({}));
      ADD_FAILURE();
    } catch (const InternalFault& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_TRUE(n.lefts.empty());
  }
}

}  // namespace
}  // namespace varlox::network

namespace varlox::network {
namespace {

// A tuple that keeps arriving and leaving: every cycle gives the same output,
// and the node keeps no more child slots than one cycle needs (killed
// children are freed and their slots reused).
TEST(JoinNode, KilledChildrenAreRecycled) {
  FakeEnv env;
  env.val = {{1, 10}, {5, 10}, {6, 10}, {7, 20}};
  for (Kind kind : {Kind::Join, Kind::Exists, Kind::Not}) {
    Node n = Node::make(kIndexEqKey, kind, false);
    Eval run;
    // The not node's tuple stays unblocked, so that it too has a child.
    if (kind == Kind::Not)
      run(env, n, SL({}), SR({{7, {}}}));
    else
      run(env, n, SL({}), SR({{5, {}}, {6, {}}}));
    std::string first_in, first_out;
    for (int cycle = 0; cycle < 20; ++cycle) {
      std::string in = run(env, n, SL({{T({1}), 1}}), SR({}));
      std::string out = run(env, n, SL({}, {}, {{T({1}), 2}}), SR({}));
      if (cycle == 0) {
        first_in = in;
        first_out = out;
        EXPECT_NE(in, "ins[] upd[] del[]") << kind_name(kind);
      }
      EXPECT_EQ(in, first_in) << kind_name(kind);
      EXPECT_EQ(out, first_out) << kind_name(kind);
    }
    EXPECT_LE(n.children.size(), 4u) << kind_name(kind);
    EXPECT_EQ(n.live_children(), 0u) << kind_name(kind);
    EXPECT_EQ(n.left_children(T({1})), 0u) << kind_name(kind);
    EXPECT_LE(n.left_tab.size(), 1u) << kind_name(kind);  // one entry per left tuple, not per round
  }
}

}  // namespace
}  // namespace varlox::network

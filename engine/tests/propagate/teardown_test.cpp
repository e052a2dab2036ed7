// A context fact at the head of a chain: when it stops matching, every tuple
// below it goes at once (the chain run is torn down in bulk). The firing
// sequence, the final working memory and what later changes see must be
// exactly those of the node-by-node walk, which the engine takes while the
// network trace is on.
#include <cstdlib>

#include "common/engine_fixture.h"

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;

struct Outcome {
  V firings;
  V memory;
};

// A small depth-first search in the style of the classic seating program: a
// context fact switches the searching rule on and off on every cycle, while
// the cycle's own changes (a counter update, a new marker) are still staged
// on nodes below it.
const char* kSearch = R"(
rule pick
salience $v
when
  $ctx : Ctx(s == 1)
  Item($k : k, $v : v)
  Other(k == $k, $w : w)
  $cnt : Cnt($c : c)
  not Mark(k == $k, w == $w)
  exists Other(k == $k, w > $w)
then
  insert(new Mark($k, $w));
  modify($cnt) { setC($c + 1) }
  modify($ctx) { setS(2) }
end

rule back
when
  $ctx : Ctx(s == 2)
  Cnt(c < 40)
then
  modify($ctx) { setS(1) }
end
)";

// The same head shared by a second rule (the shared node serves two
// subscribers, so the run stops above it), a rule without dynamic salience,
// and an exists-node at the end of the chain.
const char* kShared = R"(
rule pick
when
  $ctx : Ctx(s == 1)
  Item($k : k, $v : v)
  Other(k == $k, $w : w)
  not Mark(k == $k, w == $w)
then
  insert(new Mark($k, $w));
  modify($ctx) { setS(2) }
end

rule watch
when
  $ctx : Ctx(s == 1)
  Item($k : k, $v : v)
  exists Mark(k == $k)
  $cnt : Cnt($c : c, c < 12)
then
  modify($cnt) { setC($c + 1) }
end

rule back
when
  $ctx : Ctx(s == 2)
then
  modify($ctx) { setS(1) }
end
)";

// The chain's second node loses its one tuple (the counter stops meeting
// the context) while every pattern still has facts: the rule keeps its
// activations queued, and the teardown's deletes must withdraw them.
const char* kQueued = R"(
rule pick
salience $v
when
  Ctx($s : s)
  Cnt(c < $s)
  Item($k : k, $v : v)
  Other(k == $k, $w : w)
  not Mark(k == $k, w == $w)
then
  insert(new Mark($k, $w));
end

rule stop
salience 100
when
  $cnt : Cnt(c == 0)
  Mark(k == 2)
then
  modify($cnt) { setC(5) }
end
)";

Outcome run(const char* drl, bool node_by_node) {
  if (node_by_node) {
    setenv("VARLO_TRACE", "1", 1);
    ::testing::internal::CaptureStderr();
  }
  Engine e({schema("Ctx", {{"s", 'i'}}), schema("Item", {{"k", 'i'}, {"v", 'i'}}),
            schema("Other", {{"k", 'i'}, {"w", 'i'}}), schema("Cnt", {{"c", 'i'}}),
            schema("Mark", {{"k", 'i'}, {"w", 'i'}})});
  e.add_rules_drl(drl);
  e.insert("Ctx", {{"s", I(1)}});
  e.insert("Cnt", {{"c", I(0)}});
  for (int64_t k = 0; k < 4; ++k) {
    e.insert("Item", {{"k", I(k)}, {"v", I(k * 3 % 5)}});
    for (int64_t w = 0; w < 3; ++w) e.insert("Other", {{"k", I(k)}, {"w", I(w)}});
  }
  Outcome r;
  r.firings = render(e.fire_all(500));
  // A later change meets the state the teardown left behind.
  e.insert("Item", {{"k", I(1)}, {"v", I(9)}});
  e.insert("Other", {{"k", I(1)}, {"w", I(7)}});
  for (const std::string& f : render(e.fire_all(500))) r.firings.push_back(f);
  r.memory = memory(e);
  if (node_by_node) {
    ::testing::internal::GetCapturedStderr();
    unsetenv("VARLO_TRACE");
  }
  return r;
}

TEST(Teardown, SameAsNodeByNode) {
  for (const char* drl : {kSearch, kShared}) {
    Outcome bulk = run(drl, false);
    Outcome ref = run(drl, true);
    EXPECT_GT(bulk.firings.size(), 10u);
    EXPECT_EQ(bulk.firings, ref.firings);
    EXPECT_EQ(bulk.memory, ref.memory);
  }
}

TEST(Teardown, QueuedActivationsGoWithTheHead) {
  Outcome bulk = run(kQueued, false);
  Outcome ref = run(kQueued, true);
  EXPECT_EQ(bulk.firings, ref.firings);
  EXPECT_EQ(bulk.memory, ref.memory);
  // Items by value: k3 (3 partners), k1 (3), then k2's first mark stops
  // the search; k2's other partners and k0 are never picked.
  std::size_t picks = 0;
  for (const std::string& f : bulk.firings) picks += f.rfind("pick", 0) == 0;
  EXPECT_EQ(picks, 7u);
  ASSERT_FALSE(bulk.firings.empty());
  EXPECT_EQ(bulk.firings.back().substr(0, 4), "stop");
}

TEST(Teardown, SearchFiresInSalienceOrder) {
  // Each cycle picks the highest-valued item with a partner left unmarked
  // and a larger partner still present; the teardown of the previous
  // cycle's matches must not leave any of them behind.
  Outcome r = run(kSearch, false);
  V picks;
  for (const std::string& f : r.firings)
    if (f.rfind("pick", 0) == 0) picks.push_back(f);
  // Items: k0 v0 (#2), k1 v3 (#6), k2 v1 (#10), k3 v4 (#14); each has
  // partners w0..w2 and w2 has no larger partner.
  ASSERT_GE(picks.size(), 8u);
  EXPECT_EQ(picks[0].substr(0, 9), "pick[0,14");
  EXPECT_EQ(picks[2].substr(0, 8), "pick[0,6");
  EXPECT_EQ(picks[4].substr(0, 9), "pick[0,10");
  EXPECT_EQ(picks[6].substr(0, 8), "pick[0,2");
}

}  // namespace
}  // namespace varlox::engine::testing

// The stage-0 list of single-pattern rules: net change per fact across
// windows, withdrawn inserts, when a window closes, and entries held out of
// an evaluation and put back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "propagate/network_records.h"

namespace varlox::engine {
namespace {

// Script: "i3" insert of fact 3, "u3" update, "d3" delete, "|" close the
// window.
void play(S0Stage& s, const std::string& script) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == ' ') continue;
    if (c == '|') {
      s.close_window();
      continue;
    }
    const FactId f(static_cast<uint32_t>(script[++i] - '0'));
    if (c == 'i') s.add_ins(f, std::nullopt);
    else if (c == 'u') s.add_upd(f, Origin(7));
    else s.add_del(f, std::nullopt);
  }
}

// The live entries window by window ("I3 U4 | D3").
std::string show(const S0Stage& s) {
  std::string out;
  bool first = true;
  const auto& es = s.entries();
  s.for_each_window([&](std::size_t b, std::size_t e) {
    if (!first) out += " |";
    first = false;
    for (std::size_t i = b; i < e; ++i)
      if (es[i].live) out += std::string(" ") + "IUD"[static_cast<int>(es[i].op)] + std::to_string(es[i].fact.v);
  });
  return out;
}

std::string run(const std::string& script) {
  S0Stage s;
  play(s, script);
  return show(s);
}

TEST(Stage0, NetChangePerFact) {
  struct Case {
    const char* script;
    const char* windows;
  };
  const Case cases[] = {
      {"i1 | i2", " I1 | I2"},
      {"i1 i1 u1", " I1"},           // a pending insert absorbs later ones
      {"i1 d1 | i2", " I2"},         // a withdrawn insert leaves the window open
      {"i1 | d1 | i2", " | I2"},     // withdrawn from a closed window
      {"u1 d1", " D1"},              // a delete replaces a pending update
      {"d1 u1 | u1", " D1 | U1"},    // an update waits for the next window
      {"d1 i1", " D1 I1"},           // a fact re-entering in the same window
      {"d1 | i1 d1 d1", " D1 |"},    // one live delete per fact
      {"i1 | u2 | d2 | u2", " I1 | | D2 | U2"},  // the delete withdraws the older update
      // Inserts in ascending id order are appended before any index exists;
      // the first out-of-order insert, update or delete must still see them.
      {"i1 i2 | i3 i2", " I1 I2 | I3"},
      {"i1 | i3 | i2 i3 d1", " | I3 | I2"},
      {"i2 i5 u5 u2", " I2 I5"},
      {"i2 i5 | d5 i6 d2", " | I6"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.script), c.windows) << c.script;
}

TEST(Stage0, PendingClearAndOrigins) {
  S0Stage s;
  s.add_upd(FactId(4), Origin(2));
  EXPECT_TRUE(s.pending(FactId(4)));
  EXPECT_EQ(s.entries()[0].origin(), Origin(2));
  s.add_del(FactId(4), std::nullopt);
  EXPECT_FALSE(s.pending(FactId(4)));
  EXPECT_FALSE(s.empty());
  EXPECT_EQ(s.entries()[1].origin(), std::nullopt);
  s.close_window();
  EXPECT_EQ(s.window_count(), 2u);
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.window_count(), 1u);
  EXPECT_TRUE(s.entries().empty());
  // A cleared list forgets its index: facts staged before are new again.
  s.add_ins(FactId(4), std::nullopt);
  s.add_ins(FactId(9), std::nullopt);
  EXPECT_TRUE(s.pending(FactId(9)));
  EXPECT_FALSE(s.pending(FactId(5)));
  s.add_del(FactId(4), std::nullopt);
  EXPECT_EQ(s.live_count(), 1u);
}

// Holding entries out of an evaluation and putting them back: which entries
// are held, where they return, and that the per-fact index follows.
TEST(Stage0Hold, TakesDeletesAndOlderUpdatesAndPutsThemBack) {
  struct Case {
    const char* script;
    std::vector<uint64_t> upd_before;
    const char* taken;
    const char* restored;
  };
  const Case cases[] = {
      // Every delete is held; updates counted at the snapshot are held.
      {"u1 | u2 d3 | u4 i5", {1, 1}, " | | U4 I5", " U1 | U2 D3 | U4 I5"},
      // Only the updates beyond the snapshot's growth are held, in order.
      {"u1 u2 u3", {1}, " U1 U2", " U1 U2 U3"},
      {"u1 u2 u3", {2}, " U1", " U1 U2 U3"},
      // Nothing counted: nothing of the updates is held.
      {"u1 i2 d3", {}, " U1 I2", " U1 I2 D3"},
      // Held deletes go behind what the window still holds.
      {"d1 i2 | i3", {}, " I2 | I3", " I2 D1 | I3"},
  };
  for (const Case& c : cases) {
    S0Stage s;
    play(s, c.script);
    const std::size_t before = s.live_count();
    auto held = s.take_held(c.upd_before);
    EXPECT_EQ(show(s), c.taken) << c.script;
    EXPECT_EQ(s.live_count() + held.size(), before) << c.script;
    s.put_back(std::move(held));
    EXPECT_EQ(show(s), c.restored) << c.script;
    EXPECT_EQ(s.live_count(), before) << c.script;
  }
}

TEST(Stage0Hold, GoneWindowsFallBackToTheLastAndTheIndexFollows) {
  // Window 0 survives the evaluation, window 1 does not.
  S0Stage s;
  play(s, "u1 | d2 | i3");
  auto held = s.take_held({1});
  ASSERT_EQ(held.size(), 2u);
  s.clear();  // an evaluation took the list
  play(s, "i4 | d1");
  s.put_back(std::move(held));
  EXPECT_EQ(show(s), " I4 U1 | D1 D2");
  // The restored update and delete are known to the index: no second update,
  // no second delete, and a delete of fact 1 is not staged twice.
  EXPECT_TRUE(s.pending(FactId(1)));
  play(s, "u1 d2 d2");
  EXPECT_EQ(show(s), " I4 U1 | D1 D2");
  // A held delete of a fact that meanwhile has a live delete is dropped.
  S0Stage t;
  play(t, "d5");
  auto h2 = t.take_held({});
  play(t, "d5");
  t.put_back(std::move(h2));
  EXPECT_EQ(show(t), " D5");
  // Closing after the put-back opens a fresh window.
  t.close_window();
  play(t, "i6");
  EXPECT_EQ(show(t), " D5 | I6");
}

}  // namespace
}  // namespace varlox::engine

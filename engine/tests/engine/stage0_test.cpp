// The stage-0 list of single-pattern rules: net change per fact across
// windows, withdrawn inserts, and when a window closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/network_records.h"

namespace varlox::engine {
namespace {

// Script: "i3" insert of fact 3, "u3" update, "d3" delete, "|" close the
// window; the result lists the live entries window by window ("I3 U4 | D3").
std::string run(const std::string& script) {
  S0Stage s;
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
  std::string out;
  bool first = true;
  const auto& es = s.entries();
  s.for_each_window([&](std::size_t b, std::size_t e) {
    if (!first) out += " |";
    first = false;
    for (std::size_t i = b; i < e; ++i) {
      if (!es[i].live) continue;
      out += std::string(" ") + "IUD"[static_cast<int>(es[i].op)] + std::to_string(es[i].fact.v);
    }
  });
  return out;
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
}

}  // namespace
}  // namespace varlox::engine

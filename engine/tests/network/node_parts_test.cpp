// Node primitives, memory scans, epoch views, the temporal replay driven
// directly, and the flush and peer-merge paths.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <limits>

#include "fake_env.h"
#include "network/hash_slots.h"
#include "network/trace_text.h"
#include "store/fault.h"

namespace varlox::network {
namespace {

using namespace nettest;

std::vector<std::string> live_left_children(const Node& n, const Tuple& l) {
  std::vector<std::string> out;
  for (ChildIdx c : n.list_ids(n.left_list(l)))
    if (!n.children[c].dead) out.push_back(tup(n.children[c].tuple));
  return out;
}

TEST(NodeParts, ChildListsAndReuse) {
  Node n = Node::make(kIndexNone, Kind::Join, false);
  Tuple L = T({1});
  n.create_child(L, F(5), std::nullopt, std::nullopt);
  n.create_child(L, F(6), ChildIdx(99), std::nullopt);  // unknown before: appended
  n.create_child(L, F(7), ChildIdx(1), std::nullopt);   // before 1.6
  n.create_child(L, F(8), ChildIdx(0), std::nullopt);   // before the front
  EXPECT_EQ(live_left_children(n, L), (std::vector<std::string>{"1.8", "1.5", "1.7", "1.6"}));
  // Kills at the front, the middle and the back; moves to the end.
  for (uint32_t f = 9; f < 13; ++f) n.create_child(L, F(f), std::nullopt, std::nullopt);
  for (ChildIdx c : {3u, 2u, 7u}) n.kill_child(c);
  EXPECT_EQ(live_left_children(n, L), (std::vector<std::string>{"1.5", "1.6", "1.9", "1.10", "1.11"}));
  n.re_add_left(0);
  n.re_add_left(6);
  EXPECT_EQ(live_left_children(n, L), (std::vector<std::string>{"1.6", "1.9", "1.10", "1.5", "1.11"}));
  EXPECT_EQ(n.left_children(L), 5u);
  EXPECT_EQ(n.children_by_right[F(8)].size(), 0u);  // emptied right lists stay
  EXPECT_THROW(n.kill_child(99), InternalFault);
  // Killing a dead child again, or moving it, changes nothing.
  n.kill_child(3);
  n.re_add_left(3);
  EXPECT_EQ(live_left_children(n, L), (std::vector<std::string>{"1.6", "1.9", "1.10", "1.5", "1.11"}));
  // Once all are dead the left list goes, and the indexes are reused from
  // the next evaluation on.
  for (ChildIdx c : {0u, 1u, 4u, 5u, 6u}) n.kill_child(c);
  EXPECT_EQ(n.left_list(L), nullptr);  // no number, no child: the entry goes
  EXPECT_EQ(n.live_children(), 0u);
  n.create_child(L, F(20), std::nullopt, std::nullopt);
  EXPECT_EQ(n.children.size(), 9u);  // freed indexes wait for the next evaluation
  n.recycle_children();
  for (uint32_t f = 21; f < 29; ++f) n.create_child(L, F(f), std::nullopt, std::nullopt);
  EXPECT_EQ(n.children.size(), 9u);
  EXPECT_EQ(live_left_children(n, L),
            (std::vector<std::string>{"1.20", "1.21", "1.22", "1.23", "1.24", "1.25", "1.26", "1.27", "1.28"}));
  // A re-made not/exists child: the new live one is found.
  Node e = Node::make(kIndexNone, Kind::Exists, false);
  e.create_ce_child(L);
  e.kill_child(0);
  EXPECT_FALSE(e.ce_child_of(L));
  e.create_ce_child(L);
  ASSERT_TRUE(e.ce_child_of(L));
  EXPECT_EQ(tup(e.child(*e.ce_child_of(L)).tuple), "1");
}

std::vector<std::string> right_children(const Node& n, FactId f) {
  std::vector<std::string> out;
  n.for_each_in(n.children_by_right.at(f), [&](ChildIdx c) { out.push_back(tup(n.children[c].tuple)); });
  return out;
}

// A child finds its right fact's list without a look-up when the fact is the
// one before: not after the map has grown (its entries moved, here through
// lists made elsewhere), nor in a copy of the node (the list is the
// original's). A wipe kills every child; the
// next children take the wiped slots in ascending order, after the slots
// freed since, and a node that held far more children than it uses drops
// its slots instead.
TEST(NodeParts, RightListHintAndWipedSlots) {
  Node n = Node::make(kIndexNone, Kind::Join, false);
  n.create_child(T({1}), F(10), std::nullopt, std::nullopt);
  n.create_child(T({2}), F(10), std::nullopt, std::nullopt);
  for (uint32_t f = 100; f < 160; ++f) n.create_child(T({2}), F(f), std::nullopt, std::nullopt);
  n.create_child(T({3}), F(10), std::nullopt, std::nullopt);
  for (uint32_t f = 200; f < 300; ++f) n.children_by_right[F(f)].right_side = true;
  n.create_child(T({3}), F(10), std::nullopt, std::nullopt);
  EXPECT_EQ(right_children(n, F(10)), (std::vector<std::string>{"1.10", "2.10", "3.10", "3.10"}));
  n.kill_child(n.children_by_right.at(F(10)).tail);
  n.recycle_children();
  Node copy = n;
  copy.create_child(T({4}), F(10), std::nullopt, std::nullopt);
  n.create_child(T({5}), F(10), std::nullopt, std::nullopt);
  EXPECT_EQ(right_children(copy, F(10)), (std::vector<std::string>{"1.10", "2.10", "3.10", "4.10"}));
  EXPECT_EQ(right_children(n, F(10)), (std::vector<std::string>{"1.10", "2.10", "3.10", "5.10"}));

  const std::size_t slots = n.children.size();
  n.wipe_left_side();
  EXPECT_EQ(n.live_children(), 0u);
  EXPECT_EQ(n.left_list(T({2})), nullptr);
  EXPECT_EQ(n.children_by_right.at(F(10)).size(), 0u);  // emptied right lists stay
  n.create_child(T({7}), F(10), std::nullopt, std::nullopt);
  n.create_child(T({7}), F(11), std::nullopt, std::nullopt);
  n.create_child(T({8}), F(10), std::nullopt, std::nullopt);
  EXPECT_EQ(n.children.size(), slots);
  EXPECT_EQ(tup(n.child(0).tuple), "7.10");
  EXPECT_EQ(tup(n.child(2).tuple), "8.10");
  n.kill_child(1);
  n.recycle_children();
  n.create_child(T({9}), F(12), std::nullopt, std::nullopt);
  n.create_child(T({9}), F(13), std::nullopt, std::nullopt);
  EXPECT_EQ(tup(n.child(1).tuple), "9.12");
  EXPECT_EQ(tup(n.child(3).tuple), "9.13");
  EXPECT_EQ(live_left_children(n, T({9})), (std::vector<std::string>{"9.12", "9.13"}));
  EXPECT_EQ(right_children(n, F(10)), (std::vector<std::string>{"7.10", "8.10"}));
  EXPECT_EQ(n.children_by_right.at(F(11)).size(), 0u);
  n.wipe_left_side();
  EXPECT_TRUE(n.children.empty());  // 4 of 64 slots in use: dropped
  n.create_child(T({7}), F(10), std::nullopt, std::nullopt);
  EXPECT_EQ(n.children.size(), 1u);
  EXPECT_EQ(right_children(n, F(10)), (std::vector<std::string>{"7.10"}));
}

// Clearing the child lists drops every entry left with nothing: all at once
// when no entry has a number, one by one otherwise; ids found before a drop
// are known stale through the release count, and the table stays usable.
// Clearing through the ids of the entries with children (repeated, as the
// children of one tuple give them) leaves the table as clearing it whole.
TEST(NodeParts, LeftTableClearLists) {
  for (auto [numbered, by_ids] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    LeftTable tab;
    std::vector<LeftId> ids;
    for (uint32_t i = 0; i < 40; ++i) ids.push_back(tab.intern(T({i, i + 1})));
    EXPECT_EQ(tab.intern(T({3, 4})), ids[3]);
    for (LeftId id : ids) tab.info(id).list.count = 1;
    if (numbered) tab.info(ids[7]).seq = 5;
    const uint64_t rel = tab.releases();
    if (by_ids)
      tab.clear_lists_of([&](auto&& clear) {
        for (LeftId id : ids) clear(id);
        for (LeftId id : ids) clear(id);
      });
    else
      tab.clear_lists();
    EXPECT_EQ(tab.size(), numbered ? 1u : 0u);
    EXPECT_EQ(tab.releases(), rel + (numbered ? 39u : 40u));
    EXPECT_FALSE(tab.find(T({3, 4})));
    ASSERT_EQ(tab.find(T({7, 8})).has_value(), numbered);
    if (numbered) EXPECT_EQ(tab.info(*tab.find(T({7, 8}))).list.count, 0u);
    LeftId a = tab.intern(T({3, 4}));
    LeftId b = tab.intern(T({9}));
    EXPECT_NE(a, b);
    EXPECT_EQ(tab.find(T({3, 4})), a);
    EXPECT_EQ(tab.tuple(b), T({9}));
    EXPECT_EQ(tab.size(), numbered ? 3u : 2u);
  }
}

// The hash index against a plain map through inserts, removals and growth,
// with hashes that crowd a few home slots (long probe runs wrapping around
// the array end, removals from their middle) and the hash 0.
TEST(NodeParts, HashSlotsAgainstAMap) {
  HashSlots t;
  std::map<uint64_t, uint32_t> ref;
  uint64_t x = 12345;
  auto next = [&] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
  };
  for (int round = 0; round < 4000; ++round) {
    // Few distinct low bits, many high ones: home slots collide.
    uint64_t h = ((next() % 64) << 40) | (next() % 8) | (round % 7 == 0 ? 0xFFFF'FFFF'0000'0000ull : 0);
    if (round % 97 == 0) h = 0;
    if (next() % 3 == 0) {
      EXPECT_EQ(t.erase(h), ref.erase(HashSlots::stored(h)) == 1);
    } else {
      auto [v, fresh] = t.try_emplace(h, round);
      auto [it, rfresh] = ref.try_emplace(HashSlots::stored(h), round);
      EXPECT_EQ(fresh, rfresh);
      EXPECT_EQ(*v, it->second);
    }
    ASSERT_EQ(t.size(), ref.size());
  }
  for (const auto& [h, v] : ref) {
    ASSERT_NE(t.find(h), nullptr);
    EXPECT_EQ(*t.find(h), v);
  }
  std::size_t seen = 0;
  t.for_each([&](uint64_t h, uint32_t v) {
    ++seen;
    EXPECT_EQ(ref.at(h), v);
  });
  EXPECT_EQ(seen, ref.size());
  EXPECT_EQ(t.find(0xABCD'0000'0000'0001ull), nullptr);
  t.clear();
  EXPECT_EQ(t.find(ref.begin()->first), nullptr);
  EXPECT_TRUE(t.empty());
}

TEST(NodeParts, MemoryMovesAndSequenceNumbers) {
  Node n = Node::make(kIndexNone, Kind::Join, false);
  n.rights.push_back({F(5), std::nullopt});
  n.rights.push_back({F(6), std::nullopt});
  n.create_child(T({1}), F(9), std::nullopt, std::nullopt);
  n.create_child(T({1}), F(8), std::nullopt, std::nullopt);
  // A fact not in right memory: memory unchanged, its children still move.
  n.re_add_right_fact(F(9), std::nullopt);
  EXPECT_EQ(rights_txt(n), "5 6");
  EXPECT_EQ(live_left_children(n, T({1})), (std::vector<std::string>{"1.8", "1.9"}));
  n.re_add_right_fact(F(5), KeyVals{Value::i64(3)});
  EXPECT_EQ(rights_txt(n), "6 5");
  n.re_add_left_tuple(T({4}), std::nullopt);  // absent: appended
  EXPECT_EQ(lefts_txt(n), "4");
  EXPECT_EQ(n.left_seq(T({2})), 0u);
  for (auto t : {T({1}), T({2}), T({1})}) n.refresh_left_seq(t);
  EXPECT_GT(n.left_seq(T({1})), n.left_seq(T({2})));
}

// The memory's key index is keyed by hash: keys whose hashes collide must
// still be told apart, and removal keeps the others' memory order.
TEST(NodeParts, MemoryKeyIndexUnderHashCollisions) {
  struct Collide {
    std::size_t operator()(const Tuple&) const noexcept { return 7; }
  };
  Memory<LeftEntry, Tuple, Collide> m;
  for (auto t : {T({1}), T({2}), T({1}), T({3})}) m.push_back({t, std::nullopt});
  EXPECT_FALSE(m.contains(T({4})));
  ASSERT_TRUE(m.first_raw(T({2})));
  EXPECT_EQ(*m.first_raw(T({2})), 1u);
  EXPECT_EQ(*m.first_raw(T({1})), 0u);
  ASSERT_TRUE(m.take_first(T({1})));
  EXPECT_EQ(*m.first_raw(T({1})), 2u);
  m.push_back({T({2}), std::nullopt});
  ASSERT_TRUE(m.take_first(T({2})));
  EXPECT_EQ(*m.first_raw(T({2})), 4u);
  EXPECT_FALSE(m.take_first(T({5})));
  std::string order;
  for (const auto& e : m) order += tup(e.tuple) + " ";
  EXPECT_EQ(order, "1 3 2 ");
}

// The key index keeps only the low 32 bits of a hash: keys whose hashes
// differ above them share an index slot and must still be told apart, with
// the memory order of each kept through removals and moves.
TEST(NodeParts, MemoryKeyIndexUnderHighBitHashes) {
  struct HighBits {
    std::size_t operator()(const Tuple& t) const noexcept { return (std::size_t{t[0].v} << 32) | 7u; }
  };
  Memory<LeftEntry, Tuple, HighBits> m;
  for (auto t : {T({1}), T({2}), T({1}), T({3}), T({2})}) m.push_back({t, std::nullopt});
  EXPECT_FALSE(m.contains(T({4})));
  EXPECT_EQ(m.count_of(T({1}), 9), 2u);
  EXPECT_EQ(*m.first_raw(T({2})), 1u);
  EXPECT_TRUE(m.move_first_to_back(T({1}), [] { return Key{}; }));
  EXPECT_EQ(*m.first_raw(T({1})), 2u);
  EXPECT_EQ(m.take_all(T({2})), 2u);
  EXPECT_FALSE(m.contains(T({2})));
  std::string order;
  for (const auto& e : m) order += tup(e.tuple) + " ";
  EXPECT_EQ(order, "1 3 1 ");
}

TEST(NodeParts, OutFoldsPendingChildren) {
  TupleStaged trg, prev;
  prev.add_insert(T({1, 5}), 3, Phase::RightInsert);
  prev.add_update(T({2, 5}), 4, Phase::Update);
  Out out{trg, prev};
  out.child_del(T({1, 5}), 7);  // still pending: withdrawn, not deleted
  out.child_del(T({2, 5}), 8);  // pending update dropped, delete staged
  EXPECT_EQ(out_txt(trg), "ins[] upd[] del[2.5@8:0] cancelled[1.5]");
  EXPECT_TRUE(prev.ins.empty() && prev.upd.empty());
  TupleStaged trg2, prev2;
  prev2.add_insert(T({3, 5}), 1, Phase::Main);
  Out out2{trg2, prev2};
  out2.child_upd(T({3, 5}), 9, Phase::Update);
  EXPECT_EQ(out_txt(trg2), "ins[3.5@9:2] upd[] del[]");
  EXPECT_EQ(trg2.upd_as_ins.size(), 1u);
}

KeyVals K(Value v) { return KeyVals{std::move(v)}; }

// Memory order is kept apart from the slots: after moves to the end,
// removals and a compaction, the neighbour walks and the order stamps agree
// with iteration, and moved entries keep their positions.
TEST(NodeParts, MemoryOrderWalksAfterMoves) {
  LeftMemory m;
  for (uint32_t i = 0; i < 100; ++i) m.push_back({T({i}), K(Value::i64(i % 4))});
  const std::size_t at5 = *m.first_raw(T({5}));
  for (uint32_t i : {5u, 0u, 99u, 7u, 5u}) ASSERT_TRUE(m.move_first_to_back(T({i}), [&] { return K(Value::i64(i % 4)); }));
  EXPECT_EQ(*m.first_raw(T({5})), at5);
  EXPECT_EQ(m.last_raw(), at5);
  auto check_walks = [&](const std::string& want_head) {
    std::vector<std::size_t> fwd;
    for (auto it = m.begin(); it != m.end(); ++it) fwd.push_back(it.raw());
    ASSERT_EQ(fwd.size(), m.size());
    std::string head;
    for (std::size_t k = 0; k < 4; ++k) head += tup(m.raw(fwd[k]).tuple) + " ";
    EXPECT_EQ(head, want_head);
    EXPECT_EQ(m.last_raw(), fwd.back());
    for (std::size_t k = 0; k < fwd.size(); ++k) {
      EXPECT_EQ(m.next_raw(fwd[k]), k + 1 < fwd.size() ? std::optional<std::size_t>(fwd[k + 1]) : std::nullopt);
      EXPECT_EQ(m.prev_raw(fwd[k]), k > 0 ? std::optional<std::size_t>(fwd[k - 1]) : std::nullopt);
      if (k > 0) EXPECT_LT(m.order_of(fwd[k - 1]), m.order_of(fwd[k]));
    }
    // The value index lists positions in memory order.
    auto hits = m.positions_by_value(KeyVals{Value::i64(3)});
    ASSERT_TRUE(hits);
    std::vector<std::size_t> want3;
    for (std::size_t p : fwd)
      if (m.raw(p).tuple[0].v % 4 == 3) want3.push_back(p);
    EXPECT_EQ(std::vector<std::size_t>(hits->begin(), hits->end()), want3);
  };
  check_walks("1 2 3 4 ");
  for (uint32_t i = 1; i < 80; ++i) ASSERT_EQ(m.take_all(T({i})), 1u);
  EXPECT_LT(m.raw_size(), 100u);  // compacted
  check_walks("80 81 82 83 ");
  std::string tail;
  int n = 0;
  for (auto p = std::optional<std::size_t>(m.last_raw()); p && n < 4; p = m.prev_raw(*p), ++n)
    tail += tup(m.raw(*p).tuple) + " ";
  EXPECT_EQ(tail, "99 0 98 97 ");
}

TEST(NodeParts, RangeScanOrders) {
  struct Case {
    uint8_t op;
    std::vector<int64_t> keys;
    Value probe;
    bool rights;  // scan right memory (a left tuple probes) or left memory
    std::vector<uint32_t> want;  // memory positions in candidate order
  };
  const Case cases[] = {
      {4, {5, 3, 9, 3}, Value::i64(2), true, {1, 3, 0, 2}},   // Gt: nearest right values above first
      {2, {5, 3, 9, 3}, Value::i64(1), false, {1, 3, 0, 2}},  // Lt on the left: ascending
      {4, {5, 3, 9, 3}, Value::i64(10), false, {2, 0, 1, 3}},  // Gt on the left: descending, ties by position
      {2, {5, 1, 3}, Value::i64(4), false, {0}},
      {4, {5, 1, 3}, Value::i64(4), false, {2, 1}},
      {0, {2, 3}, Value::f64(2.9), false, {0}},  // the double probe is truncated
      {2, {5, 3}, Value::i64(9), true, {0, 1}},   // Lt on the right: nearest below first (descending)
  };
  for (const Case& c : cases) {
    Node n = Node::make(c.op, Kind::Not, false);
    for (uint32_t i = 0; i < c.keys.size(); ++i) {
      n.lefts.push_back({T({i}), K(Value::i64(c.keys[i]))});
      n.rights.push_back({F(i), K(Value::i64(c.keys[i]))});
    }
    std::vector<uint32_t> got;
    if (c.rights)
      for (FactId f : n.scan_rights(K(c.probe))) got.push_back(f.v);
    else
      for (const Tuple& t : n.scan_lefts(K(c.probe))) got.push_back(t[0].v);
    EXPECT_EQ(got, c.want) << int(c.op) << " " << c.rights;
    EXPECT_TRUE(n.scan_lefts(std::nullopt).empty());
  }
  // Mixed kinds compare equal and keep memory order; NaN sorts without UB.
  Node n = Node::make(3, Kind::Not, false);
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Value> mixed{Value::f64(4.5), Value::i64(4), Value::dec(450, 2), Value::f64(nan), Value::i64(9)};
  for (int rep = 0; rep < 6; ++rep)
    for (uint32_t i = 0; i < mixed.size(); ++i) n.lefts.push_back({T({rep * 10u + i}), K(mixed[i])});
  EXPECT_EQ(n.scan_lefts(K(Value::i64(0))).size(), 24u);  // every value but NaN is >= 0
  // An integer 4 and a double 4.5 compare equal under the ordering, so they
  // keep memory order whichever stands first.
  for (bool int_first : {false, true}) {
    Node m = Node::make(3, Kind::Not, false);
    m.lefts.push_back({T({1}), K(int_first ? Value::i64(4) : Value::f64(4.5))});
    m.lefts.push_back({T({2}), K(int_first ? Value::f64(4.5) : Value::i64(4))});
    auto got = m.scan_lefts(K(Value::i64(0)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], T({1}));
    EXPECT_EQ(got[1], T({2}));
  }
  // Index 6 returns every entry, index 7 only key matches.
  Node a = Node::make(kIndexNone, Kind::Not, false);
  a.lefts.push_back({T({1}), std::nullopt});
  a.lefts.push_back({T({2}), K(Value::i64(1))});
  EXPECT_EQ(a.scan_lefts(std::nullopt).size(), 2u);
  a.index_op = kIndexEqKey;
  EXPECT_EQ(a.scan_lefts(K(Value::i64(1))).size(), 1u);
  EXPECT_TRUE(a.scan_lefts(std::nullopt).empty());
}

// take_all drops every entry of a key with one look-up, colliding keys
// included, and leaves the key and value indexes in step.
TEST(NodeParts, MemoryTakeAll) {
  struct Collide {
    std::size_t operator()(const Tuple&) const noexcept { return 7; }
  };
  Memory<LeftEntry, Tuple, Collide> m;
  for (uint32_t i : {1u, 2u, 1u, 3u, 1u}) m.push_back({T({i}), K(Value::i64(i))});
  EXPECT_EQ(m.take_all(T({1})), 3u);
  EXPECT_EQ(m.take_all(T({1})), 0u);
  EXPECT_EQ(m.take_all(T({9})), 0u);
  EXPECT_EQ(m.size(), 2u);
  std::string order;
  for (const auto& e : m) order += tup(e.tuple) + " ";
  EXPECT_EQ(order, "2 3 ");
  ASSERT_TRUE(m.positions_by_value(KeyVals{Value::i64(1)}));
  EXPECT_TRUE(m.positions_by_value(KeyVals{Value::i64(1)})->empty());
  EXPECT_EQ(*m.first_raw(T({3})), 3u);
}

// A memory larger than one storage page: removals spread over the pages
// compact it in place, positions and both indexes follow, and a memory
// emptied in bulk refills in order.
TEST(NodeParts, LargeMemoryCompactsAcrossPages) {
  LeftMemory m;
  constexpr uint32_t n = 5000;
  m.reserve(n);
  for (uint32_t i = 0; i < n; ++i) m.push_back({T({i}), K(Value::i64(i % 7))});
  for (uint32_t i = 0; i < n; ++i)
    if (i % 3 != 0) ASSERT_EQ(m.take_all(T({i})), 1u);
  ASSERT_EQ(m.size(), (n + 2) / 3);
  EXPECT_LT(m.raw_size(), n);  // compacted
  uint32_t want = 0;
  for (const auto& e : m) {
    ASSERT_EQ(e.tuple, T({want}));
    want += 3;
  }
  for (uint32_t i : {0u, 2997u, 4998u}) {
    auto p = m.first_raw(T({i}));
    ASSERT_TRUE(p);
    EXPECT_EQ(m.raw(*p).tuple, T({i}));
  }
  auto hits = m.positions_by_value(KeyVals{Value::i64(4998 % 7)});
  ASSERT_TRUE(hits);
  std::size_t n4 = 0;
  for (uint32_t p : *hits) {
    EXPECT_EQ(m.raw(p).tuple[0].v % 7, 4998u % 7);
    EXPECT_EQ(m.raw(p).tuple[0].v % 3, 0u);
    ++n4;
  }
  std::size_t want4 = 0;
  for (uint32_t i = 0; i < n; i += 3) want4 += i % 7 == 4998 % 7;
  EXPECT_EQ(n4, want4);
  m.remove_all();
  EXPECT_TRUE(m.empty());
  for (uint32_t i = 0; i < 3000; ++i) m.push_back({T({n + i}), std::nullopt});
  EXPECT_EQ(m.raw(2999).tuple, T({n + 2999}));
  EXPECT_EQ(*m.first_raw(T({n + 2500})), 2500u);
}

// Moving an entry to the end in place leaves the memory exactly as taking
// it out and pushing it back does: the same order, the same value-index
// answers (kept keys, changed keys, keys turning inexact or absent), with
// hash collisions, several entries of one key and compaction on the way.
TEST(NodeParts, MemoryMoveToBackMatchesRemoveAndPush) {
  struct Collide {
    std::size_t operator()(const Tuple& t) const noexcept { return t[0].v % 3; }
  };
  using M = Memory<LeftEntry, Tuple, Collide>;
  M moved, ref;
  auto key_for = [](uint32_t step, uint32_t i) -> Key {
    switch ((step + i) % 11) {
      case 0: return std::nullopt;
      case 1: return K(Value::f64(1.5));
      default: return K(Value::i64((step % 4 == 0 ? step : 0) + i % 5));
    }
  };
  for (uint32_t i = 0; i < 40; ++i)
    for (M* m : {&moved, &ref}) m->push_back({T({i % 30}), key_for(0, i)});
  auto dump = [](const M& m) {
    std::string s;
    for (const auto& e : m) s += tup(e.tuple) + (e.key ? "=" + dbg::key(e.key) : "") + " ";
    return s;
  };
  auto by_value = [](const M& m, int64_t v) {
    std::string s = "?";
    if (auto hits = m.positions_by_value(KeyVals{Value::i64(v)})) {
      s.clear();
      for (uint32_t p : *hits) s += tup(m.raw(p).tuple) + " ";
    }
    return s;
  };
  for (uint32_t step = 1; step < 400; ++step) {
    const uint32_t i = (step * 7) % 33;  // 30..32 are absent
    const Tuple t = T({i});
    bool found = false;
    // Every third step moves the same entry twice: the second time it is
    // already the last one.
    for (uint32_t again = 0; again < 1 + (step % 3 == 0); ++again) {
      found = false;
      if (ref.take_first(t)) {
        ref.push_back({t, key_for(step + again, i)});
        found = true;
      }
      ASSERT_EQ(moved.move_first_to_back(t, [&] { return key_for(step + again, i); }, step % 5 != 0), found);
    }
    if (step % 5 == 4) moved.compact();
    ASSERT_EQ(dump(moved), dump(ref)) << "step " << step;
    for (int64_t v : {int64_t{0}, int64_t{3}, int64_t{step}}) ASSERT_EQ(by_value(moved, v), by_value(ref, v)) << "step " << step;
    std::size_t of_t = 0;
    for (const auto& e : ref) of_t += e.tuple == t;
    ASSERT_EQ(moved.count_of(t, 9), of_t);
  }
}

// An entry is known to be alone with its key value only through a built
// value index, with every cached key exact; a second entry of the value, a
// key of another kind that may equal it, or no key at all says no.
TEST(NodeParts, MemoryKnowsAnEntryAloneWithItsValue) {
  RightMemory m;
  m.push_back(RightEntry{F(1), K(Value::i64(5))});
  m.push_back(RightEntry{F(2), K(Value::i64(5))});
  m.push_back(RightEntry{F(3), K(Value::i64(7))});
  m.push_back(RightEntry{F(4), std::nullopt});
  EXPECT_FALSE(m.alone_by_value(F(3)));  // no value index yet
  ASSERT_TRUE(m.positions_by_value(KeyVals{Value::i64(0)}).has_value());
  auto alone = [&] {
    std::string s;
    for (uint32_t f = 1; f <= 6; ++f) s += m.alone_by_value(F(f)) ? '1' : '0';
    return s;
  };
  EXPECT_EQ(alone(), "001000");
  m.take_first(F(1));
  EXPECT_EQ(alone(), "011000");
  m.push_back(RightEntry{F(5), K(Value::f64(7.0))});  // may equal 7 across kinds
  EXPECT_EQ(alone(), "000000");
  m.take_first(F(5));
  EXPECT_EQ(alone(), "011000");
  m.push_back(RightEntry{F(6), K(Value::i64(7))});
  EXPECT_EQ(alone(), "010000");
  // A move to the end with the key kept keeps what the index knows.
  m.take_first(F(6));
  ASSERT_TRUE(m.move_first_to_back(F(3), [] { return Key(); }, true, nullptr, [](const Key&) { return true; }));
  EXPECT_EQ(alone(), "011000");
}

// The order index of right memory walks the candidates of a comparison in
// the order the sorted scan gives them, through pushes, moves with new keys,
// removals and compactions; it stands aside (and the scan serves) while a
// cached value is not an integer.
TEST(NodeParts, OrderIndexWalksAsTheSortedScan) {
  for (uint8_t op = 0; op <= 5; ++op) {
    Node n = Node::make(op, Kind::Not, false);
    auto key_for = [](uint32_t step, uint32_t i) -> Key {
      switch ((step * 3 + i) % 13) {
        case 0: return std::nullopt;
        case 1: return K(Value::null());
        case 2: return step % 50 == 7 ? K(Value::f64(2.5)) : K(Value::i64(2));
        default: return K(Value::i64(static_cast<int64_t>((step + i * 7) % 9) - 3));
      }
    };
    for (uint32_t i = 0; i < 30; ++i) n.rights.push_back({F(i), key_for(0, i)});
    for (uint32_t step = 1; step < 300; ++step) {
      const uint32_t i = (step * 11) % 34;  // 30..33 are absent at first
      switch (step % 4) {
        case 0: n.rights.move_first_to_back(F(i), [&] { return key_for(step, i); }, step % 3 == 0); break;
        case 1: n.rights.take_first(F(i)); break;
        case 2: if (!n.rights.contains(F(i))) n.rights.push_back({F(i), key_for(step, i)}); break;
        default: n.rights.compact();
      }
      for (const Value& probe : {Value::i64(-2), Value::i64(0), Value::i64(2), Value::f64(1.7), Value::f64(-0.5),
                                 Value::null()}) {
        std::vector<FactId> walked;
        std::optional<FactId> found;
        bool served = n.first_right_in_order(K(probe), [&](FactId f) {
          walked.push_back(f);
          return false;
        }, &found);
        bool all_int = true;
        for (const auto& e : n.rights)
          if (e.key && !e.key->empty() && !(*e.key)[0].is_i64() && !(*e.key)[0].is_null()) all_int = false;
        ASSERT_EQ(served, all_int || probe.is_null()) << "op " << int(op) << " step " << step;
        if (!served) continue;
        EXPECT_FALSE(found);
        ASSERT_EQ(walked, n.scan_rights(K(probe))) << "op " << int(op) << " step " << step;
        // Stopping at a candidate gives that candidate.
        if (walked.size() > 1) {
          n.first_right_in_order(K(probe), [&](FactId f) { return f == walked[1]; }, &found);
          EXPECT_EQ(found, walked[1]);
        }
      }
    }
  }
}

TEST(NodeParts, ValueOrderAndKeyEquality) {
  using WO = std::weak_ordering;
  EXPECT_EQ(Node::value_ord(Value::i64(1), Value::f64(2.0)), WO::equivalent);
  EXPECT_EQ(Node::value_ord(Value::dec(150, 2), Value::i64(1)), WO::greater);
  EXPECT_EQ(Node::value_ord(Value::str("a"), Value::str("ab")), WO::less);
  EXPECT_EQ(Node::value_ord(Value::str("\xc3\xa9"), Value::str("z")), WO::greater);  // bytes, unsigned
  EXPECT_EQ(Node::value_ord(Value::boolean(false), Value::boolean(true)), WO::less);
  struct Case {
    Value cached, probe;
    bool want;
  };
  double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {Value::i64(3), Value::f64(3.7), true},     {Value::f64(3.0), Value::i64(3), true},
      {Value::f64(3.5), Value::i64(3), false},    {Value::null(), Value::null(), false},
      {Value::f64(nan), Value::f64(nan), false},  {Value::dec(300, 2), Value::i64(3), true},
      {Value::i64(3), Value::dec(30, 1), true},   {Value::str("a"), Value::str("a"), true},
      {Value::i64(1), Value::str("1"), false},    {Value::i64(0), Value::f64(nan), true},
      {Value::str("1"), Value::i64(1), false},    {Value::str("a"), Value::str("b"), false},
      {Value::str("a"), Value::str("ab"), false}, {Value::str("a"), Value::boolean(true), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Node::keys_match(K(c.cached), K(c.probe)), c.want) << dbg::value(c.cached);
  EXPECT_TRUE(Node::keys_match(KeyVals{}, KeyVals{}));
  EXPECT_FALSE(Node::keys_match(K(Value::i64(1)), KeyVals{Value::i64(1), Value::i64(2)}));
}

TEST(NodeParts, EqualityIndex) {
  Node n = Node::make(kIndexEqKey, Kind::Join, false);
  n.rights.push_back({F(0), K(Value::i64(1))});
  n.rights.push_back({F(1), std::nullopt});
  n.rights.push_back({F(2), K(Value::i64(1))});
  n.rights.push_back({F(3), K(Value::i64(2))});
  auto idx = n.build_rights_eq_idx();
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->kind, 0);
  auto pos = [&](Value v) {
    auto p = idx->positions(K(std::move(v)));
    return std::vector<std::size_t>(p->begin(), p->end());
  };
  EXPECT_EQ(pos(Value::i64(1)), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(pos(Value::f64(2.9)), (std::vector<std::size_t>{3}));
  EXPECT_FALSE(idx->positions(K(Value::dec(100, 2))));  // scan everything
  EXPECT_TRUE(idx->positions(K(Value::str("x")))->empty());
  n.rights.push_back({F(4), K(Value::str("a"))});
  EXPECT_FALSE(n.build_rights_eq_idx());
  Node m = Node::make(kIndexEqKey, Kind::Join, false);
  m.rights.push_back({F(0), KeyVals{Value::i64(1), Value::i64(2)}});
  EXPECT_FALSE(m.build_rights_eq_idx());
  m.index_op = kIndexNone;
  EXPECT_FALSE(m.build_rights_eq_idx());
}

TEST(NodeParts, EpochView) {
  Node n = Node::make(kIndexNone, Kind::Join, true);
  for (uint32_t f : {1u, 2u, 3u}) n.rights.push_back({F(f), std::nullopt});  // a b c
  n.epoch_reset(7);
  EXPECT_EQ(n.epoch, 7u);
  auto move = [&](uint32_t f, uint8_t op) {
    n.re_add_right_tuple(F(f), std::nullopt);
    n.right_log.emplace_back(F(f), op);
    if (op == 1) n.epoch_touched.insert(F(f));
  };
  move(2, 0);
  move(1, 1);
  n.rights.push_back({F(4), std::nullopt});
  n.right_log.emplace_back(F(4), 1);
  n.epoch_touched.insert(F(4));
  ASSERT_EQ(rights_txt(n), "3 2 1 4");
  auto view = [&](uint32_t f) {
    auto v = n.scan_rights_view(F(f));
    std::string s = v ? "" : "none";
    if (v)
      for (FactId g : *v) s += std::to_string(g.v);
    return s;
  };
  EXPECT_EQ(view(1), "1324");
  EXPECT_EQ(view(4), "3214");
  EXPECT_EQ(view(2), "none");
  EXPECT_EQ(view(3), "none");
  n.epoch_reset(8);
  EXPECT_EQ(view(1), "none");
}

TEST(Replay, OperationOrderAndFold) {
  FakeEnv env;
  env.keyed = false;
  env.patterns = 2;
  env.pred = [](const Tuple&, FactId) { return true; };
  Node n = Node::make(kIndexNone, Kind::Join, true);
  Eval run;
  run(env, n, SL({{T({1}), 0}}), SR({{5, {}}}));
  run.prev = TupleStaged();
  n.right_moves.push_back({F(5), true, 0});
  n.left_moves.push_back({T({1}), 0});
  std::string got;
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv tr("VARLO_TRACE", "x");
    ScopedEnv jsr("VARLO_JSR", "tail");
    got = run(env, n, SL({{T({2}), 4}}, {{T({1}), 9, 2}}), SR({{6, {}}}, {{5, 3, 2}}));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // With every stamp 0 the operations keep their kind order; the later
  // update of a child moves to the back, an update of a pending insert drops.
  EXPECT_NE(err.find("  replay ops: RIns(FactId(6))@0 RUpd(FactId(5))@0 LIns([FactId(2)])@0 LUpd([FactId(1)])@0 "
                     "RMove(FactId(5),false)@0 LMove([FactId(1)])@0\n"),
            std::string::npos);
  EXPECT_EQ(got, "ins[1.6@-:1 2.6@4:0 2.5@4:0] upd[1.5@9:2] del[]");
  EXPECT_EQ(rights_txt(n), "6 5");
  EXPECT_EQ(lefts_txt(n), "2 1");
  EXPECT_TRUE(n.right_moves.empty() && n.left_moves.empty());
  EXPECT_TRUE(n.right_log.empty());  // a move not after the epoch is not logged
}

TEST(Replay, StampsDecideAndLateInsertsComeLast) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  Node n = Node::make(kIndexNone, Kind::Join, true);
  n.left_arrival[T({1})] = 3;
  n.right_arrival[F(5)] = 5;
  n.epoch = 4;
  n.rights.push_back({F(8), std::nullopt});
  n.right_moves.push_back({F(8), true, 6});
  TupleStaged trg, prev;
  temporal_upd_replay(env, 0, n, SL({{T({1}), 0}}), SR({{5, 1}, {7, 2, 1}}), trg, prev);
  // The left insert (stamp 3) replays first and meets fact 8 only; the right
  // insert (5) then joins it; the phase-1 insert comes last, at the front.
  EXPECT_EQ(out_txt(trg), "ins[1.7@2:1 1.8@0:0 1.5@1:1] upd[] del[]");
  EXPECT_EQ(rights_txt(n), "5 8 7");
  ASSERT_EQ(n.right_log.size(), 1u);
  EXPECT_EQ(n.right_log[0].second, 1);
  EXPECT_TRUE(n.epoch_touched.contains(F(8)));
}

TEST(Flush, FullJoinAndDrains) {
  FakeEnv env;
  env.keyed = false;
  env.pred = [](const Tuple&, FactId) { return true; };
  Node n = Node::make(kIndexNone, Kind::Join, true);
  n.staged_right.add_insert(F(5), 1, Phase::Main);
  n.staged_left.add_insert(T({5}), 2, Phase::Main);
  n.staged_left.add_update(T({9}), 3, Phase::Update);
  TupleStaged trg;
  n.flush_ins_delta(env, 0, {}, trg);
  // The one-fact tuple of the new fact is joined once, in the right phase.
  EXPECT_EQ(out_txt(trg), "ins[5.5@1:1] upd[] del[]");
  EXPECT_EQ(n.staged_left.upd.live_count(), 1u);  // updates stay for the evaluation
  // Drain with a kept-back fact: it stays staged, in place among the kept.
  Node d = Node::make(kIndexNone, Kind::Join, false);
  for (uint32_t f : {1u, 2u, 3u, 4u}) d.staged_right.ins.push_back({F(f), f, Phase::Main});
  d.drain_staged_rights_to_memory_if(env, 0, F(2), [](FactId f) { return f.v != 4; });
  EXPECT_EQ(rights_txt(d), "3 1");
  EXPECT_EQ(dbg::list(d.staged_right.ins), "[(FactId(2), Some(2), 0), (FactId(4), Some(4), 0)]");
  // A plain drain files, oldest first, only what makes no pair: 7 pairs
  // with nothing and is filed; 8 pairs with the facts in right memory and
  // stays pending, in its place, for the regular evaluation.
  env.pred = [](const Tuple& t, FactId f) { return t[0].v != 7 || f.v == 6; };
  d.staged_left.add_insert(T({7}), std::nullopt, Phase::Main);
  d.staged_left.add_insert(T({8}), std::nullopt, Phase::Main);
  d.self_drain_delta(env, 0);
  EXPECT_EQ(rights_txt(d), "3 1 4 2");
  EXPECT_EQ(lefts_txt(d), "7");
  EXPECT_EQ(txt(d.staged_left.ins), "8@-:0");
  // A right fact that pairs with a tuple in left memory stays pending (and
  // the left inserts with it); one older than it is filed.
  d.staged_right.ins.push_back({F(6), 6, Phase::Main});
  d.staged_right.ins.push_back({F(5), 5, Phase::Main});
  d.self_drain_delta(env, 0);
  EXPECT_EQ(rights_txt(d), "3 1 4 2 5");
  EXPECT_EQ(dbg::list(d.staged_right.ins), "[(FactId(6), Some(6), 0)]");
  EXPECT_EQ(txt(d.staged_left.ins), "8@-:0");
  EXPECT_TRUE(d.children.empty());
}

// On a not node a drain files no left tuple (its left memory holds only
// unblocked tuples whose child was made), and no fact that blocks one.
TEST(Flush, DrainOfANotNodeKeepsWhatWouldBlockOrEmit) {
  FakeEnv env;
  env.keyed = false;
  Node n = Node::make(kIndexNone, Kind::Not, true);
  n.lefts.push_back({T({1}), std::nullopt});
  n.staged_right.add_insert(F(1), std::nullopt, Phase::Main);  // blocks tuple 1
  n.staged_right.add_insert(F(2), std::nullopt, Phase::Main);
  n.staged_left.add_insert(T({3}), std::nullopt, Phase::Main);
  n.self_drain_delta(env, 0);
  EXPECT_EQ(rights_txt(n), "");
  n.staged_right.ins.drain();
  n.staged_right.add_insert(F(2), std::nullopt, Phase::Main);
  n.self_drain_delta(env, 0);
  EXPECT_EQ(rights_txt(n), "2");
  EXPECT_EQ(lefts_txt(n), "1");
  EXPECT_EQ(txt(n.staged_left.ins), "3@-:0");
}

TEST(Flush, PeerMerge) {
  Node n = Node::make(kIndexNone, Kind::Join, false);
  n.lefts.push_back({T({1}), std::nullopt});
  n.lefts.push_back({T({2}), std::nullopt});
  n.staged_left.add_del(T({3}), std::nullopt);
  n.staged_left.add_insert(T({4}), 1, Phase::Main);
  n.staged_left.add_insert(T({5}), 2, Phase::Main);  // pending: 5 4
  TupleStaged d;
  d.add_insert(T({1}), 9, Phase::Main);   // in left memory: moved to the end, nothing staged
  d.add_insert(T({4}), 9, Phase::Main);   // pending insert: moved to the front unchanged
  d.add_update(T({3}), 9, Phase::Update);   // pending delete: nothing
  d.add_insert(T({6}), 9, Phase::RightInsert);
  n.peer_merge_left(d);
  EXPECT_EQ(lefts_txt(n), "2 1");
  EXPECT_EQ(txt(n.staged_left.ins), "4@1:0 6@9:1 5@2:0");
  EXPECT_EQ(txt(n.staged_left.upd), "");
  EXPECT_EQ(txt(n.staged_left.del), "3@-:0");
}

// A tuple still in left memory whose delete is pending and that comes back
// (in the same delta, or in a later one before the node runs) is staged as
// an insert behind that delete: the node drops the old entry and takes the
// tuple in again, instead of losing it to the delete.
TEST(Flush, PeerMergeOfATupleDeletedAndBack) {
  for (bool one_delta : {true, false}) {
    Node n = Node::make(kIndexNone, Kind::Join, false);
    n.lefts.push_back({T({1}), std::nullopt});
    n.lefts.push_back({T({2}), std::nullopt});
    TupleStaged d;
    d.add_del(T({1}), 7);
    if (!one_delta) {
      n.peer_merge_left(d);
      d = TupleStaged();
    }
    d.add_insert(T({1}), 8, Phase::RightInsert);
    n.peer_merge_left(d);
    EXPECT_EQ(lefts_txt(n), "1 2") << one_delta;
    EXPECT_EQ(txt(n.staged_left.del), "1@7:0") << one_delta;
    EXPECT_EQ(txt(n.staged_left.ins), "1@8:1") << one_delta;
  }
}

// An insert listed in the delta's upd_as_ins is the update of a child still
// pending downstream: a peer node moves the pending insert to the front,
// any other node treats it as an update (dropped while the tuple is pending).
TEST(Flush, PeerMergeOfARestagedUpdate) {
  for (bool peer : {false, true}) {
    Node n = Node::make(kIndexNone, Kind::Join, false);
    n.peer_node = peer;
    n.staged_left.add_insert(T({4}), 1, Phase::Main);
    n.staged_left.add_insert(T({5}), 2, Phase::Main);  // pending: 5 4
    TupleStaged d;
    d.add_insert(T({4}), 9, Phase::Update);
    d.upd_as_ins.push_back(T({4}));
    d.add_insert(T({6}), 9, Phase::Update);
    d.upd_as_ins.push_back(T({6}));  // not pending: staged as an update
    n.peer_merge_left(d);
    EXPECT_EQ(txt(n.staged_left.ins), peer ? "4@1:0 5@2:0" : "5@2:0 4@1:0") << peer;
    EXPECT_EQ(txt(n.staged_left.upd), "6@9:2") << peer;
  }
}

}  // namespace
}  // namespace varlox::network

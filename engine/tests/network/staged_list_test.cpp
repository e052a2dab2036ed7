// Staged lists and change sets: where every entry lands and which one leaves.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "network/trace_text.h"
#include "network/staged.h"
#include "store/fault.h"

namespace varlox::network {
namespace {

FactId F(uint32_t v) { return FactId(v); }
Tuple T(std::initializer_list<uint32_t> ids) {
  Tuple t;
  for (auto i : ids) t.push_back(FactId(i));
  return t;
}
using FE = StagedEntry<FactId>;

// Live keys front to back.
std::string keys(const FactList& l) {
  std::string s;
  l.for_each([&](const FE& e) { s += std::to_string(e.key.v) + " "; });
  return s;
}

void check_index(const FactList& l) {
  // Every live slot id appears once in order and once under its key, in order.
  std::map<uint32_t, std::vector<uint32_t>> by_key;
  std::size_t tomb = 0;
  for (uint32_t id : l.order) {
    if (!l.slots[id]) {
      ++tomb;
      continue;
    }
    by_key[l.slots[id]->key.v].push_back(id);
  }
  EXPECT_EQ(tomb, l.dead);
  EXPECT_EQ(by_key.size(), l.keys().size());
  for (auto& [k, ids] : by_key) {
    auto it = l.keys().find(F(k));
    ASSERT_NE(it, l.keys().end());
    EXPECT_EQ(std::vector<uint32_t>(it->second.begin(), it->second.end()), ids);
  }
}

TEST(StagedList, PushOrderAndDuplicateKeys) {
  FactList l;
  l.push_back({F(1), std::nullopt, Phase::Main});  // x
  l.push_back({F(2), std::nullopt, Phase::Main});  // y
  l.push_front({F(3), std::nullopt, Phase::Main});  // z
  EXPECT_EQ(keys(l), "3 1 2 ");
  l.push_front({F(1), 7, Phase::RightInsert});  // a second entry of key 1, nearer the front
  EXPECT_EQ(keys(l), "1 3 1 2 ");
  auto e = l.remove_first_by_key(F(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pos, Pos(7));  // the one nearer the front
  EXPECT_EQ(keys(l), "3 1 2 ");
  EXPECT_TRUE(l.remove_first_by_key(F(1)));
  EXPECT_FALSE(l.remove_first_by_key(F(1)));
  check_index(l);
}

TEST(StagedList, TombstonesTrimAndCount) {
  FactList l;
  for (uint32_t i = 0; i < 4; ++i) l.push_back({F(i), std::nullopt, Phase::Main});
  l.remove_first_by_key(F(0));  // front: trimmed at once
  EXPECT_EQ(l.dead, 0u);
  EXPECT_EQ(l.order.size(), 3u);
  l.remove_first_by_key(F(2));  // middle: one tombstone
  EXPECT_EQ(l.dead, 1u);
  // Removal by position counts live entries only: 1, (tomb), 3 -> position 1 is 3.
  auto e = l.remove(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key, F(3));
  EXPECT_FALSE(l.remove(5));
  l.remove(0);
  EXPECT_TRUE(l.order.empty());
  EXPECT_EQ(l.dead, 0u);
  EXPECT_EQ(l.slots.size(), 4u);  // slots keep the tombstones until a rebuild
  // A drain resets: new pushes get slot ids from 0.
  l.drain();
  l.push_back({F(9), std::nullopt, Phase::Main});
  EXPECT_EQ(l.order.front(), 0u);
}

TEST(StagedList, CompactionThreshold) {
  struct Case {
    uint32_t n, removed;
    bool rebuilt;
  };
  // 64 ids: the 33rd middle tombstone rebuilds, 32 do not; 63 ids never.
  for (Case c : {Case{64, 32, false}, Case{64, 33, true}, Case{63, 62, false}}) {
    FactList l;
    for (uint32_t i = 0; i < c.n; ++i) l.push_back({F(i), std::nullopt, Phase::Main});
    for (uint32_t i = 1; i <= c.removed; ++i) l.remove_first_by_key(F(i));  // keep 0 and the last alive
    EXPECT_EQ(l.slots.size() == l.live_count(), c.rebuilt) << c.n << "/" << c.removed;
    EXPECT_EQ(l.live_count(), c.n - c.removed);
    check_index(l);
  }
}

// Lists past the room a cleared list keeps, with tombstones among long
// tuples (which own memory of their own): a copy and a move each carry the
// live entries, a clear drops them all, and a list grown afterwards shows
// none of the old entries.
TEST(StagedList, LargeListsCopyMoveAndClear) {
  auto fill = [](TupleList& l, uint32_t n, uint32_t base) {
    for (uint32_t i = 0; i < n; ++i) l.push_back({T({base + i, 1, 2, 3, 4, 5, 6, 7}), i, Phase::Main});
  };
  auto firsts = [](const TupleList& l) {
    std::string s;
    l.for_each([&](const auto& e) { s += std::to_string(e.key[0].v) + " "; });
    return s;
  };
  TupleList a;
  fill(a, 300, 1000);
  for (uint32_t i = 1; i < 300; i += 2) a.remove_first_by_key(T({1000 + i, 1, 2, 3, 4, 5, 6, 7}));
  const std::string want = firsts(a);
  TupleList copy = a;
  TupleList moved = std::move(a);
  EXPECT_EQ(firsts(copy), want);
  EXPECT_EQ(firsts(moved), want);
  EXPECT_EQ(copy.live_count(), 150u);
  moved.clear();
  EXPECT_TRUE(moved.blank());
  TupleList next;
  fill(next, 200, 5000);
  EXPECT_EQ(next.live_count(), 200u);
  EXPECT_EQ(next.front()->key[0].v, 5000u);
  uint32_t k = 5000;
  bool in_order = true;
  next.for_each([&](const auto& e) { in_order &= e.key[0].v == k++ && e.key.size() == 8; });
  EXPECT_TRUE(in_order);
  EXPECT_EQ(firsts(copy), want);  // the copy owns its entries
}

TEST(StagedList, SplitOffAndDrain) {
  FactList l;
  for (uint32_t i = 0; i < 5; ++i) l.push_back({F(i), std::nullopt, Phase::Main});
  l.remove_first_by_key(F(1));
  auto tail = l.split_off(2);  // live: 0 2 3 4 -> keeps 0 2
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].key, F(3));
  EXPECT_EQ(keys(l), "0 2 ");
  check_index(l);
  EXPECT_TRUE(l.split_off(2).empty());
  auto all = l.split_off(0);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.dead, 0u);
}

TEST(StagedList, ReorderByKeyKeepsDuplicateOrder) {
  TupleList l;
  l.push_back({T({1}), 0, Phase::Main});
  l.push_back({T({2}), 1, Phase::Main});
  l.push_back({T({1}), 2, Phase::Main});
  l.push_back({T({3}), 3, Phase::Main});
  l.remove_first_by_key(T({3}));
  boost::unordered_flat_map<Tuple, int, TupleHash> k{{T({1}), 5}, {T({2}), 1}, {T({3}), 0}};
  l.reorder_by_key(k, std::less<int>());
  EXPECT_EQ(dbg::list(l), "[([FactId(2)], Some(1), 0), ([FactId(1)], Some(0), 0), ([FactId(1)], Some(2), 0)]");
  EXPECT_EQ(l.dead, 0u);
  // Removal by key still takes the entries in their pre-reorder order.
  EXPECT_EQ(l.remove_first_by_key(T({1}))->pos, Pos(0));
  // Larger keys first with a reversed comparison.
  l.reorder_by_key(k, std::greater<int>());
  EXPECT_EQ(dbg::list(l), "[([FactId(1)], Some(2), 0), ([FactId(2)], Some(1), 0)]");
  boost::unordered_flat_map<Tuple, int, TupleHash> missing{{T({1}), 5}};
  EXPECT_THROW(
      {
        try {
          l.reorder_by_key(missing, std::less<int>());
        } catch (const InternalFault& e) {
          EXPECT_STREQ(e.what(), "no entry found for key");
          throw;
        }
      },
      InternalFault);
}

TEST(StagedList, StaleKeyIdIsAFault) {
  FactList l;
  l.push_back({F(1), std::nullopt, Phase::Main});
  l.push_back({F(2), std::nullopt, Phase::Main});
  ASSERT_TRUE(l.contains(F(1)));  // builds the key index
  l.slots[0].reset();  // corrupt: the key index still names slot 0
  try {
    l.remove_first_by_key(F(1));
    FAIL();
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "stale key id");
  }
}

TEST(StagedList, BulkConversionsAndRendering) {
  std::vector<FE> v{{F(3), std::nullopt, Phase::Main}, {F(5), 2, Phase::RightInsert}, {F(3), std::nullopt, Phase::Main}};
  auto l = FactList::from(v);
  EXPECT_EQ(dbg::list(l), "[(FactId(3), None, 0), (FactId(5), Some(2), 1), (FactId(3), None, 0)]");
  EXPECT_EQ(l.keys().find(F(3))->second.size(), 2u);
  // Extending a list with tombstones appends behind every existing slot.
  l.remove_first_by_key(F(5));
  FactList other;
  other.push_back({F(7), std::nullopt, Phase::Main});
  other.push_back({F(8), std::nullopt, Phase::Main});
  other.remove_first_by_key(F(7));
  l.extend(std::move(other));
  EXPECT_EQ(keys(l), "3 3 8 ");
  EXPECT_EQ(l.dead, 1u);
  std::deque<FE> q;
  q.push_back({F(1), std::nullopt, Phase::Main});
  q.push_front({F(0), std::nullopt, Phase::Main});
  EXPECT_EQ(keys(FactList::from(q)), "0 1 ");
  EXPECT_EQ(dbg::list(FactList()), "[]");
  TupleList tl;
  tl.push_back({T({3, 7}), std::nullopt, Phase::Update});
  EXPECT_EQ(dbg::list(tl), "[([FactId(3), FactId(7)], None, 2)]");
}

// ---- change sets ----

std::string sk(const FactStaged& s) { return keys(s.ins) + "| " + keys(s.upd) + "| " + keys(s.del); }

TEST(Staged, CancelAndDeduplicate) {
  struct Step {
    char op;  // i insert, u update, d delete
    uint32_t k;
  };
  struct Case {
    const char* name;
    bool restore;
    std::vector<Step> steps;
    const char* want;
  };
  const Case cases[] = {
      {"insert then delete cancels", false, {{'i', 1}, {'d', 1}}, "| | "},
      {"insert delete insert", false, {{'i', 2}, {'i', 1}, {'d', 1}, {'i', 1}}, "1 2 | | "},
      {"delete then insert: both pending", false, {{'d', 1}, {'i', 1}}, "1 | | 1 "},
      {"update then delete", false, {{'u', 1}, {'d', 1}, {'d', 1}}, "| | 1 "},
      {"insert then update", false, {{'i', 1}, {'u', 1}}, "1 | | "},
      {"update at the front", false, {{'u', 1}, {'u', 2}, {'u', 1}}, "| 2 1 | "},
      {"restore puts back in place", true, {{'i', 1}, {'i', 2}, {'i', 3}, {'d', 2}, {'i', 2}}, "3 2 1 | | "},
      {"restore past the end goes back", true,
       {{'i', 1}, {'i', 2}, {'i', 3}, {'d', 1}, {'d', 2}, {'d', 3}, {'i', 4}, {'i', 1}}, "4 1 | | "},
      {"restore at 0 goes front", true, {{'i', 1}, {'i', 2}, {'d', 2}, {'i', 3}, {'i', 2}}, "2 3 1 | | "},
  };
  for (const auto& c : cases) {
    FactStaged s;
    s.restore = c.restore;
    for (auto st : c.steps) {
      if (st.op == 'i') s.add_insert(F(st.k), std::nullopt, Phase::Main);
      if (st.op == 'u') s.add_update(F(st.k), std::nullopt, Phase::Update);
      if (st.op == 'd') s.add_del(F(st.k), std::nullopt);
    }
    EXPECT_EQ(sk(s), c.want) << c.name;
    check_index(s.ins);
  }
}

TEST(Staged, UntouchedKeyIsStagedWithoutChecks) {
  FactStaged s;
  s.ins = FactList::from(std::vector<FE>{{F(1), std::nullopt, Phase::Main}});
  s.add_insert(F(1), std::nullopt, Phase::Main);
  EXPECT_EQ(sk(s), "1 1 | | ");
}

// Keys staged by `add_new_insert`, or live when `touch_all_live` was called, are
// owed to `touched`: every later staging operation must treat them exactly as
// keys staged by `add_insert`, and must not start owing twice once settled.
TEST(Staged, OwedTouchesActAsTouched) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, uint32_t>> steps;  // 'n' add_new_insert, 'i', 'u', 'd' as usual
    const char* want;
  };
  const Case cases[] = {
      {"new keys stay in order", {{'n', 1}, {'n', 2}, {'n', 3}}, "3 2 1 | | "},
      {"a staged insert of an owed key is dropped", {{'n', 1}, {'n', 2}, {'i', 1}}, "2 1 | | "},
      {"an update of an owed insert is dropped", {{'n', 1}, {'u', 1}}, "1 | | "},
      {"a delete cancels an owed insert", {{'n', 1}, {'n', 2}, {'d', 1}, {'i', 3}}, "3 2 | | "},
      {"new after settling checks again", {{'n', 1}, {'d', 1}, {'n', 2}, {'i', 2}, {'n', 1}}, "1 2 | | "},
  };
  for (const auto& c : cases) {
    FactStaged s;
    for (auto [op, k] : c.steps) {
      if (op == 'n') s.add_new_insert(F(k), std::nullopt, Phase::Main);
      if (op == 'i') s.add_insert(F(k), std::nullopt, Phase::Main);
      if (op == 'u') s.add_update(F(k), std::nullopt, Phase::Update);
      if (op == 'd') s.add_del(F(k), std::nullopt);
    }
    EXPECT_EQ(sk(s), c.want) << c.name;
  }
  // A bulk-filled set whose live keys are declared touched de-duplicates.
  FactStaged b;
  b.ins = FactList::from(std::vector<FE>{{F(1), std::nullopt, Phase::Main}});
  b.upd = FactList::from(std::vector<FE>{{F(2), std::nullopt, Phase::Update}});
  b.touch_all_live();
  b.add_insert(F(1), std::nullopt, Phase::Main);
  b.add_update(F(2), std::nullopt, Phase::Update);
  EXPECT_EQ(sk(b), "1 | 2 | ");
  EXPECT_TRUE(b.is_touched(F(1)));
  EXPECT_FALSE(b.is_touched(F(3)));
}

TEST(Staged, MergeIntoPending) {
  TupleStaged pending;
  pending.add_insert(T({1}), 10, Phase::Main);
  pending.add_insert(T({2}), 20, Phase::Main);  // ins: 2 1
  pending.add_update(T({5}), std::nullopt, Phase::Update);
  TupleStaged delta;
  delta.add_insert(T({1}), 99, Phase::RightInsert);  // already pending: keeps its old place and entry
  delta.add_insert(T({3}), 30, Phase::RightInsert);  // ins: 3 1
  delta.add_update(T({2}), 77, Phase::Update);  // pending insert moves to the front
  delta.add_update(T({6}), std::nullopt, Phase::Update);
  delta.add_del(T({5}), std::nullopt);
  auto out = TupleStaged::merge_into_pending(std::move(pending), std::move(delta));
  EXPECT_EQ(dbg::list(out.ins),
            "[([FactId(3)], Some(30), 1), ([FactId(2)], Some(20), 0), ([FactId(1)], Some(10), 0)]");
  EXPECT_EQ(dbg::list(out.upd), "[([FactId(6)], None, 2)]");
  EXPECT_EQ(dbg::list(out.del), "[([FactId(5)], None, 0)]");
}

TEST(Staged, AppendAndPhaseBlocks) {
  TupleStaged pending;
  pending.add_insert(T({1}), std::nullopt, Phase::Main);
  TupleStaged delta;
  delta.add_insert(T({1}), std::nullopt, Phase::Main);
  delta.upd_as_ins.push_back(T({1}));
  auto out = TupleStaged::append_into_pending(std::move(pending), std::move(delta));
  EXPECT_EQ(out.ins.live_count(), 2u);  // no de-duplication
  EXPECT_EQ(out.upd_as_ins.size(), 1u);

  struct Case {
    std::vector<uint8_t> phases;
    std::vector<uint32_t> want;  // keys front to back
  };
  for (const Case& c : {Case{{0, 0, 1, 1, 0}, {4, 2, 3, 0, 1}}, Case{{1, 1, 1}, {0, 1, 2}}, Case{{0, 1}, {1, 0}}}) {
    TupleStaged s;
    for (uint32_t i = 0; i < c.phases.size(); ++i) s.ins.push_back({T({i}), std::nullopt, static_cast<Phase>(c.phases[i])});
    s.swap_ins_phase_blocks();
    std::vector<uint32_t> got;
    s.ins.for_each([&](const auto& e) { got.push_back(e.key[0].v); });
    EXPECT_EQ(got, c.want);
  }
}

// The id list behind a list's order grows at either end, inserts in the
// middle and is emptied for reuse many times over: a long random run of
// list edits against a plain model catches a lost or misplaced id at any
// growth or recentring step.
TEST(StagedList, RandomEditsAcrossReuseMatchAModel) {
  FactList l;
  std::vector<uint32_t> model;  // live keys front to back
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto next = [&](uint32_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<uint32_t>(x % n);
  };
  uint32_t key = 0;
  for (int round = 0; round < 6; ++round) {
    const uint32_t steps = round == 3 ? 9000 : 300;  // one round outgrows the kept room
    for (uint32_t step = 0; step < steps; ++step) {
      const uint32_t op = next(10);
      if (op < 4) {
        l.push_front({F(key), std::nullopt, Phase::Main});
        model.insert(model.begin(), key++);
      } else if (op < 7) {
        l.push_back({F(key), std::nullopt, Phase::Main});
        model.push_back(key++);
      } else if (op < 8 && !model.empty()) {
        const std::size_t p = next(static_cast<uint32_t>(model.size()) + 1);
        l.insert_at_live(p, {F(key), std::nullopt, Phase::Main});
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(p), key++);
      } else if (!model.empty()) {
        const std::size_t p = next(static_cast<uint32_t>(model.size()));
        ASSERT_TRUE(l.remove_first_by_key(F(model[p])));
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(p));
      }
    }
    std::string want;
    for (uint32_t k : model) want += std::to_string(k) + " ";
    ASSERT_EQ(keys(l), want) << "round " << round;
    check_index(l);
    std::string rev;
    for (const FE* e : l.live_range(true)) rev = std::to_string(e->key.v) + " " + rev;
    EXPECT_EQ(rev, want);
    l.clear();
    model.clear();
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.dead, 0u);
    EXPECT_FALSE(l.contains(F(0)));  // the key index starts over as well
  }
}

// An emptied set is a fresh one except for its restore flag: nothing it
// held (touched keys, owed touches, side records) reaches the next batch.
TEST(Staged, ClearedSetStagesAsAFreshOne) {
  TupleStaged s;
  s.restore = true;
  s.add_insert(T({1}), 1, Phase::Main);
  s.add_del(T({1}), std::nullopt);  // withdrawn in restore mode: a side record
  s.add_update(T({2}), std::nullopt, Phase::Update);
  s.add_new_insert(T({3}), std::nullopt, Phase::Main);
  s.cancelled.push_back({T({4}), std::nullopt, Phase::Main});
  s.upd_as_ins.push_back(T({5}));
  s.clear();
  EXPECT_TRUE(s.restore);
  EXPECT_TRUE(s.touched.empty() && s.restore_pos.empty() && s.cancelled.empty() && s.upd_as_ins.empty());
  EXPECT_FALSE(s.settled || s.all_live_touched);
  // Key 2 was touched before the clear: staged again it lands as an
  // untouched key does, with no trace of the old entries.
  s.add_update(T({2}), 9, Phase::Update);
  s.add_insert(T({1}), std::nullopt, Phase::Main);
  s.add_del(T({1}), std::nullopt);  // no earlier position is restored
  EXPECT_EQ(dbg::list(s.ins), "[]");
  EXPECT_EQ(dbg::list(s.upd), "[([FactId(2)], Some(9), 2)]");
  EXPECT_EQ(s.restore_pos.size(), 1u);

  TupleStaged other;
  other.add_insert(T({7}), std::nullopt, Phase::RightInsert);
  s.swap(other);
  EXPECT_FALSE(s.restore);
  EXPECT_TRUE(other.restore);
  EXPECT_EQ(dbg::list(s.ins), "[([FactId(7)], None, 1)]");
  EXPECT_TRUE(s.is_touched(T({7})));
  EXPECT_TRUE(other.is_touched(T({2})));
}

}  // namespace
}  // namespace varlox::network

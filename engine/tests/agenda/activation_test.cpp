// The activation queue against a plain list scanned front to back: random
// pushes, picks and retractions must leave the same queue order, and the
// picks must be what the scan picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "agenda/activation.h"

namespace varlox::engine {
namespace {

using network::one_fact;
using store::FactId;

// The reference: a vector in queue order.
struct Ref {
  std::vector<Act> acts;
  std::size_t best_by_salience() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < acts.size(); ++i)
      if (acts[i].salience > acts[best].salience ||
          (acts[i].salience == acts[best].salience && acts[i].seq > acts[best].seq))
        best = i;
    return best;
  }
  int32_t max_salience() const {
    int32_t m = 0;
    for (std::size_t i = 0; i < acts.size(); ++i) m = i == 0 ? acts[i].salience : std::max(m, acts[i].salience);
    return m;
  }
};

std::vector<std::pair<Tuple, uint64_t>> order_of(const ActQueue& q) {
  std::vector<std::pair<Tuple, uint64_t>> out;
  for (const Act& a : q) out.emplace_back(a.tuple, a.seq);
  return out;
}
std::vector<std::pair<Tuple, uint64_t>> order_of(const Ref& r) {
  std::vector<std::pair<Tuple, uint64_t>> out;
  for (const Act& a : r.acts) out.emplace_back(a.tuple, a.seq);
  return out;
}

// The queue indexes one-fact tuples by fact id in pages and longer tuples by
// hash: each run draws from one kind of tuple pool, with fact ids close
// together or spread over many pages.
struct Pool {
  const char* name;
  bool dynamic;
  bool pairs;      // two-fact tuples (else one-fact)
  uint32_t stride; // distance between the pool's fact ids
  int clear_every = 4999;  // steps between wholesale withdrawals
};

Tuple draw(std::mt19937& rng, const Pool& p) {
  const uint32_t a = rng() % 64;
  if (!p.pairs) return one_fact(FactId(a * p.stride + 5));
  return Tuple{FactId(a % 8), FactId(a / 8 * p.stride)};
}

TEST(ActQueue, MatchesALinearScan) {
  const Pool pools[] = {
      {"static one-fact", false, false, 1},       {"dynamic one-fact", true, false, 1},
      {"static sparse one-fact", false, false, 1000}, {"dynamic sparse one-fact", true, false, 1000},
      {"static pairs", false, true, 3},           {"dynamic pairs", true, true, 3},
      // Short-lived queues: most picks are the first after the queue filled
      // (read without ordering the queue), then withdrawals hit unordered
      // entries.
      {"dynamic pairs, withdrawn often", true, true, 3, 23},
  };
  for (const Pool& pool : pools) {
    SCOPED_TRACE(pool.name);
    const bool dynamic = pool.dynamic;
    std::mt19937 rng(dynamic ? 7 : 11);
    ActQueue q(dynamic);
    Ref ref;
    uint64_t seq = 0;
    for (int step = 0; step < 20000; ++step) {
      int what = static_cast<int>(rng() % 10);
      if (what < 5 || ref.acts.empty()) {
        // A tuple may be queued twice and then keeps its sequence number.
        Tuple t = draw(rng, pool);
        auto same = std::find_if(ref.acts.begin(), ref.acts.end(), [&](const Act& a) { return a.tuple == t; });
        uint64_t s = same != ref.acts.end() && rng() % 2 ? same->seq : ++seq;
        int32_t sal = dynamic ? static_cast<int32_t>(rng() % 5) - 2 : 3;
        Act a{t, s, sal};
        ref.acts.push_back(a);
        q.push_back(a);
      } else if (what < 8) {
        // Pick: the front for a static rule, the best for a dynamic one.
        std::size_t i = dynamic ? ref.best_by_salience() : 0;
        Act want = ref.acts[i];
        ref.acts.erase(ref.acts.begin() + static_cast<std::ptrdiff_t>(i));
        Act got = q.erase(dynamic ? q.best_by_salience() : q.begin());
        ASSERT_EQ(got.tuple, want.tuple);
        ASSERT_EQ(got.seq, want.seq);
        ASSERT_EQ(got.salience, want.salience);
      } else {
        Tuple t = draw(rng, pool);
        ASSERT_EQ(q.contains(t), std::any_of(ref.acts.begin(), ref.acts.end(), [&](const Act& a) { return a.tuple == t; }));
        std::size_t before = ref.acts.size();
        std::erase_if(ref.acts, [&](const Act& a) { return a.tuple == t; });
        ASSERT_EQ(q.erase_tuple(t), before - ref.acts.size());
      }
      // Now and then every activation is withdrawn at once; the queue goes
      // on from its first slot with its indexes empty.
      if (step % pool.clear_every == pool.clear_every - 1) {
        q.clear();
        ref.acts.clear();
      }
      ASSERT_EQ(q.size(), ref.acts.size());
      ASSERT_EQ(q.max_salience(), ref.max_salience());
      if (step % 97 == 0) {
        ASSERT_EQ(order_of(q), order_of(ref));
      }
    }
    // Retain and reorder keep the tuple index in step with the queue.
    q.retain([](const Act& a) { return a.tuple.back().v % 3 != 0; });
    std::erase_if(ref.acts, [](const Act& a) { return a.tuple.back().v % 3 == 0; });
    ASSERT_EQ(order_of(q), order_of(ref));
    std::vector<ActQueue::iterator> rev;
    for (auto it = q.begin(); it != q.end(); ++it) rev.insert(rev.begin(), it);
    q.reorder(rev);
    std::reverse(ref.acts.begin(), ref.acts.end());
    ASSERT_EQ(order_of(q), order_of(ref));
    while (!ref.acts.empty()) {
      std::size_t i = dynamic ? ref.best_by_salience() : 0;
      Act got = q.erase(dynamic ? q.best_by_salience() : q.begin());
      ASSERT_EQ(got.seq, ref.acts[i].seq);
      ref.acts.erase(ref.acts.begin() + static_cast<std::ptrdiff_t>(i));
    }
    EXPECT_TRUE(q.empty());
  }
}

// A long queue spans many storage segments: slots freed in the middle are
// reused, an emptied queue starts again from its first slot, and the order
// and the picks stay those of the plain list throughout.
TEST(ActQueue, LongQueueReusesItsSlots) {
  ActQueue q(false);
  Ref ref;
  auto push = [&](uint32_t f) {
    Act a{one_fact(FactId(f)), 0, 1};
    ref.acts.push_back(a);
    q.push_back(a);
  };
  for (int round = 0; round < 2; ++round) {
    for (uint32_t f = 0; f < 5000; ++f) push(f);
    for (uint32_t f = 1; f < 5000; f += 3) {
      ASSERT_EQ(q.erase_tuple(one_fact(FactId(f))), 1u);
      std::erase_if(ref.acts, [&](const Act& a) { return a.tuple[0].v == f; });
    }
    for (uint32_t f = 7000; f < 9000; ++f) push(f);
    ASSERT_EQ(order_of(q), order_of(ref));
    while (!ref.acts.empty()) {
      ASSERT_EQ(q.erase(q.begin()).tuple, ref.acts.front().tuple);
      ref.acts.erase(ref.acts.begin());
    }
    ASSERT_TRUE(q.empty());
  }
}

// A queue keeps its first slot inside itself: moving it (as a growing array
// of rule records does) must carry that slot over with the segments after
// it, so order, picks and the tuple index go on as before. Slot 0 holds a
// tuple long enough to live on the heap.
TEST(ActQueue, MovedQueueKeepsItsActivations) {
  const Tuple long_t{FactId(1), FactId(2), FactId(3), FactId(4), FactId(5), FactId(6), FactId(7), FactId(8)};
  for (uint32_t n : {1u, 2u, 40u}) {
    SCOPED_TRACE(n);
    for (bool dynamic : {false, true}) {
      ActQueue q(dynamic);
      Ref ref;
      for (uint32_t k = 0; k < n; ++k) {
        Act a{k == 0 ? long_t : one_fact(FactId(100 + k)), k + 1, dynamic ? static_cast<int32_t>(k % 3) : 0};
        ref.acts.push_back(a);
        q.push_back(a);
      }
      std::vector<ActQueue> moved;
      moved.push_back(std::move(q));
      for (int grow = 0; grow < 8; ++grow) moved.emplace_back(dynamic);  // reallocates, moving moved[0]
      ActQueue& m = moved[0];
      ASSERT_EQ(order_of(m), order_of(ref));
      ASSERT_TRUE(m.contains(long_t));
      ActQueue back(dynamic);
      back = std::move(m);
      ASSERT_EQ(back.erase_tuple(long_t), 1u);
      ref.acts.erase(ref.acts.begin());
      back.push_back(Act{long_t, 999, 0});
      ref.acts.push_back(Act{long_t, 999, 0});
      ASSERT_EQ(order_of(back), order_of(ref));
      while (!ref.acts.empty()) {
        std::size_t i = dynamic ? ref.best_by_salience() : 0;
        ASSERT_EQ(back.erase(dynamic ? back.best_by_salience() : back.begin()).seq, ref.acts[i].seq);
        ref.acts.erase(ref.acts.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

}  // namespace
}  // namespace varlox::engine

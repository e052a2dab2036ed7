// Two join nodes in a chain with equality keys, driven directly through the
// node evaluation: 100,000 left tuples against 100,000 right facts with 10
// partners each (1,000,000 children), whose output meets 100,000 more facts
// one partner each (another 1,000,000 children); then 10% of each side of the
// first node updated and 10% deleted, the changes flowing through both nodes.
//
// Reports ns per child tuple produced, ns per staged change, heap
// allocations per child and peak memory per memory entry.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "bench_util.h"
#include "network/node.h"

using namespace varlox::network;
using varlox::store::FactId;
using varlox::store::Value;

static std::size_t g_allocs = 0;
void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr uint32_t kN = 100000;       // facts per side
constexpr uint32_t kGroups = 10000;   // 10 right partners per left tuple at node 0
constexpr uint32_t kB = kN, kC = 2 * kN;  // id bases of the two right fact sets

struct ChainEnv : JoinEnv {
  std::vector<int64_t> val;  // per fact id
  Key key_of_left(std::size_t node, const Tuple& t) const override {
    return KeyVals{Value::i64(node == 0 ? val[t[0].v] : int64_t(t[1].v - kB))};
  }
  Key key_of_right(std::size_t node, FactId f) const override {
    return KeyVals{Value::i64(node == 0 ? val[f.v] : int64_t(f.v - kC))};
  }
  bool allowed(std::size_t node, const Tuple& t, FactId f) const override {
    if (node == 0) return val[t[0].v] == val[f.v];
    return int64_t(t[1].v - kB) == int64_t(f.v - kC);
  }
  bool allowed_ce(std::size_t n, const Tuple& t, FactId f) const override { return allowed(n, t, f); }
  std::optional<uint64_t> not_fire_time(std::size_t, const Tuple&) const override { return std::nullopt; }
  bool left_update_optimization(std::size_t) const override { return true; }
  bool is_expired(FactId) const override { return false; }
  std::size_t pattern_count() const override { return 3; }
};

// Wall-clock and CPU time of a section: on a busy machine the CPU time is
// the figure to compare.
struct Clock {
  double wall0 = bench::wall_s();
  double cpu0 = bench::cpu_s();
  double wall_s() const { return bench::wall_s() - wall0; }
  double cpu_s() const { return bench::cpu_s() - cpu0; }
};

std::size_t children_live(const TupleStaged& s) { return s.ins.live_count(); }

}  // namespace

// A peer measured in the same run, so that the figures can be read on a busy
// or slow machine: inserting n two-fact tuples into one hash set, the unit
// of work a node repeats several times per child (its child, memory and
// output indexes are hash tables keyed by tuples).
double peer_hash_insert_ns(uint32_t n) {
  boost::unordered_flat_set<Tuple, TupleHash> set;
  Clock t;
  for (uint32_t i = 0; i < n; ++i) set.insert(Tuple{FactId(i), FactId(kB + i % kN)});
  double ns = t.cpu_s() * 1e9 / n;
  return set.size() == n ? ns : -1.0;
}

int main() {
  ChainEnv env;
  env.val.assign(3 * kN, 0);
  for (uint32_t i = 0; i < kN; ++i) {
    env.val[i] = i % kGroups;
    env.val[kB + i] = i % kGroups;
  }
  double base_mib = bench::peak_rss_mib();
  Node n0 = Node::make(kIndexEqKey, Kind::Join, false);
  Node n1 = Node::make(kIndexEqKey, Kind::Join, false);

  // Stage the inserts.
  Clock t0;
  TupleStaged sl0;
  FactStaged sr0, sr1;
  for (uint32_t i = 0; i < kN; ++i) {
    sl0.add_insert(Tuple{FactId(i)}, std::nullopt, Phase::Main);
    sr0.add_insert(FactId(kB + i), std::nullopt, Phase::Main);
    sr1.add_insert(FactId(kC + i), std::nullopt, Phase::Main);
  }
  double stage_s = t0.wall_s(), stage_c = t0.cpu_s();
  std::size_t staged = 3 * kN;

  // Evaluate: node 0 produces the pairs, node 1 extends them.
  std::size_t a0 = g_allocs;
  t0 = Clock();
  TupleStaged out0, prev0, out1, prev1;
  do_node(env, 0, n0, std::move(sl0), std::move(sr0), Out{out0, prev0});
  double eval0_c = t0.cpu_s();
  std::size_t kids0 = children_live(out0);
  do_node(env, 1, n1, std::move(out0), std::move(sr1), Out{out1, prev1});
  std::size_t kids1 = children_live(out1);
  double eval_s = t0.wall_s(), eval_c = t0.cpu_s();
  std::size_t allocs = g_allocs - a0;
  std::size_t kids = kids0 + kids1;
  double peak_mib = bench::peak_rss_mib() - base_mib;
  std::size_t entries = n0.lefts.size() + n0.rights.size() + n0.children.size() + n1.lefts.size() +
                        n1.rights.size() + n1.children.size();

  // 10% of each side of node 0 updated (keys unchanged), 10% deleted.
  t0 = Clock();
  TupleStaged sl;
  FactStaged sr;
  std::size_t changes = 0;
  for (uint32_t i = 0; i < kN; i += 10) {
    sl.add_update(Tuple{FactId(i)}, std::nullopt, Phase::Update);
    sr.add_update(FactId(kB + i), std::nullopt, Phase::Update);
    sl.add_del(Tuple{FactId(i + 1)}, std::nullopt);
    sr.add_del(FactId(kB + i + 1), std::nullopt);
    changes += 4;
  }
  TupleStaged d0, p0, d1, p1;
  do_node(env, 0, n0, std::move(sl), std::move(sr), Out{d0, p0});
  double upd0_c = t0.cpu_s();
  std::size_t out_changes = d0.ins.live_count() + d0.upd.live_count() + d0.del.live_count();
  do_node(env, 1, n1, std::move(d0), FactStaged(), Out{d1, p1});
  double upd_s = t0.wall_s(), upd_c = t0.cpu_s();

  double peer = peer_hash_insert_ns(1000000);
  std::printf("children produced      %zu (node 0: %zu, node 1: %zu)\n", kids, kids0, kids1);
  std::printf("peer: hash-set insert  %.1f CPU ns per tuple (1,000,000 two-fact tuples, same run)\n", peer);
  std::printf("insert evaluation      %.1f peer inserts per child tuple\n", eval_c * 1e9 / kids / peer);
  std::printf("                       (wall-clock ns / CPU ns)\n");
  std::printf("staging inserts        %.1f / %.1f ns per staged change\n", stage_s * 1e9 / staged,
              stage_c * 1e9 / staged);
  std::printf("insert evaluation      %.1f / %.1f ns per child tuple\n", eval_s * 1e9 / kids, eval_c * 1e9 / kids);
  std::printf("heap allocations       %.3f per child tuple\n", double(allocs) / kids);
  std::printf("updates and deletes    %zu staged, %zu child changes out of node 0, %.1f / %.1f ns per staged change\n",
              changes, out_changes, upd_s * 1e9 / changes, upd_c * 1e9 / changes);
  std::printf("split (CPU s)           inserts: node 0 %.3f, node 1 %.3f; changes: node 0 %.3f, node 1 %.3f\n", eval0_c,
              eval_c - eval0_c, upd0_c, upd_c - upd0_c);
  std::printf("peak memory            %.1f bytes per memory entry (%zu entries: memories and children)\n",
              peak_mib * 1024.0 * 1024.0 / entries, entries);
  return 0;
}

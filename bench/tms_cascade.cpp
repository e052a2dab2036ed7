// Logical insertion and its retraction cascade against plain insertion and
// explicit deletes over the same data. N facts A(id, v); the rule "derive"
// inserts B(v) for each A, logically in one engine and with a plain insert in
// the peer. The first half of the A have distinct values; the second half
// repeat, two by two, the values of the first quarter, so half of the N/2
// logical facts hold three justifications (the peer has N plain facts). Then
// every A is deleted from outside: the logical engine's cascade takes each B
// with its last support, the peer deletes its B facts explicitly. Prints fire
// time (firings per second) and delete time per A for both, their ratios,
// and peak memory.
//
// Usage: bench_tms_cascade [facts]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine.h"

using namespace varlox;
using engine::Engine;
using store::FactId;
using store::FieldType;
using store::TypeSchema;
using store::Value;

namespace {

struct Run {
  double fire_s = 0;
  double delete_s = 0;
  uint64_t firings = 0;
  std::size_t live_after = 0;
};

Run run(bool logical, uint64_t n) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      TypeSchema{"A", {{"id", FieldType::i64()}, {"v", FieldType::i64()}}, 0},
      TypeSchema{"B", {{"id", FieldType::i64()}}, 0}});
  e->add_rules_drl(std::string("rule \"derive\" when $a : A(v >= 0) then ") +
                   (logical ? "insertLogical" : "insert") + "(new B($a.getV())); end\n");
  std::vector<FactId> as;
  as.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // v: the first half of the ids get distinct values, the second half
    // repeats the values of the first quarter.
    const uint64_t v = i < n / 2 ? i : (i - n / 2) / 2;
    as.push_back(e->insert("A", {{"id", Value::i64(static_cast<int64_t>(i))}, {"v", Value::i64(static_cast<int64_t>(v))}}));
  }
  Run r;
  double t0 = bench::wall_s();
  r.firings = e->fire_all(UINT64_MAX).size();
  r.fire_s = bench::wall_s() - t0;
  std::vector<FactId> bs;
  if (!logical)
    for (const auto& v : e->facts())
      if (v.type_name == "B") bs.push_back(v.id);
  t0 = bench::wall_s();
  for (FactId a : as) e->delete_fact(a);
  for (FactId b : bs) e->delete_fact(b);
  r.delete_s = bench::wall_s() - t0;
  r.live_after = e->facts().size();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const Run peer = run(false, n);
  const Run tms = run(true, n);
  std::printf("facts A: %llu\n", static_cast<unsigned long long>(n));
  std::printf("fire    insertLogical: %.3f s (%.0f firings/s)   plain insert (peer): %.3f s (%.0f firings/s)   ratio %.2f\n",
              tms.fire_s, tms.firings / tms.fire_s, peer.fire_s, peer.firings / peer.fire_s, tms.fire_s / peer.fire_s);
  std::printf("delete  cascade: %.3f s (%.0f ns per A)   explicit deletes (peer): %.3f s (%.0f ns per A)   ratio %.2f\n",
              tms.delete_s, tms.delete_s * 1e9 / n, peer.delete_s, peer.delete_s * 1e9 / n, tms.delete_s / peer.delete_s);
  std::printf("live facts after: %zu (logical) %zu (peer)\n", tms.live_after, peer.live_after);
  std::printf("peak RSS: %.1f MiB\n", bench::peak_rss_mib());
  return 0;
}

// Aggregation benchmark: 200,000 order lines over 10,000 customers.
//
//  - accumulate: one rule sums the lines of each customer
//    (`$c : Customer($id : id) accumulate(Line(cust == $id, $v : amount);
//    $s : sum($v))`), one firing per customer;
//  - groupby: one rule groups the lines by customer and sums them
//    (`groupby(Line($k : cust, $v : amount); $k; $t : sum($v))`), one firing
//    per group.
//
// Each engine is fired once over all the facts (priming included), then 10%
// of the lines get a new amount from outside and it fires again (only the
// touched aggregations are recomputed). Two peers are measured in the same
// run: a plain C++ hash-map sum over the same lines, and the same facts
// through a plain join that matches nothing (the engine's own propagation
// cost without any aggregation).
//
// Reports CPU seconds of each phase, lines per second, and the ratio of the
// first fire to the peer.
//
//   build/bench/bench/bench_accumulate [lines] [customers] [join|accumulate|groupby]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <unordered_map>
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

const char* kAccDrl = R"(
rule total when
  $c : Customer($id : id)
  accumulate(Line(cust == $id, $v : amount); $s : sum($v))
then end
)";

// In-engine peer: the same facts through a plain join node that passes
// nothing downstream (what priming and propagation cost without the
// aggregation).
const char* kJoinDrl = R"(
rule total when
  $c : Customer($id : id, $l : limit)
  Line(cust == $id, amount < $l)
then end
)";

const char* kGbDrl = R"(
rule total when
  groupby(Line($k : cust, $v : amount); $k; $t : sum($v))
then end
)";

struct Run {
  double insert = 0, fire1 = 0, update = 0, fire2 = 0;
  std::size_t firings1 = 0, firings2 = 0;
};

Run run(const char* drl, bool customers, const std::vector<int64_t>& cust, const std::vector<int64_t>& amount,
        int64_t n_cust, const std::vector<std::size_t>& touched, const std::vector<int64_t>& new_amount) {
  Engine e({bench::int_schema("Customer", {"id", "limit"}), bench::int_schema("Line", {"cust", "amount"})});
  e.add_rules_drl(drl);
  Run r;
  double t0 = bench::cpu_s();
  if (customers)
    for (int64_t c = 0; c < n_cust; ++c) e.insert("Customer", {{"id", Value::i64(c)}, {"limit", Value::i64(0)}});
  std::vector<FactId> ids;
  ids.reserve(cust.size());
  for (std::size_t i = 0; i < cust.size(); ++i)
    ids.push_back(e.insert("Line", {{"cust", Value::i64(cust[i])}, {"amount", Value::i64(amount[i])}}));
  double t1 = bench::cpu_s();
  r.firings1 = e.fire_all(~uint64_t{0}).size();
  double t2 = bench::cpu_s();
  for (std::size_t k = 0; k < touched.size(); ++k)
    e.update_fact(ids[touched[k]], {{"amount", Value::i64(new_amount[k])}});
  double t3 = bench::cpu_s();
  r.firings2 = e.fire_all(~uint64_t{0}).size();
  double t4 = bench::cpu_s();
  r.insert = t1 - t0;
  r.fire1 = t2 - t1;
  r.update = t3 - t2;
  r.fire2 = t4 - t3;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n_lines = argc > 1 ? std::atoll(argv[1]) : 200000;
  const int64_t n_cust = argc > 2 ? std::atoll(argv[2]) : 10000;
  std::mt19937_64 rng(7);
  auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::vector<int64_t> cust(n_lines), amount(n_lines);
  for (int64_t i = 0; i < n_lines; ++i) {
    cust[i] = uni(0, n_cust - 1);
    amount[i] = uni(1, 1000);
  }
  std::vector<std::size_t> touched;
  std::vector<int64_t> new_amount;
  for (int64_t i = 0; i < n_lines / 10; ++i) {
    touched.push_back(static_cast<std::size_t>(uni(0, n_lines - 1)));
    new_amount.push_back(uni(1, 1000));
  }

  // Peer: a plain hash-map sum per customer over the same lines.
  double p0 = bench::cpu_s();
  std::unordered_map<int64_t, int64_t> sums;
  for (int64_t i = 0; i < n_lines; ++i) sums[cust[i]] += amount[i];
  double peer = bench::cpu_s() - p0;
  volatile std::size_t sink = sums.size();
  (void)sink;

  std::printf("lines %lld, customers %lld, updates %zu\n", static_cast<long long>(n_lines),
              static_cast<long long>(n_cust), touched.size());
  std::printf("peer (hash-map sum): %.4f s CPU\n", peer);
  auto report = [&](const char* name, const Run& r) {
    std::printf(
        "%-10s insert %.3f s | fire %.3f s (%zu firings, %.0f lines/s, %.0fx peer) | %zu updates %.3f s | "
        "fire %.3f s (%zu firings)\n",
        name, r.insert, r.fire1, r.firings1, static_cast<double>(n_lines) / r.fire1, r.fire1 / peer, touched.size(),
        r.update, r.fire2, r.firings2);
  };
  const std::string only = argc > 3 ? argv[3] : "";
  if (only.empty() || only == "join") report("join", run(kJoinDrl, true, cust, amount, n_cust, touched, new_amount));
  if (only.empty() || only == "accumulate")
    report("accumulate", run(kAccDrl, true, cust, amount, n_cust, touched, new_amount));
  if (only.empty() || only == "groupby")
    report("groupby", run(kGbDrl, false, cust, amount, n_cust, touched, new_amount));
  return 0;
}

// Join benchmark: 100,000 orders against 10,000 customers. One rule joins
// them on the customer id with a range constraint (the order's amount above
// the customer's threshold) and a not-exists check (no Blocked fact for the
// customer), and inserts one Invoice per match. After the first fire, 10% of
// the orders are updated (a new amount) and another 10% deleted from
// outside, then the rules fire again.
//
// Reports: firings per second of each fire (the first includes priming the
// network with every stored fact), the cost of the outside updates and
// deletes per change (the propagation into the network; the re-evaluation
// happens in the second fire), and the peak RSS. A plain C++ hash join over
// the same data, measured in the same run, is the peer: the cost of one
// match found with no engine at all.
//
//   build/bench/bench/bench_join_orders [orders] [customers]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

TypeSchema schema(const std::string& name, std::vector<std::string> fields) {
  TypeSchema t;
  t.name = name;
  for (auto& f : fields) t.fields.emplace_back(f, FieldType::i64());
  t.nullable = 0;
  return t;
}


const char* kDrl = R"(
rule invoice
when
  $c : Customer($cid : id, $t : threshold)
  $o : Order(cust == $cid, amount > $t)
  not Blocked(cust == $cid)
then
  insert(new Invoice($o.getId(), $cid, $o.getAmount()));
end
)";

}  // namespace

int main(int argc, char** argv) {
  const int64_t n_orders = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int64_t n_cust = argc > 2 ? std::atoll(argv[2]) : 10000;
  std::mt19937_64 rng(42);
  auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };

  std::vector<int64_t> threshold(n_cust), cust(n_orders), amount(n_orders);
  for (auto& t : threshold) t = uni(0, 900);
  for (int64_t i = 0; i < n_orders; ++i) {
    cust[i] = uni(0, n_cust - 1);
    amount[i] = uni(0, 1000);
  }
  std::vector<bool> blocked(n_cust, false);
  for (int64_t i = 0; i < n_cust / 20; ++i) blocked[uni(0, n_cust - 1)] = true;

  // ---- peer: a plain hash join over the same data ----
  double p0 = bench::cpu_s();
  std::unordered_multimap<int64_t, int64_t> by_cust;
  for (int64_t i = 0; i < n_orders; ++i) by_cust.emplace(cust[i], i);
  std::vector<std::pair<int64_t, int64_t>> peer_out;
  for (int64_t c = 0; c < n_cust; ++c) {
    if (blocked[c]) continue;
    auto [lo, hi] = by_cust.equal_range(c);
    for (auto it = lo; it != hi; ++it)
      if (amount[it->second] > threshold[c]) peer_out.emplace_back(it->second, c);
  }
  const double peer_s = bench::cpu_s() - p0;

  Engine e({schema("Customer", {"id", "threshold"}), schema("Order", {"id", "cust", "amount"}),
            schema("Blocked", {"cust"}), schema("Invoice", {"order", "cust", "amount"})});
  e.add_rules_drl(kDrl);
  double t0 = bench::wall_s();
  std::vector<FactId> order_ids(n_orders);
  for (int64_t c = 0; c < n_cust; ++c) e.insert("Customer", {{"id", Value::i64(c)}, {"threshold", Value::i64(threshold[c])}});
  for (int64_t i = 0; i < n_orders; ++i)
    order_ids[i] = e.insert("Order", {{"id", Value::i64(i)}, {"cust", Value::i64(cust[i])}, {"amount", Value::i64(amount[i])}});
  for (int64_t c = 0; c < n_cust; ++c)
    if (blocked[c]) e.insert("Blocked", {{"cust", Value::i64(c)}});
  const double load_s = bench::wall_s() - t0;

  // Fired as the session fires (a compact log); the views of every firing,
  // which a caller renders on demand, are timed apart.
  double w1 = bench::wall_s(), c1 = bench::cpu_s();
  const engine::FiringLog f1 = e.fire(100000000);
  const double fire1_s = bench::wall_s() - w1, fire1_cpu = bench::cpu_s() - c1;
  double v1 = bench::cpu_s();
  std::size_t rendered = 0;
  for (std::size_t k = 0; k < f1.size(); ++k) rendered += e.firing_views().firing(f1, k).facts.size();
  const double views1_cpu = bench::cpu_s() - v1;
  if (f1.size() != peer_out.size()) {
    std::fprintf(stderr, "mismatch: %zu firings, %zu matches by the plain join\n", f1.size(), peer_out.size());
    return 1;
  }

  // 10% of the orders get a new amount, another 10% are deleted.
  const int64_t tenth = n_orders / 10;
  std::vector<int64_t> perm(n_orders);
  for (int64_t i = 0; i < n_orders; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  int64_t expect_refire = 0;
  double u0 = bench::wall_s(), uc0 = bench::cpu_s();
  for (int64_t j = 0; j < tenth; ++j) {
    int64_t i = perm[j];
    int64_t a = uni(0, 1000);
    if (!blocked[cust[i]] && a > threshold[cust[i]]) ++expect_refire;
    e.update_fact(order_ids[i], {{"amount", Value::i64(a)}});
  }
  const double upd_s = bench::wall_s() - u0, upd_cpu = bench::cpu_s() - uc0;
  double d0 = bench::wall_s(), dc0 = bench::cpu_s();
  for (int64_t j = tenth; j < 2 * tenth; ++j) e.delete_fact(order_ids[perm[j]]);
  const double del_s = bench::wall_s() - d0, del_cpu = bench::cpu_s() - dc0;

  double w2 = bench::wall_s(), c2 = bench::cpu_s();
  const engine::FiringLog f2 = e.fire(100000000);
  const double fire2_s = bench::wall_s() - w2, fire2_cpu = bench::cpu_s() - c2;
  if (static_cast<int64_t>(f2.size()) != expect_refire) {
    std::fprintf(stderr, "mismatch: %zu firings after the changes, %lld expected\n", f2.size(),
                 static_cast<long long>(expect_refire));
    return 1;
  }

  std::printf("join_orders: %lld orders, %lld customers, %lld blocked\n", static_cast<long long>(n_orders),
              static_cast<long long>(n_cust), static_cast<long long>(std::count(blocked.begin(), blocked.end(), true)));
  std::printf("  load (insert, stored only):  %8.3f s\n", load_s);
  std::printf("  fire 1 (priming + joins):    %8.3f s wall, %8.3f s cpu, %zu firings, %.0f firings/s\n", fire1_s,
              fire1_cpu, f1.size(), f1.size() / fire1_s);
  std::printf("  views of fire 1 (on demand):  %8.3f s cpu for %zu firings (%zu views); fire 1 with views %.3f s cpu\n",
              views1_cpu, f1.size(), rendered, fire1_cpu + views1_cpu);
  std::printf("  %lld outside updates:        %8.3f s, %.2f us per update (cpu %.2f us)\n",
              static_cast<long long>(tenth), upd_s, upd_s / tenth * 1e6, upd_cpu / tenth * 1e6);
  std::printf("  %lld outside deletes:        %8.3f s, %.2f us per delete (cpu %.2f us)\n",
              static_cast<long long>(tenth), del_s, del_s / tenth * 1e6, del_cpu / tenth * 1e6);
  std::printf("  fire 2 (after the changes):  %8.3f s wall, %8.3f s cpu, %zu firings, %.0f firings/s\n", fire2_s,
              fire2_cpu, f2.size(), f2.size() / fire2_s);
  std::printf("  peer (plain hash join, cpu): %8.4f s for %zu matches, %.3f us per match; engine fire 1 costs %.0fx\n",
              peer_s, peer_out.size(), peer_s / peer_out.size() * 1e6, fire1_cpu / peer_s);
  std::printf("  peak RSS: %.1f MiB\n", bench::peak_rss_mib());
  return 0;
}

// Query benchmark: 100,000 Person facts over 1,000 distinct names.
//  - named runs: 10,000 `named(name)` queries between fires, each keyed on a
//    bound name (about 100 rows each), and 100 runs with the name unbound
//    (every person, in the candidate table's iteration order);
//  - rule-side calls: 5,000 Req facts (the first half of the look-ups), one
//    rule calling `named($n)` for each, one firing per (request, matching
//    person); all requests are answered by one query run, which must stay
//    within the run's budget of 1,000,000 steps.
// Peer, measured in the same run: a plain C++ hash multimap from name to the
// persons, answering the same look-ups and producing the same row counts.
//
//   build/bench/bench/bench_query_runs [persons] [names] [runs]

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
using store::FieldType;
using store::TypeSchema;
using store::Value;

namespace {

const char* kDrl = R"(
query named(String $n) $p : Person(name == $n, $a : age) end
rule "greet" when Req($n : name) ?named($n;) then end
)";

}  // namespace

int main(int argc, char** argv) {
  const int64_t n_persons = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int64_t n_names = argc > 2 ? std::atoll(argv[2]) : 1000;
  const int64_t n_runs = argc > 3 ? std::atoll(argv[3]) : 10000;
  std::mt19937_64 rng(7);
  auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::vector<std::string> name(n_persons);
  for (auto& s : name) s = "n" + std::to_string(uni(0, n_names - 1));
  std::vector<std::string> ask(n_runs);
  for (auto& s : ask) s = "n" + std::to_string(uni(0, n_names - 1));

  // ---- peer ----
  double p0 = bench::cpu_s();
  std::unordered_multimap<std::string, int64_t> by_name;
  for (int64_t i = 0; i < n_persons; ++i) by_name.emplace(name[i], i);
  std::size_t peer_rows = 0;
  for (const std::string& s : ask) {
    auto [lo, hi] = by_name.equal_range(s);
    for (auto it = lo; it != hi; ++it) peer_rows += it->second >= 0;
  }
  const double peer_s = bench::cpu_s() - p0;

  TypeSchema person{"Person", {{"name", FieldType::str()}, {"age", FieldType::i64()}}, 0};
  TypeSchema req{"Req", {{"name", FieldType::str()}}, 0};
  Engine e({person, req});
  e.add_rules_drl(kDrl);
  for (int64_t i = 0; i < n_persons; ++i) e.insert("Person", {{"name", Value::str(name[i])}, {"age", Value::i64(i)}});
  e.fire_all(1);

  double q0 = bench::cpu_s();
  std::size_t rows = 0;
  for (const std::string& s : ask) rows += e.run_query("named", {Value::str(s)}).rows.size();
  const double named_s = bench::cpu_s() - q0;
  if (rows != peer_rows) {
    std::fprintf(stderr, "mismatch: %zu rows, %zu by the plain look-up\n", rows, peer_rows);
    return 1;
  }
  const int64_t unbound_runs = 100;
  double u0 = bench::cpu_s();
  std::size_t all_rows = 0;
  for (int64_t k = 0; k < unbound_runs; ++k) all_rows += e.run_query("named", {std::nullopt}).rows.size();
  const double unbound_s = bench::cpu_s() - u0;

  const std::size_t n_req = ask.size() / 2;
  std::size_t req_rows = 0;
  for (std::size_t i = 0; i < n_req; ++i) req_rows += by_name.count(ask[i]);
  for (std::size_t i = 0; i < n_req; ++i) e.insert("Req", {{"name", Value::str(ask[i])}});
  double f0 = bench::cpu_s();
  auto fs = e.fire_all(100000000);
  const double fire_s = bench::cpu_s() - f0;
  if (fs.size() != req_rows) {
    std::fprintf(stderr, "mismatch: %zu firings, %zu matches by the plain look-up\n", fs.size(), req_rows);
    return 1;
  }

  std::printf("query_runs: %lld persons, %lld names, %lld look-ups, %zu rows\n", static_cast<long long>(n_persons),
              static_cast<long long>(n_names), static_cast<long long>(n_runs), rows);
  std::printf("  named runs, bound key:   %8.3f s cpu, %.2f us per run, %.3f us per row\n", named_s,
              named_s / n_runs * 1e6, named_s / rows * 1e6);
  std::printf("  named runs, unbound:     %8.3f s cpu for %lld runs of %zu rows, %.3f us per row\n", unbound_s,
              static_cast<long long>(unbound_runs), all_rows / unbound_runs, unbound_s / all_rows * 1e6);
  std::printf("  rule-side calls (fire):  %8.3f s cpu, %zu firings, %.0f firings/s\n", fire_s, fs.size(),
              fs.size() / fire_s);
  const double peer_per_row = peer_s / peer_rows;
  std::printf("  peer (hash multimap):    %8.4f s cpu, %.3f us per row; per row, bound runs cost %.0fx, fire %.0fx\n",
              peer_s, peer_per_row * 1e6, named_s / rows / peer_per_row, fire_s / fs.size() / peer_per_row);
  std::printf("  peak RSS: %.1f MiB\n", bench::peak_rss_mib());
  return 0;
}

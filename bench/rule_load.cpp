// Rule-loading throughput: load the generated 10,000-rule DRL file of the
// front-end benchmark (joins, not/exists, accumulate, groupby,
// or-alternatives, actions) into a fresh engine over 50 declared types,
// without facts, and report rules per second and the peak resident memory.
//
// Two figures per run: the whole `Engine::add_rules_drl` (parse, compile
// every branch, node-sharing keys, network construction), and its
// parse-and-compile part alone (`drl::parse_file` then `compile_rule`
// per branch), so a slowdown can be placed.
//
//   bench_rule_load [rules] [repeats]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "drl/parse.h"
#include "bench_util.h"
#include "drl_gen.h"
#include "engine/engine.h"
#include "engine/engine_internals.h"

namespace {

using varlox::store::FieldType;
using varlox::store::TypeSchema;

std::vector<TypeSchema> schemas() {
  const FieldType kinds[] = {FieldType::i64(), FieldType::str(), FieldType::f64(),
                             FieldType::i64(), FieldType::boolean(), FieldType::str()};
  static_assert(std::size(drl_bench::kFieldNames) == std::size(kinds));
  std::vector<TypeSchema> out;
  for (int t = 0; t < drl_bench::kTypes; ++t) {
    TypeSchema s{drl_bench::type_name(t), {}, 0};
    for (size_t f = 0; f < std::size(kinds); ++f) s.fields.emplace_back(drl_bench::kFieldNames[f], kinds[f]);
    out.push_back(std::move(s));
  }
  return out;
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int rules = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string src = drl_bench::generate_drl(rules);
  const std::vector<TypeSchema> types = schemas();

  double best_load = 1e30, best_load_cpu = 1e30, best_compile = 1e30, best_compile_cpu = 1e30;
  size_t branches = 0;
  try {
    for (int i = 0; i < reps; ++i) {
      varlox::engine::Engine e(types);
      const double c0 = cpu_now();
      const auto t0 = std::chrono::steady_clock::now();
      auto parsed = varlox::drl::parse_file(src);
      if (auto* err = std::get_if<varlox::drl::DrlError>(&parsed)) {
        std::fprintf(stderr, "parse error: %s\n", err->msg.c_str());
        return 1;
      }
      std::vector<varlox::engine::CompiledRule> compiled;
      auto& file = std::get<varlox::drl::DrlFile>(parsed);
      compiled.reserve(file.rules.size());
      for (auto& r : file.rules) compiled.push_back(varlox::engine::compile_rule(varlox::engine::internals(e).compile_target(), std::move(r)));
      const auto t1 = std::chrono::steady_clock::now();
      best_compile_cpu = std::min(best_compile_cpu, cpu_now() - c0);
      best_compile = std::min(best_compile, std::chrono::duration<double>(t1 - t0).count());
      branches = compiled.size();
    }
  } catch (const varlox::engine::EngineError& e) {
    std::fprintf(stderr, "compile error: %s\n", e.what());
    return 1;
  }
  // The whole loader also builds the network; it may refuse constructs the
  // engine does not run yet, which is reported instead of a figure.
  std::string load_note;
  for (int i = 0; i < reps && load_note.empty(); ++i) {
    varlox::engine::Engine e(types);
    const double c0 = cpu_now();
    const auto t0 = std::chrono::steady_clock::now();
    try {
      e.add_rules_drl(src);
    } catch (const varlox::engine::EngineError& err) {
      load_note = err.what();
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    best_load_cpu = std::min(best_load_cpu, cpu_now() - c0);
    best_load = std::min(best_load, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("rule_load: %d rules (%zu branches), %.2f MB, %d types, best of %d:\n", rules, branches,
              static_cast<double>(src.size()) / 1e6, drl_bench::kTypes, reps);
  std::printf("  parse + compile_rule: %.1f ms wall (%.0f rules/s), %.1f ms cpu (%.0f rules/s)\n", best_compile * 1e3,
              rules / best_compile, best_compile_cpu * 1e3, rules / best_compile_cpu);
  if (load_note.empty())
    std::printf("  add_rules_drl:        %.1f ms wall (%.0f rules/s), %.1f ms cpu (%.0f rules/s)\n", best_load * 1e3,
                rules / best_load, best_load_cpu * 1e3, rules / best_load_cpu);
  else
    std::printf("  add_rules_drl:        refused: %s\n", load_note.c_str());
  std::printf("  peak RSS %.1f MB\n", bench::peak_rss_mib());
  return 0;
}

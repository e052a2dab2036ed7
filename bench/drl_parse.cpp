// Front-end throughput: parse a generated DRL file of 10,000 rules (about
// 2 MB: joins, not/exists, accumulate, groupby, or-alternatives, actions)
// and report MB/s and the peak resident memory.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "drl/parse.h"
#include "bench_util.h"
#include "drl_gen.h"

int main(int argc, char** argv) {
  const int rules = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string src = drl_bench::generate_drl(rules);

  // Wall time, and the CPU time of this thread (less disturbed by a busy
  // machine).
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  size_t branches = 0;
  double best = 1e30;
  double best_cpu = 1e30;
  for (int i = 0; i < reps; ++i) {
    const double c0 = cpu_now();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = varlox::drl::parse_file(src);
    const auto t1 = std::chrono::steady_clock::now();
    best_cpu = std::min(best_cpu, cpu_now() - c0);
    if (auto* e = std::get_if<varlox::drl::DrlError>(&r)) {
      std::fprintf(stderr, "parse error: %s\n", e->msg.c_str());
      return 1;
    }
    branches = std::get<varlox::drl::DrlFile>(r).rules.size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  const double mb = static_cast<double>(src.size()) / 1e6;
  std::printf(
      "drl_parse: %d rules (%zu branches), %.2f MB, best of %d: %.1f ms wall (%.1f MB/s), %.1f ms cpu (%.1f MB/s), "
      "peak RSS %.1f MB\n",
      rules, branches, mb, reps, best * 1e3, mb / best, best_cpu * 1e3, mb / best_cpu,
      bench::peak_rss_mib());
  return 0;
}

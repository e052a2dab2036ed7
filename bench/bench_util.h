// Timing, memory and schema helpers shared by the C++ benchmark programs.
//
// Benchmarks report process CPU time (robust on a shared machine), wall time
// where waiting matters, and peak resident memory as the kernel counts it.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "store/value.h"

namespace bench {

// CPU seconds used by this process so far.
inline double cpu_s() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Monotonic wall-clock seconds.
inline double wall_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident set size of this process, in MiB.
inline double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A fact type whose fields are all 64-bit integers.
inline varlox::store::TypeSchema int_schema(const std::string& name, const std::vector<std::string>& fields) {
  varlox::store::TypeSchema t;
  t.name = name;
  for (const auto& f : fields) t.fields.emplace_back(f, varlox::store::FieldType::i64());
  return t;
}

}  // namespace bench

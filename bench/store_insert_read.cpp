// Fact store throughput: insert 1,000,000 facts of a type with (i64, f64,
// short string, bool, decimal(18,2)) fields, then read every column back,
// once through FactStore::value (a Value per cell) and once through the
// typed column spans. Prints ns per cell, heap allocations per fact during
// insert, and bytes per fact held by the store.
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <algorithm>
#include <string>
#include <vector>

#include "store/fact_store.h"

namespace {
std::size_t g_allocs = 0;
}

void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace varlox::store;
// Thread CPU time, so that a busy machine's scheduling does not count.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
  }
};

static double ns_since(double t0) { return Clock::now() - t0; }

struct Figures {
  double ins_ns, read_ns, fixed_value_ns, span_ns;
  std::size_t ins_allocs, bytes;
};

static int run(uint32_t n, Figures& out) {
  const std::size_t cells = static_cast<std::size_t>(n) * 5;
  FactStore st({TypeSchema{"Order",
                           {{"id", FieldType::i64()},
                            {"price", FieldType::f64()},
                            {"code", FieldType::str()},
                            {"paid", FieldType::boolean()},
                            {"amount", FieldType::dec(18, 2)}},
                           0}});
  const TypeId t(0);

  // Insert, with the capacity hint a table ingest gives. One reusable row
  // buffer; texts are short (kept inline).
  st.reserve(t, n);
  std::vector<Value> row(5);
  std::size_t allocs0 = g_allocs;
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    row[0] = Value::i64(i);
    row[1] = Value::f64(i * 0.5);
    row[2] = Value::str(i % 2 ? "SKU-ABC" : "SKU-XYZ-1");
    row[3] = Value::boolean(i & 1);
    row[4] = Value::dec(static_cast<i128>(i) * 125, 2);
    auto r = st.insert(t, std::span<const Value>(row));
    if (!r) {
      std::fprintf(stderr, "insert refused: %s\n", r.error().c_str());
      return 1;
    }
  }
  double ins_ns = ns_since(t0);
  std::size_t ins_allocs = g_allocs - allocs0;

  // Read every cell as a Value.
  int64_t sink = 0;
  t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    FactId f(i);
    sink += st.value(f, 0).as_i64();
    sink += static_cast<int64_t>(st.value(f, 1).as_f64());
    sink += static_cast<int64_t>(st.value(f, 2).as_str().size());
    sink += st.value(f, 3).as_bool();
    sink += static_cast<int64_t>(st.value(f, 4).as_dec().u);
  }
  double read_ns = ns_since(t0);

  // Fixed-width cells as Values (no text copies).
  t0 = Clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    FactId f(i);
    sink += st.value(f, 0).as_i64();
    sink += static_cast<int64_t>(st.value(f, 1).as_f64());
    sink += st.value(f, 3).as_bool();
    sink += static_cast<int64_t>(st.value(f, 4).as_dec().u);
  }
  double fixed_value_ns = ns_since(t0);

  // Fixed-width columns through the typed spans.
  t0 = Clock::now();
  const auto& cols = st.data[0].columns;
  auto ids = cols[0].i64s();
  auto prices = cols[1].f64s();
  auto paid = cols[3].bools();
  const DecCells& am = cols[4].decs();
  for (uint32_t i = 0; i < n; ++i) {
    sink += ids[i] + static_cast<int64_t>(prices[i]) + paid[i] + static_cast<int64_t>(am.u[i]) + am.s[i];
  }
  double span_ns = ns_since(t0);

  // Bytes held per fact: columns, fact table and the per-type fact list.
  std::size_t bytes = ids.size_bytes() + prices.size_bytes() + paid.size_bytes() + am.u.size() * sizeof(i128) +
                      am.s.size() + cols[2].strs().bytes() + st.facts.size() * sizeof(FactRecord) +
                      st.by_type[0].size() * sizeof(FactId);

  out = Figures{ins_ns, read_ns, fixed_value_ns, span_ns, ins_allocs, bytes};
  return sink == 42 ? 2 : 0;
}

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1'000'000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t cells = static_cast<std::size_t>(n) * 5;
  Figures best{1e300, 1e300, 1e300, 1e300, 0, 0};
  for (int r = 0; r < reps; ++r) {
    Figures f;
    if (run(n, f) == 1) return 1;
    best.ins_ns = std::min(best.ins_ns, f.ins_ns);
    best.read_ns = std::min(best.read_ns, f.read_ns);
    best.fixed_value_ns = std::min(best.fixed_value_ns, f.fixed_value_ns);
    best.span_ns = std::min(best.span_ns, f.span_ns);
    best.ins_allocs = f.ins_allocs;
    best.bytes = f.bytes;
  }
  const double ins_ns = best.ins_ns, read_ns = best.read_ns, fixed_value_ns = best.fixed_value_ns,
               span_ns = best.span_ns;
  const std::size_t ins_allocs = best.ins_allocs, bytes = best.bytes;
  std::printf("facts: %u, cells: %zu\n", n, cells);
  std::printf("insert:            %6.1f ns/cell (%6.1f ns/fact), %.2f heap allocations/fact (amortised growth)\n",
              ins_ns / cells, ins_ns / n, static_cast<double>(ins_allocs) / n);
  std::printf("read via value():  %6.1f ns/cell\n", read_ns / cells);
  std::printf("read fixed-width:  %6.2f ns/cell via value(), %.2f ns/cell via typed spans (4 columns)\n",
              fixed_value_ns / (static_cast<double>(n) * 4), span_ns / (static_cast<double>(n) * 4));
  std::printf("bytes/fact:        %6.1f (live sizes)\n", static_cast<double>(bytes) / n);
  return 0;
}

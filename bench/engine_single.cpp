// Single-pattern rules end to end: 20 rules with alpha constraints over
// 1,000,000 facts of three types. Every third fact is an A, and every A
// matches the rule "derive", whose action inserts a D that the rule
// "consume" matches; the other 18 rules each match about one fact in a
// thousand of their type. Prints the load time, the insert rate (before the
// first fire, and after it, when each insert is staged into the network),
// firings per second of the fire that primes the network and runs to
// quiescence (priming timed apart), and peak memory (getrusage maxrss).
//
// Usage: bench_engine_single [facts] [primed inserts]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine.h"
#include "engine/engine_internals.h"

using namespace varlox;
using engine::Engine;
using store::FieldType;
using store::TypeSchema;
using store::Value;

namespace {

// Rates are given in CPU time (the machine may be shared), with the
// wall-clock time alongside.
struct Span {
  double cpu = 0, wall = 0;
};

struct Timer {
  double c0 = bench::cpu_s(), w0 = bench::wall_s();
  Span stop() const { return Span{bench::cpu_s() - c0, bench::wall_s() - w0}; }
};

// Makes every view of a fire's firings, as a caller reporting them would;
// returns a checksum so the work is not optimised away.
std::size_t render_all(const Engine& e, const engine::FiringLog& log) {
  std::size_t sum = 0;
  for (std::size_t k = 0; k < log.size(); ++k) {
    const engine::Firing f = e.firing_views().firing(log, k);
    sum += f.rule.size() + f.facts.size();
  }
  return sum;
}

TypeSchema type3(const char* name) {
  return TypeSchema{name, {{"id", FieldType::i64()}, {"v", FieldType::i64()}, {"score", FieldType::f64()}}, 0};
}

std::string rules_drl() {
  std::string drl = R"(
rule "derive" when $a : A(v >= 0) then insert(new D($a.getId(), $a.getV() * 2 + 1)); end
rule "consume" when $d : D(w > 0) then end
)";
  // Eighteen rules that each match about one fact in a thousand of their
  // type: v is id % 1000, score is (id % 997) / 997.
  const char* types[] = {"A", "B", "C"};
  for (int i = 0; i < 18; ++i) {
    const char* t = types[i % 3];
    const int k = 100 + i * 37;
    std::string body;
    switch (i % 3) {
      case 0: body = std::string(t) + "(v == " + std::to_string(k) + ")"; break;
      case 1: body = std::string(t) + "(v > " + std::to_string(k) + ", v < " + std::to_string(k + 2) + ")"; break;
      default: body = std::string(t) + "(v == " + std::to_string(k) + ", score >= 0.0)"; break;
    }
    drl += "rule \"r" + std::to_string(i) + "\" when " + body + " then end\n";
  }
  return drl;
}

void insert_range(Engine& e, uint64_t from, uint64_t to) {
  static const char* names[] = {"A", "B", "C"};
  for (uint64_t i = from; i < to; ++i) {
    std::vector<std::pair<std::string, Value>> row;
    row.reserve(3);
    row.emplace_back("id", Value::i64(static_cast<int64_t>(i)));
    row.emplace_back("v", Value::i64(static_cast<int64_t>(i % 1000)));
    row.emplace_back("score", Value::f64(static_cast<double>(i % 997) / 997.0));
    e.insert(names[i % 3], std::move(row));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t more = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;

  Engine e({type3("A"), type3("B"), type3("C"),
            TypeSchema{"D", {{"id", FieldType::i64()}, {"w", FieldType::i64()}}, 0}});
  const std::string drl = rules_drl();
  Timer t;
  e.add_rules_drl(drl);
  const Span load = t.stop();

  t = Timer();
  insert_range(e, 0, n);
  const Span insert = t.stop();

  // The first fire propagates every stored fact (priming). A fire limit of 0
  // stops it at the first rule the agenda offers, after priming and that
  // rule's evaluation; the next fire then only fires.
  t = Timer();
  try {
    e.fire_all(0);
  } catch (const engine::EngineError&) {
  }
  const Span prime = t.stop();
  t = Timer();
  engine::FiringLog fired = e.fire(UINT64_MAX);
  const Span fire = t.stop();
  // The views of the firings, made from the compact log afterwards.
  t = Timer();
  const std::size_t rendered = render_all(e, fired);
  const Span render = t.stop();

  // A second batch after the first fire: each insert is propagated and
  // staged at once; the second fire evaluates the staged work.
  t = Timer();
  insert_range(e, n, n + more);
  const Span insert2 = t.stop();
  t = Timer();
  engine::FiringLog fired2 = e.fire(UINT64_MAX);
  const Span fire2 = t.stop();

  std::printf("engine_single: %zu rules, %llu facts (+%llu after the first fire)\n", varlox::engine::internals(e).rules.size(),
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(more));
  std::printf("  (CPU time; wall-clock in brackets)\n");
  std::printf("  load            %10.3f ms [%.3f ms]\n", load.cpu * 1e3, load.wall * 1e3);
  std::printf("  insert          %10.0f facts/s  (%.1f ns/fact, unprimed) [%.0f facts/s]\n", n / insert.cpu,
              insert.cpu * 1e9 / n, n / insert.wall);
  std::printf("  priming         %10.3f s  (%.1f ns/fact, with the first rule's evaluation) [%.3f s]\n", prime.cpu,
              prime.cpu * 1e9 / n, prime.wall);
  std::printf("  fire 1          %10zu firings in %.3f s: %.0f firings/s [%.0f firings/s]\n", fired.size(), fire.cpu,
              fired.size() / fire.cpu, fired.size() / fire.wall);
  std::printf("  views of fire 1 %10.3f s  (%.1f ns/firing) [%.3f s]%s\n", render.cpu, render.cpu * 1e9 / fired.size(),
              render.wall, rendered ? "" : " (none)");
  std::printf("  insert (primed) %10.0f facts/s  (%.1f ns/fact) [%.0f facts/s]\n", more / insert2.cpu,
              insert2.cpu * 1e9 / more, more / insert2.wall);
  std::printf("  fire 2          %10zu firings in %.3f s: %.0f firings/s [%.0f firings/s]\n", fired2.size(),
              fire2.cpu, fired2.size() / fire2.cpu, fired2.size() / fire2.wall);
  std::printf("  peak memory     %10.1f MiB (maxrss)\n", bench::peak_rss_mib());
  return 0;
}

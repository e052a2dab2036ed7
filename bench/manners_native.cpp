// Miss Manners on the C++ engine alone (no Python): the program of
// bench/manners/manners.drl over N generated guests, fired to quiescence,
// the seating checked. For profiling the multi-pattern paths without the
// interpreter around them; bench/manners/run.py is the benchmark against the
// other engine.
//
//   build/bench/bench/bench_manners_native [guests...] [--drl FILE]
//   (default sizes 16 32 64; FILE defaults to bench/manners/manners.drl)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/engine.h"

using namespace varlox;
using engine::Engine;
using store::FieldType;
using store::TypeSchema;
using store::Value;

namespace {

// The kind character picks the field type: 'i' is a 64-bit integer, 's' a string, and any other
// character falls through to boolean, which is how 'b' works.
TypeSchema schema(const std::string& name, std::vector<std::pair<std::string, char>> fields) {
  TypeSchema t;
  t.name = name;
  for (auto& [n, k] : fields)
    t.fields.emplace_back(n, k == 'i' ? FieldType::i64() : k == 's' ? FieldType::str() : FieldType::boolean());
  t.nullable = 0;
  return t;
}

// One row per guest and hobby, so a guest with three hobbies takes three consecutive rows with the
// same name and sex.
struct GuestRow {
  std::string name, sex, hobby;
};

// N guests, half of each sex, each with two or three of the hobbies h1..h3.
std::vector<GuestRow> make_guests(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> sexes;
  // Alternating before the shuffle fixes the split: 16 guests give 8 and 8, while an odd count
  // gives one more "m".
  for (int i = 0; i < n; ++i) sexes.push_back(i % 2 ? "f" : "m");
  std::shuffle(sexes.begin(), sexes.end(), rng);
  std::vector<GuestRow> out;
  for (int i = 0; i < n; ++i) {
    std::vector<int> hs{1, 2, 3};
    std::shuffle(hs.begin(), hs.end(), rng);
    // Keeping at least two of three hobbies means any two guests share one (h1,h2 and h2,h3 share
    // h2), so only the sexes can rule out a neighbour.
    hs.resize(rng() % 2 ? 3 : 2);
    std::sort(hs.begin(), hs.end());
    for (int h : hs) out.push_back({"n" + std::to_string(i + 1), sexes[i], "h" + std::to_string(h)});
  }
  return out;
}


}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::string drl_path = "bench/manners/manners.drl";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--drl" && i + 1 < argc) drl_path = argv[++i];
    else sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {16, 32, 64};
  std::ifstream in(drl_path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s (run from the repository root or pass --drl)\n", drl_path.c_str());
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string drl = ss.str();

  int rc = 0;
  for (int n : sizes) {
    // Each size gets a fresh engine, so no facts carry over. The check below reads Seated by
    // position, so seat must stay before name.
    Engine e({schema("Guest", {{"name", 's'}, {"sex", 's'}, {"hobby", 's'}}), schema("LastSeat", {{"seat", 'i'}}),
              schema("Count", {{"c", 'i'}}), schema("Context", {{"state", 's'}}),
              schema("Seating", {{"seat1", 'i'}, {"name1", 's'}, {"name2", 's'}, {"seat2", 'i'}, {"id", 'i'},
                                 {"pid", 'i'}, {"pathDone", 'b'}}),
              schema("Path", {{"id", 'i'}, {"name", 's'}, {"seat", 'i'}}),
              schema("Chosen", {{"id", 'i'}, {"name", 's'}, {"hobby", 's'}}),
              schema("Seated", {{"seat", 'i'}, {"name", 's'}})});
    e.add_rules_drl(drl);
    const std::vector<GuestRow> guests = make_guests(n, 1);
    for (const GuestRow& g : guests)
      e.insert("Guest", {{"name", Value::str(g.name)}, {"sex", Value::str(g.sex)}, {"hobby", Value::str(g.hobby)}});
    e.insert("LastSeat", {{"seat", Value::i64(n)}});
    e.insert("Count", {{"c", Value::i64(1)}});
    e.insert("Context", {{"state", Value::str("start")}});

    // The clocks start after rule loading and the inserts, so the figures cover the fire alone.
    const double t0 = bench::wall_s(), c0 = bench::cpu_s();
    auto fired = e.fire_all(100000000);
    const double fire_s = bench::wall_s() - t0, fire_cpu = bench::cpu_s() - c0;

    // Check the seating: N seats, every guest once, neighbours of opposite
    // sex sharing a hobby.
    std::map<std::string, std::pair<std::string, std::set<std::string>>> info;
    for (const GuestRow& g : guests) {
      info[g.name].first = g.sex;
      info[g.name].second.insert(g.hobby);
    }
    // Keyed by seat number, so iteration visits neighbours in order; a repeated seat number
    // overwrites its entry and does not raise the count.
    std::map<int64_t, std::string> seat;
    for (const store::FactView& v : e.facts()) {
      if (v.type_name != "Seated") continue;
      seat[v.fields[0].second.as_i64()] = std::string(v.fields[1].second.as_str());
    }
    std::string verdict = "valid";
    std::set<std::string> seen;
    for (const auto& [s, name] : seat) seen.insert(name);
    // Both counts are needed: with 16 guests, one seated twice still fills 16 seats but leaves
    // only 15 distinct names.
    if (static_cast<int>(seat.size()) != n || static_cast<int>(seen.size()) != n) verdict = "INVALID (seats)";
    for (auto it = seat.begin(); it != seat.end() && verdict == "valid"; ++it) {
      auto nx = std::next(it);
      // The seats form a row, not a ring: the last one has no right-hand neighbour and is not
      // compared with the first.
      if (nx == seat.end()) break;
      // An unknown name gets an empty entry here, shares no hobby and so fails the check.
      // Inserting into a std::map leaves the reference a valid.
      const auto& a = info[it->second];
      const auto& b = info[nx->second];
      bool share = false;
      for (const std::string& h : a.second) share |= b.second.count(h) > 0;
      if (a.first == b.first || !share) verdict = "INVALID (neighbours)";
    }
    // A failure at one size sticks in the exit code, but the remaining sizes still run.
    if (verdict != "valid") rc = 1;
    // Peak RSS belongs to the whole process, so a later size also reflects the peak of earlier
    // ones; run a size alone to measure its memory.
    std::printf("manners %4d: fire %9.4f s (cpu %9.4f s), %7zu firings, %9.0f firings/s, peak RSS %.1f MiB, %s\n", n, fire_s, fire_cpu,
                fired.size(), fired.size() / fire_s, bench::peak_rss_mib(), verdict.c_str());
    std::fflush(stdout);
  }
  return rc;
}

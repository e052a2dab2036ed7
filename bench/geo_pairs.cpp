// Candidate pairs within a radius: the grid search against the full n x n
// visit that defines the result, on the same random positions in a 1,000 km
// box (radius 25 km). Both must give the identical pair list (same pairs,
// same order); the program checks it and prints both times. The full visit
// is quadratic: it runs only up to `check_points` (default 30,000).
//
// The grid search runs `repeat` times (default 1); each time is printed.
//
//   build/bench/bench/bench_geo_pairs [points] [radius_m] [check_points] [repeat]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "derive/geo.h"

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
  const double radius = argc > 2 ? std::atof(argv[2]) : 25000.0;
  const int64_t check_points = argc > 3 ? std::atoll(argv[3]) : 30000;
  const int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
  const double r_earth = 6371000.0, deg = 0.017453292519943295;
  const double lat0 = 45.0, lon0 = 10.0;
  const double dlat = 1000e3 / r_earth / deg, dlon = dlat / std::cos(lat0 * deg);
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> la(lat0 - dlat / 2, lat0 + dlat / 2), lo(lon0 - dlon / 2, lon0 + dlon / 2);
  std::vector<int64_t> ids(n);
  std::vector<double> lat(n), lon(n);
  for (int64_t i = 0; i < n; ++i) {
    ids[i] = i;
    lat[i] = la(rng);
    lon[i] = lo(rng);
  }
  varlox::derive::Ids id;
  id.ints = ids.data();
  using clk = std::chrono::steady_clock;
  varlox::derive::PairRuns runs;
  double tg = 0;
  std::printf("points=%lld radius=%.0f m\n", static_cast<long long>(n), radius);
  for (int r = 0; r < repeat; ++r) {
    runs = varlox::derive::PairRuns();  // the previous result goes first
    auto t0 = clk::now();
    runs = varlox::derive::pair_candidates(id, lat.data(), lon.data(), n, radius);
    tg = std::chrono::duration<double>(clk::now() - t0).count();
    std::printf("  grid        %10.1f ms  candidates=%llu\n", tg * 1e3, static_cast<unsigned long long>(runs.size()));
  }
  if (n > check_points) return 0;
  const auto grid = runs.pairs();
  auto t1 = clk::now();
  auto full = varlox::derive::pair_candidates_full(id, lat.data(), lon.data(), n, radius).pairs();
  auto t2 = clk::now();
  const double tf = std::chrono::duration<double>(t2 - t1).count();
  std::printf("  full visit  %10.1f ms  identical=%s\n  ratio full/grid %.1f\n", tf * 1e3,
              grid == full ? "yes" : "NO", tf / tg);
  return grid == full ? 0 : 1;
}

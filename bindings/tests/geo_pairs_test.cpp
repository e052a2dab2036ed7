// The candidate-pair search: the grid must give exactly the pairs, in
// exactly the order, of the full n x n visit, whatever the positions (poles,
// the date line, latitudes past 90 degrees, longitudes far outside +-180,
// clusters on strip edges, strips few and far apart), the radius (zero, tiny
// negative, huge, NaN, infinite) and the ids (duplicates, strings).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arrow/builder.h"
#include "derive/geo.h"

namespace varlox::derive {
namespace {

using Pairs = PairList;

struct Cloud {
  std::vector<int64_t> ids;
  std::vector<double> lat, lon;
};

void expect_same(const Cloud& c, double radius_m, const char* what) {
  Ids ids;
  ids.ints = c.ids.data();
  const int64_t n = static_cast<int64_t>(c.ids.size());
  const PairRuns grid_runs = pair_candidates(ids, c.lat.data(), c.lon.data(), n, radius_m);
  const PairRuns full_runs = pair_candidates_full(ids, c.lat.data(), c.lon.data(), n, radius_m);
  Pairs grid = grid_runs.pairs();
  Pairs full = full_runs.pairs();
  ASSERT_EQ(grid.size(), full.size()) << what << " radius " << radius_m;
  for (std::size_t k = 0; k < full.size(); ++k) {
    ASSERT_EQ(grid[k], full[k]) << what << " radius " << radius_m << " at " << k;
  }
  // The per-row counts the output writers size their buffers by.
  ASSERT_EQ(grid_runs.start, full_runs.start) << what << " radius " << radius_m;
  std::vector<uint32_t> as_second(c.ids.size(), 0);
  for (const auto& p : full) ++as_second[p.second];
  ASSERT_EQ(grid_runs.as_second, as_second) << what << " radius " << radius_m;
  ASSERT_EQ(full_runs.as_second, as_second) << what << " radius " << radius_m;
  // Without the CPU's vector instructions too.
  ASSERT_EQ(pair_candidates(ids, c.lat.data(), c.lon.data(), n, radius_m, false).pairs(), full)
      << what << " radius " << radius_m << " (scalar)";
}

Cloud random_cloud(std::mt19937_64& rng, int n, double lat_lo, double lat_hi, double lon_lo, double lon_hi,
                   int id_range) {
  Cloud c;
  std::uniform_real_distribution<double> la(lat_lo, lat_hi), lo(lon_lo, lon_hi);
  std::uniform_int_distribution<int64_t> id(0, id_range);
  for (int i = 0; i < n; ++i) {
    c.ids.push_back(id_range > 0 ? id(rng) : i);
    c.lat.push_back(la(rng));
    c.lon.push_back(lo(rng));
  }
  return c;
}

TEST(PairCandidates, GridEqualsFullVisit) {
  std::mt19937_64 rng(12345);
  struct Region {
    const char* what;
    double lat_lo, lat_hi, lon_lo, lon_hi;
  };
  const std::vector<Region> regions = {
      {"mid latitudes", 40, 49, 0, 12},
      {"equator over the date line", -2, 2, 178, 182},
      {"north pole cap", 88.5, 90, -180, 180},
      {"south pole cap", -90, -89, 0, 360},
      {"whole globe", -90, 90, -180, 180},
      {"latitudes past the pole", 85, 120, -10, 10},
      {"far longitudes", 10, 11, -1e5, 1e5},
      {"huge coordinates", -3e6, 3e6, -3e6, 3e6},
  };
  const std::vector<double> radii = {25000.0, 0.0, 1.0, -0.000006, -0.00001, 250000.0, 3.0e6, 2.0e7};
  for (const Region& r : regions) {
    for (int ids_dup : {0, 40}) {
      Cloud c = random_cloud(rng, 600, r.lat_lo, r.lat_hi, r.lon_lo, r.lon_hi, ids_dup);
      for (double radius : radii) expect_same(c, radius, r.what);
    }
  }
  // A dense cluster beside rows at latitudes thousands of degrees away:
  // strip numbers far too sparse to count out.
  Cloud sparse = random_cloud(rng, 500, 40, 40.5, 0, 0.5, 60);
  Cloud far = random_cloud(rng, 40, -9e5, 9e5, -180, 180, 60);
  for (int i = 0; i < 40; ++i) {
    sparse.ids.push_back(far.ids[i]);
    sparse.lat.push_back(far.lat[i / 2 * 2]);  // far rows come in equal twos
    sparse.lon.push_back(far.lon[i / 2 * 2]);
  }
  for (double radius : {25000.0, 0.0, 2.0e6}) expect_same(sparse, radius, "sparse strips");

  Cloud c = random_cloud(rng, 300, 40, 41, 0, 1, 0);
  for (double radius : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()}) {
    expect_same(c, radius, "non-finite radius");
  }
}

TEST(PairCandidates, EdgesOfBandsAndCaps) {
  // Points on a lattice whose spacing is the band and cap width itself, so
  // that many pairs sit exactly on a bound or a strip edge; duplicates of
  // every position too.
  const double radius = 25000.0;
  const double step = radius / 6371000.0 / 0.017453292519943295;  // theta in degrees
  Cloud c;
  int64_t next = 0;
  for (double base : {0.0, 45.0, 89.0, -89.9}) {
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < 12; ++j) {
        for (int dup = 0; dup < 2; ++dup) {
          c.ids.push_back(next++);
          c.lat.push_back(base + i * step * 0.5);
          c.lon.push_back(179.0 + j * step * 0.5 / std::cos(base * 0.017453292519943295));
        }
      }
    }
  }
  for (double r : {radius, radius * 2, radius * 0.999999, radius * 1.000001}) expect_same(c, r, "lattice");
}

TEST(PairCandidates, MillionsOfPairs) {
  // A cluster where nearly every pair is a candidate: millions of pairs,
  // more than the search keeps in one piece of its store, with ids in row
  // order and shuffled (so that rows own pairs with earlier rows too).
  std::mt19937_64 rng(77);
  for (int shuffled : {0, 1}) {
    Cloud c = random_cloud(rng, 3200, 10, 10.1, 20, 20.1, 0);
    if (shuffled) std::shuffle(c.ids.begin(), c.ids.end(), rng);
    expect_same(c, 25000.0, shuffled ? "cluster, shuffled ids" : "cluster");
  }
}

TEST(PairCandidates, StringIdsAndRowOrder) {
  // Three rows, ids 3, 1, 2 (as text), all close: rows (1,0), (1,2), (2,0).
  arrow::StringBuilder b;
  for (const char* s : {"3", "1", "2"}) b.append(s);
  arrow::ArrayPtr texts = b.finish();
  Ids ids;
  ids.texts = texts.get();
  const double lat[3] = {0, 0, 0}, lon[3] = {0, 0.01, 0.02};
  Pairs got = pair_candidates(ids, lat, lon, 3, 25000.0).pairs();
  Pairs want = {{1, 0}, {1, 2}, {2, 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(pair_candidates_full(ids, lat, lon, 3, 25000.0).pairs(), want);

  // Byte-wise: "10" < "9"; a proper prefix is smaller.
  arrow::StringBuilder b2;
  for (const char* s : {"9", "10", "1"}) b2.append(s);
  arrow::ArrayPtr t2 = b2.finish();
  ids.texts = t2.get();
  EXPECT_EQ(pair_candidates(ids, lat, lon, 3, 1e7).pairs(), (Pairs{{1, 0}, {2, 0}, {2, 1}}));
}

TEST(Haversine, FiguresOfTheContract) {
  const double lat1[] = {0, 52.52, 0, 30, 12.5};
  const double lon1[] = {0, 13.405, 0, 0, 7};
  const double lat2[] = {1, 48.8566, 0, -30, 12.5};
  const double lon2[] = {0, 2.3522, 180, 180, 7};
  int64_t out[5];
  haversine_m(lat1, lon1, lat2, lon2, 5, out);
  EXPECT_EQ(out[0], 111195);
  EXPECT_EQ(out[1], 877463);
  EXPECT_EQ(out[2], 20015087);
  EXPECT_EQ(out[3], 20015087);
  EXPECT_EQ(out[4], 0);
}

TEST(Haversine, ThreadedRangesEqualTheSinglePass) {
  const int64_t n = (int64_t{1} << 20) * 3 + 17;  // several ranges and a ragged tail
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> la(-90, 90), lo(-180, 180);
  std::vector<double> a(n), b(n), c(n), d(n);
  for (int64_t i = 0; i < n; ++i) {
    a[i] = la(rng);
    b[i] = lo(rng);
    c[i] = la(rng);
    d[i] = lo(rng);
  }
  std::vector<int64_t> out(n, -1);
  haversine_m(a.data(), b.data(), c.data(), d.data(), n, out.data());
  for (int64_t i = 0; i < n; i = (i + 997 < n || i == n - 1) ? i + 997 : n - 1) {
    int64_t one = -1;
    haversine_m(&a[i], &b[i], &c[i], &d[i], 1, &one);
    ASSERT_EQ(out[i], one) << i;
  }
  for (int64_t v : out) ASSERT_GE(v, 0);  // every range was written
}

}  // namespace
}  // namespace varlox::derive

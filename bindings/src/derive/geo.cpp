#include "derive/geo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "arrow/builder.h"
#include "store/value_text.h"

namespace varlox::derive {

namespace {

constexpr double kDegToRad = 0.017453292519943295;  // the double nearest pi/180
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kEps = 1e-12;
constexpr double kEarthR = 6371000.0;

std::string debug_quoted(std::string_view s) { return store::debug_str(s); }

// The debug form of row i of a canonical array.
std::string debug_value(const arrow::Array& a, int64_t i) {
  using arrow::TypeId;
  store::Value v;
  switch (a.type().id) {
    case TypeId::Int64: v = store::Value::i64(a.values<int64_t>()[i]); break;
    case TypeId::Float64: v = store::Value::f64(a.values<double>()[i]); break;
    case TypeId::Boolean: v = store::Value::boolean(a.bool_value(i)); break;
    case TypeId::Utf8: v = store::Value::str(a.str(i)); break;
    case TypeId::Decimal128: v = store::Value::dec(a.decimal_value(i), static_cast<uint8_t>(a.type().scale)); break;
    default: return a.type().name();
  }
  return store::debug(v);
}

}  // namespace

std::size_t col_index(std::string_view label, const FieldList& fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].first == name) return i;
  }
  std::string cols;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) cols += ", ";
    cols += fields[i].first;
  }
  throw DeriveError{false, std::string(label) + ": missing column " + debug_quoted(name) + " (columns: " + cols + ")"};
}

Doubles numeric_col(std::string_view label, std::string_view name, const arrow::ArrayPtr& a) {
  Doubles d;
  d.size_ = a->length();
  switch (a->type().id) {
    case arrow::TypeId::Float64:
      d.keep_ = a;
      d.data_ = a->values<double>();
      break;
    case arrow::TypeId::Int64: {
      d.owned_.resize(static_cast<std::size_t>(a->length()));
      const int64_t* v = a->values<int64_t>();
      for (int64_t i = 0; i < a->length(); ++i) d.owned_[static_cast<std::size_t>(i)] = static_cast<double>(v[i]);
      d.data_ = d.owned_.data();
      break;
    }
    default:
      if (a->length() > 0) {
        throw DeriveError{true, std::string(label) + "." + std::string(name) + ": expected a numeric column, got " +
                                    debug_value(*a, 0)};
      }
      d.data_ = d.owned_.data();
      break;
  }
  return d;
}

Doubles coord_col(std::string_view label, std::string_view name, const arrow::ArrayPtr& a) {
  Doubles d = numeric_col(label, name, a);
  for (int64_t i = 0; i < d.size(); ++i) {
    if (!std::isfinite(d[i])) {
      throw DeriveError{false, std::string(label) + "." + std::string(name) +
                                   ": non-finite coordinate (NaN/inf) at row " + std::to_string(i) +
                                   " — coordinates are outside the kernel contract; drop or fill them first"};
    }
  }
  return d;
}

void reject_out_collision(std::string_view label, const FieldList& fields, std::string_view out) {
  for (const auto& f : fields) {
    if (f.first == out) {
      throw DeriveError{false, std::string(label) + ": output column " + debug_quoted(out) +
                                   " already exists in the input — pass out=..."};
    }
  }
}

arrow::RecordBatch batch_with(std::string_view label, const Columns& in, std::vector<ExtraColumn> extra) {
  arrow::Schema schema;
  std::vector<arrow::ArrayPtr> arrays;
  for (std::size_t i = 0; i < in.fields.size(); ++i) {
    const auto& [name, ft] = in.fields[i];
    if (ft.is_dec()) {
      throw DeriveError{true, std::string(label) + "." + name +
                                  ": decimal columns are outside the derive v1 subset — cast first"};
    }
    const arrow::ArrayPtr& a = in.arrays[i];
    // Canonical undeclared columns hold exactly their field's kind; an F64
    // field over an Int64 array (not produced by the ingest) is widened.
    arrow::ArrayPtr col = a;
    if (ft.kind == store::FieldType::Kind::F64 && a->type().id == arrow::TypeId::Int64) {
      arrow::Float64Builder b;
      b.reserve(a->length());
      for (int64_t r = 0; r < a->length(); ++r) b.append(static_cast<double>(a->values<int64_t>()[r]));
      col = b.finish();
    }
    schema.push_back(arrow::Field{name, col->type(), false, {}});
    arrays.push_back(std::move(col));
  }
  for (ExtraColumn& e : extra) {
    schema.push_back(arrow::Field{e.name, e.array->type(), false, {}});
    arrays.push_back(std::move(e.array));
  }
  try {
    return arrow::RecordBatch::make(std::move(schema), std::move(arrays), in.rows);
  } catch (const arrow::Error& err) {
    throw DeriveError{false, std::string(label) + ": arrow batch build failed: " + err.what()};
  }
}

namespace {

// One fused pass over rows [from, to); the operation order is fixed (it
// decides the last bit of some distances and so their rounding).
void haversine_rows(const double* lat1, const double* lon1, const double* lat2, const double* lon2, int64_t from,
                    int64_t to, int64_t* out) {
  for (int64_t i = from; i < to; ++i) {
    const double p1 = lat1[i] * kDegToRad;
    const double p2 = lat2[i] * kDegToRad;
    const double sp = std::sin((lat2[i] - lat1[i]) * kDegToRad * 0.5);
    const double sl = std::sin((lon2[i] - lon1[i]) * kDegToRad * 0.5);
    const double a = std::cos(p2) * std::cos(p1) * sl * sl + sp * sp;
    const double d = 12742000.0 * std::asin(std::fmin(std::sqrt(a), 1.0));
    // Half away from zero: d is never negative, so truncating d plus the
    // largest double below one half rounds it.
    out[i] = static_cast<int64_t>(d + 0.49999999999999994);
  }
}

}  // namespace

void haversine_m(const double* lat1, const double* lon1, const double* lat2, const double* lon2, int64_t n,
                 int64_t* out) {
  // Rows are independent, so large inputs are cut into contiguous ranges
  // computed on a few threads; every row gets exactly the value the single
  // pass gives it.
  constexpr int64_t kRowsPerThread = int64_t{1} << 19;
  const int64_t hw = std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()));
  const int64_t parts = std::min<int64_t>({hw, 8, n / kRowsPerThread});
  if (parts <= 1) {
    haversine_rows(lat1, lon1, lat2, lon2, 0, n, out);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(parts));  // no reallocation while threads run
  const int64_t chunk = (n + parts - 1) / parts;
  int64_t done_inline_from = n;
  for (int64_t k = 1; k < parts; ++k) {
    const int64_t from = k * chunk, to = std::min(n, from + chunk);
    try {
      workers.emplace_back(haversine_rows, lat1, lon1, lat2, lon2, from, to, out);
    } catch (const std::system_error&) {
      done_inline_from = from;  // no more threads: finish the rest here
      break;
    }
  }
  haversine_rows(lat1, lon1, lat2, lon2, 0, std::min(n, chunk), out);
  if (done_inline_from < n) haversine_rows(lat1, lon1, lat2, lon2, done_inline_from, n, out);
  for (std::thread& w : workers) w.join();
}

// ---- candidate pairs --------------------------------------------------------

bool Ids::less(int64_t a, int64_t b) const {
  if (ints != nullptr) return ints[a] < ints[b];
  return texts->str(a) < texts->str(b);  // byte-wise; a proper prefix is smaller
}

namespace {

// The candidate decision for one ordered pair whose ids are in order. Every
// comparison that does not hold (NaN included) lets the pair go on or admits
// it, as the rules require.
struct PairRule {
  double theta, t, s_theta;
  explicit PairRule(double radius_m)
      : theta(radius_m / kEarthR), t(kEps + radius_m / kEarthR), s_theta(std::sin(radius_m / kEarthR)) {}

  bool admits(double pa, double pb, double lona, double lonb) const {
    if (std::fabs(pa - pb) > t) return false;  // latitude band
    const double x = (kHalfPi - pa) + (kHalfPi - pb);
    const double y = (pa + kHalfPi) + (pb + kHalfPi);
    if (!(std::fmin(x, y) > t)) return true;  // over the pole
    const double m = std::fmax(std::fabs(pa), std::fabs(pb));
    if (!(kHalfPi > theta + m)) return true;  // the cap reaches a pole
    const double d = std::fmod(std::fabs(lona - lonb), 360.0);
    const double w = std::fmin(d, 360.0 - d) * kDegToRad;
    return !(w > std::asin(std::fmin(s_theta / std::cos(m), 1.0)) + kEps);
  }
};

void check_rows(int64_t n) {
  if (n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw DeriveError{false, "derive.pair_candidates: more than 4294967295 rows"};
  }
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> pair_candidates_full(const Ids& ids, const double* lat, const double* lon,
                                                                int64_t n, double radius_m) {
  check_rows(n);
  const PairRule rule(radius_m);
  std::vector<double> phi(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) phi[i] = lat[i] * kDegToRad;
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (int64_t a = 0; a < n; ++a) {
    for (int64_t b = 0; b < n; ++b) {
      if (!ids.less(a, b)) continue;
      if (rule.admits(phi[a], phi[b], lon[a], lon[b])) out.emplace_back(a, b);
    }
  }
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> pair_candidates(const Ids& ids, const double* lat, const double* lon,
                                                           int64_t n, double radius_m) {
  check_rows(n);
  const PairRule rule(radius_m);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (n < 2) return out;
  // A negative band admits nothing: |dphi| >= 0 > t drops every pair.
  if (rule.t < 0) return out;

  // The sweep applies when the band is a real bound: a finite, moderate
  // radius and coordinates of sane magnitude (so that the rounding slack
  // below dominates every rounding difference). Otherwise visit all pairs.
  bool sweep = std::isfinite(rule.t) && rule.t < 0.5 && rule.theta > -kEps;
  for (int64_t i = 0; sweep && i < n; ++i) sweep = std::fabs(lat[i]) <= 1e6 && std::fabs(lon[i]) <= 1e6;
  if (!sweep) return pair_candidates_full(ids, lat, lon, n, radius_m);

  std::vector<double> phi(static_cast<std::size_t>(n));
  std::vector<double> lnorm(static_cast<std::size_t>(n));
  double phi_min = std::numeric_limits<double>::infinity();
  double phi_max = -phi_min;
  for (int64_t i = 0; i < n; ++i) {
    phi[i] = lat[i] * kDegToRad;
    phi_min = std::min(phi_min, phi[i]);
    phi_max = std::max(phi_max, phi[i]);
    double l = lon[i] - 360.0 * std::floor(lon[i] / 360.0);
    if (l >= 360.0 || l < 0.0) l = 0.0;
    lnorm[i] = l;
  }
  // Strips of latitude of height h >= the band half-width (slack included):
  // the partners of a row lie in its own strip and the two next to it.
  const double slack = 1e-9;
  const double strip_h = rule.t + slack * (1.0 + std::fabs(phi_min) + std::fabs(phi_max));
  if ((phi_max - phi_min) / strip_h > 1e15) return pair_candidates_full(ids, lat, lon, n, radius_m);
  std::vector<int64_t> strip(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) strip[i] = static_cast<int64_t>(std::floor((phi[i] - phi_min) / strip_h));

  // Rows ordered by (strip, normalised longitude).
  std::vector<uint32_t> order(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (strip[x] != strip[y]) return strip[x] < strip[y];
    if (lnorm[x] != lnorm[y]) return lnorm[x] < lnorm[y];
    return x < y;
  });
  std::vector<int64_t> sorted_strip(static_cast<std::size_t>(n));
  std::vector<double> sorted_lon(static_cast<std::size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    sorted_strip[k] = strip[order[k]];
    sorted_lon[k] = lnorm[order[k]];
  }
  // [begin, end) of strip s in `order`.
  auto strip_range = [&](int64_t s) {
    auto lo = std::lower_bound(sorted_strip.begin(), sorted_strip.end(), s);
    auto hi = std::upper_bound(lo, sorted_strip.end(), s);
    return std::pair<int64_t, int64_t>(lo - sorted_strip.begin(), hi - sorted_strip.begin());
  };

  std::vector<uint32_t> found;
  auto visit = [&](int64_t a, int64_t from, int64_t to) {
    for (int64_t k = from; k < to; ++k) {
      const uint32_t b = order[k];
      if (!ids.less(a, b)) continue;
      if (rule.admits(phi[a], phi[b], lon[a], lon[b])) found.push_back(b);
    }
  };
  const double pole_margin = kHalfPi - 2.0 * (rule.t + strip_h) - std::fabs(rule.theta) - 1e-6;
  for (int64_t a = 0; a < n; ++a) {
    found.clear();
    const double pa = phi[a];
    // Rows near a pole (or whose cap may reach one) are admitted by the pole
    // rules whatever their longitude: scan their whole band.
    const bool pole = std::fabs(pa) >= pole_margin;
    double wdeg = 180.0;
    if (!pole) {
      const double m_max = std::fabs(pa) + rule.t + strip_h;  // bounds max(|pa|, |pb|) in the band
      const double cap = rule.theta >= 0 ? std::asin(std::fmin(rule.s_theta / std::cos(m_max), 1.0)) : 0.0;
      wdeg = (cap + kEps) / kDegToRad * (1.0 + 1e-9) + 1e-6;
    }
    for (int64_t s = strip[a] - 1; s <= strip[a] + 1; ++s) {
      auto [from, to] = strip_range(s);
      if (from == to) continue;
      if (wdeg >= 180.0) {
        visit(a, from, to);
        continue;
      }
      auto lon_range = [&](double lo, double hi) {
        auto first = std::lower_bound(sorted_lon.begin() + from, sorted_lon.begin() + to, lo);
        auto last = std::upper_bound(first, sorted_lon.begin() + to, hi);
        visit(a, first - sorted_lon.begin(), last - sorted_lon.begin());
      };
      const double lo = lnorm[a] - wdeg, hi = lnorm[a] + wdeg;
      if (lo < 0.0) {
        lon_range(lo + 360.0, 360.0);
        lon_range(0.0, hi);
      } else if (hi >= 360.0) {
        lon_range(lo, 360.0);
        lon_range(0.0, hi - 360.0);
      } else {
        lon_range(lo, hi);
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (uint32_t b : found) out.emplace_back(static_cast<uint32_t>(a), b);
  }
  return out;
}

}  // namespace varlox::derive

#include "derive/geo.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

void run_parts(int parts, const std::function<void(int)>& fn) {
  std::vector<std::thread> workers;
  std::vector<int> here;
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(parts));
  workers.reserve(static_cast<std::size_t>(parts));  // no reallocation while threads run
  here.reserve(static_cast<std::size_t>(parts));
  auto part = [&](int p) {
    try {
      fn(p);
    } catch (...) {
      failed[p] = std::current_exception();
    }
  };
  for (int p = 1; p < parts; ++p) {
    try {
      workers.emplace_back(part, p);
    } catch (const std::system_error&) {
      here.push_back(p);  // no more threads: run it here
    }
  }
  part(0);
  for (int p : here) part(p);
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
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

PairList PairRuns::pairs() const {
  PairList out;
  out.reserve(size());
  for (int64_t a = 0; a < rows(); ++a) {
    for (uint64_t k = start[a]; k < start[a + 1]; ++k) out.emplace_back(static_cast<uint32_t>(a), second[k]);
  }
  return out;
}

namespace {

PairRuns no_pairs(int64_t n) {
  PairRuns out;
  out.start.assign(static_cast<std::size_t>(n) + 1, 0);
  out.as_second.assign(static_cast<std::size_t>(n), 0);
  return out;
}

}  // namespace

PairRuns pair_candidates_full(const Ids& ids, const double* lat, const double* lon, int64_t n, double radius_m) {
  check_rows(n);
  const PairRule rule(radius_m);
  std::vector<double> phi(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) phi[i] = lat[i] * kDegToRad;
  PairRuns out = no_pairs(n);
  std::vector<uint32_t> seconds;
  for (int64_t a = 0; a < n; ++a) {
    for (int64_t b = 0; b < n; ++b) {
      if (!ids.less(a, b)) continue;
      if (rule.admits(phi[a], phi[b], lon[a], lon[b])) {
        seconds.push_back(static_cast<uint32_t>(b));
        ++out.as_second[b];
      }
    }
    out.start[a + 1] = seconds.size();
  }
  out.second = RawArray<uint32_t>(seconds.size());
  if (!seconds.empty()) std::memcpy(out.second.data(), seconds.data(), seconds.size() * sizeof(uint32_t));
  return out;
}

namespace {

// One row in grid order, with what the cull reads of it precomputed: the
// bounds that depend on M = max(|phi a|, |phi b|) are functions of that
// one double, so the values the full visit computes for a pair are those of
// the row holding the larger |phi|, bit for bit.
struct GridRow {
  double phi;
  double abs_phi;
  // The cull's bound on the longitude difference when this row holds M:
  // infinite when the cap may reach a pole (theta + M not below pi / 2),
  // which admits every difference as that rule does, else
  // asin(min(sin(theta) / cos M, 1)) + epsilon.
  double cap;
  double lon;
  int64_t id;  // integer ids only
  uint32_t row;
};

struct Found {
  std::size_t later = 0, earlier = 0;  // partners owning the pair, partners b owns
};

// Row b against the rows of one cell before it in row order (a prefix of
// the cell): the decision of PairRule::admits for (x, b), from the
// precomputed values of both rows, the same operations on the same doubles,
// so the same answer. The grid only runs on finite coordinates and a
// finite band, where no operand is NaN: a plain minimum then compares as
// fmin does (only the sign of a zero may differ, which no comparison sees),
// and every test can be evaluated without branching. Each row is written to
// both lists and kept by their counts.
// (Not inlined: in a function of its own the loop keeps all of b's side
// and the counts in registers.)
template <bool kIntIds>
__attribute__((noinline)) void scan_cell(const GridRow* x, const GridRow* end, const GridRow& rb, double t,
                                         const Ids& ids, uint32_t* later, uint32_t* earlier, Found& found) {
  const uint32_t b = rb.row;
  const double b_phi = rb.phi, b_abs = rb.abs_phi, b_cap = rb.cap, b_lon = rb.lon;
  const double b_x = kHalfPi - b_phi, b_y = b_phi + kHalfPi;
  const int64_t b_id = rb.id;
  std::size_t n_later = found.later, n_earlier = found.earlier;
  for (; x < end && x->row < b; ++x) {
    const bool band = !(std::fabs(x->phi - b_phi) > t);
    const double px = (kHalfPi - x->phi) + b_x;
    const double py = (x->phi + kHalfPi) + b_y;
    const bool pole = !((px < py ? px : py) > t);
    // The bound of the row holding M, selected by a mask: which row that is
    // follows no pattern a branch could predict.
    const uint64_t x_high = uint64_t{0} - static_cast<uint64_t>(x->abs_phi >= b_abs);
    const double cap =
        std::bit_cast<double>((std::bit_cast<uint64_t>(x->cap) & x_high) | (std::bit_cast<uint64_t>(b_cap) & ~x_high));
    double d = std::fabs(x->lon - b_lon);
    if (__builtin_expect(!(d < 360.0), 0)) d = std::fmod(d, 360.0);  // exact: d itself below 360
    const double e = 360.0 - d;
    const double w = (d < e ? d : e) * kDegToRad;
    const bool near = band & (pole | !(w > cap));
    bool x_first, b_first;
    if constexpr (kIntIds) {
      x_first = near & (x->id < b_id);
      b_first = near & (b_id < x->id);
    } else {
      x_first = near && ids.less(x->row, b);
      b_first = near && ids.less(b, x->row);
    }
    later[n_later] = x->row;
    n_later += x_first;
    earlier[n_earlier] = x->row;
    n_earlier += b_first;
  }
  found.later = n_later;
  found.earlier = n_earlier;
}

// The cull four rows at a time, for CPUs with AVX2 (picked at run time),
// on the grid's columns in arrays of their own. The same IEEE operations on
// the same doubles as scan_cell (no fused multiply-add), so the same
// answers; a group with a longitude difference of 360 degrees or more, and
// the last rows of a cell, go through scan_cell itself.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VARLOX_GEO_AVX2 1

struct GridCols {
  std::vector<double> phi, abs_phi, cap, lon;
  std::vector<int64_t> id;
  std::vector<uint32_t> row;
  explicit GridCols(const std::vector<GridRow>& grid) {
    for (const GridRow& r : grid) {
      phi.push_back(r.phi);
      abs_phi.push_back(r.abs_phi);
      cap.push_back(r.cap);
      lon.push_back(r.lon);
      id.push_back(r.id);
      row.push_back(r.row);
    }
  }
};

__attribute__((target("avx2"), noinline)) void scan_cell_avx2(const GridRow* grid, const GridCols& g,
                                                              std::size_t k, std::size_t end, const GridRow& rb,
                                                              double t, const Ids& ids, uint32_t* later,
                                                              uint32_t* earlier, Found& found) {
  // The rows before b in row order: a prefix of the cell.
  end = static_cast<std::size_t>(std::lower_bound(g.row.data() + k, g.row.data() + end, rb.row) - g.row.data());
  const __m256d sign = _mm256_set1_pd(-0.0), vt = _mm256_set1_pd(t), vh = _mm256_set1_pd(kHalfPi);
  const __m256d v360 = _mm256_set1_pd(360.0), vdeg = _mm256_set1_pd(kDegToRad);
  const __m256d b_phi = _mm256_set1_pd(rb.phi), b_abs = _mm256_set1_pd(rb.abs_phi);
  const __m256d b_cap = _mm256_set1_pd(rb.cap), b_lon = _mm256_set1_pd(rb.lon);
  const __m256d b_x = _mm256_set1_pd(kHalfPi - rb.phi), b_y = _mm256_set1_pd(rb.phi + kHalfPi);
  const __m256i b_id = _mm256_set1_epi64x(rb.id);
  std::size_t n_later = found.later, n_earlier = found.earlier;
  for (; k + 4 <= end; k += 4) {
    const __m256d d = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(g.lon.data() + k), b_lon));
    if (__builtin_expect(_mm256_movemask_pd(_mm256_cmp_pd(d, v360, _CMP_LT_OQ)) != 0xF, 0)) {
      found.later = n_later;
      found.earlier = n_earlier;
      scan_cell<true>(grid + k, grid + k + 4, rb, t, ids, later, earlier, found);
      n_later = found.later;
      n_earlier = found.earlier;
      continue;
    }
    const __m256d phi = _mm256_loadu_pd(g.phi.data() + k);
    // !(x > t), as the scalar tests (NGT is true for unordered operands).
    const __m256d band = _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(phi, b_phi)), vt, _CMP_NGT_UQ);
    const __m256d px = _mm256_add_pd(_mm256_sub_pd(vh, phi), b_x);
    const __m256d py = _mm256_add_pd(_mm256_add_pd(phi, vh), b_y);
    const __m256d pole = _mm256_cmp_pd(_mm256_min_pd(px, py), vt, _CMP_NGT_UQ);  // min: px < py ? px : py
    const __m256d high = _mm256_cmp_pd(_mm256_loadu_pd(g.abs_phi.data() + k), b_abs, _CMP_GE_OQ);
    const __m256d cap = _mm256_blendv_pd(b_cap, _mm256_loadu_pd(g.cap.data() + k), high);
    const __m256d e = _mm256_sub_pd(v360, d);
    const __m256d w = _mm256_mul_pd(_mm256_min_pd(d, e), vdeg);
    const __m256d near = _mm256_and_pd(band, _mm256_or_pd(pole, _mm256_cmp_pd(w, cap, _CMP_NGT_UQ)));
    const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.id.data() + k));
    const int x_first = _mm256_movemask_pd(_mm256_and_pd(near, _mm256_castsi256_pd(_mm256_cmpgt_epi64(b_id, id))));
    const int b_first = _mm256_movemask_pd(_mm256_and_pd(near, _mm256_castsi256_pd(_mm256_cmpgt_epi64(id, b_id))));
    for (int j = 0; j < 4; ++j) {
      const uint32_t r = g.row[k + j];
      later[n_later] = r;
      n_later += (x_first >> j) & 1;
      earlier[n_earlier] = r;
      n_earlier += (b_first >> j) & 1;
    }
  }
  found.later = n_later;
  found.earlier = n_earlier;
  scan_cell<true>(grid + k, grid + end, rb, t, ids, later, earlier, found);
}
#endif

// Cell of a normalised longitude x in [0, 360) among k cells of a strip;
// monotone in x, which is all the window lookups rely on.
inline int64_t lon_cell(double x, double k_per_deg, int64_t k) {
  return std::min<int64_t>(k - 1, static_cast<int64_t>(x * k_per_deg));
}

// The rows a thread of the search takes at least, and the threads it uses
// at most.
constexpr int64_t kRowsPerThread = 1024;
int64_t search_threads() {
  return std::min<int64_t>(8, std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency())));
}

// Per row, a record of values written once and read back in any order,
// kept in blocks that each take whole records: nothing is copied as they
// grow, and no reservation is guessed from a part of the input. The first
// block holds as many values as a record may take (one per row: few pairs
// are found in most inputs), each later one twice as many as the one
// before, up to a fixed size.
class Records {
 public:
  explicit Records(std::size_t rows) : rows_(rows), next_(std::max(kFirstBlock, rows)) {}
  // Room for a record of k <= rows values.
  uint32_t* add(std::size_t k) {
    if (blocks_.empty() || fill_ + k > blocks_.back().size()) {
      blocks_.emplace_back(next_);
      next_ = std::max(std::min(2 * next_, kLastBlock), rows_);
      fill_ = 0;
    }
    uint32_t* p = blocks_.back().data() + fill_;
    fill_ += k;
    return p;
  }

 private:
  static constexpr std::size_t kFirstBlock = std::size_t{1} << 14;
  static constexpr std::size_t kLastBlock = std::size_t{1} << 22;
  std::size_t rows_, next_;
  std::vector<RawArray<uint32_t>> blocks_;
  std::size_t fill_ = 0;  // in the last block
};

// The search proper. The rule is symmetric in its two rows and the id
// order decides the orientation, so every unordered pair is decided once:
// row b meets only the rows before it in row order. The rows are visited
// cell by cell (so that consecutive rows scan the same cells, in cache),
// and each cell holds its rows in row order, so the rows before b are a
// prefix of it. Row b keeps a record of what it found: its partners x
// owning the pair (id x < id b), then the partners it owns itself (id b <
// id x), sorted. A final placement visits the records in row order: row b's
// own pairs are placed first in its run, and each owner's pairs with later
// rows arrive in ascending b, so every run comes out in a-major order.
template <bool kIntIds>
void grid_search(const Ids& ids, const PairRule& rule, const std::vector<GridRow>& rows,
                 const std::vector<double>& lnorm, const std::vector<double>& wdeg,
                 const std::vector<uint32_t>& slot_of, const std::vector<int64_t>& slot_lo,
                 const std::vector<int64_t>& slot_hi, const std::vector<int64_t>& slot_cells,
                 const std::vector<int64_t>& slot_off_base, const std::vector<uint32_t>& cell_off,
                 const std::vector<std::size_t>& cell_of, bool simd, PairRuns& out) {
  const int64_t n = static_cast<int64_t>(rows.size());
  const auto N = static_cast<std::size_t>(n);
  std::vector<GridRow> grid(N);
  {
    std::vector<uint32_t> fill(cell_off);  // per cell: where its next row goes
    for (std::size_t i = 0; i < N; ++i) grid[fill[cell_of[i]]++] = rows[i];
  }
#if defined(VARLOX_GEO_AVX2)
  std::optional<GridCols> cols;
  if (kIntIds && simd && __builtin_cpu_supports("avx2")) cols.emplace(grid);
#else
  (void)simd;
#endif
  std::vector<const uint32_t*> record(N);
  std::vector<uint32_t> later_count(N), earlier_count(N);
  // The rows are independent of each other here: a large grid is searched
  // on a few threads, each for a range of rows, with its own records,
  // scratch and counts. Each range's pairs are then placed by its own
  // thread, after those of the ranges before it: every run keeps its
  // order. The scratch and counts take 16 bytes per row and thread, which
  // bounds the threads of a very large input.
  const int parts = static_cast<int>(std::min<int64_t>(
      {search_threads(), std::max<int64_t>(1, n / kRowsPerThread), std::max<int64_t>(1, (int64_t{1} << 22) / n)}));
  auto row_from = [&](int p) { return N * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts); };
  // The grid positions of each range's rows, in grid order.
  std::vector<uint32_t> positions(N);
  std::vector<std::size_t> part_begin(static_cast<std::size_t>(parts) + 1, 0);
  {
    std::vector<std::size_t> bound(static_cast<std::size_t>(parts) + 1);
    for (int p = 0; p <= parts; ++p) bound[p] = row_from(p);
    auto part_of = [&](uint32_t row) { return std::upper_bound(bound.begin(), bound.end(), row) - bound.begin() - 1; };
    for (std::size_t pos = 0; pos < N; ++pos) ++part_begin[part_of(grid[pos].row) + 1];
    for (int p = 0; p < parts; ++p) part_begin[p + 1] += part_begin[p];
    std::vector<std::size_t> fill(part_begin.begin(), part_begin.end() - 1);
    for (std::size_t pos = 0; pos < N; ++pos) positions[fill[part_of(grid[pos].row)]++] = static_cast<uint32_t>(pos);
  }
  // Per part: its records, and per row the pairs it owns with rows of the
  // range and the pairs it is the second row of, found there (allocated,
  // and so zeroed, by the part's own thread).
  std::vector<Records> stores;
  for (int p = 0; p < parts; ++p) stores.emplace_back(N);
  std::vector<std::vector<uint32_t>> counts(static_cast<std::size_t>(parts) * 2);
  run_parts(parts, [&](int p) {
    Records& records = stores[p];
    counts[2 * p].resize(N);
    counts[2 * p + 1].resize(N);
    uint32_t* const owns = counts[2 * p].data();
    uint32_t* const seconds = counts[2 * p + 1].data();
    // The two lists of a row's partners, left unwritten until used: a row
    // meets every other row at most once, so n entries always suffice, but
    // most rows meet few.
    const auto later_buf = std::make_unique_for_overwrite<uint32_t[]>(N);
    const auto earlier_buf = std::make_unique_for_overwrite<uint32_t[]>(N);
    uint32_t* const later = later_buf.get();
    uint32_t* const earlier = earlier_buf.get();
    for (std::size_t i = part_begin[p]; i < part_begin[p + 1]; ++i) {
      const GridRow& rb = grid[positions[i]];
      const uint32_t b = rb.row;
      Found found;
      auto scan = [&](std::size_t cell) {
#if defined(VARLOX_GEO_AVX2)
        if (cols) {
          scan_cell_avx2(grid.data(), *cols, cell_off[cell], cell_off[cell + 1], rb, rule.t, ids, later, earlier,
                         found);
          return;
        }
#endif
        scan_cell<kIntIds>(grid.data() + cell_off[cell], grid.data() + cell_off[cell + 1], rb, rule.t, ids, later,
                           earlier, found);
      };
      auto scan_cells = [&](std::size_t base, int64_t from, int64_t to) {
        for (int64_t c = from; c < to; ++c) scan(base + static_cast<std::size_t>(c));
      };
      const int64_t s0 = slot_of[b];
      for (int64_t s = slot_lo[s0]; s <= slot_hi[s0]; ++s) {
        const int64_t k = slot_cells[s];
        const auto base = static_cast<std::size_t>(slot_off_base[s]);
        const double w = wdeg[b];
        if (k == 1 || w >= 180.0) {
          scan_cells(base, 0, k);
          continue;
        }
        // The longitude window of the row, split at the wrap as a range of
        // cell numbers that may run below 0 or past k - 1.
        const double per_deg = static_cast<double>(k) / 360.0;
        const double lo = lnorm[b] - w, hi = lnorm[b] + w;
        int64_t c0, c1;
        if (lo < 0.0) {
          c0 = lon_cell(lo + 360.0, per_deg, k) - k;
          c1 = lon_cell(hi, per_deg, k);
        } else if (hi >= 360.0) {
          c0 = lon_cell(lo, per_deg, k);
          c1 = lon_cell(hi - 360.0, per_deg, k) + k;
        } else {
          c0 = lon_cell(lo, per_deg, k);
          c1 = lon_cell(hi, per_deg, k);
        }
        if (c1 - c0 + 1 >= k) {
          scan_cells(base, 0, k);
        } else if (c0 < 0) {
          scan_cells(base, c0 + k, k);
          scan_cells(base, 0, c1 + 1);
        } else if (c1 >= k) {
          scan_cells(base, c0, k);
          scan_cells(base, 0, c1 - k + 1);
        } else {
          scan_cells(base, c0, c1 + 1);
        }
      }
      // Cells hold their rows in row order, but a window spans several
      // cells and strips: restore the ascending order of b's earlier
      // partners.
      const std::size_t n_later = found.later, n_earlier = found.earlier;
      std::sort(earlier, earlier + n_earlier);
      for (std::size_t j = 0; j < n_later; ++j) ++owns[later[j]];
      for (std::size_t j = 0; j < n_earlier; ++j) ++seconds[earlier[j]];
      uint32_t* rec = records.add(n_later + n_earlier);
      std::memcpy(rec, later, n_later * sizeof(uint32_t));
      std::memcpy(rec + n_later, earlier, n_earlier * sizeof(uint32_t));
      record[b] = rec;
      later_count[b] = static_cast<uint32_t>(n_later);
      earlier_count[b] = static_cast<uint32_t>(n_earlier);
    }
  });
  // Row x's run: the pairs it found itself (with earlier rows), then those
  // found by later rows, range by range. A part's counts become the offsets
  // in each run where its pairs go.
  std::vector<uint64_t>& start = out.start;
  std::vector<uint32_t>& as_second = out.as_second;
  for (std::size_t x = 0; x < N; ++x) {
    uint32_t owned = earlier_count[x];
    uint32_t seconds = later_count[x];
    for (int p = 0; p < parts; ++p) {
      const uint32_t c = counts[2 * p][x];
      counts[2 * p][x] = owned;
      owned += c;
      seconds += counts[2 * p + 1][x];
    }
    start[x + 1] = start[x] + owned;
    as_second[x] = seconds;
  }
  out.second = RawArray<uint32_t>(start[N]);
  uint32_t* const second = out.second.data();
  run_parts(parts, [&](int p) {
    uint32_t* const at = counts[2 * p].data();
    for (std::size_t b = row_from(p), to = row_from(p + 1); b < to; ++b) {
      const auto ub = static_cast<uint32_t>(b);
      const uint32_t* l = record[b];
      const std::size_t lc = later_count[b], ec = earlier_count[b];
      for (std::size_t j = 0; j < lc; ++j) {
        const uint32_t x = l[j];
        second[start[x] + at[x]++] = ub;
      }
      if (ec > 0) std::memcpy(second + start[b], l + lc, ec * sizeof(uint32_t));
    }
  });
}

}  // namespace

PairRuns pair_candidates(const Ids& ids, const double* lat, const double* lon, int64_t n, double radius_m, bool simd) {
  check_rows(n);
  const PairRule rule(radius_m);
  PairRuns out = no_pairs(n);
  if (n < 2) return out;
  // A negative band admits nothing: |dphi| >= 0 > t drops every pair.
  if (rule.t < 0) return out;

  // The grid applies when the band is a real bound: a finite, moderate
  // radius and coordinates of sane magnitude (so that the rounding slack
  // below dominates every rounding difference). Otherwise visit all pairs.
  bool use_grid = std::isfinite(rule.t) && rule.t < 0.5 && rule.theta > -kEps;
  for (int64_t i = 0; use_grid && i < n; ++i) use_grid = std::fabs(lat[i]) <= 1e6 && std::fabs(lon[i]) <= 1e6;
  if (!use_grid) return pair_candidates_full(ids, lat, lon, n, radius_m);

  const auto N = static_cast<std::size_t>(n);
  std::vector<GridRow> rows(N);
  std::vector<double> lnorm(N);
  double phi_min = std::numeric_limits<double>::infinity();
  double phi_max = -phi_min;
  for (std::size_t i = 0; i < N; ++i) {
    const double p = lat[i] * kDegToRad;
    const double ap = std::fabs(p);
    const double cap = !(kHalfPi > rule.theta + ap) ? std::numeric_limits<double>::infinity()
                                                    : std::asin(std::fmin(rule.s_theta / std::cos(ap), 1.0)) + kEps;
    rows[i] = GridRow{p, ap, cap, lon[i], ids.ints ? ids.ints[i] : 0, static_cast<uint32_t>(i)};
    phi_min = std::min(phi_min, p);
    phi_max = std::max(phi_max, p);
    double l = lon[i] - 360.0 * std::floor(lon[i] / 360.0);
    if (l >= 360.0 || l < 0.0) l = 0.0;
    lnorm[i] = l;
  }
  // A band height h >= the band half-width (slack included), cut into
  // kSplit strips of latitude: the partners of a row lie within kSplit
  // strips of its own (thinner strips scan less of the band than the 3h a
  // strip of height h would).
  constexpr int64_t kSplit = 2;
  const double slack = 1e-9;
  const double strip_h = rule.t + slack * (1.0 + std::fabs(phi_min) + std::fabs(phi_max));
  if ((phi_max - phi_min) / strip_h > 1e15) return pair_candidates_full(ids, lat, lon, n, radius_m);
  const double thin_h = strip_h / kSplit;
  std::vector<int64_t> strip(N);
  int64_t strip_max = 0;
  for (std::size_t i = 0; i < N; ++i) {
    strip[i] = static_cast<int64_t>(std::floor((rows[i].phi - phi_min) / thin_h));
    strip_max = std::max(strip_max, strip[i]);
  }

  // Longitude half-window of each row in degrees, 180 for the whole band:
  // rows near a pole (or whose cap may reach one) are admitted by the pole
  // rules whatever their longitude.
  const double pole_margin = kHalfPi - 2.0 * (rule.t + strip_h) - std::fabs(rule.theta) - 1e-6;
  std::vector<double> wdeg(N, 180.0);
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].abs_phi >= pole_margin) continue;
    const double m_max = rows[i].abs_phi + rule.t + strip_h;  // bounds max(|pa|, |pb|) in the band
    const double cap = rule.theta >= 0 ? std::asin(std::fmin(rule.s_theta / std::cos(m_max), 1.0)) : 0.0;
    wdeg[i] = std::min(180.0, (cap + kEps) / kDegToRad * (1.0 + 1e-9) + 1e-6);
  }

  // Rows ordered by strip, row order kept within a strip: a counting sort
  // when the strip numbers are dense, a comparison sort otherwise.
  std::vector<uint32_t> by_strip(N);
  if (strip_max < 4 * n) {
    std::vector<uint32_t> cnt(static_cast<std::size_t>(strip_max) + 2, 0);
    for (std::size_t i = 0; i < N; ++i) ++cnt[strip[i] + 1];
    for (std::size_t s = 1; s < cnt.size(); ++s) cnt[s] += cnt[s - 1];
    for (std::size_t i = 0; i < N; ++i) by_strip[cnt[strip[i]]++] = static_cast<uint32_t>(i);
  } else {
    for (std::size_t i = 0; i < N; ++i) by_strip[i] = static_cast<uint32_t>(i);
    std::sort(by_strip.begin(), by_strip.end(), [&](uint32_t x, uint32_t y) {
      return strip[x] != strip[y] ? strip[x] < strip[y] : x < y;
    });
  }
  // Occupied strips ("slots") in ascending strip order, with the positions
  // of their rows and the slots within kSplit strips of each (a contiguous
  // run of slots).
  std::vector<uint32_t> slot_of(N);
  std::vector<uint32_t> slot_begin;
  std::vector<int64_t> slot_strip;
  for (std::size_t k = 0; k < N; ++k) {
    const uint32_t i = by_strip[k];
    if (slot_strip.empty() || slot_strip.back() != strip[i]) {
      slot_strip.push_back(strip[i]);
      slot_begin.push_back(static_cast<uint32_t>(k));
    }
    slot_of[i] = static_cast<uint32_t>(slot_strip.size() - 1);
  }
  const auto slots = static_cast<int64_t>(slot_strip.size());
  slot_begin.push_back(static_cast<uint32_t>(N));
  std::vector<int64_t> slot_lo(slots), slot_hi(slots);
  for (int64_t s = 0, lo = 0, hi = 0; s < slots; ++s) {
    while (slot_strip[lo] < slot_strip[s] - kSplit) ++lo;
    if (hi < s) hi = s;
    while (hi + 1 < slots && slot_strip[hi + 1] <= slot_strip[s] + kSplit) ++hi;
    slot_lo[s] = lo;
    slot_hi[s] = hi;
  }

  // Longitude cells per strip, half as wide as the widest window a row of
  // the strip or of its neighbours looks through (so a window spans at most
  // five cells and scans little beyond itself), and no more of them than
  // about twice the strip's rows (so the offsets stay O(n)). The width only
  // bounds the work: the window decides which cells are scanned, the cull
  // which pairs are kept.
  std::vector<double> slot_w(slots, 0.0);
  for (std::size_t i = 0; i < N; ++i) slot_w[slot_of[i]] = std::max(slot_w[slot_of[i]], wdeg[i]);
  std::vector<int64_t> slot_cells(slots), slot_off_base(slots + 1);
  int64_t cells_total = 0;
  for (int64_t s = 0; s < slots; ++s) {
    double w = 0.0;
    for (int64_t r = slot_lo[s]; r <= slot_hi[s]; ++r) w = std::max(w, slot_w[r]);
    const int64_t rows_in = slot_begin[s + 1] - slot_begin[s];
    int64_t k = 1;
    if (w < 120.0) k = static_cast<int64_t>(std::min(720.0 / w, 2.0 * static_cast<double>(rows_in) + 2.0));
    slot_cells[s] = std::max<int64_t>(k, 1);
    slot_off_base[s] = cells_total;
    cells_total += slot_cells[s] + 1;
  }
  slot_off_base[slots] = cells_total;

  // Within each strip a count of the rows per cell: the offsets of every
  // cell in the grid order (rows join their cells during the search).
  std::vector<uint32_t> cell_off(static_cast<std::size_t>(cells_total), 0);
  std::vector<std::size_t> cell_of(N);  // index into cell_off
  for (int64_t s = 0; s < slots; ++s) {
    const int64_t k = slot_cells[s];
    const double per_deg = static_cast<double>(k) / 360.0;
    uint32_t* off = cell_off.data() + slot_off_base[s];
    for (uint32_t p = slot_begin[s]; p < slot_begin[s + 1]; ++p) {
      const uint32_t i = by_strip[p];
      const int64_t c = lon_cell(lnorm[i], per_deg, k);
      cell_of[i] = static_cast<std::size_t>(slot_off_base[s] + c);
      ++off[c + 1];
    }
    off[0] = slot_begin[s];
    for (int64_t c = 1; c <= k; ++c) off[c] += off[c - 1];
  }

  if (ids.ints != nullptr) {
    grid_search<true>(ids, rule, rows, lnorm, wdeg, slot_of, slot_lo, slot_hi, slot_cells, slot_off_base, cell_off,
                      cell_of, simd, out);
  } else {
    grid_search<false>(ids, rule, rows, lnorm, wdeg, slot_of, slot_lo, slot_hi, slot_cells, slot_off_base, cell_off,
                       cell_of, simd, out);
  }
  return out;
}

}  // namespace varlox::derive

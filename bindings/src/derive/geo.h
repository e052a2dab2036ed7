// The geographic helpers' kernels and the column access they share, in plain
// C++ (the Python entry points are in geo_py.cpp).
//
// Input tables arrive as canonical Arrow columns (see table/ingest.h): Int64,
// Float64, Boolean, Utf8 or Decimal128, with no nulls. Outputs share the
// input arrays wherever a column is passed through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "store/large_array.h"
#include "store/value.h"

namespace varlox::derive {

// A refusal of a derive helper; `type_error` selects TypeError over
// ValueError on the Python side.
struct DeriveError {
  bool type_error;
  std::string text;
};

using FieldList = std::vector<std::pair<std::string, store::FieldType>>;

// An input table: field names and types with one canonical array each.
struct Columns {
  FieldList fields;
  std::vector<arrow::ArrayPtr> arrays;
  int64_t rows = 0;
};

// Index of the first field named exactly `name`; the missing-column error
// otherwise.
std::size_t col_index(std::string_view label, const FieldList& fields, std::string_view name);

// A numeric column as doubles: Float64 data is borrowed from the array,
// integers are converted into owned storage.
class Doubles {
 public:
  Doubles() = default;
  Doubles(const Doubles&) = delete;
  Doubles& operator=(const Doubles&) = delete;
  Doubles(Doubles&& o) noexcept { *this = std::move(o); }
  Doubles& operator=(Doubles&& o) noexcept {
    keep_ = std::move(o.keep_);
    owned_ = std::move(o.owned_);
    size_ = o.size_;
    data_ = keep_ ? o.data_ : owned_.data();  // owned storage moved with the vector
    return *this;
  }
  const double* data() const { return data_; }
  int64_t size() const { return size_; }
  double operator[](int64_t i) const { return data_[i]; }

 private:
  friend Doubles numeric_col(std::string_view, std::string_view, const arrow::ArrayPtr&);
  arrow::ArrayPtr keep_;
  std::vector<double> owned_;
  const double* data_ = nullptr;
  int64_t size_ = 0;
};

// The numeric read: Int64 to the nearest double, Float64 as it is; any other
// column fails on its first value (TypeError "expected a numeric column").
Doubles numeric_col(std::string_view label, std::string_view name, const arrow::ArrayPtr& a);

// The numeric read plus the finiteness check (ValueError naming the row).
Doubles coord_col(std::string_view label, std::string_view name, const arrow::ArrayPtr& a);

// ValueError when an input field is named `out`.
void reject_out_collision(std::string_view label, const FieldList& fields, std::string_view out);

struct ExtraColumn {
  std::string name;
  arrow::ArrayPtr array;
};

// The input columns (shared) followed by the extra columns, every field
// non-nullable. TypeError for a decimal input column; ValueError when the
// batch cannot be assembled.
arrow::RecordBatch batch_with(std::string_view label, const Columns& in, std::vector<ExtraColumn> extra);

// Great-circle distances in whole metres (half away from zero) on the sphere
// of radius 6,371,000 m, one per row, coordinates in degrees. Large inputs
// are computed on a few threads (each row exactly as the single pass would).
void haversine_m(const double* lat1, const double* lon1, const double* lat2, const double* lon2, int64_t n,
                 int64_t* out);

// Runs fn(part) for every part in [0, parts) on as many threads, part 0 on
// the calling one (and any part whose thread cannot be started). The first
// exception of a part is rethrown once all have finished.
void run_parts(int parts, const std::function<void(int)>& fn);

// The ids of the candidate search: integers or texts (not both).
struct Ids {
  const int64_t* ints = nullptr;         // when the id column is Int64
  const arrow::Array* texts = nullptr;   // when it is Utf8
  bool less(int64_t a, int64_t b) const;
};

// An uninitialised array of a trivially copyable T on memory of its own,
// in whole huge pages when large: the placement of the candidate pairs
// writes one at scattered places, where 4 KiB pages would cost a page-table
// walk for most writes.
template <class T>
class RawArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  RawArray() = default;
  explicit RawArray(std::size_t n) : p_(n ? store::LargeArrayAlloc<T>().allocate(n) : nullptr), n_(n) {}
  RawArray(const RawArray&) = delete;
  RawArray& operator=(const RawArray&) = delete;
  RawArray(RawArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  RawArray& operator=(RawArray&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~RawArray() { release(); }
  T* data() { return p_; }
  const T* data() const { return p_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }

 private:
  void release() {
    if (p_ != nullptr) store::LargeArrayAlloc<T>().deallocate(p_, n_);
  }
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

// Row pairs (a, b), for tests and benchmarks.
using PairList = std::vector<std::pair<uint32_t, uint32_t>>;

// The candidate pairs grouped by their first row: row a's second rows are
// second[start[a]] .. second[start[a + 1] - 1], in list order. With the
// count of pairs each row is the second row of, the writers of the output
// columns size every buffer before writing it.
struct PairRuns {
  std::vector<uint64_t> start;  // rows + 1 entries
  RawArray<uint32_t> second;
  std::vector<uint32_t> as_second;  // per row

  uint64_t size() const { return start.empty() ? 0 : start.back(); }
  int64_t rows() const { return start.empty() ? 0 : static_cast<int64_t>(start.size()) - 1; }
  PairList pairs() const;
};

// Candidate pairs (row a, row b) within `radius_m`, in the order of the
// a-major visit of all n x n row pairs. Computed on a grid of latitude
// strips and longitude cells sized by the radius where the radius bounds the
// band, by the full visit otherwise; both give the same pairs in the same
// order. A large grid is searched on a few threads, each for a range of
// rows; the result does not depend on their number. `simd` lets the search
// use the vector instructions of the CPU it runs on (the same result
// either way).
PairRuns pair_candidates(const Ids& ids, const double* lat, const double* lon, int64_t n, double radius_m,
                         bool simd = true);
// The same by the full n x n visit (the reference the grid must equal).
PairRuns pair_candidates_full(const Ids& ids, const double* lat, const double* lon, int64_t n, double radius_m);

}  // namespace varlox::derive

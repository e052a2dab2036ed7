// Python entry points of the geographic helpers: argument conversion, the
// ingest of the input table, and the caller's state dict of derive_closing.
#include "derive_py/geo_py.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arrow/builder.h"
#include "derive/geo.h"
#include "store/value_text.h"
#include "table/ingest.h"
#include "table/table_py.h"

namespace varlox::py {

namespace {

constexpr const char* kHaversine = "derive.haversine";
constexpr const char* kPairs = "derive.pair_candidates";
constexpr const char* kClosing = "derive.closing";

[[noreturn]] void raise_derive(const derive::DeriveError& e) {
  raise(e.type_error ? PyExc_TypeError : PyExc_ValueError, e.text);
}

derive::Columns read_table(const char* label, PyObject* data) {
  IngestedColumns in = ingest_columns(label, data, nullptr);
  derive::Columns c;
  c.fields = std::move(in.fields);
  c.arrays = std::move(in.columns);
  c.rows = in.rows;
  return c;
}

// Runs `f`, mapping derive refusals to Python exceptions.
template <class F>
PyObject* run(F&& f) {
  return guard([&]() -> PyObject* {
    try {
      return f();
    } catch (const derive::DeriveError& e) {
      raise_derive(e);
    }
  });
}

// ---- derive_haversine -------------------------------------------------------

PyObject* derive_haversine(PyObject*, PyObject* args, PyObject* kwargs) {
  return run([&]() -> PyObject* {
    static const char* kw[] = {"data", "lat1", "lon1", "lat2", "lon2", "out", nullptr};
    PyObject* data = nullptr;
    PyObject *lat1 = nullptr, *lon1 = nullptr, *lat2 = nullptr, *lon2 = nullptr, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|UUUUU:derive_haversine", const_cast<char**>(kw), &data, &lat1,
                                     &lon1, &lat2, &lon2, &out)) {
      throw PyErrAlready{};
    }
    auto name = [](PyObject* o, const char* dflt) { return std::string(o ? utf8(o) : std::string_view(dflt)); };
    const std::string n_lat1 = name(lat1, "lat1"), n_lon1 = name(lon1, "lon1");
    const std::string n_lat2 = name(lat2, "lat2"), n_lon2 = name(lon2, "lon2"), n_out = name(out, "dist_m");

    derive::Columns in = read_table(kHaversine, data);
    derive::reject_out_collision(kHaversine, in.fields, n_out);
    derive::Doubles c[4];
    const std::string* names[4] = {&n_lat1, &n_lon1, &n_lat2, &n_lon2};
    for (int k = 0; k < 4; ++k) {
      std::size_t i = derive::col_index(kHaversine, in.fields, *names[k]);
      c[k] = derive::coord_col(kHaversine, *names[k], in.arrays[i]);
    }
    const int64_t n = in.rows;
    arrow::Buffer vals = arrow::Buffer::allocate_zeroed(n * 8);
    {
      // The kernel touches no Python object: let other threads run.
      PyThreadState* ts = PyEval_SaveThread();
      try {
        derive::haversine_m(c[0].data(), c[1].data(), c[2].data(), c[3].data(), n,
                            reinterpret_cast<int64_t*>(const_cast<uint8_t*>(vals.data())));
      } catch (...) {
        PyEval_RestoreThread(ts);
        throw;
      }
      PyEval_RestoreThread(ts);
    }
    arrow::ArrayPtr dist = arrow::Array::make(arrow::DataType::int64(), n, 0, {arrow::Buffer(), vals});
    return make_table(derive::batch_with(kHaversine, in, {{n_out, dist}})).release();
  });
}

// ---- derive_pair_candidates -------------------------------------------------

// An owned, 64-byte aligned buffer of `size` bytes that the caller writes in
// full: only the padding past them is zeroed (the output columns run to
// hundreds of megabytes, and zeroing them first costs a pass of its own).
// `slack` more bytes may be scribbled on past `size`; the caller zeroes them
// again. Ordinary pages: a huge page is cheaper to fault in only while it is
// warm, and memory freed a while ago (handed back to a hypervisor, say) can
// take ten times as long to touch in whole huge pages.
arrow::Buffer buffer_to_fill(int64_t size, int64_t slack = 0) {
  const std::size_t n = (static_cast<std::size_t>(size + slack == 0 ? 1 : size + slack) + 63) & ~std::size_t{63};
  void* p = ::operator new(n, std::align_val_t{64});
  std::shared_ptr<const void> owner = arrow::own_aligned(p);
  std::memset(static_cast<char*>(p) + size, 0, n - static_cast<std::size_t>(size));
  return arrow::Buffer(static_cast<const uint8_t*>(p), size, std::move(owner));
}

template <class T>
T* writable(const arrow::Buffer& b) {
  return reinterpret_cast<T*>(const_cast<uint8_t*>(b.data()));
}

// A Utf8 column of `rows` texts taking `bytes` bytes, written in place
// through off() and data(). Text past the 32-bit offsets fails as the string
// builder does, before anything is written.
struct TextColumn {
  static constexpr int64_t kSlack = 24;  // bytes a writer may scribble on past the end
  arrow::Buffer offsets, bytes;
  int64_t rows, size;
  TextColumn(int64_t rows_, int64_t bytes_) : rows(rows_), size(bytes_) {
    if (bytes_ > std::numeric_limits<int32_t>::max()) {
      throw arrow::Error("Invalid argument error: string data exceeds the 2 GiB limit of Utf8 offsets");
    }
  }
  void allocate() {
    offsets = buffer_to_fill((rows + 1) * 4);
    bytes = buffer_to_fill(size, kSlack);
    writable<int32_t>(offsets)[0] = 0;
  }
  int32_t* off() const { return writable<int32_t>(offsets); }
  char* data() const { return writable<char>(bytes); }
  arrow::ArrayPtr finish() {
    std::memset(data() + size, 0, kSlack);
    return arrow::Array::make(arrow::DataType::utf8(), rows, 0, {arrow::Buffer(), offsets, bytes});
  }
};

// What the output of a pair takes of one of its rows with integer ids, on
// one cache line: the second rows of a run are read at scattered places.
// The id's decimal text is followed by the bar of the key, and copied whole:
// a constant-size copy is a couple of moves, and the bytes past the text
// are overwritten next.
constexpr int64_t kSlot = 24;  // an int64 in decimal takes at most 20 bytes, and the bar one more
static_assert(TextColumn::kSlack >= kSlot);

struct alignas(64) IntRowCard {
  int64_t id;
  double lat, lon;
  uint32_t len;       // of the decimal text
  char text[kSlot];   // the text, '|', then anything
};

// The output columns of the pairs, in the order of `runs`: for integer ids
// both id columns are Int64 (filled along with the coordinates), for text
// ids they are Utf8; the key column "{id_a}|{id_b}" follows them.
struct PairColumns {
  int64_t m;
  arrow::Buffer id_a, lat_a, lon_a, id_b, lat_b, lon_b;
  std::optional<TextColumn> text_a, text_b;
  std::optional<TextColumn> key;
};

// The output columns are written on a few threads, each a range of whole
// runs (its text columns start where the previous ranges' bytes end): a
// fresh buffer costs a page fault per 4 KiB, the larger part of writing it,
// and faults on several threads overlap.
constexpr int64_t kPairsPerThread = int64_t{1} << 20;

struct WriteParts {
  int parts;
  std::vector<int64_t> row;  // part p writes the runs of rows row[p] .. row[p + 1] - 1
};

WriteParts write_parts(const derive::PairRuns& runs) {
  const auto m = static_cast<int64_t>(runs.size());
  const int64_t hw = std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()));
  WriteParts w;
  w.parts = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>({hw, 8, m / kPairsPerThread})));
  w.row.resize(static_cast<std::size_t>(w.parts) + 1);
  for (int p = 0; p <= w.parts; ++p) {
    const uint64_t target = static_cast<uint64_t>(m / w.parts * p + (p == w.parts ? m % w.parts : 0));
    w.row[p] = std::lower_bound(runs.start.begin(), runs.start.end() - 1, target) - runs.start.begin();
  }
  w.row[w.parts] = runs.rows();
  return w;
}

PairColumns write_pair_columns(const derive::Ids& ids, const double* lat, const double* lon, int64_t n,
                               const derive::PairRuns& runs) {
  PairColumns c;
  const int64_t m = c.m = static_cast<int64_t>(runs.size());
  const uint64_t* start = runs.start.data();
  const uint32_t* second = runs.second.data();
  const uint32_t* as_second = runs.as_second.data();
  // Every text's length times the pairs it takes part in: the byte counts
  // of the text columns, exact before anything is written.
  auto text_bytes = [&](auto&& len) {
    int64_t first = 0, other = 0;
    for (int64_t r = 0; r < n; ++r) {
      first += static_cast<int64_t>(len(r)) * static_cast<int64_t>(start[r + 1] - start[r]);
      other += static_cast<int64_t>(len(r)) * static_cast<int64_t>(as_second[r]);
    }
    return std::pair{first, other};
  };
  // The bytes of the second rows' texts in the runs of rows [from, to).
  auto second_bytes = [&](auto&& len, int64_t from, int64_t to) {
    int64_t sum = 0;
    for (uint64_t k = start[from]; k < start[to]; ++k) sum += static_cast<int64_t>(len(second[k]));
    return sum;
  };
  auto fresh8 = [&](arrow::Buffer& b) { b = buffer_to_fill(m * 8); };
  const WriteParts w = write_parts(runs);
  std::vector<int64_t> part_bytes(static_cast<std::size_t>(w.parts) + 1, 0);
  if (ids.ints != nullptr) {
    std::vector<IntRowCard> cards(static_cast<std::size_t>(n));
    for (int64_t r = 0; r < n; ++r) {
      IntRowCard& k = cards[r];
      k.id = ids.ints[r];
      k.lat = lat[r];
      k.lon = lon[r];
      std::memset(k.text, 0, sizeof k.text);
      k.len = static_cast<uint32_t>(std::to_chars(k.text, k.text + sizeof k.text, k.id).ptr - k.text);
      k.text[k.len] = '|';
    }
    auto len = [&](int64_t r) { return cards[r].len; };
    const auto [first, other] = text_bytes(len);
    c.key.emplace(m, first + other + m);
    fresh8(c.id_a);
    fresh8(c.lat_a);
    fresh8(c.lon_a);
    fresh8(c.id_b);
    fresh8(c.lat_b);
    fresh8(c.lon_b);
    c.key->allocate();
    int64_t* ia = writable<int64_t>(c.id_a);
    double* la = writable<double>(c.lat_a);
    double* oa = writable<double>(c.lon_a);
    int64_t* ib = writable<int64_t>(c.id_b);
    double* lb = writable<double>(c.lat_b);
    double* ob = writable<double>(c.lon_b);
    int32_t* off = c.key->off();
    char* out = c.key->data();
    if (w.parts > 1) {
      derive::run_parts(w.parts, [&](int p) {
        int64_t sum = second_bytes(len, w.row[p], w.row[p + 1]);
        for (int64_t a = w.row[p]; a < w.row[p + 1]; ++a) {
          sum += static_cast<int64_t>(start[a + 1] - start[a]) * (cards[a].len + 1);
        }
        part_bytes[p + 1] = sum;
      });
      for (int p = 0; p < w.parts; ++p) part_bytes[p + 1] += part_bytes[p];
    }
    derive::run_parts(w.parts, [&](int p) {
      auto at = static_cast<int32_t>(part_bytes[p]);
      // The whole-slot copies run past a key; within the last two slots of
      // the range that would reach the next range's keys, written
      // meanwhile by another thread, so the copies there are exact.
      const int64_t fast_end = p + 1 == w.parts ? c.key->size : part_bytes[p + 1] - 2 * kSlot;
      for (int64_t a = w.row[p]; a < w.row[p + 1]; ++a) {
        const uint64_t s = start[a], e = start[a + 1];
        if (s == e) continue;
        const IntRowCard& ka = cards[a];
        std::fill(ia + s, ia + e, ka.id);
        std::fill(la + s, la + e, ka.lat);
        std::fill(oa + s, oa + e, ka.lon);
        const int32_t step_a = static_cast<int32_t>(ka.len) + 1;
        for (uint64_t k = s; k < e; ++k) {
          const IntRowCard& kb = cards[second[k]];
          ib[k] = kb.id;
          lb[k] = kb.lat;
          ob[k] = kb.lon;
          if (at < fast_end) {
            std::memcpy(out + at, ka.text, kSlot);
            at += step_a;
            std::memcpy(out + at, kb.text, kSlot);
          } else {
            std::memcpy(out + at, ka.text, static_cast<std::size_t>(step_a));
            at += step_a;
            std::memcpy(out + at, kb.text, kb.len);
          }
          at += static_cast<int32_t>(kb.len);
          off[k + 1] = at;
        }
      }
    });
    return c;
  }
  const arrow::Array& texts = *ids.texts;
  auto len = [&](int64_t r) { return texts.str(r).size(); };
  const auto [first, other] = text_bytes(len);
  c.key.emplace(m, first + other + m);
  c.text_a.emplace(m, first);
  c.text_b.emplace(m, other);
  fresh8(c.lat_a);
  fresh8(c.lon_a);
  fresh8(c.lat_b);
  fresh8(c.lon_b);
  c.text_a->allocate();
  c.text_b->allocate();
  c.key->allocate();
  double* la = writable<double>(c.lat_a);
  double* oa = writable<double>(c.lon_a);
  double* lb = writable<double>(c.lat_b);
  double* ob = writable<double>(c.lon_b);
  int32_t *off_a = c.text_a->off(), *off_b = c.text_b->off(), *off_k = c.key->off();
  char *out_a = c.text_a->data(), *out_b = c.text_b->data(), *out_k = c.key->data();
  // Per part the bytes of the first and of the second rows' texts.
  std::vector<int64_t> part_a(static_cast<std::size_t>(w.parts) + 1, 0);
  if (w.parts > 1) {
    derive::run_parts(w.parts, [&](int p) {
      int64_t sum = 0;
      for (int64_t a = w.row[p]; a < w.row[p + 1]; ++a) {
        sum += static_cast<int64_t>(start[a + 1] - start[a]) * static_cast<int64_t>(len(a));
      }
      part_a[p + 1] = sum;
      part_bytes[p + 1] = second_bytes(len, w.row[p], w.row[p + 1]);
    });
    for (int p = 0; p < w.parts; ++p) {
      part_a[p + 1] += part_a[p];
      part_bytes[p + 1] += part_bytes[p];
    }
  }
  derive::run_parts(w.parts, [&](int p) {
    auto at_a = static_cast<int32_t>(part_a[p]);
    auto at_b = static_cast<int32_t>(part_bytes[p]);
    auto at_k = static_cast<int32_t>(part_a[p] + part_bytes[p] + static_cast<int64_t>(start[w.row[p]]));
    for (int64_t a = w.row[p]; a < w.row[p + 1]; ++a) {
      const uint64_t s = start[a], e = start[a + 1];
      if (s == e) continue;
      std::fill(la + s, la + e, lat[a]);
      std::fill(oa + s, oa + e, lon[a]);
      const std::string_view ta = texts.str(a);
      const auto len_a = static_cast<int32_t>(ta.size());
      for (uint64_t k = s; k < e; ++k) {
        const uint32_t b = second[k];
        lb[k] = lat[b];
        ob[k] = lon[b];
        const std::string_view tb = texts.str(b);
        const auto len_b = static_cast<int32_t>(tb.size());
        std::memcpy(out_a + at_a, ta.data(), ta.size());
        off_a[k + 1] = at_a += len_a;
        std::memcpy(out_b + at_b, tb.data(), tb.size());
        off_b[k + 1] = at_b += len_b;
        std::memcpy(out_k + at_k, ta.data(), ta.size());
        at_k += len_a;
        out_k[at_k++] = '|';
        std::memcpy(out_k + at_k, tb.data(), tb.size());
        off_k[k + 1] = at_k += len_b;
      }
    }
  });
  return c;
}

PyObject* derive_pair_candidates(PyObject*, PyObject* args, PyObject* kwargs) {
  return run([&]() -> PyObject* {
    static const char* kw[] = {"data", "id", "lat", "lon", "radius_m", nullptr};
    PyObject* data = nullptr;
    PyObject *id = nullptr, *lat = nullptr, *lon = nullptr;
    double radius_m = 25000.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|UUUd:derive_pair_candidates", const_cast<char**>(kw), &data,
                                     &id, &lat, &lon, &radius_m)) {
      throw PyErrAlready{};
    }
    const std::string n_id(id ? utf8(id) : "id"), n_lat(lat ? utf8(lat) : "lat"), n_lon(lon ? utf8(lon) : "lon");

    derive::Columns in = read_table(kPairs, data);
    const std::size_t ii = derive::col_index(kPairs, in.fields, n_id);
    const store::FieldType idt = in.fields[ii].second;
    if (idt.kind != store::FieldType::Kind::I64 && idt.kind != store::FieldType::Kind::Str) {
      throw derive::DeriveError{true, std::string(kPairs) + "." + n_id + ": id column must be utf8 or int64, got " +
                                          store::debug(idt)};
    }
    derive::Doubles la = derive::coord_col(kPairs, n_lat, in.arrays[derive::col_index(kPairs, in.fields, n_lat)]);
    derive::Doubles lo = derive::coord_col(kPairs, n_lon, in.arrays[derive::col_index(kPairs, in.fields, n_lon)]);
    const arrow::ArrayPtr& id_arr = in.arrays[ii];
    derive::Ids ids;
    if (idt.kind == store::FieldType::Kind::I64) {
      ids.ints = id_arr->values<int64_t>();
    } else {
      ids.texts = id_arr.get();
    }
    PairColumns out;
    {
      // The search and the writing touch no Python object: let other
      // threads run.
      PyThreadState* ts = PyEval_SaveThread();
      try {
        const derive::PairRuns runs = derive::pair_candidates(ids, la.data(), lo.data(), in.rows, radius_m);
        out = write_pair_columns(ids, la.data(), lo.data(), in.rows, runs);
      } catch (...) {
        PyEval_RestoreThread(ts);
        throw;
      }
      PyEval_RestoreThread(ts);
    }
    const int64_t m = out.m;
    auto fixed = [&](arrow::DataType t, arrow::Buffer& values) {
      return arrow::Array::make(std::move(t), m, 0, {arrow::Buffer(), values});
    };
    auto id_col = [&](arrow::Buffer& values, std::optional<TextColumn>& text) {
      return text ? text->finish() : fixed(arrow::DataType::int64(), values);
    };
    const arrow::DataType id_type = ids.ints ? arrow::DataType::int64() : arrow::DataType::utf8();
    arrow::Schema schema = {
        {n_id + "_a", id_type, false, {}},  {n_lat + "_a", arrow::DataType::float64(), false, {}},
        {n_lon + "_a", arrow::DataType::float64(), false, {}}, {n_id + "_b", id_type, false, {}},
        {n_lat + "_b", arrow::DataType::float64(), false, {}}, {n_lon + "_b", arrow::DataType::float64(), false, {}},
        {"key", arrow::DataType::utf8(), false, {}},
    };
    std::vector<arrow::ArrayPtr> cols = {id_col(out.id_a, out.text_a),
                                         fixed(arrow::DataType::float64(), out.lat_a),
                                         fixed(arrow::DataType::float64(), out.lon_a),
                                         id_col(out.id_b, out.text_b),
                                         fixed(arrow::DataType::float64(), out.lat_b),
                                         fixed(arrow::DataType::float64(), out.lon_b),
                                         out.key->finish()};
    arrow::RecordBatch batch;
    try {
      batch = arrow::RecordBatch::make(std::move(schema), std::move(cols), m);
    } catch (const arrow::Error& e) {
      throw derive::DeriveError{false, std::string(kPairs) + ": arrow batch build failed: " + e.what()};
    }
    return make_table(std::move(batch)).release();
  });
}

// ---- derive_closing ---------------------------------------------------------

// A state value (dist, epoch_ts): a tuple of exactly two items, the first
// convertible to a double and the second to a signed 64-bit integer. Runs
// the items' conversion hooks (user code).
bool read_entry(PyObject* v, double& dist, int64_t& t) {
  if (!PyTuple_Check(v) || PyTuple_Size(v) != 2) return false;
  Ref a = Ref::borrow(PyTuple_GetItem(v, 0));
  Ref b = Ref::borrow(PyTuple_GetItem(v, 1));
  dist = PyFloat_AsDouble(a.get());
  if (dist == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  long long x = PyLong_AsLongLong(b.get());
  if (x == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  t = x;
  return true;
}

[[noreturn]] void bad_state() {
  raise(PyExc_ValueError, std::string(kClosing) + ": state values must be (dist, epoch_ts) tuples");
}

PyObject* derive_closing(PyObject*, PyObject* args, PyObject* kwargs) {
  return run([&]() -> PyObject* {
    static const char* kw[] = {"state", "ts", "data", "key", "dist", "ttl_ms", "out", nullptr};
    PyObject* state = nullptr;
    long long ts = 0, ttl = 60000;
    PyObject* data = nullptr;
    PyObject *key = nullptr, *dist = nullptr, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!LO|UULU:derive_closing", const_cast<char**>(kw), &PyDict_Type,
                                     &state, &ts, &data, &key, &dist, &ttl, &out)) {
      throw PyErrAlready{};
    }
    const std::string n_key(key ? utf8(key) : "key"), n_dist(dist ? utf8(dist) : "dist_m"),
        n_out(out ? utf8(out) : "closing");
    Ref state_ref = Ref::borrow(state);
    // The horizon, wrapping like the signed 64-bit arithmetic it stands for.
    const auto horizon = static_cast<int64_t>(static_cast<uint64_t>(ts) - static_cast<uint64_t>(ttl));

    // Everything that can be checked is checked before the caller's dict is
    // changed, in the order the errors are reported: the sweep's visit, the
    // input table and its columns, the state entries the rows will read, and
    // the output columns. Only then are the expired entries deleted and the
    // rows written. All iteration runs over snapshots holding their own
    // references, since conversion hooks of the caller's objects may change
    // the dict meanwhile.
    Ref items = Ref::check(PyDict_Items(state));
    std::vector<Ref> expired;
    for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
      Ref item = Ref::borrow(PyList_GetItem(items.get(), i));
      Ref k = Ref::borrow(PyTuple_GetItem(item.get(), 0));
      Ref v = Ref::borrow(PyTuple_GetItem(item.get(), 1));
      double d;
      int64_t t;
      if (!read_entry(v.get(), d, t)) bad_state();
      if (t > ts) {
        raise(PyExc_ValueError, std::string(kClosing) + ": epoch ts went backwards (state holds t=" +
                                    std::to_string(t) + " > ts=" + std::to_string(ts) +
                                    ") — epochs must be monotonic; rebuild the state for out-of-order replay");
      }
      if (t < horizon) expired.push_back(k);
    }

    derive::Columns in = read_table(kClosing, data);
    derive::reject_out_collision(kClosing, in.fields, n_out);
    const std::size_t ki = derive::col_index(kClosing, in.fields, n_key);
    if (in.fields[ki].second.kind != store::FieldType::Kind::Str) {
      throw derive::DeriveError{true, std::string(kClosing) + "." + n_key + ": key column must be utf8, got " +
                                          store::debug(in.fields[ki].second)};
    }
    const std::size_t di = derive::col_index(kClosing, in.fields, n_dist);
    derive::Doubles dists = derive::numeric_col(kClosing, n_dist, in.arrays[di]);
    const bool int_dist = in.arrays[di]->type().id == arrow::TypeId::Int64;
    const arrow::Array& keys = *in.arrays[ki];
    const int64_t n = in.rows;

    std::vector<Ref> key_objs;
    key_objs.reserve(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) key_objs.push_back(str(keys.str(i)));
    {
      Ref expired_set = Ref::check(PySet_New(nullptr));
      for (const Ref& k : expired) check_rc(PySet_Add(expired_set.get(), k.get()));
      Ref seen = Ref::check(PySet_New(nullptr));
      for (const Ref& k : key_objs) {
        if (check_rc(PySet_Contains(seen.get(), k.get()))) continue;
        check_rc(PySet_Add(seen.get(), k.get()));
        if (check_rc(PySet_Contains(expired_set.get(), k.get()))) continue;
        Ref entry = Ref::borrow(PyDict_GetItemWithError(state, k.get()));
        if (!entry) {
          if (PyErr_Occurred()) throw PyErrAlready{};
          continue;
        }
        double d;
        int64_t t;
        if (!read_entry(entry.get(), d, t)) bad_state();
      }
    }
    // The output is assembled now (it does not depend on the flags' values
    // beyond their column), so a decimal input column is refused up front.
    for (const auto& f : in.fields) {
      if (f.second.is_dec()) {
        throw derive::DeriveError{true, std::string(kClosing) + "." + f.first +
                                            ": decimal columns are outside the derive v1 subset — cast first"};
      }
    }

    for (const Ref& k : expired) check_rc(PyDict_DelItem(state, k.get()));

    Ref ts_obj = Ref::check(PyLong_FromLongLong(ts));
    arrow::BooleanBuilder flags;
    flags.reserve(n);
    for (int64_t i = 0; i < n; ++i) {
      PyObject* k = key_objs[static_cast<std::size_t>(i)].get();
      Ref entry = Ref::borrow(PyDict_GetItemWithError(state, k));
      bool flag = false;
      if (entry) {
        double prev;
        int64_t t;
        if (!read_entry(entry.get(), prev, t)) bad_state();
        flag = prev > dists[i];
      } else if (PyErr_Occurred()) {
        throw PyErrAlready{};
      }
      Ref dist_obj = int_dist ? Ref::check(PyLong_FromLongLong(in.arrays[di]->values<int64_t>()[i]))
                              : Ref::check(PyFloat_FromDouble(dists[i]));
      Ref tup = Ref::check(PyTuple_Pack(2, dist_obj.get(), ts_obj.get()));
      check_rc(PyDict_SetItem(state, k, tup.get()));
      flags.append(flag);
    }
    return make_table(derive::batch_with(kClosing, in, {{n_out, flags.finish()}})).release();
  });
}

PyMethodDef haversine_def = {
    "derive_haversine", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&derive_haversine)),
    METH_VARARGS | METH_KEYWORDS,
    "derive_haversine(data, lat1=\"lat1\", lon1=\"lon1\", lat2=\"lat2\", lon2=\"lon2\", out=\"dist_m\")\n--\n\n"
    "Append the great-circle distance between (lat1, lon1) and (lat2, lon2),\n"
    "given in degrees, to every row of `data`. The four coordinate columns\n"
    "are read as Float64 (integer columns widen); the result holds the input\n"
    "columns followed by `out`, an Int64 column of metres rounded half away\n"
    "from zero, measured on the sphere of radius 6_371_000 m."};

PyMethodDef pairs_def = {
    "derive_pair_candidates", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&derive_pair_candidates)),
    METH_VARARGS | METH_KEYWORDS,
    "derive_pair_candidates(data, id=\"id\", lat=\"lat\", lon=\"lon\", radius_m=25000.0)\n--\n\n"
    "Candidate pairs of rows that may lie within `radius_m` metres of each\n"
    "other: the cross join of the rows deduplicated to a < b by id, pruned\n"
    "without ever dropping a pair whose great-circle distance is at most the\n"
    "radius (false positives remain; filter them with derive_haversine).\n"
    "With theta = radius_m / EARTH_R as a central angle, a pair is kept when\n"
    "its latitudes differ by at most theta, or when the cap may reach over a\n"
    "pole, or when its wrapped longitude difference is within the cap's\n"
    "half-width at the higher latitude; comparisons are inclusive with a\n"
    "small floating-point slack. NaN and infinite coordinates are refused.\n"
    "Ids are expected to be unique (a duplicated id never pairs with\n"
    "itself). Output columns: {id}_a, {lat}_a, {lon}_a, {id}_b, {lat}_b,\n"
    "{lon}_b and key (\"{id_a}|{id_b}\"), rows in a-major row order."};

PyMethodDef closing_def = {
    "derive_closing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&derive_closing)),
    METH_VARARGS | METH_KEYWORDS,
    "derive_closing(state, ts, data, key=\"key\", dist=\"dist_m\", ttl_ms=60000, out=\"closing\")\n--\n\n"
    "Flag, per row, whether the distance of its `key` is closing in. The\n"
    "TTL'd state is the caller's dict from key to (dist, epoch_ts); nothing\n"
    "is held in module globals, so a replay rebuilds it from the raw epoch\n"
    "sequence. Every call first sweeps the entries older than `ttl_ms`, so\n"
    "call it once per epoch, even for an empty batch. Within a batch, rows\n"
    "update the state in row order, so a key seen twice compares against\n"
    "its earlier row. `out` (bool) is true exactly when the key was seen\n"
    "within the TTL horizon at a strictly greater distance."};

}  // namespace

PyMethodDef* derive_haversine_def() { return &haversine_def; }
PyMethodDef* derive_pair_candidates_def() { return &pairs_def; }
PyMethodDef* derive_closing_def() { return &closing_def; }

}  // namespace varlox::py

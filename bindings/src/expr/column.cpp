/*
 * Provides the memory and the basic operations for kernel columns. A ColumnBuilder fills blocks
 * owned by a shared Storage, and its finish step turns them into a column that keeps that Storage
 * alive; when the last owner goes, the blocks return to a locked pool or to the heap. Filtering
 * takes two steps: a boolean column becomes a Mask with its kept rows counted, then that mask
 * packs the kept rows of other columns. Bitmaps are handled in 64-bit words where possible, which
 * relies on blocks being rounded up to 64 bytes.
 */
#include "expr/column.h"

#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "store/fault.h"

namespace varlox::expr {

// Large blocks are kept for reuse after they are freed: a fresh block of
// tens of megabytes costs a page fault and a kernel zero-fill per page on
// first touch, which would otherwise dominate one pass of a kernel over it.
// Each block carries its capacity in a 64-byte header in front of the
// returned (64-byte aligned) pointer. Blocks may be freed on any thread
// (exported arrays), so the pool is locked.
namespace {

constexpr size_t kHeader = 64;
constexpr size_t kPoolMinBlock = size_t{1} << 20;
constexpr size_t kPoolMaxBytes = size_t{512} << 20;
constexpr size_t kPoolMaxBlocks = 32;

struct Pool {
  std::mutex mu;
  std::vector<uint8_t*> blocks;  // base pointers (header included)
  // Sum of the capacities of the pooled blocks, headers not counted; it must change together with
  // `blocks`, under `mu`.
  size_t bytes = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: frees may come at exit
  return *p;
}

size_t cap_of(uint8_t* base) {
  size_t c;
  std::memcpy(&c, base, sizeof c);
  return c;
}

}  // namespace

// Returns uninitialised memory, also when it is a reused block holding old contents. The size is
// rounded up to a multiple of 64, so 1 byte and 0 bytes both give a 64-byte block, and callers may
// write whole words past a bitmap's last byte.
uint8_t* alloc_bytes(int64_t bytes) {
  if (bytes < 0) throw std::bad_alloc();
  size_t n = (static_cast<size_t>(bytes) + 63) & ~static_cast<size_t>(63);
  if (n == 0) n = 64;
  if (n >= kPoolMinBlock) {
    Pool& P = pool();
    std::lock_guard<std::mutex> lock(P.mu);
    size_t best = P.blocks.size();
    for (size_t i = 0; i < P.blocks.size(); ++i) {
      size_t c = cap_of(P.blocks[i]);
      // Picks the smallest block that fits, but none above one and a half times the request: 2 MiB
      // accepts up to 3 MiB. This keeps a modest request from tying up a much larger block.
      if (c >= n && c <= n + n / 2 && (best == P.blocks.size() || c < cap_of(P.blocks[best]))) best = i;
    }
    if (best != P.blocks.size()) {
      uint8_t* base = P.blocks[best];
      P.blocks.erase(P.blocks.begin() + static_cast<std::ptrdiff_t>(best));
      P.bytes -= cap_of(base);
      return base + kHeader;
    }
  }
  void* p = std::aligned_alloc(64, n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  auto* base = static_cast<uint8_t*>(p);
  // The rounded size is stored, since the freeing side reads it to decide on pooling and a later
  // request reads it to test the fit.
  std::memcpy(base, &n, sizeof n);
  return base + kHeader;
}

// `p` must be a pointer that alloc_bytes returned, because the capacity is read from the 64 bytes
// in front of it.
void free_bytes(uint8_t* p) {
  if (p == nullptr) return;
  uint8_t* base = p - kHeader;
  size_t c = cap_of(base);
  if (c >= kPoolMinBlock) {
    Pool& P = pool();
    std::lock_guard<std::mutex> lock(P.mu);
    // When either limit would be passed, the block falls through to the heap instead of pushing
    // out an older one.
    if (P.blocks.size() < kPoolMaxBlocks && P.bytes + c <= kPoolMaxBytes) {
      P.blocks.push_back(base);
      P.bytes += c;
      return;
    }
  }
  std::free(base);
}

Storage::~Storage() {
  free_bytes(validity);
  free_bytes(values);
  free_bytes(data);
}

// Makes room for `need` bytes of text and keeps the first `used`. Capacity doubles from at least
// 1024, so a need of 5000 on an empty store gives 8192. The block may move, so pointers into
// `st.data` taken earlier must be fetched again.
void grow_data(Storage& st, int64_t used, int64_t need) {
  if (need <= st.data_cap) return;
  int64_t cap = st.data_cap < 1024 ? 1024 : st.data_cap;
  while (cap < need) cap *= 2;
  // Allocating first means that a failed allocation leaves the old text in place.
  uint8_t* p = alloc_bytes(cap);
  if (used > 0) std::memcpy(p, st.data, static_cast<size_t>(used));
  free_bytes(st.data);
  st.data = p;
  st.data_cap = cap;
}

// Number slots start uninitialised and must be written by the caller, whereas boolean bits start
// false. For Utf8 just the first offset is set; the kernel writes the other n.
ColumnBuilder::ColumnBuilder(Dt t, int64_t n) : type(t), length(n) {
  switch (t) {
    case Dt::I64:
    case Dt::F64:
      st->values = alloc_bytes(8 * n);
      break;
    case Dt::Bool:
      st->values = alloc_bytes(bitmap_bytes(n));
      std::memset(st->values, 0, static_cast<size_t>(bitmap_bytes(n)));
      break;
    case Dt::Utf8:
      st->values = alloc_bytes(4 * (n + 1));
      offsets()[0] = 0;
      break;
  }
}

// Starts with every row valid, for kernels that then clear the null ones. Each call resets the
// whole bitmap, so marks made earlier are lost.
uint8_t* ColumnBuilder::with_validity() {
  if (st->validity == nullptr) st->validity = alloc_bytes(bitmap_bytes(length));
  std::memset(st->validity, 0xFF, static_cast<size_t>(bitmap_bytes(length)));
  return st->validity;
}

uint8_t* ColumnBuilder::with_validity_clear() {
  if (st->validity == nullptr) st->validity = alloc_bytes(bitmap_bytes(length));
  std::memset(st->validity, 0, static_cast<size_t>(bitmap_bytes(length)));
  return st->validity;
}

ColumnRef ColumnBuilder::finish(int64_t data_bytes) {
  auto c = std::make_shared<Column>();
  c->type = type;
  c->length = length;
  c->values = st->values;
  if (type == Dt::Utf8) {
    // Gives a column without any text a real data pointer too.
    if (st->data == nullptr) grow_data(*st, 0, 1);
    c->data = st->data;
  }
  if (st->validity != nullptr) {
    int64_t valid = count_bits(st->validity, 0, length);
    // A bitmap that turns out to have no nulls is left off the column, so later kernels can take
    // their path without null checks.
    if (valid < length) {
      c->validity = st->validity;
      c->null_count = length - valid;
    }
  }
  c->keep = st;
  return c;
}

int64_t count_bits(const uint8_t* p, int64_t off, int64_t n) {
  int64_t cnt = 0;
  int64_t i = 0;
  // Single bits up to a byte boundary, then whole bytes, then the rest. With off = 5 and n = 20
  // that is 3 bits, 2 bytes and 1 bit.
  while (i < n && ((off + i) & 7) != 0) {
    cnt += get_bit(p, off + i);
    ++i;
  }
  const uint8_t* q = p + ((off + i) >> 3);
  int64_t bytes = (n - i) >> 3;
  int64_t k = 0;
  for (; k + 8 <= bytes; k += 8) {
    uint64_t w;
    std::memcpy(&w, q + k, 8);
    cnt += std::popcount(w);
  }
  for (; k < bytes; ++k) cnt += std::popcount(static_cast<unsigned>(q[k]));
  i += bytes * 8;
  for (; i < n; ++i) cnt += get_bit(p, off + i);
  return cnt;
}

// Copies `n` bits so that they start at bit 0 of `dst`. Whole bytes are written, so bits past `n`
// in the last byte may hold leftovers from the source.
void copy_bits(uint8_t* dst, const uint8_t* src, int64_t src_off, int64_t n) {
  if ((src_off & 7) == 0) {
    std::memcpy(dst, src + (src_off >> 3), static_cast<size_t>((n + 7) >> 3));
    return;
  }
  int shift = static_cast<int>(src_off & 7);
  const uint8_t* s = src + (src_off >> 3);
  int64_t nbytes = (n + 7) >> 3;
  int64_t src_bytes = (src_off + n + 7) / 8 - (src_off >> 3);
  for (int64_t k = 0; k < nbytes; ++k) {
    unsigned lo = s[k];
    // Each output byte joins two source bytes: at shift 3, the top 5 bits of one and the low 3 of
    // the next. The test stops a read past the last source byte that holds wanted bits.
    unsigned hi = (k + 1 < src_bytes) ? s[k + 1] : 0u;
    dst[k] = static_cast<uint8_t>((lo >> shift) | (hi << (8 - shift)));
  }
}

uint8_t* and_validity(ColumnBuilder& out, const Column& a, bool a_scalar, const Column& b,
                      bool b_scalar, int64_t n) {
  bool a_null_all = a_scalar && !a.is_valid(0);
  bool b_null_all = b_scalar && !b.is_valid(0);
  // A null scalar makes every result row null, whatever the other side holds.
  if (a_null_all || b_null_all) return out.with_validity_clear();
  const Column* arr[2];
  int k = 0;
  if (!a_scalar && a.validity != nullptr) arr[k++] = &a;
  if (!b_scalar && b.validity != nullptr) arr[k++] = &b;
  // No bitmap is made when neither side can bring a null; the caller gets a null pointer.
  if (k == 0) return nullptr;
  uint8_t* v = out.with_validity();
  copy_bits(v, arr[0]->validity, arr[0]->offset, n);
  if (k == 2) {
    const Column& c = *arr[1];
    // With the second bitmap on a byte boundary whole bytes can be combined; otherwise its nulls
    // are cleared one row at a time.
    if ((c.offset & 7) == 0) {
      const uint8_t* s = c.validity + (c.offset >> 3);
      int64_t nb = (n + 7) >> 3;
      for (int64_t i = 0; i < nb; ++i) v[i] &= s[i];
    } else {
      for (int64_t i = 0; i < n; ++i)
        if (!get_bit(c.validity, c.offset + i)) put_bit(v, i, false);
    }
  }
  return v;
}

ColumnRef scalar_i64(int64_t v) {
  ColumnBuilder b(Dt::I64, 1);
  b.i64()[0] = v;
  return b.finish();
}
ColumnRef scalar_f64(double v) {
  ColumnBuilder b(Dt::F64, 1);
  b.f64()[0] = v;
  return b.finish();
}
ColumnRef scalar_bool(bool v) {
  ColumnBuilder b(Dt::Bool, 1);
  b.bits()[0] = v ? 1 : 0;
  return b.finish();
}
ColumnRef scalar_utf8(std::string_view v) {
  // Offsets are signed 32-bit, so a longer text could not be addressed.
  if (v.size() > static_cast<size_t>(INT32_MAX)) throw ArrowError{"offset overflow"};
  ColumnBuilder b(Dt::Utf8, 1);
  grow_data(*b.st, 0, static_cast<int64_t>(v.size()) + 1);
  if (!v.empty()) std::memcpy(b.st->data, v.data(), v.size());
  b.offsets()[1] = static_cast<int32_t>(v.size());
  return b.finish();
}

// Spreads row 0 of `c` over `n` rows, so `c` must have at least one row.
ColumnRef repeat(const Column& c, int64_t n) {
  ColumnBuilder b(c.type, n);
  if (!c.is_valid(0)) {
    b.with_validity_clear();
    // Null rows still need readable offsets; all zeros makes each an empty text.
    if (c.type == Dt::Utf8) std::memset(b.offsets(), 0, static_cast<size_t>(4 * (n + 1)));
    return b.finish();
  }
  switch (c.type) {
    case Dt::I64: {
      int64_t v = c.i64()[0];
      int64_t* o = b.i64();
      for (int64_t i = 0; i < n; ++i) o[i] = v;
      break;
    }
    case Dt::F64: {
      double v = c.f64()[0];
      double* o = b.f64();
      for (int64_t i = 0; i < n; ++i) o[i] = v;
      break;
    }
    case Dt::Bool:
      std::memset(b.bits(), c.bool_at(0) ? 0xFF : 0, static_cast<size_t>(bitmap_bytes(n)));
      break;
    case Dt::Utf8: {
      std::string_view s = c.str_at(0);
      int64_t len = static_cast<int64_t>(s.size());
      // Dividing tests the total without multiplying first, so the check itself cannot overflow.
      if (len != 0 && n > INT32_MAX / len) throw ArrowError{"offset overflow"};
      grow_data(*b.st, 0, len * n + 1);
      int32_t* o = b.offsets();
      uint8_t* d = b.st->data;
      for (int64_t i = 0; i < n; ++i) {
        if (len) std::memcpy(d + i * len, s.data(), static_cast<size_t>(len));
        o[i + 1] = static_cast<int32_t>((i + 1) * len);
      }
      break;
    }
  }
  return b.finish();
}

Mask mask_of(const Column& pred) {
  check(pred.type == Dt::Bool, "typechecked bool");
  check(pred.offset == 0, "kernel column offset");
  Mask m;
  m.length = pred.length;
  m.st = std::make_shared<Storage>();
  const int64_t n = pred.length;
  const int64_t words = (n + 63) / 64;
  m.st->values = alloc_bytes(bitmap_bytes(n));
  uint64_t* out = reinterpret_cast<uint64_t*>(m.st->values);
  int64_t count = 0;
  for (int64_t w = 0; w < words; ++w) {
    uint64_t x = bit_word(pred.bits(), w, n);
    // A row whose predicate is null counts as not kept.
    if (pred.validity != nullptr) x &= bit_word(pred.validity, w, n);
    // With n = 100 the second word keeps its low 36 bits. The filters below depend on this: a
    // stray bit past the end would be counted and gathered as a row.
    if (w == words - 1 && (n & 63) != 0) x &= (uint64_t{1} << (n & 63)) - 1;  // only real rows
    out[w] = x;
    count += std::popcount(x);
  }
  m.bits = m.st->values;
  m.count = count;
  return m;
}

namespace {

// Bit extraction: the bits of `x` selected by `m`, packed at the bottom.
// The hardware instruction where the CPU has it; a loop over the set bits
// of `m` otherwise.
#if defined(__x86_64__)
__attribute__((target("bmi2"))) uint64_t pext_hw(uint64_t x, uint64_t m) { return __builtin_ia32_pext_di(x, m); }
#endif

// With x = 1010 and m = 0110 in binary, bits 1 and 2 of x are taken, giving 01. `m &= m - 1` drops
// the lowest set bit each round.
uint64_t pext_sw(uint64_t x, uint64_t m) {
  uint64_t r = 0;
  int k = 0;
  while (m != 0) {
    r |= ((x >> std::countr_zero(m)) & 1) << k++;
    m &= m - 1;
  }
  return r;
}

using PextFn = uint64_t (*)(uint64_t, uint64_t);

PextFn pext_fn() {
#if defined(__x86_64__)
  // The CPU is asked once, on the first call, and the choice is kept for the whole process.
  static const PextFn f = __builtin_cpu_supports("bmi2") ? pext_hw : pext_sw;
#else
  static const PextFn f = pext_sw;
#endif
  return f;
}

// Appends runs of bits to an offset-0 bitmap of whole 64-bit words.
struct BitWriter {
  uint64_t* out;
  uint64_t acc = 0;
  // Bits waiting in `acc`, from 0 to 63 between calls.
  int fill = 0;
  int64_t w = 0;
  // Appends the low `n` bits of `v` (bits above n must be clear), n <= 64.
  void put(uint64_t v, int n) {
    if (n == 0) return;
    acc |= v << fill;
    if (fill + n >= 64) {
      out[w++] = acc;
      // Holds what did not fit: with 60 bits waiting, putting 8 stores the word and carries the
      // top 4. The test for 0 avoids a shift by 64, which C++ leaves undefined.
      acc = fill != 0 ? v >> (64 - fill) : 0;
      fill = fill + n - 64;
    } else {
      fill += n;
    }
  }
  void flush() {
    // Must follow the last put, or up to 63 trailing bits would be lost.
    if (fill != 0) out[w++] = acc;
  }
};

uint64_t mask_word(const Mask& m, int64_t w) {
  uint64_t x;
  std::memcpy(&x, m.bits + w * 8, 8);
  return x;
}

// The kept bits of an offset-0 bitmap of the mask's length, packed.
void compress_bits(uint8_t* dst, const uint8_t* src, const Mask& m) {
  const int64_t n = m.length;
  const int64_t words = (n + 63) / 64;
  const PextFn pext = pext_fn();
  BitWriter bw{reinterpret_cast<uint64_t*>(dst)};
  for (int64_t w = 0; w < words; ++w) {
    const uint64_t x = mask_word(m, w);
    if (x == 0) continue;
    const uint64_t v = bit_word(src, w, n);
    if (x == ~uint64_t{0}) bw.put(v, 64);
    else bw.put(pext(v, x), std::popcount(x));
  }
  bw.flush();
}

// The kept values, in order. `out` has room for one value past the kept
// ones: the dense path stores every row and advances only over kept ones.
template <class T>
void gather_fixed(T* out, const T* in, const Mask& m) {
  const int64_t n = m.length;
  const int64_t words = (n + 63) / 64;
  int64_t j = 0;
  for (int64_t w = 0; w < words; ++w) {
    const uint64_t x = mask_word(m, w);
    const int64_t base = w * 64;
    // A full word means 64 real rows, because the mask has no bits set past its length, so the
    // block copy stays inside the input.
    if (x == ~uint64_t{0}) {
      std::memcpy(out + j, in + base, 64 * sizeof(T));
      j += 64;
    } else if (std::popcount(x) < 16) {
      // With few rows kept, jumping from set bit to set bit beats visiting all 64.
      for (uint64_t y = x; y != 0; y &= y - 1) out[j++] = in[base + std::countr_zero(y)];
    } else {
      const int len = static_cast<int>(n - base < 64 ? n - base : 64);
      for (int k = 0; k < len; ++k) {
        // Storing each row and moving on by its mask bit avoids a branch; a dropped value is
        // overwritten by the next one.
        out[j] = in[base + k];
        j += static_cast<int64_t>((x >> k) & 1);
      }
    }
  }
}

void gather_utf8(ColumnBuilder& b, const Column& c, const Mask& m) {
  const int32_t* off = c.offsets();
  const uint8_t* src = c.data;
  const int64_t n = m.length;
  const int64_t words = (n + 63) / 64;
  const int64_t src_end = off[n];  // bytes [0, src_end) of `src` are readable
  // The first pass only adds up the kept bytes, so the text is allocated once and the offset limit
  // is tested before anything is written.
  int64_t total = 0;
  for (int64_t w = 0; w < words; ++w) {
    const uint64_t x = mask_word(m, w);
    const int64_t base = w * 64;
    if (x == ~uint64_t{0}) {
      total += off[base + 64] - off[base];
    } else {
      for (uint64_t y = x; y != 0; y &= y - 1) {
        const int64_t i = base + std::countr_zero(y);
        total += off[i + 1] - off[i];
      }
    }
  }
  if (total > INT32_MAX) throw ArrowError{"offset overflow"};
  grow_data(*b.st, 0, total + 16);  // slack for the 16-byte copies below
  int32_t* o = b.offsets();
  uint8_t* d = b.st->data;
  int64_t j = 0, pos = 0;
  for (int64_t w = 0; w < words; ++w) {
    const uint64_t x = mask_word(m, w);
    const int64_t base = w * 64;
    if (x == ~uint64_t{0}) {
      const int64_t from = off[base];
      const int64_t len = off[base + 64] - from;
      if (len) std::memcpy(d + pos, src + from, static_cast<size_t>(len));
      // The 64 texts lie next to each other, so one shift fixes all their offsets: with pos = 100
      // and from = 300, an old offset of 310 becomes 110.
      const int64_t delta = pos - from;
      for (int k = 1; k <= 64; ++k) o[j + k] = static_cast<int32_t>(off[base + k] + delta);
      j += 64;
      pos += len;
      continue;
    }
    for (uint64_t y = x; y != 0; y &= y - 1) {
      const int64_t i = base + std::countr_zero(y);
      const int64_t from = off[i];
      const int64_t len = off[i + 1] - from;
      // Short texts move as one fixed 16-byte copy when the source has the
      // bytes; the output has the slack.
      if (len <= 16 && from + 16 <= src_end) std::memcpy(d + pos, src + from, 16);
      else if (len) std::memcpy(d + pos, src + from, static_cast<size_t>(len));
      pos += len;
      o[++j] = static_cast<int32_t>(pos);
    }
  }
}

}  // namespace

ColumnRef filter(const ColumnRef& cref, const Mask& m) {
  const Column& c = *cref;
  check(c.length == m.length, "filter length");
  check(c.offset == 0, "kernel column offset");
  // When every row is kept, the result is the input column itself, not a copy.
  if (m.count == c.length) return cref;
  // One slot of slack past the kept rows (see gather_fixed).
  ColumnBuilder b(c.type, m.count + 1);
  // Only the allocation needed the extra slot; the length must be right before the validity bitmap
  // is sized and finish counts it.
  b.length = m.count;
  switch (c.type) {
    case Dt::I64: gather_fixed(b.i64(), c.i64(), m); break;
    case Dt::F64: gather_fixed(b.f64(), c.f64(), m); break;
    case Dt::Bool: compress_bits(b.bits(), c.bits(), m); break;
    case Dt::Utf8: gather_utf8(b, c, m); break;
  }
  if (c.validity != nullptr) {
    uint8_t* v = b.with_validity_clear();
    compress_bits(v, c.validity, m);
  }
  return b.finish();
}

// Joins the parts in order into one new column; zero parts give an empty column of `type`.
ColumnRef concat(const Column* const* parts, size_t n, Dt type) {
  int64_t total = 0, bytes = 0;
  bool nulls = false;
  for (size_t k = 0; k < n; ++k) {
    check(parts[k]->type == type, "concat type");
    total += parts[k]->length;
    if (parts[k]->validity != nullptr) nulls = true;
    if (type == Dt::Utf8) {
      const int32_t* o = parts[k]->offsets();
      bytes += o[parts[k]->length] - o[0];
    }
  }
  if (bytes > INT32_MAX) throw ArrowError{"offset overflow"};
  ColumnBuilder b(type, total);
  // One part with a bitmap is enough to need one for the result; it starts all valid and the null
  // rows are cleared below.
  uint8_t* v = nulls ? b.with_validity() : nullptr;
  if (type == Dt::Utf8) grow_data(*b.st, 0, bytes + 1);
  int64_t row = 0, pos = 0;
  for (size_t k = 0; k < n; ++k) {
    const Column& c = *parts[k];
    switch (type) {
      case Dt::I64:
        if (c.length) std::memcpy(b.i64() + row, c.i64(), static_cast<size_t>(8 * c.length));
        break;
      case Dt::F64:
        if (c.length) std::memcpy(b.f64() + row, c.f64(), static_cast<size_t>(8 * c.length));
        break;
      case Dt::Bool:
        // Bit by bit, since a part can start in the middle of an output byte.
        for (int64_t i = 0; i < c.length; ++i) put_bit(b.bits(), row + i, c.bool_at(i));
        break;
      case Dt::Utf8: {
        // Offsets are rebased on the part's first one: with o = {5, 8, 12} and pos = 10, the new
        // offsets are 13 and 17.
        const int32_t* o = c.offsets();
        int32_t len = o[c.length] - o[0];
        if (len) std::memcpy(b.st->data + pos, c.data + o[0], static_cast<size_t>(len));
        for (int64_t i = 0; i < c.length; ++i)
          b.offsets()[row + i + 1] = static_cast<int32_t>(pos + (o[i + 1] - o[0]));
        pos += len;
        break;
      }
    }
    if (v != nullptr)
      for (int64_t i = 0; i < c.length; ++i)
        if (!c.is_valid(i)) put_bit(v, row + i, false);
    row += c.length;
  }
  return b.finish();
}

}  // namespace varlox::expr

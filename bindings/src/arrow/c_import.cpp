// Import of Arrow C schemas, arrays and streams.
//
// Nothing foreign is trusted: every count, length, offset and pointer of an
// imported array is checked before a byte of its buffers is read, strings are
// checked to be UTF-8, and any failure becomes an Error (never a crash). The
// C Data Interface does not tell buffer sizes, so sizes are derived from the
// lengths and offsets the producer reports; a producer that lies about those
// while handing out shorter buffers cannot be detected by any consumer.
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "arrow/array.h"

namespace varlox::arrow {

namespace {

constexpr int kMaxDepth = 64;
// Lengths and offsets beyond this are refused so that byte sizes computed
// from them (up to 16 bytes per row) cannot overflow.
constexpr int64_t kMaxRows = int64_t{1} << 58;

[[noreturn]] void fail(const std::string& what) { throw Error(what); }

Field import_field_at(const ArrowSchema* s, int depth) {
  if (depth > kMaxDepth) fail("schema nesting too deep");
  if (s == nullptr) fail("null schema pointer");
  if (s->release == nullptr) fail("schema is released");
  if (s->format == nullptr) fail("schema without a format string");
  Field f;
  f.name = s->name ? s->name : "";
  f.nullable = (s->flags & ARROW_FLAG_NULLABLE) != 0;
  if (s->n_children < 0 || (s->n_children > 0 && s->children == nullptr)) fail("schema children malformed");
  if (s->dictionary != nullptr) {
    // Dictionary encoding: the format is the index type. The module reads no
    // dictionary arrays; keep it opaque with a descriptive name.
    const ArrowSchema* d = s->dictionary;
    if (d->format == nullptr) fail("dictionary schema without a format string");
    DataType idx = DataType::from_format(s->format);
    DataType val = DataType::from_format(d->format);
    f.type.id = TypeId::Other;
    f.type.format = "Dictionary(" + idx.name() + ", " + val.name() + ")";
    return f;
  }
  f.type = DataType::from_format(s->format);
  if (f.type.id == TypeId::Struct) {
    for (int64_t i = 0; i < s->n_children; ++i) f.children.push_back(import_field_at(s->children[i], depth + 1));
  }
  return f;
}

// Keeps an imported ArrowArray (the whole tree) alive; the last reference
// calls the producer's release, on whatever thread drops it.
struct ImportedRoot {
  ArrowArray a;
  ~ImportedRoot() {
    if (a.release != nullptr) {
      run_release([](void* p) { auto* x = static_cast<ArrowArray*>(p); x->release(x); }, &a);
    }
  }
};

int64_t count_valid_bits(const uint8_t* bits, int64_t bit_offset, int64_t length) {
  int64_t n = 0;
  int64_t i = 0;
  // Single bits up to a byte boundary, then eight bytes at a time.
  for (; i < length && ((bit_offset + i) & 7) != 0; ++i) {
    int64_t j = bit_offset + i;
    n += (bits[j >> 3] >> (j & 7)) & 1;
  }
  const uint8_t* p = bits + ((bit_offset + i) >> 3);
  for (; i + 64 <= length; i += 64, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    n += std::popcount(w);
  }
  for (; i < length; ++i) {
    int64_t j = bit_offset + i;
    n += (bits[j >> 3] >> (j & 7)) & 1;
  }
  return n;
}

// A bitmap of `length` bits starting at bit `offset` of `bits`, as a buffer
// whose row 0 is bit 0 of byte 0 (shared when byte aligned, copied otherwise).
Buffer bitmap_slice(const uint8_t* bits, int64_t offset, int64_t length, const std::shared_ptr<const void>& owner) {
  int64_t bytes = (length + 7) / 8;
  if (offset % 8 == 0) return Buffer(bits + offset / 8, bytes, owner);
  Buffer b = Buffer::allocate_zeroed(bytes);
  uint8_t* d = const_cast<uint8_t*>(b.data());
  for (int64_t i = 0; i < length; ++i) {
    int64_t j = offset + i;
    if ((bits[j >> 3] >> (j & 7)) & 1) d[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  return b;
}

// Whether [p, p+n) is valid UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
// `ascii`, when given, is set to whether every byte is below 0x80.
bool utf8_valid(const uint8_t* p, int64_t n, bool* ascii = nullptr) {
  int64_t i = 0;
  if (ascii != nullptr) *ascii = true;
  while (i < n) {
    // ASCII fast path, 32 and then eight bytes at a time.
    while (i + 32 <= n) {
      uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (ascii != nullptr) *ascii = false;
    int len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

bool is_continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

class Importer {
 public:
  explicit Importer(std::shared_ptr<ImportedRoot> root) : root_(std::move(root)) {}

  // Row `extra` of `node` (after its own offset) is row 0 of the result, which
  // has `length` rows (-1: the node's own length less `extra`).
  ArrayPtr import(const ArrowArray* node, const Field& field, int64_t extra, int64_t length, int depth) {
    const std::string& col = field.name;
    auto bad = [&](const std::string& what) -> Error {
      return Error("malformed array for column '" + col + "' (" + field.type.name() + "): " + what);
    };
    if (depth > kMaxDepth) throw bad("nesting too deep");
    if (node == nullptr) throw bad("null array pointer");
    if (node->length < 0 || node->length > kMaxRows) throw bad("length out of range");
    if (node->offset < 0 || node->offset > kMaxRows) throw bad("offset out of range");
    if (node->null_count < -1) throw bad("negative null count");
    if (node->n_buffers < 0 || node->n_buffers > (int64_t{1} << 20)) throw bad("buffer count out of range");
    if (node->n_children < 0 || node->n_children > (int64_t{1} << 20)) throw bad("child count out of range");
    if (node->n_buffers > 0 && node->buffers == nullptr) throw bad("null buffer list");
    if (node->n_children > 0 && node->children == nullptr) throw bad("null child list");
    if (length < 0) length = node->length - extra;
    if (length < 0 || extra + length > node->length) throw bad("child shorter than its parent");
    const int64_t off = node->offset + extra;  // physical index of row 0
    const DataType& t = field.type;
    const std::shared_ptr<const void> owner = root_;

    if (t.id == TypeId::Other || t.id == TypeId::Null || t.id == TypeId::Float16) {
      // Not read by the module: keep it alive, report what is known.
      int64_t nulls = t.id == TypeId::Null ? length : 0;
      if (t.id != TypeId::Null && node->n_buffers >= 1 && node->buffers[0] != nullptr &&
          node->null_count != 0) {
        nulls = length - count_valid_bits(static_cast<const uint8_t*>(node->buffers[0]), off, length);
      }
      return Array::make_opaque(t, length, nulls, {Buffer(nullptr, 0, owner)}, {});
    }
    if (node->dictionary != nullptr) throw bad("unexpected dictionary");

    int64_t want_buffers = 2;
    int64_t want_children = 0;
    switch (t.id) {
      case TypeId::Utf8:
      case TypeId::LargeUtf8: want_buffers = 3; break;
      case TypeId::Utf8View:
        if (node->n_buffers < 3) throw bad("expected at least 3 buffers, got " + std::to_string(node->n_buffers));
        want_buffers = node->n_buffers;
        break;
      case TypeId::Struct:
        want_buffers = 1;
        want_children = static_cast<int64_t>(field.children.size());
        break;
      default: break;
    }
    if (node->n_buffers != want_buffers) {
      throw bad("expected " + std::to_string(want_buffers) + " buffers, got " + std::to_string(node->n_buffers));
    }
    if (node->n_children != want_children) {
      throw bad("expected " + std::to_string(want_children) + " children, got " + std::to_string(node->n_children));
    }

    // Validity.
    std::vector<Buffer> bufs;
    const auto* vbits = static_cast<const uint8_t*>(node->buffers[0]);
    int64_t nulls = 0;
    if (vbits == nullptr) {
      if (node->null_count > 0) throw bad("nulls reported without a validity bitmap");
      bufs.emplace_back();
    } else {
      nulls = length - count_valid_bits(vbits, off, length);
      bufs.push_back(nulls > 0 ? bitmap_slice(vbits, off, length, owner) : Buffer());
    }

    auto data_ptr = [&](int64_t i) -> const uint8_t* { return static_cast<const uint8_t*>(node->buffers[i]); };

    switch (t.id) {
      case TypeId::Boolean: {
        const uint8_t* bits = data_ptr(1);
        if (bits == nullptr) {
          if (length > 0) throw bad("null value buffer");
          bufs.push_back(Buffer::allocate_zeroed(0));
        } else {
          bufs.push_back(bitmap_slice(bits, off, length, owner));
        }
        break;
      }
      case TypeId::Utf8:
      case TypeId::LargeUtf8: {
        const bool small = t.id == TypeId::Utf8;
        const int64_t ow = small ? 4 : 8;
        const uint8_t* ob = data_ptr(1);
        if (ob == nullptr) {
          if (length > 0) throw bad("null offsets buffer");
          bufs.push_back(Buffer::allocate_zeroed(ow));
          bufs.push_back(Buffer::allocate_zeroed(0));
          break;
        }
        Buffer offs(ob + off * ow, (length + 1) * ow, owner);
        if (reinterpret_cast<uintptr_t>(offs.data()) % ow != 0) offs = Buffer::copy_of(offs.data(), offs.size());
        auto at = [&](int64_t i) -> int64_t {
          return small ? int64_t{reinterpret_cast<const int32_t*>(offs.data())[i]}
                       : reinterpret_cast<const int64_t*>(offs.data())[i];
        };
        int64_t prev = at(0);
        if (prev < 0) throw bad("negative offset");
        for (int64_t i = 1; i <= length; ++i) {
          int64_t o = at(i);
          if (o < prev) throw bad("offsets decrease at row " + std::to_string(i - 1));
          prev = o;
        }
        const int64_t first = at(0), last = prev;
        const uint8_t* db = data_ptr(2);
        if (db == nullptr && last > 0) throw bad("null data buffer");
        if (last > 0) {
          bool ascii = false;
          if (!utf8_valid(db + first, last - first, &ascii)) throw bad("invalid UTF-8");
          // Pure ASCII has no continuation byte for an offset to point at.
          for (int64_t i = 0; !ascii && i <= length; ++i) {
            int64_t o = at(i);
            if (o < last && is_continuation(db[o])) throw bad("invalid UTF-8 at row " + std::to_string(i));
          }
        }
        bufs.push_back(offs);
        bufs.push_back(db == nullptr ? Buffer::allocate_zeroed(0) : Buffer(db, last, owner));
        break;
      }
      case TypeId::Utf8View: {
        const int64_t nvar = node->n_buffers - 3;
        const uint8_t* vb = data_ptr(1);
        if (vb == nullptr && length > 0) throw bad("null views buffer");
        const auto* sizes = static_cast<const uint8_t*>(node->buffers[node->n_buffers - 1]);
        if (nvar > 0 && sizes == nullptr) throw bad("null variadic sizes buffer");
        std::vector<int64_t> size(static_cast<std::size_t>(nvar));
        for (int64_t k = 0; k < nvar; ++k) {
          std::memcpy(&size[k], sizes + 8 * k, 8);
          if (size[k] < 0) throw bad("negative variadic buffer size");
          if (size[k] > 0 && node->buffers[2 + k] == nullptr) throw bad("null variadic buffer");
        }
        Buffer views = vb == nullptr ? Buffer::allocate_zeroed(0) : Buffer(vb + 16 * off, 16 * length, owner);
        for (int64_t i = 0; i < length; ++i) {
          if (bufs[0].data() != nullptr && !((bufs[0].data()[i >> 3] >> (i & 7)) & 1)) continue;
          const uint8_t* v = views.data() + 16 * i;
          int32_t len;
          std::memcpy(&len, v, 4);
          if (len < 0) throw bad("negative string view length");
          const uint8_t* s;
          if (len <= 12) {
            // Most inline texts are ASCII: one test of their twelve bytes
            // (those past the text masked off) instead of a call per row.
            uint64_t w[2] = {0, 0};
            std::memcpy(w, v + 4, 12);
            const int lo = len < 8 ? len : 8, hi = len - lo;
            const uint64_t m0 = lo == 8 ? ~0ull : (1ull << (8 * lo)) - 1, m1 = (1ull << (8 * hi)) - 1;
            if ((((w[0] & m0) | (w[1] & m1)) & 0x8080808080808080ull) == 0) continue;
            s = v + 4;
          } else {
            int32_t b, o;
            std::memcpy(&b, v + 8, 4);
            std::memcpy(&o, v + 12, 4);
            if (b < 0 || b >= nvar) throw bad("string view buffer index out of range");
            if (o < 0 || int64_t{o} + len > size[b]) throw bad("string view out of its buffer");
            s = static_cast<const uint8_t*>(node->buffers[2 + b]) + o;
          }
          if (!utf8_valid(s, len)) throw bad("invalid UTF-8 at row " + std::to_string(i));
        }
        bufs.push_back(views);
        for (int64_t k = 0; k < nvar; ++k) bufs.emplace_back(static_cast<const uint8_t*>(node->buffers[2 + k]), size[k], owner);
        bufs.push_back(nvar > 0 ? Buffer(sizes, 8 * nvar, owner) : Buffer::allocate_zeroed(0));
        break;
      }
      case TypeId::Struct: {
        std::vector<ArrayPtr> kids;
        for (int64_t k = 0; k < want_children; ++k) {
          kids.push_back(import(node->children[k], field.children[static_cast<std::size_t>(k)], off, length, depth + 1));
        }
        return Array::make(t, length, nulls, std::move(bufs), std::move(kids));
      }
      default: {
        const int w = t.byte_width();
        if (w == 0) throw bad("unsupported type");
        if (t.id == TypeId::Decimal128 &&
            (t.precision < 1 || t.precision > 38 || t.scale < 0 || t.scale > t.precision)) {
          // Outside the bounds this module represents: keep it opaque; the
          // ingest refuses it by its type.
          return Array::make_opaque(t, length, nulls, {Buffer(nullptr, 0, owner)}, {});
        }
        const uint8_t* vb = data_ptr(1);
        if (vb == nullptr) {
          if (length > 0) throw bad("null value buffer");
          bufs.push_back(Buffer::allocate_zeroed(0));
          break;
        }
        Buffer vals(vb + off * w, length * w, owner);
        if (t.id != TypeId::Decimal128 && reinterpret_cast<uintptr_t>(vals.data()) % static_cast<uintptr_t>(w) != 0) {
          vals = Buffer::copy_of(vals.data(), vals.size());
        }
        bufs.push_back(vals);
        break;
      }
    }
    return Array::make(t, length, nulls, std::move(bufs));
  }

 private:
  std::shared_ptr<ImportedRoot> root_;
};

std::string stream_error(ArrowArrayStream* s, int rc) {
  const char* e = s->get_last_error ? s->get_last_error(s) : nullptr;
  if (e != nullptr) return std::string(e);
  return std::string(std::strerror(rc)) + " (error code " + std::to_string(rc) + ")";
}

}  // namespace

Field import_field(const ArrowSchema* src) { return import_field_at(src, 0); }

ArrayPtr import_array(ArrowArray* src, const Field& field) {
  if (src == nullptr || src->release == nullptr) throw Error("array is released");
  auto root = std::make_shared<ImportedRoot>();
  root->a = *src;
  src->release = nullptr;
  Importer imp(root);
  return imp.import(&root->a, field, 0, -1, 0);
}

StreamReader::~StreamReader() {
  if (stream_.release != nullptr) {
    run_release([](void* p) { auto* s = static_cast<ArrowArrayStream*>(p); s->release(s); }, &stream_);
  }
}

std::unique_ptr<StreamReader> import_stream(ArrowArrayStream* src) {
  if (src == nullptr || src->release == nullptr) throw Error("the stream is released already");
  std::unique_ptr<StreamReader> r(new StreamReader());
  r->stream_ = *src;
  src->release = nullptr;
  ArrowArrayStream* s = &r->stream_;
  if (s->get_schema == nullptr || s->get_next == nullptr) throw Error("stream without callbacks");
  ArrowSchema schema{};
  int rc = s->get_schema(s, &schema);
  if (rc != 0) throw Error(stream_error(s, rc));
  if (schema.release == nullptr) throw Error("stream returned a released schema");
  struct SchemaGuard {
    ArrowSchema* p;
    ~SchemaGuard() {
      if (p->release) run_release([](void* q) { auto* x = static_cast<ArrowSchema*>(q); x->release(x); }, p);
    }
  } guard{&schema};
  Field top = import_field(&schema);
  if (top.type.id != TypeId::Struct) throw Error("stream schema is not a struct (format " + top.type.format + ")");
  r->schema_ = std::move(top.children);
  return r;
}

std::optional<RecordBatch> StreamReader::next() {
  if (done_) return std::nullopt;
  if (stream_.release == nullptr) throw Error("the stream is released");
  ArrowArray arr{};
  int rc = stream_.get_next(&stream_, &arr);
  if (rc != 0) {
    if (arr.release != nullptr) {
      run_release([](void* p) { auto* x = static_cast<ArrowArray*>(p); x->release(x); }, &arr);
    }
    throw Error(stream_error(&stream_, rc));
  }
  if (arr.release == nullptr) {
    done_ = true;
    return std::nullopt;
  }
  Field top;
  top.type = DataType::from_format("+s");
  top.children = schema_;
  ArrayPtr a = import_array(&arr, top);
  if (a->null_count() > 0) throw Error("record batch has null rows at the top level");
  return RecordBatch::make(schema_, a->children(), a->length(), /*check_nullable=*/false);
}

}  // namespace varlox::arrow

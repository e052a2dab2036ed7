// The Arrow C Data / Stream layer against hand-built C structures: import
// validation, offsets and slicing, export round trips, release accounting
// (no leak, no double release) and release from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "arrow/array.h"
#include "arrow/builder.h"

namespace varlox::arrow {
namespace {

// A hand-built producer: one ArrowArray over caller-given buffers that counts
// its releases.
struct Producer {
  // Atomic because some tests release arrays on a second thread and read the count on the first.
  // Each node of a tree adds one, so a struct with two children ends at 3.
  std::atomic<int> releases{0};
};

// The private data behind a hand-built ArrowArray. It owns the two pointer vectors that the C
// struct exposes, but not the bytes the buffers point at: those belong to the test and must
// outlive the array.
struct HandArray {
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  Producer* producer;
};

// Releases a node the way the C interface asks: children first, then the node's own holder, then
// the mark that it is gone. Deleting each child struct means children must come from `new`, while
// the root may sit on the stack.
void hand_release(ArrowArray* a) {
  auto* h = static_cast<HandArray*>(a->private_data);
  for (ArrowArray* c : h->children) {
    // A child with a null release was moved out by the consumer, so its contents are no longer the
    // parent's. The struct itself still is, hence the unconditional delete that follows.
    if (c->release) c->release(c);
    delete c;
  }
  h->producer->releases++;
  delete h;
  // A null release is how the C interface says "already released". Importers and parents test it,
  // so leaving it set would invite a second release through the deleted holder.
  a->release = nullptr;
}

// Builds an array whose private data is a HandArray and whose release is hand_release. Nothing is
// validated, so tests can pass malformed counts, and a null_count of -1 stands for "not computed".
// Ownership of the children passes to the result.
ArrowArray hand(Producer& p, int64_t length, int64_t null_count, int64_t offset,
                std::vector<const void*> buffers, std::vector<ArrowArray*> children = {}) {
  // The vectors move to the heap before their data() is taken. The returned ArrowArray is copied
  // by value, so pointers into local vectors would dangle.
  auto* h = new HandArray{std::move(buffers), std::move(children), &p};
  ArrowArray a{};
  a.length = length;
  a.null_count = null_count;
  a.offset = offset;
  a.n_buffers = static_cast<int64_t>(h->buffers.size());
  a.n_children = static_cast<int64_t>(h->children.size());
  a.buffers = h->buffers.data();
  a.children = h->children.empty() ? nullptr : h->children.data();
  a.release = &hand_release;
  a.private_data = h;
  return a;
}

// Schema half of an import: the format string selects the type, for example "l" for Int64, "u" for
// Utf8, "U" for large strings, "vu" for string views and "+s" for a struct.
Field field(const char* name, const char* format) {
  Field f;
  f.name = name;
  f.type = DataType::from_format(format);
  return f;
}

TEST(ArrowImport, SlicesByOffsetAndNormalisesBitmaps) {
  Producer p;
  // Int64 values 0..9, validity with row 4 null, offset 3 -> rows 3..8.
  static const int64_t vals[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Bitmaps are read from the lowest bit up: 0xEF is 11101111, so only bit 4 is clear. With offset
  // 3 that null becomes row 1 of the imported array.
  static const uint8_t valid[2] = {0xEF, 0xFF};
  // The null count is given as unknown, so the importer has to count over rows 3 to 8 only and
  // must arrive at one.
  ArrowArray a = hand(p, 6, -1, 3, {valid, vals});
  {
    ArrayPtr arr = import_array(&a, field("x", "l"));
    EXPECT_EQ(a.release, nullptr);  // moved out
    ASSERT_EQ(arr->length(), 6);
    EXPECT_EQ(arr->null_count(), 1);
    EXPECT_TRUE(arr->is_null(1));
    // Values start at the slice, not at the buffer: row 0 is vals[3] and row 5 is vals[3 + 5].
    EXPECT_EQ(arr->values<int64_t>()[0], 3);
    EXPECT_EQ(arr->values<int64_t>()[5], 8);
    // Importing takes over the producer's structure without releasing it. The count turns to 1
    // when `arr` leaves the block.
    EXPECT_EQ(p.releases.load(), 0);
  }
  EXPECT_EQ(p.releases.load(), 1);
}

TEST(ArrowImport, StringsWithOffsetAndChecks) {
  Producer p;
  // Offset 1 skips the first text, so the two rows use offsets 2, 5 and 8: bytes 2 to 4 are "cde",
  // and bytes 5 to 7 are the two-byte letter plus "!".
  static const int32_t offs[4] = {0, 2, 5, 8};
  static const char data[] = "abcdeé!";  // "é" is two bytes
  ArrowArray a = hand(p, 2, 0, 1, {nullptr, offs, data});
  ArrayPtr arr = import_array(&a, field("s", "u"));
  EXPECT_EQ(arr->str(0), "cde");
  EXPECT_EQ(arr->str(1), "é!");

  struct Case {
    const char* what;
    std::vector<int32_t> offsets;
    std::string bytes;
    int64_t length;
  };
  // Each case breaks one rule. The split code point is the subtle one: the two bytes are valid
  // UTF-8 together, but the offset at 1 cuts between them, so checking the data as one run is not
  // enough.
  const std::vector<Case> bad = {
      {"decreasing offsets", {0, 3, 2}, "abc", 2},
      {"negative first offset", {-1, 2}, "ab", 1},
      {"invalid UTF-8", {0, 2}, "\xff\xfe", 1},
      {"split code point", {0, 1, 2}, "\xc3\xa9", 2},
  };
  for (const Case& c : bad) {
    Producer q;
    ArrowArray b = hand(q, c.length, 0, 0, {nullptr, c.offsets.data(), c.bytes.data()});
    EXPECT_THROW(import_array(&b, field("s", "u")), Error) << c.what;
    EXPECT_EQ(q.releases.load(), 1) << c.what;  // released exactly once on failure
  }
}

TEST(ArrowImport, RefusesMalformedStructure) {
  static const int64_t vals[2] = {1, 2};
  struct Case {
    const char* what;
    int64_t length, null_count, offset;
    std::vector<const void*> buffers;
  };
  // An Int64 array has exactly two buffers, validity and values. Validity may be null only when no
  // nulls are claimed, and values may not be null while there are rows.
  const std::vector<Case> bad = {
      {"wrong buffer count", 2, 0, 0, {vals}},
      {"negative length", -1, 0, 0, {nullptr, vals}},
      {"negative offset", 2, 0, -1, {nullptr, vals}},
      {"nulls without bitmap", 2, 1, 0, {nullptr, vals}},
      {"null values", 2, 0, 0, {nullptr, nullptr}},
  };
  for (const Case& c : bad) {
    Producer q;
    ArrowArray b = hand(q, c.length, c.null_count, c.offset, c.buffers);
    EXPECT_THROW(import_array(&b, field("x", "l")), Error) << c.what;
    EXPECT_EQ(q.releases.load(), 1) << c.what;
  }
}

TEST(ArrowImport, StringViews) {
  Producer p;
  // Row 0 inline "hi", row 1 "a longer string!" in variadic buffer 0.
  const std::string long_s = "xxa longer string!";
  // A view takes 16 bytes: a 4-byte length, then either up to 12 bytes of text, or a 4-byte
  // prefix, a buffer index and an offset. Row 1 therefore starts at byte 16.
  uint8_t views[32] = {};
  // The offset of 2 skips the "xx" in front of the text. Its 16 bytes then end at byte 18, exactly
  // the end of `long_s`.
  int32_t len0 = 2, len1 = 16, buf = 0, off = 2;
  std::memcpy(views, &len0, 4);
  std::memcpy(views + 4, "hi", 2);
  std::memcpy(views + 16, &len1, 4);
  std::memcpy(views + 20, long_s.data() + 2, 4);
  std::memcpy(views + 24, &buf, 4);
  std::memcpy(views + 28, &off, 4);
  // The last buffer of a view array lists the byte sizes of the variadic data buffers. It is the
  // importer's only bound for the views that point into them.
  int64_t sizes[1] = {static_cast<int64_t>(long_s.size())};
  ArrowArray a = hand(p, 2, 0, 0, {nullptr, views, long_s.data(), sizes});
  ArrayPtr arr = import_array(&a, field("s", "vu"));
  EXPECT_EQ(arr->str(0), "hi");
  EXPECT_EQ(arr->str(1), "a longer string!");
  EXPECT_EQ(to_utf8(arr)->str(1), "a longer string!");

  // A view pointing past its buffer is refused.
  int64_t short_sizes[1] = {10};
  Producer q;
  // The views and data are unchanged and only the declared size shrinks to 10. Row 1 still asks
  // for bytes 2 to 17, so the refusal must come from the size list.
  ArrowArray b = hand(q, 2, 0, 0, {nullptr, views, long_s.data(), short_sizes});
  EXPECT_THROW(import_array(&b, field("s", "vu")), Error);
}

// Inline views (texts of up to twelve bytes) are checked as UTF-8 over
// their own bytes only: what lies past the text in the view is not read.
TEST(ArrowImport, InlineStringViewsCheckTheirOwnBytes) {
  struct Case {
    const char* what;
    std::string inline_bytes;  // the twelve inline bytes
    int32_t len;
    bool ok;
  };
  // 0xFF cannot occur in valid UTF-8, so a check that ran past the stated length would wrongly
  // refuse the good cases.
  const std::string pad = std::string(12, '\xff');
  // The lengths matter as much as the bytes: the bad ninth byte lies just beyond the first eight,
  // and the bad twelfth is the last one a view can hold inline.
  const std::vector<Case> cases = {
      {"empty, junk after", pad, 0, true},
      {"ascii, junk after", "abc" + pad.substr(3), 3, true},
      {"eight ascii, junk after", "abcdefgh" + pad.substr(8), 8, true},
      {"twelve ascii", "abcdefghijkl", 12, true},
      {"two-byte code point", "a\xc3\xa9" + pad.substr(3), 3, true},
      {"invalid first byte", "\xff" + pad.substr(1), 1, false},
      {"invalid last of twelve", "abcdefghijk\x80", 12, false},
      {"invalid ninth byte", "abcdefgh\xfe" + pad.substr(9), 9, false},
      {"split code point", "ab\xc3" + pad.substr(3), 3, false},
  };
  for (const Case& c : cases) {
    uint8_t views[16] = {};
    std::memcpy(views, &c.len, 4);
    std::memcpy(views + 4, c.inline_bytes.data(), 12);
    Producer p;
    // With no variadic buffers the third entry is the size list itself. It is empty, and the
    // import has to accept it as null.
    ArrowArray a = hand(p, 1, 0, 0, {nullptr, views, nullptr});
    if (c.ok) {
      ArrayPtr arr = import_array(&a, field("s", "vu"));
      EXPECT_EQ(arr->str(0), c.inline_bytes.substr(0, static_cast<std::size_t>(c.len))) << c.what;
    } else {
      EXPECT_THROW(import_array(&a, field("s", "vu")), Error) << c.what;
    }
  }
}

// Large strings and views become Utf8 with the same texts and nulls; a null
// row keeps no bytes, whatever its source range held.
TEST(ArrowImport, ToUtf8KeepsTextsAndNulls) {
  // 0x0D is 00001101, so bits 0, 2 and 3 are set. The same bitmap serves both the large-string and
  // the view input.
  static const uint8_t valid[1] = {0x0D};  // rows 0, 2, 3 valid; row 1 null
  // Row 1 is null yet spans bytes 2 to 5, which hold "JUNK". Row 2 is valid and empty, so the test
  // tells a null from an empty text.
  static const int64_t large_offs[5] = {0, 2, 6, 6, 10};
  static const char large_data[] = "abJUNKcd\xc3\xa9";
  const std::vector<std::string> want = {"ab", "", "", "cd\xc3\xa9"};

  Producer p;
  ArrowArray a = hand(p, 4, 1, 0, {valid, large_offs, large_data});
  ArrayPtr large = to_utf8(import_array(&a, field("s", "U")));

  const std::string long_s = "a text longer than twelve bytes";
  uint8_t views[64] = {};
  // Writes one 16-byte view with its text inline. The whole text is copied behind the length, so
  // it must be at most 12 bytes or it would run into the next row.
  auto inline_view = [&](int row, const std::string& t) {
    const auto len = static_cast<int32_t>(t.size());
    std::memcpy(views + 16 * row, &len, 4);
    std::memcpy(views + 16 * row + 4, t.data(), t.size());
  };
  inline_view(0, "ab");
  inline_view(1, "junk");
  inline_view(2, "");
  const auto len3 = static_cast<int32_t>(long_s.size());
  const int32_t buf = 0, off = 0;
  // Row 3 begins at byte 48 and is too long to sit inline, so it gets prefix, buffer index and
  // offset instead.
  std::memcpy(views + 48, &len3, 4);
  std::memcpy(views + 52, long_s.data(), 4);
  std::memcpy(views + 56, &buf, 4);
  std::memcpy(views + 60, &off, 4);
  int64_t sizes[1] = {static_cast<int64_t>(long_s.size())};
  Producer q;
  ArrowArray b = hand(q, 4, 1, 0, {valid, views, long_s.data(), sizes});
  ArrayPtr view = to_utf8(import_array(&b, field("s", "vu")));

  const std::vector<std::string> want_view = {"ab", "", "", long_s};
  // Both sources go through the same checks. Row 1 must be null and also read as an empty text,
  // which shows that the junk was dropped rather than carried along.
  for (const auto& [arr, texts] : {std::pair{large, want}, std::pair{view, want_view}}) {
    ASSERT_EQ(arr->type().id, TypeId::Utf8);
    ASSERT_EQ(arr->length(), 4);
    EXPECT_EQ(arr->null_count(), 1);
    for (int64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(arr->is_null(i), i == 1) << i;
      EXPECT_EQ(arr->str(i), texts[static_cast<std::size_t>(i)]) << i;
    }
  }
}

// Twenty rows in five column types, shared by the stream and export tests. Rows 3, 10 and 17 are
// null in each column. Tests read row 1 of the strings and expect "b": one repetition of 'a' + 1.
RecordBatch sample_batch() {
  Int64Builder i;
  Float64Builder f;
  StringBuilder s;
  BooleanBuilder b;
  Decimal128Builder d(18, 2);
  for (int k = 0; k < 20; ++k) {
    if (k % 7 == 3) {
      i.append_null();
      f.append_null();
      s.append_null();
      b.append_null();
      d.append_null();
    } else {
      i.append(k - 10);
      f.append(k * 0.5);
      s.append(std::string(static_cast<std::size_t>(k % 4), 'a' + static_cast<char>(k % 26)));
      b.append(k % 2 == 0);
      // Decimals are appended as unscaled integers: row 1 is 993, which is 9.93 at scale 2, and
      // row 0 is -7, so a negative value makes the trip too.
      d.append(static_cast<i128>(k) * 1000 - 7);
    }
  }
  Schema schema = {{"i", DataType::int64(), true, {}},
                   {"f", DataType::float64(), true, {}},
                   {"s", DataType::utf8(), true, {}},
                   {"b", DataType::boolean(), true, {}},
                   {"d", DataType::decimal128(18, 2), true, {}}};
  return RecordBatch::make(schema, {i.finish(), f.finish(), s.finish(), b.finish(), d.finish()}, 20);
}

TEST(ArrowStream, ExportImportRoundTripSharesBuffers) {
  RecordBatch batch = sample_batch();
  ArrowArrayStream stream{};
  // The same batch goes in twice. The stream has to hand it out as two separate arrays, each with
  // its own release, over shared data.
  export_stream(batch.schema(), {batch, batch}, &stream);
  auto reader = import_stream(&stream);
  // Importing moves the stream into the reader, which is then the one to release it. The caller's
  // struct is left marked as released.
  EXPECT_EQ(stream.release, nullptr);
  ASSERT_EQ(reader->schema().size(), 5u);
  EXPECT_EQ(reader->schema()[4].type, DataType::decimal128(18, 2));
  int batches = 0;
  while (auto got = reader->next()) {
    ++batches;
    ASSERT_EQ(got->num_rows(), 20);
    for (std::size_t c = 0; c < 5; ++c) {
      const Array& x = *batch.column(c);
      const Array& y = *got->column(c);
      EXPECT_EQ(y.null_count(), x.null_count());
      for (int64_t r = 0; r < 20; ++r) {
        ASSERT_EQ(x.is_valid(r), y.is_valid(r));
        // A null row carries no defined value, so only its validity is compared.
        if (!x.is_valid(r)) continue;
        switch (x.type().id) {
          case TypeId::Int64: EXPECT_EQ(x.values<int64_t>()[r], y.values<int64_t>()[r]); break;
          case TypeId::Float64: EXPECT_EQ(x.values<double>()[r], y.values<double>()[r]); break;
          case TypeId::Utf8: EXPECT_EQ(x.str(r), y.str(r)); break;
          case TypeId::Boolean: EXPECT_EQ(x.bool_value(r), y.bool_value(r)); break;
          default: EXPECT_TRUE(x.decimal_value(r) == y.decimal_value(r));
        }
      }
    }
    // Fixed-width data is shared, not copied.
    EXPECT_EQ(got->column(0)->values<int64_t>(), batch.column(0)->values<int64_t>());
  }
  EXPECT_EQ(batches, 2);
  // The end of the stream is stable: asking again after the last batch yields nothing rather than
  // an error.
  EXPECT_FALSE(reader->next().has_value());
}

TEST(ArrowStream, ExportedArraysOutliveTheirSourceAndReleaseOnAnotherThread) {
  ArrowArray out{};
  ArrowSchema sch{};
  {
    // The block ends the batch's life before the exported structs are read. They must therefore
    // hold their own references to the buffers and their own copies of the schema strings.
    RecordBatch batch = sample_batch();
    export_batch(batch, &out);
    export_schema(batch.schema(), &sch);
  }
  ASSERT_EQ(out.n_children, 5);
  const auto* strs = out.children[2];
  const auto* offs = static_cast<const int32_t*>(strs->buffers[1]);
  EXPECT_EQ(offs[0], 0);
  EXPECT_EQ(std::string(sch.children[4]->format), "d:18,2");
  // The captures are references to the caller's structs, so the join has to come before the
  // release fields are read.
  std::thread t([&] {
    out.release(&out);
    sch.release(&sch);
  });
  t.join();
  EXPECT_EQ(out.release, nullptr);
  EXPECT_EQ(sch.release, nullptr);
}

TEST(ArrowStream, ImportedBatchKeepsWholeParentAlive) {
  RecordBatch batch = sample_batch();
  ArrowArrayStream stream{};
  export_stream(batch.schema(), {batch}, &stream);
  ArrayPtr kept;
  {
    auto reader = import_stream(&stream);
    // Only one column of the batch is kept. The batch and the reader both go away at the end of
    // this block.
    kept = reader->next()->column(2);
  }
  // Drops the test's own references to the sample, leaving `kept` as the holder of the data
  // through the import.
  batch = RecordBatch();
  // The exported struct (and through it the original strings) is still alive.
  EXPECT_EQ(kept->str(1), "b");
  // Released from another thread: the last reference runs the export's release.
  std::thread t([k = std::move(kept)]() mutable { k.reset(); });
  t.join();
}

TEST(ArrowImport, HandBuiltStructReleasedOnceFromTheLastHolderThread) {
  // A struct of two hand-built children: the producer's release of the root
  // (which releases its children) must run exactly once, and only when the
  // last imported column is dropped, here on another thread.
  Producer p;
  static const int64_t ints[3] = {7, 8, 9};
  static const int32_t offs[4] = {0, 1, 3, 6};
  static const char text[] = "abbccc";
  // Children are heap-allocated because hand_release deletes them along with their parent. The
  // text offsets give "a", "bb" and "ccc".
  auto* c0 = new ArrowArray(hand(p, 3, 0, 0, {nullptr, ints}));
  auto* c1 = new ArrowArray(hand(p, 3, 0, 0, {nullptr, offs, text}));
  ArrowArray root = hand(p, 3, 0, 0, {nullptr}, {c0, c1});
  Field top = field("", "+s");
  top.children = {field("i", "l"), field("s", "u")};
  ArrayPtr ints_col, text_col;
  {
    ArrayPtr whole = import_array(&root, top);
    EXPECT_EQ(root.release, nullptr);
    // Each column taken out shares ownership of the imported tree, so neither depends on `whole`
    // staying alive.
    ints_col = whole->children()[0];
    text_col = whole->children()[1];
  }
  EXPECT_EQ(p.releases.load(), 0);  // the columns keep the whole parent alive
  ints_col.reset();
  EXPECT_EQ(p.releases.load(), 0);
  EXPECT_EQ(text_col->str(2), "ccc");
  std::thread t([c = std::move(text_col)]() mutable { c.reset(); });
  t.join();
  EXPECT_EQ(p.releases.load(), 3);  // root and both children, once each

  // A refused child releases the whole tree once as well.
  Producer q;
  // The child declares 2 rows under a parent of 3. The buffer itself holds three values, so the
  // refusal rests on the declared lengths.
  auto* bad = new ArrowArray(hand(q, 2, 0, 0, {nullptr, ints}));  // shorter than its parent
  ArrowArray root2 = hand(q, 3, 0, 0, {nullptr}, {bad});
  Field top2 = field("", "+s");
  top2.children = {field("i", "l")};
  EXPECT_THROW(import_array(&root2, top2), Error);
  // One release for the root and one for its child: a refusal deep in the tree must still go
  // through the root's release, once.
  EXPECT_EQ(q.releases.load(), 2);
}

TEST(ArrowExport, ConsumerMayMoveChildrenOutAndReleaseThemAnywhere) {
  // The C interface lets a consumer move a child out of an exported struct
  // and release parent and child independently; each release runs once.
  ArrowArray out{};
  export_batch(sample_batch(), &out);
  // A move in the C interface is a plain copy of the struct followed by clearing the source's
  // release. Without the clearing, the parent's release would free the strings that `moved` still
  // uses.
  ArrowArray moved = *out.children[2];
  out.children[2]->release = nullptr;  // the documented "move"
  out.release(&out);
  EXPECT_EQ(out.release, nullptr);
  // The moved child (strings) still reads; release it on another thread.
  const auto* o = static_cast<const int32_t*>(moved.buffers[1]);
  const auto* d = static_cast<const char*>(moved.buffers[2]);
  // Offsets 1 and 2 bound row 1, read here after the parent is gone.
  EXPECT_EQ(std::string(d + o[1], static_cast<std::size_t>(o[2] - o[1])), "b");
  std::thread t([&] { moved.release(&moved); });
  t.join();
  EXPECT_EQ(moved.release, nullptr);

  // A stream nobody read: releasing it frees the batches it holds.
  ArrowArrayStream s{};
  export_stream(sample_batch().schema(), {sample_batch()}, &s);
  std::thread t2([&] { s.release(&s); });
  t2.join();
  EXPECT_EQ(s.release, nullptr);
}

// A producer whose stream fails or yields junk.
struct BadStream {
  // Picks the failing step: 0 fails when the schema is asked for, 1 when the next array is asked
  // for, and 2 delivers an array of the wrong shape.
  int mode;
  std::string err = "producer exploded";
};

int bad_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* b = static_cast<BadStream*>(s->private_data);
  // A nonzero return tells the consumer to fetch the text through get_last_error. `out` stays
  // untouched, so there is nothing in it to release.
  if (b->mode == 0) return EIO;
  Schema sc = {{"x", DataType::int64(), false, {}}};
  export_schema(sc, out);
  return 0;
}

int bad_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* b = static_cast<BadStream*>(s->private_data);
  if (b->mode == 1) return EIO;
  // mode 2: a struct whose child claims more buffers than an Int64 has.
  static const int64_t v[1] = {1};
  // Static, like the values above, because the array and its release outlive this call.
  static Producer p;
  auto* child = new ArrowArray(hand(p, 1, 0, 0, {nullptr, v, v}));
  *out = hand(p, 1, 0, 0, {nullptr}, {child});
  return 0;
}

// The pointer leads into the BadStream and dies with bad_release, so an importer has to copy the
// text before it releases the stream.
const char* bad_error(ArrowArrayStream* s) { return static_cast<BadStream*>(s->private_data)->err.c_str(); }

void bad_release(ArrowArrayStream* s) {
  delete static_cast<BadStream*>(s->private_data);
  s->release = nullptr;
}

TEST(ArrowStream, ProducerErrorsBecomeErrors) {
  for (int mode = 0; mode < 3; ++mode) {
    // The initialisers follow the C struct's order: schema, next, last error, release, private
    // data. Each mode gets a fresh BadStream, which bad_release deletes.
    ArrowArrayStream s{&bad_schema, &bad_next, &bad_error, &bad_release, new BadStream{mode}};
    try {
      auto r = import_stream(&s);
      r->next();
      ADD_FAILURE() << "mode " << mode << " did not fail";
    } catch (const Error& e) {
      std::string msg = e.what();
      // For modes 0 and 1 the message is the producer's own text, unchanged. In mode 2 the
      // producer reports success, so the importer has to describe the fault itself.
      if (mode < 2) {
        EXPECT_EQ(msg, "producer exploded");
      } else {
        EXPECT_NE(msg.find("expected 2 buffers, got 3"), std::string::npos) << msg;
      }
    }
  }
  // A zeroed stream has a null release and so counts as already consumed. Importing it must fail
  // before any of its null callbacks is called.
  ArrowArrayStream released{};
  EXPECT_THROW(import_stream(&released), Error);
}

TEST(ArrowBuilders, ValidityAppearsOnlyWithNullsAndConcatKeepsIt) {
  Int64Builder a;
  for (int k = 0; k < 10; ++k) a.append(k);
  ArrayPtr x = a.finish();
  EXPECT_EQ(x->validity(), nullptr);
  Int64Builder b;
  b.append(1);
  b.append_null();
  // This makes 11 rows: 1, null, then 0 to 8.
  for (int k = 0; k < 9; ++k) b.append(k);
  ArrayPtr y = b.finish();
  EXPECT_EQ(y->null_count(), 1);
  // `x` has no bitmap and `y` has one, so the joined bitmap needs set bits for the first ten rows.
  // The null at row 1 of `y` lands at 10 + 1 = 11.
  ArrayPtr z = concat({x, y});
  ASSERT_EQ(z->length(), 21);
  EXPECT_EQ(z->null_count(), 1);
  EXPECT_TRUE(z->is_null(11));
  EXPECT_TRUE(z->is_valid(20));
  EXPECT_EQ(z->values<int64_t>()[20], 8);
  ArrayPtr t = take(*z, {11, 0, 20});
  EXPECT_TRUE(t->is_null(0));
  EXPECT_EQ(t->values<int64_t>()[2], 8);
  // Index 21 equals the length and is the first one out of range.
  EXPECT_THROW(take(*z, {21}), Error);
  // Decimal128 holds at most 38 digits, so a precision of 39 is refused at construction.
  EXPECT_THROW(Decimal128Builder(39, 0), Error);
}

}  // namespace
}  // namespace varlox::arrow

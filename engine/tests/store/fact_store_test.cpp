/*
 * Exercises FactStore, which keeps facts in per-type columns behind ids shared by the types. Each
 * test builds its own store through make_store, mostly fills it with order_row, and then checks
 * reads, refusals, counters, expiry marks, reset, bulk appends or the change watch. An insert
 * yields the next global id and a row within its type, while by_type, version and mod_version
 * track that type. Expected counters are running totals, so adding or moving a store call inside a
 * test shifts the numbers asserted after it.
 */
#include "store/fact_store.h"

#include <gtest/gtest.h>

#include "store/value_text.h"

namespace varlox::store {
namespace {

// Order(id: i64, price: f64?, name: Str?, paid: bool, amount: Dec(10,2)?)
FactStore make_store() {
  // The last member is a nullability mask with bit i for field i, lowest bit first: 0b10110 sets
  // bits 1, 2 and 4, so price, name and amount take nulls while id and paid refuse them.
  TypeSchema order{"Order",
                   {{"id", FieldType::i64()},
                    {"price", FieldType::f64()},
                    {"name", FieldType::str()},
                    {"paid", FieldType::boolean()},
                    {"amount", FieldType::dec(10, 2)}},
                   0b10110};
  TypeSchema empty{"InitialFact", {}, 0};
  return FactStore({order, empty});
}

// Gives each Order field a value of its declared type, so insert accepts the row as it is; only
// the id differs between calls. The decimal is unscaled 1250 at scale 2, that is 12.50.
std::vector<Value> order_row(int64_t id) {
  return {Value::i64(id), Value::f64(1.5), Value::str("a long enough name to leave the inline buffer"),
          Value::boolean(true), Value::dec(1250, 2)};
}

// Ids run across types while rows run within one: the Order, InitialFact, Order inserts get ids 0,
// 1 and 2, yet the last is row 1 of the Order columns. Inserts raise version but not mod_version,
// so the two together tell growth from changes to existing facts.
TEST(FactStore, InsertReadRenderAndIds) {
  FactStore st = make_store();
  const TypeId order(0), init(1);
  auto a = st.insert(order, order_row(1));
  ASSERT_TRUE(a);
  auto b = st.insert(init, std::vector<Value>{});
  ASSERT_TRUE(b);
  auto c = st.insert(order, {Value::i64(2), Value::null(), Value::null(), Value::boolean(false),
                             Value::dec(-5, 3)});
  ASSERT_TRUE(c);
  EXPECT_EQ(*a, FactId(0));
  EXPECT_EQ(*b, FactId(1));
  EXPECT_EQ(*c, FactId(2));
  EXPECT_EQ(st.fact_count(), 3u);
  EXPECT_EQ(st.by_type[0], (std::vector<FactId>{FactId(0), FactId(2)}));
  EXPECT_EQ(st.version[0], 2u);
  EXPECT_EQ(st.mod_version[0], 0u);
  EXPECT_EQ(st.data[0].rows, 2u);
  EXPECT_EQ(st.record(*c).row, 1u);

  EXPECT_EQ(st.value(*a, 2), Value::str("a long enough name to leave the inline buffer"));
  EXPECT_EQ(st.value(*c, 1), Value::null());
  EXPECT_EQ(st.value(*c, 2), Value::null());
  EXPECT_EQ(st.column(order, 2).strs()[1], "");  // null placeholder
  // A decimal keeps its own scale, not the declared one.
  EXPECT_EQ(st.value(*c, 4), Value::dec(-5, 3));
  // Values come back in the order the fields are asked for, not in schema order: amount first,
  // then id.
  const uint32_t fields[] = {4, 0};
  EXPECT_EQ(st.values(*a, fields), (std::vector<Value>{Value::dec(1250, 2), Value::i64(1)}));

  FactView v = st.render(*a);
  EXPECT_EQ(v.type_name, "Order");
  EXPECT_EQ(v.id, FactId(0));
  EXPECT_FALSE(v.members.has_value());
  ASSERT_EQ(v.fields.size(), 5u);
  EXPECT_EQ(v.fields[3].first, "paid");
  EXPECT_EQ(v.fields[3].second, Value::boolean(true));
  FactView e = st.render(*b);
  EXPECT_EQ(e.type_name, "InitialFact");
  EXPECT_TRUE(e.fields.empty());

  EXPECT_EQ(st.type_id("Order"), TypeId(0));
  // Type names match by exact case, and an unknown name is an empty result rather than a fault.
  EXPECT_EQ(st.type_id("order"), std::nullopt);
  EXPECT_EQ(st.field_index(order, "paid"), 3u);
  EXPECT_EQ(st.field_index(order, "nope"), std::nullopt);
  EXPECT_EQ(st.field_type(order, 4), FieldType::dec(10, 2));
}

// A refused insert must leave no trace, even when earlier fields of the row were acceptable.
// Insert converts nothing: I64(1) for the f64 price is a mismatch, so callers have to hand over
// values already of the column's type.
TEST(FactStore, RefusedInsertLeavesStoreUnchanged) {
  struct Case {
    std::vector<Value> row;
    const char* error;
  } cases[] = {
      {{Value::i64(1), Value::f64(1)}, "type Order expects 5 fields, got 2"},
      {{Value::i64(1), Value::f64(1), Value::str("x"), Value::boolean(true), Value::dec(1, 0), Value::null()},
       "type Order expects 5 fields, got 6"},
      {{Value::i64(1), Value::i64(1), Value::str("x"), Value::boolean(true), Value::dec(1, 0)},
       "column type mismatch for value I64(1)"},
      // The first failing field decides.
      {{Value::null(), Value::f64(1), Value::i64(3), Value::boolean(true), Value::dec(1, 0)},
       "null value for a non-nullable field"},
      {{Value::i64(1), Value::f64(1), Value::str("x"), Value::str("x"), Value::dec(1, 0)},
       "column type mismatch for value Str(\"x\")"},
      {{Value::i64(1), Value::f64(1), Value::str("x"), Value::boolean(true), Value::f64(1)},
       "column type mismatch for value F64(1.0)"},
  };
  // One accepted row comes first, so that a refusal that dropped or added a cell would show as a
  // size other than 1.
  FactStore st = make_store();
  ASSERT_TRUE(st.insert(TypeId(0), order_row(1)));
  for (const auto& c : cases) {
    auto r = st.insert(TypeId(0), c.row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(st.fact_count(), 1u);
    EXPECT_EQ(st.data[0].rows, 1u);
    EXPECT_EQ(st.version[0], 1u);
    EXPECT_EQ(st.by_type[0].size(), 1u);
    // Columns of one type must stay equally long, since a row number indexes them together. A row
    // refused at field 4 has passed fields 0 to 3, so their columns are the ones that could be
    // left one cell too long.
    for (const Column& col : st.data[0].columns) {
      EXPECT_EQ(col.size(), 1u);
      if (col.validity) {
        EXPECT_EQ(col.validity->size(), 1u);
      }
    }
  }
  // The refusals used up no ids: the next accepted fact is 1, right after the first.
  EXPECT_EQ(*st.insert(TypeId(0), order_row(2)), FactId(1));
}

// Follows both counters through writes and kills. Two inserts and three writes give version 5 and
// mod_version 3; two refused writes raise them to 7 and 5; the one effective kill ends at 8 and 6.
TEST(FactStore, SetValueKillAndCounters) {
  FactStore st = make_store();
  FactId f = *st.insert(TypeId(0), order_row(1));
  FactId g = *st.insert(TypeId(0), order_row(2));
  ASSERT_TRUE(st.set_value(f, 2, Value::null()));
  EXPECT_EQ(st.value(f, 2), Value::null());
  ASSERT_TRUE(st.set_value(f, 2, Value::str("back")));
  EXPECT_EQ(st.value(f, 2), Value::str("back"));
  ASSERT_TRUE(st.set_value(f, 4, Value::dec(7, 5)));
  EXPECT_EQ(st.value(f, 4), Value::dec(7, 5));
  EXPECT_EQ(st.version[0], 5u);
  EXPECT_EQ(st.mod_version[0], 3u);

  // A refused write still counts as a change and leaves the cell alone.
  auto r = st.set_value(f, 0, Value::null());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "null value for a non-nullable field");
  auto r2 = st.set_value(f, 0, Value::f64(2));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "column type mismatch for value F64(2.0)");
  EXPECT_EQ(st.value(f, 0), Value::i64(1));
  EXPECT_EQ(st.version[0], 7u);

  // Kills are logged only for a session that asks, so the flag has to be on before the first kill.
  st.session_watch.record_kills = true;
  st.expired.insert(f);
  st.kill(f);
  // Killing a dead fact does nothing: neither counter moves and the log keeps a single entry.
  st.kill(f);
  EXPECT_FALSE(st.alive(f));
  EXPECT_TRUE(st.alive(g));
  EXPECT_FALSE(st.expired.contains(f));
  EXPECT_EQ(st.version[0], 8u);
  EXPECT_EQ(st.mod_version[0], 6u);
  EXPECT_EQ(st.session_watch.kill_log, std::vector<FactId>{f});
  // Dead facts stay readable, renderable and writable.
  EXPECT_EQ(st.value(f, 2), Value::str("back"));
  EXPECT_EQ(st.render(f).id, f);
  ASSERT_TRUE(st.set_value(f, 0, Value::i64(9)));
  EXPECT_EQ(st.value(f, 0), Value::i64(9));
  // The per-type list still holds the dead fact, so whoever walks by_type has to test alive as
  // well.
  EXPECT_EQ(st.by_type[0].size(), 2u);
}

// A fact inserted once an event expired never met it; the mark goes with
// the event's retraction and with a reset (ids are handed out again).
TEST(FactStore, InsertedAfterExpiry) {
  FactStore st = make_store();
  FactId a = *st.insert(TypeId(0), order_row(1));
  FactId before = *st.insert(TypeId(0), order_row(2));
  st.mark_expired(a);
  FactId late = *st.insert(TypeId(0), order_row(3));
  // The second argument sets the mark explicitly as an id bound. Here it is 3, the id the next
  // insert gets, so that later fact counts as inserted after the expiry.
  st.mark_expired(late, late.v + 1);  // expired before its insert
  FactId later = *st.insert(TypeId(0), order_row(4));
  EXPECT_FALSE(st.inserted_after_expiry(before, a));
  EXPECT_TRUE(st.inserted_after_expiry(late, a));
  EXPECT_FALSE(st.inserted_after_expiry(a, late));
  EXPECT_TRUE(st.inserted_after_expiry(later, late));
  EXPECT_FALSE(st.inserted_after_expiry(a, before));  // not expired
  // If 0 replaced the first mark, the fact with id 1 would wrongly count as inserted after the
  // expiry of a.
  st.mark_expired(a, 0);  // marked once: the first mark stands
  EXPECT_FALSE(st.inserted_after_expiry(before, a));
  st.kill(a);
  EXPECT_FALSE(st.inserted_after_expiry(late, a));
  st.reset();
  // The new facts take ids 0 to 3 again, so the old handles now name unrelated facts. The mark on
  // id 2 was still standing before the reset; had it survived, the pair below would give true.
  for (int64_t i = 0; i < 4; ++i) st.insert(TypeId(0), order_row(i));
  EXPECT_FALSE(st.inserted_after_expiry(later, late));
}

// A timestamp recorded in event_ts wins over the cell, so rewriting the field does not move an
// event in time; without a record the named field is read, null included. Reset then empties facts
// and records but keeps schemas and session settings.
TEST(FactStore, EventTimestampsAndReset) {
  FactStore st = make_store();
  TypeId extra = st.add_schema(TypeSchema{"__qrow$q", {{"x", FieldType::i64()}}, 0});
  EXPECT_EQ(extra, TypeId(2));
  FactId f = *st.insert(TypeId(0), order_row(100));
  FactId g = *st.insert(TypeId(0), {Value::i64(5), Value::null(), Value::null(), Value::boolean(true), Value::null()});
  st.event_ts[f] = 100;
  ASSERT_TRUE(st.set_value(f, 0, Value::i64(999)));
  EXPECT_EQ(st.temporal_ts(f, 0), Value::i64(100));
  EXPECT_EQ(st.temporal_ts(g, 0), Value::i64(5));
  EXPECT_EQ(st.temporal_ts(g, 1), Value::null());
  st.kill(f);
  EXPECT_EQ(st.temporal_ts(f, 0), Value::i64(100));  // kill keeps the record

  st.session_watch.record_kills = true;
  st.session_watch.kill_log.push_back(FactId(42));
  st.expired.insert(g);
  // Copies are needed because reset advances these counters in place. They go up by one instead of
  // returning to 0, so a reader holding an old version sees a change, even for a type that had no
  // facts.
  std::vector<uint64_t> before = st.version;
  std::vector<uint64_t> mod_before = st.mod_version;
  st.reset();
  for (std::size_t t = 0; t < st.type_count(); ++t) {
    EXPECT_EQ(st.version[t], before[t] + 1);
    EXPECT_EQ(st.mod_version[t], mod_before[t] + 1);
    EXPECT_TRUE(st.by_type[t].empty());
    EXPECT_EQ(st.data[t].rows, 0u);
  }
  EXPECT_TRUE(st.expired.empty());
  EXPECT_TRUE(st.event_ts.empty());
  EXPECT_EQ(st.fact_count(), 0u);
  EXPECT_TRUE(st.session_watch.record_kills);
  // The log still holds just the entry pushed by hand: f was killed before recording was switched
  // on, and reset neither clears the log nor adds the facts it drops.
  EXPECT_EQ(st.session_watch.kill_log, std::vector<FactId>{FactId(42)});
  EXPECT_EQ(st.type_id("__qrow$q"), extra);
  // Emptied columns keep their shape: the nullable price still has a validity mask and the
  // non-nullable id still has none.
  EXPECT_TRUE(st.data[0].columns[1].validity.has_value());
  EXPECT_FALSE(st.data[0].columns[0].validity.has_value());
  EXPECT_EQ(*st.insert(extra, {Value::i64(1)}), FactId(0));
}

// A bad id, type or field index is a caller's bug and throws, unlike a bad value, which comes back
// as an error. Several probes sit one past the end, such as fact 1 in a store holding only fact 0.
TEST(FactStore, OutOfRangeIsAnInternalFault) {
  FactStore st = make_store();
  FactId f = *st.insert(TypeId(0), order_row(1));
  EXPECT_THROW(st.value(FactId(1), 0), InternalFault);
  EXPECT_THROW(st.value(f, 5), InternalFault);
  EXPECT_THROW(st.kill(FactId(7)), InternalFault);
  EXPECT_THROW(st.render(FactId(7)), InternalFault);
  EXPECT_THROW((void)st.set_value(f, 9, Value::i64(1)), InternalFault);
  EXPECT_THROW((void)st.insert(TypeId(9), std::vector<Value>{}), InternalFault);
  EXPECT_THROW(st.field_index(TypeId(9), "x"), InternalFault);
  EXPECT_THROW(st.field_type(TypeId(0), 5), InternalFault);
  EXPECT_THROW(st.temporal_ts(FactId(3), 0), InternalFault);
  EXPECT_THROW(st.column(TypeId(0), 0).get(1), InternalFault);
  // The range check comes before the counting, whereas a write refused for its value does raise
  // the version.
  EXPECT_EQ(st.version[0], 1u);  // a faulting set_value did not count
}

// A columnar slice stores what the same rows inserted one by one store:
// cells, null placeholders, validity, ids, rows and counters; a slice of
// values converts nothing either.
TEST(FactStore, AppendRowsMatchesInsertsRowByRow) {
  // Rows 1..3 of a four-row slice (row 0 is skipped), with nulls where the
  // source keeps garbage under them.
  const int64_t ids[] = {9, 1, 2, 3};
  const double prices[] = {0, 1.5, 77.0, -2.0};
  // Validity bits run from the lowest up, with 1 meaning present: 0b1011 clears bit 2, so the 77.0
  // stored there must not come through.
  const uint8_t price_valid[] = {0b1011};  // row 2 null
  // Row i spans offsets[i] to offsets[i + 1]: "x", "a", 48 times "n", then nothing.
  const int32_t offsets[] = {0, 1, 2, 50, 50};
  const std::string chars = std::string("xa") + std::string(48, 'n');
  const uint8_t name_valid[] = {0b0111};  // row 3 null
  const uint8_t paid[] = {0b0101};
  unsigned char decs[16 * 4] = {};
  // Each decimal takes 16 bytes with the lowest first, so setting byte 0 makes row i the unscaled
  // value 100 + i; row 1 is 101 at scale 2, or 1.01.
  for (int i = 0; i < 4; ++i) decs[16 * i] = static_cast<unsigned char>(100 + i);
  decs[16 * 3 + 15] = 0x80;  // garbage under the null below
  const uint8_t dec_valid[] = {0b0111};
  using K = ColumnSource::Kind;
  const ColumnSource cols[] = {
      {K::I64, 4, nullptr, ids},
      {K::F64, 4, price_valid, prices},
      {K::Utf8, 4, name_valid, nullptr, offsets, chars.data()},
      {K::Bool, 4, nullptr, paid},
      {K::Dec, 4, dec_valid, decs, nullptr, nullptr, 2},
  };
  FactStore bulk = make_store();
  FactStore single = make_store();
  // A fact of the other type goes in first so that ids and rows disagree: the first appended Order
  // is id 1 but row 0.
  ASSERT_TRUE(bulk.insert(TypeId(1), std::vector<Value>{}));
  ASSERT_TRUE(single.insert(TypeId(1), std::vector<Value>{}));
  // The end is exclusive, so source rows 1, 2 and 3 become facts 1, 2 and 3, and the first new id
  // is returned.
  EXPECT_EQ(bulk.append_rows(TypeId(0), cols, 1, 4), FactId(1));
  const std::string name(48, 'n');
  ASSERT_TRUE(single.insert(TypeId(0), {Value::i64(1), Value::f64(1.5), Value::str("a"), Value::boolean(false),
                                        Value::dec(101, 2)}));
  ASSERT_TRUE(single.insert(TypeId(0), {Value::i64(2), Value::null(), Value::str(name), Value::boolean(true),
                                        Value::dec(102, 2)}));
  ASSERT_TRUE(single.insert(TypeId(0), {Value::i64(3), Value::f64(-2.0), Value::null(), Value::boolean(false),
                                        Value::null()}));
  EXPECT_EQ(bulk.by_type, single.by_type);
  EXPECT_EQ(bulk.version, single.version);
  EXPECT_EQ(bulk.data[0].rows, 3u);
  for (uint32_t f = 1; f < 4; ++f) {
    EXPECT_EQ(bulk.record(FactId(f)).row, single.record(FactId(f)).row);
    EXPECT_EQ(bulk.render(FactId(f)), single.render(FactId(f)));
  }
  // Every cell, null placeholders included.
  auto cells = [](const FactStore& st, uint32_t c) {
    // Goes to the raw columns because value() reports a null without showing which placeholder
    // lies under it.
    const Column& col = st.column(TypeId(0), c);
    std::vector<std::string> out;
    for (uint32_t r = 0; r < col.size(); ++r) {
      switch (c) {
        case 0: out.push_back(std::to_string(col.i64s()[r])); break;
        case 1: out.push_back(std::to_string(col.f64s()[r])); break;
        case 2: out.push_back(std::string(col.strs()[r])); break;
        case 3: out.push_back(std::to_string(col.bools()[r])); break;
        default: out.push_back(debug(Value::dec(col.decs().u[r], col.decs().s[r])));
      }
    }
    return out;
  };
  for (uint32_t c = 0; c < 5; ++c) {
    EXPECT_EQ(cells(bulk, c), cells(single, c)) << c;
    EXPECT_EQ(bulk.column(TypeId(0), c).validity, single.column(TypeId(0), c).validity) << c;
  }
  // Values sources: the same cells, pushed as they are.
  std::vector<Value> vals = {Value::i64(4), Value::i64(5)};
  // Default-constructed values are null, so this one array serves as a column of nulls.
  std::vector<Value> nulls(2);
  std::vector<Value> names = {Value::str("p"), Value::str("q")};
  std::vector<Value> flags = {Value::boolean(true), Value::boolean(false)};
  std::vector<Value> amounts = {Value::dec(1, 0), Value::null()};
  const ColumnSource vcols[] = {{K::Values, 2, nullptr, vals.data()},    {K::Values, 2, nullptr, nulls.data()},
                                {K::Values, 2, nullptr, names.data()},   {K::Values, 2, nullptr, flags.data()},
                                {K::Values, 2, nullptr, amounts.data()}};
  EXPECT_EQ(bulk.append_rows(TypeId(0), vcols, 0, 2), FactId(4));
  EXPECT_EQ(bulk.value(FactId(5), 4), Value::null());
  EXPECT_EQ(bulk.value(FactId(4), 4), Value::dec(1, 0));
  // A null for a non-nullable field is the caller's broken check.
  const ColumnSource bad[] = {vcols[1], vcols[1], vcols[2], vcols[3], vcols[4]};
  EXPECT_THROW(bulk.append_rows(TypeId(0), bad, 0, 2), InternalFault);
}

// The change watch calls once per watched type, before the type changes.
TEST(FactStore, ChangeWatchRunsBeforeTheFirstChange) {
  FactStore st = make_store();
  const FactId a = *st.insert(TypeId(0), order_row(1));
  struct Seen {
    FactStore* st;
    std::vector<std::pair<uint32_t, uint64_t>> calls;  // type, version then
  } seen{&st, {}};
  // The callback captures nothing and reaches its state through the context pointer. Reading the
  // version inside the call proves the order: it sees 1, the count before the write.
  st.session_watch.on_type_change = [](void* ctx, TypeId t) {
    auto* s = static_cast<Seen*>(ctx);
    s->calls.emplace_back(t.v, s->st->version[t.v]);
  };
  st.session_watch.change_ctx = &seen;
  // One flag per type, spent by the first call: the second write and the kill below go unreported
  // until the flag is set again.
  st.session_watch.change_watch = {1, 1};
  ASSERT_TRUE(st.set_value(a, 0, Value::i64(5)));
  ASSERT_TRUE(st.set_value(a, 0, Value::i64(6)));
  st.kill(a);
  EXPECT_EQ(seen.calls, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 1}}));
  ASSERT_TRUE(st.insert(TypeId(1), std::vector<Value>{}));
  st.session_watch.change_watch[0] = 1;
  st.kill(a);  // a dead fact: no change
  st.reset();
  // Before the reset, type 0 stands at 4: one insert, two writes, one kill. Type 1 is not reported
  // again, as its insert spent its flag.
  EXPECT_EQ(seen.calls, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 1}, {1, 0}, {0, 4}}));
}

}  // namespace
}  // namespace varlox::store

// Java hash codes and the JDK 7 hash map layout (java_table.h).
//
// Nothing here may be simplified to another hash or table: the order in
// which a keyed node yields its candidates is the order of this table's
// buckets and chains, and it is observable in query rows. The table grows
// as that map does (doubling once three quarters full), and a rebuild moves
// the entries as that map's transfer does: each to the front of its new
// chain, so a rebuild reverses the order of keys that stay together.
#include "queries/java_table.h"

#include <bit>
#include <cstring>

#include "store/fact_store.h"
#include "store/fault.h"
#include "store/utf8.h"

namespace varlox::queries {

namespace {

uint32_t fold64(uint64_t bits) { return static_cast<uint32_t>(bits ^ (bits >> 32)); }

uint32_t spread(uint32_t h) {
  h ^= (h >> 20) ^ (h >> 12);
  return h ^ (h >> 7) ^ (h >> 4);
}

// Java's String.hashCode: over UTF-16 code units, a character above U+FFFF
// contributing its surrogate pair (high unit first).
uint32_t string_hash(const std::string& s) {
  uint32_t h = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    i += store::utf8_decode(s, i, c);
    if (c > 0xFFFF) {
      uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      h = 31 * h + (0xD800 + (v >> 10));
      h = 31 * h + (0xDC00 + (v & 0x3FF));
    } else {
      h = 31 * h + static_cast<uint32_t>(c);
    }
  }
  return h;
}

bool value_key_eq(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::I64: return a.as_i64() == b.as_i64();
    case Value::Kind::F64: return std::bit_cast<uint64_t>(a.as_f64()) == std::bit_cast<uint64_t>(b.as_f64());
    case Value::Kind::Str: return a.as_str() == b.as_str();
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Null: return true;
    case Value::Kind::Dec: return a.as_dec() == b.as_dec();
  }
  return false;
}

}  // namespace

int32_t java_hash(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::I64: return static_cast<int32_t>(fold64(static_cast<uint64_t>(v.as_i64())));
    case Value::Kind::F64: return static_cast<int32_t>(fold64(std::bit_cast<uint64_t>(v.as_f64())));
    case Value::Kind::Str: return static_cast<int32_t>(string_hash(v.as_str()));
    case Value::Kind::Bool: return v.as_bool() ? 1231 : 1237;
    case Value::Kind::Null:
    case Value::Kind::Dec: return 0;
  }
  return 0;
}

uint32_t key_hash(uint32_t seed, std::span<const Value> key) {
  uint32_t h = seed;
  for (const Value& v : key) h = 31u * h + static_cast<uint32_t>(java_hash(v));
  return spread(h);
}

bool key_values_equal(std::span<const Value> a, std::span<const Value> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!value_key_eq(a[i], b[i])) return false;
  return true;
}

Table Table::build(std::span<const FactId> candidates, const PatternNode& node, const store::FactStore& st) {
  Table t;
  t.buckets_.assign(128, {});
  const std::size_t n = candidates.size();
  if (n >= 97) {
    uint32_t cap = 256;
    while (n > cap) cap *= 2;
    t.rebuild(cap);
  }
  std::vector<uint32_t> fields;
  fields.reserve(node.index_keys.size());
  for (uint32_t k : node.index_keys) {
    check(k < node.slot_tests.size(), "index key out of range");
    fields.push_back(node.slot_tests[k].field);
  }
  std::size_t distinct = 0;
  for (FactId f : candidates) {
    std::vector<Value> key = st.values(f, fields);
    const uint32_t h = key_hash(node.seed, key);
    std::vector<KeyList>& chain = t.buckets_[h & (t.capacity_ - 1)];
    bool found = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (it->hash == h && key_values_equal(it->key_values, key)) {
        it->fact_ids.push_back(f);
        found = true;
        break;
      }
    }
    if (found) continue;
    chain.push_back(KeyList{std::move(key), {f}, h});
    if (distinct >= (static_cast<std::size_t>(t.capacity_) * 3) / 4) t.rebuild(t.capacity_ * 2);
    ++distinct;
  }
  return t;
}

void Table::rebuild(uint32_t new_capacity) {
  std::vector<std::vector<KeyList>> nb(new_capacity);
  for (auto& chain : buckets_) {
    // Visit the chain front to back; each moved entry goes to the front of
    // its new chain.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) nb[it->hash & (new_capacity - 1)].push_back(std::move(*it));
  }
  buckets_ = std::move(nb);
  capacity_ = new_capacity;
}

std::vector<FactId> Table::bucket(uint32_t hash, std::span<const Value> key) const {
  const std::vector<KeyList>& chain = buckets_[hash & (capacity_ - 1)];
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (it->hash == hash && key_values_equal(it->key_values, key)) return it->fact_ids;
  return {};
}

std::vector<FactId> Table::iteration_list() const {
  std::vector<FactId> out;
  for (const auto& chain : buckets_)
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) out.insert(out.end(), it->fact_ids.begin(), it->fact_ids.end());
  return out;
}

}  // namespace varlox::queries

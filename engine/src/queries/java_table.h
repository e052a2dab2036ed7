// Java-order hashing of values and the candidate table of a query pattern
// node. Candidates of keyed query nodes are held the way a JDK 7 hash map
// holds them (Java hash codes, the supplemental spread, power-of-two
// capacities, new keys at the front of their chain), because the order in
// which such a map yields its entries is the order users see in query rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "queries/compiled_query.h"
#include "store/value.h"

namespace varlox::store {
class FactStore;
}

namespace varlox::queries {

using store::FactId;

// The Java hashCode of a value (Long, Double, String, Boolean; 0 for null
// and decimals).
int32_t java_hash(const Value& v);

// The spread key hash of `key` under a node's seed.
uint32_t key_hash(uint32_t seed, std::span<const Value> key);

// Key equality of the table: doubles by bit pattern, other kinds strictly
// (an I64 never equals an F64), decimals by (unscaled, scale).
bool key_values_equal(std::span<const Value> a, std::span<const Value> b);

struct KeyList {
  std::vector<Value> key_values;
  std::vector<FactId> fact_ids;
  uint32_t hash = 0;
};

class Table {
 public:
  // Builds the table of a node with index keys from its candidates, in
  // list order.
  static Table build(std::span<const FactId> candidates, const PatternNode& node, const store::FactStore& st);

  // The facts whose key equals `key` (stored under `hash`), or none.
  std::vector<FactId> bucket(uint32_t hash, std::span<const Value> key) const;
  // Every fact, bucket by bucket, each chain front to back.
  std::vector<FactId> iteration_list() const;

  uint32_t capacity() const { return capacity_; }
  const std::vector<std::vector<KeyList>>& buckets() const { return buckets_; }

 private:
  void rebuild(uint32_t new_capacity);
  // Chains are held back to front (the front of a chain is the vector's
  // last element) so that inserting at the front is a push_back.
  std::vector<std::vector<KeyList>> buckets_;
  uint32_t capacity_ = 128;
};

}  // namespace varlox::queries

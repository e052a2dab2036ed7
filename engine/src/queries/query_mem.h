// The engine's query memory: per query pattern node, the candidate facts
// (live facts of its type that pass its alpha tests) kept across runs and
// fires, the history of the update batches that built the list, and the
// type counters seen at the last update. Lists are brought up to date
// lazily; the moments of the updates decide how facts are grouped into
// batches and so the candidate order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "queries/compiled_query.h"
#include "queries/java_table.h"
#include "store/value.h"

namespace varlox::store {
class FactStore;
}

namespace varlox::queries {

using store::FactId;

// The position of a node: (query, branch, node).
struct NodeKey {
  uint32_t q = 0, b = 0, n = 0;
  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};
struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const {
    return (static_cast<std::size_t>(k.q) * 0x9E3779B1u) ^ (static_cast<std::size_t>(k.b) << 20) ^ k.n;
  }
};

struct QueryMarks {
  uint64_t version = 0;      // the type's change counter
  uint64_t mod_version = 0;  // its field-change/kill/expiry counter
  uint32_t listed = 0;       // length of the type's fact list
};

// What a run reads of one node: a copy of its candidates and, for a keyed
// node, their table and iteration list. A table depends on the candidate
// list and on the key fields of its facts, so a snapshot is shared by every
// run until the list changes or a fact of the type is changed or killed.
struct NodeSnapshot {
  std::vector<FactId> cands;
  std::optional<Table> table;
  std::vector<FactId> iter;
};

struct QueryMem {
  std::unordered_map<NodeKey, std::vector<FactId>, NodeKeyHash> candidates;
  std::unordered_map<NodeKey, std::vector<std::vector<FactId>>, NodeKeyHash> history;
  std::unordered_map<NodeKey, QueryMarks, NodeKeyHash> marks;
  // Dropped whenever the node's candidates or its type's field values change.
  std::unordered_map<NodeKey, std::shared_ptr<const NodeSnapshot>, NodeKeyHash> snapshots;
};

// The node's current snapshot, built on first need.
std::shared_ptr<const NodeSnapshot> node_snapshot(QueryMem& mem, const store::FactStore& st, NodeKey key,
                                                  const PatternNode& node);

// Whether a fact is alive, not expired, and passes the node's alpha tests.
bool candidate_passes(const store::FactStore& st, const PatternNode& node, FactId f);

// Brings the candidates of one pattern node up to date: nothing when the
// type is unchanged, only the facts inserted since when nothing else
// changed, a full re-evaluation otherwise. New candidates join at the end
// as one batch, newest first.
void drain_pattern_update(QueryMem& mem, const store::FactStore& st, NodeKey key, const PatternNode& node);

}  // namespace varlox::queries

// Upkeep of the query memory (query_mem.h).
//
// A node's candidate list is only ever appended to in batches or filtered
// in place, never re-sorted: its order is arrival order, and it is
// observable in query rows. The type's two counters say how much work an update
// needs: equal counters, none; only new facts listed since (no field
// change, kill or expiry), a scan of the new tail; anything else, every
// candidate tested again and every listed fact not yet a candidate offered.
// Each update's new candidates are recorded as one batch (`history`),
// because some answer orders depend on the batch in which a fact became a
// candidate (run.cpp).
//
// A snapshot is dropped whenever the list changes or a field of the type
// may have changed: a keyed table holds the key values it was built with.
#include "queries/query_mem.h"

#include <algorithm>
#include <unordered_set>

#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::queries {

bool candidate_passes(const store::FactStore& st, const PatternNode& node, FactId f) {
  // An expired event is gone for queries as for rules, also before the
  // fire retracts it.
  if (!st.alive(f) || st.gone_for_queries(f)) return false;
  for (const auto& [field, t] : node.alpha)
    if (!alpha_test_passes(t, st.value(f, field))) return false;
  return true;
}

void drain_pattern_update(QueryMem& mem, const store::FactStore& st, NodeKey key, const PatternNode& node) {
  const uint32_t t = node.type_id.v;
  check(t < st.by_type.size() && t < st.version.size() && t < st.mod_version.size(), "query node type out of range");
  const uint64_t a = st.version[t];
  const uint64_t b = st.mod_version[t];
  const std::vector<FactId>& listed = st.by_type[t];

  std::vector<FactId> fresh;
  auto mk = mem.marks.find(key);
  if (mk != mem.marks.end() && mk->second.version == a && mk->second.mod_version == b) return;
  if (mk != mem.marks.end() && mk->second.mod_version == b && mk->second.listed <= listed.size()) {
    for (std::size_t i = mk->second.listed; i < listed.size(); ++i)
      if (candidate_passes(st, node, listed[i])) fresh.push_back(listed[i]);
  } else {
    std::vector<FactId>& cands = mem.candidates[key];
    std::erase_if(cands, [&](FactId f) { return !candidate_passes(st, node, f); });
    // A field change can move a candidate that stays in the list to another
    // key, and the snapshot's table holds the keys it was built with: it
    // goes even when the list itself is unchanged.
    mem.snapshots.erase(key);
    std::unordered_set<uint32_t> kept;
    kept.reserve(cands.size());
    for (FactId f : cands) kept.insert(f.v);
    for (FactId f : listed)
      if (!kept.count(f.v) && candidate_passes(st, node, f)) fresh.push_back(f);
  }
  std::reverse(fresh.begin(), fresh.end());
  if (!fresh.empty()) {
    std::vector<FactId>& cands = mem.candidates[key];
    cands.insert(cands.end(), fresh.begin(), fresh.end());
    mem.history[key].push_back(std::move(fresh));
    mem.snapshots.erase(key);
  }
  mem.marks[key] = QueryMarks{a, b, static_cast<uint32_t>(listed.size())};
}

std::shared_ptr<const NodeSnapshot> node_snapshot(QueryMem& mem, const store::FactStore& st, NodeKey key,
                                                  const PatternNode& node) {
  auto it = mem.snapshots.find(key);
  if (it != mem.snapshots.end()) return it->second;
  auto snap = std::make_shared<NodeSnapshot>();
  if (auto ci = mem.candidates.find(key); ci != mem.candidates.end()) snap->cands = ci->second;
  if (!node.index_keys.empty()) {
    snap->table = Table::build(snap->cands, node, st);
    if (node.key_is_param) snap->iter = snap->table->iteration_list();
  }
  std::shared_ptr<const NodeSnapshot> out = std::move(snap);
  mem.snapshots.emplace(key, out);
  return out;
}

}  // namespace varlox::queries

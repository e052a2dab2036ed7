// The running state of one aggregation (`AccCtx`): one per left tuple of an
// accumulate node and one per group of a groupby node. The nodes decide which
// matches exist and in which order they arrive; the context only folds them.
//
// Matches are added with `apply` and taken back with `try_reverse`. min and
// max cannot take a value back: they answer false and the caller clears the
// state with `reset_state` and applies the remaining `match_list` again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drl/ast.h"
#include "store/value.h"

namespace varlox::engine {

using store::Dec;
using store::FactId;
using store::FieldType;
using store::Value;

struct AccCtx {
  // Every current match with the value it contributed, in arrival order.
  // Kept by the nodes, never by the four operations below.
  std::vector<std::pair<FactId, Value>> match_list;
  std::optional<Value> best;                          // min, max
  std::vector<FactId> collected;                      // collect
  std::vector<std::pair<FactId, Value>> list_entries;  // collectList: non-null matches
  std::vector<std::pair<Value, uint64_t>> set_entries;  // collectSet: distinct values, multiplicity
  int64_t int_total = 0;                              // sum over integers (wraps)
  double float_total = 0.0;                           // sum over doubles, average
  Dec dec_total{0, 0};                                // sum over decimals, averageExact
  uint64_t count = 0;                                 // count, average, averageExact
  std::optional<FactId> result_fact;
  bool emitted = false;

  void apply(drl::AccFunc f, FactId fact, const Value& v);
  // False: the state cannot take the value back and must be rebuilt.
  bool try_reverse(drl::AccFunc f, FactId fact, const Value& v);
  // Clears the function state; keeps match_list, result_fact and emitted.
  void reset_state();
  // The current result; `result_type` is the field type recorded for the
  // result (I64, F64 or Dec); scale and mode matter for averageExact only.
  std::optional<Value> result_value(drl::AccFunc f, FieldType::Kind result_type, uint8_t scale,
                                    uint8_t mode) const;
};

// One group of a groupby node: the key value of the fact that created it and
// its aggregation (whose result fact is the group's row).
struct GbGroup {
  Value key;
  AccCtx acc;
};

// The groups of one groupby node by canonical key text. Groups are visited in
// the order they were created.
struct GbTable {
  std::unordered_map<std::string, GbGroup> groups;
  std::vector<std::string> order;
  // The group whose match list holds each source fact (a fact is in at most
  // one group at a time).
  std::unordered_map<uint32_t, std::string> group_of;

  GbGroup* find(const std::string& k) {
    auto it = groups.find(k);
    return it == groups.end() ? nullptr : &it->second;
  }
  void erase(const std::string& k) {
    auto it = groups.find(k);
    if (it == groups.end()) return;
    for (const auto& m : it->second.acc.match_list) group_of.erase(m.first.v);
    groups.erase(it);
    order.erase(std::find(order.begin(), order.end(), k));
  }
};

// The canonical key text of a scalar value; compared byte-wise it orders
// collectSet values and identifies groupby groups.
std::string scalar_canon_key(const Value& v);

// Exact decimal average of `total` over `n` values at scale `s`, rounded by
// `mode` (drl::RoundMode code). None on overflow.
std::optional<Dec> dec_average(Dec total, uint64_t n, uint8_t s, uint8_t mode);

}  // namespace varlox::engine

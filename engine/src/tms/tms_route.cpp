// Routing explicit deletes (from outside or by a rule's delete action) of
// facts whose value truth maintenance tracks: the delete may be redirected
// to the logical fact of the same value, dropped (an orphan, a released
// key), or followed by the materialisation of a logical insertion that was
// waiting behind the deleted stated fact.
#include <algorithm>
#include <span>

#include "tms/truth_maintenance.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

std::optional<RouteDecision> TruthMaintenance::route_delete(FactId f, bool rhs) {
  if (orphans.count(f)) {
    if (tms_debug()) tms_trace("TMS key[route-del/orphan-noop] f" + store::debug(f) + "\n");
    return std::nullopt;
  }
  auto fk = fact_key.find(f);
  if (fk == fact_key.end()) return RouteDecision{f, std::nullopt};
  const uint32_t k = fk->second;
  check(k < entries.size(), "key id out of range");
  if (!entries[k]) return RouteDecision{f, std::nullopt};
  EqKeyEntry& e = *entries[k];
  if (tms_debug())
    tms_trace("TMS key[route-del] f" + store::debug(f) + " rhs=" + (rhs ? "true" : "false") + " stated=" +
              store::debug_seq(e.stated) + " beliefs=" + std::to_string(e.justifs.size()) +
              " pending=" + (e.value ? "true" : "false") + " justified=" + store::debug(e.materialised) +
              " had_justified=" + (e.had_justified ? "true" : "false") + "\n");

  // A materialised key: the delete takes the logical fact, whichever fact
  // of the value was named; stated facts of the value stay as orphans.
  if (e.materialised) {
    const FactId m = *e.materialised;
    e.materialised.reset();
    e.justifs.clear();
    fact_key.erase(m);
    for (FactId s : e.stated) {
      fact_key.erase(s);
      orphans.insert(s);
    }
    by_act.sweep_key(k);
    kremove(entries, k);
    return RouteDecision{m, std::nullopt};
  }
  if (e.had_justified) {
    if (tms_debug()) tms_trace("TMS key[route-del/dump3-noop] f" + store::debug(f) + "\n");
    return std::nullopt;
  }
  // A rule deleting one of several stated facts behind a pending value: the
  // others become orphans and the value comes back untracked. (With f the
  // only stated fact the unstage route below materialises the value as a
  // maintained logical fact instead.)
  const bool listed = std::find(e.stated.begin(), e.stated.end(), f) != e.stated.end();
  const bool others = std::any_of(e.stated.begin(), e.stated.end(), [&](FactId s) { return s != f; });
  if (rhs && listed && others && e.value && !e.justifs.empty()) {
    std::vector<Value> vals = std::move(*e.value);
    e.value.reset();
    std::vector<FactId> orphaned;
    for (FactId s : e.stated)
      if (s != f) orphaned.push_back(s);
    if (tms_debug())
      tms_trace("TMS key[route-del/r1-event] f" + store::debug(f) + " orphans=" + store::debug_seq(orphaned) +
                " vals=" + store::debug_seq(vals) + "\n");
    fact_key.erase(f);
    for (FactId s : orphaned) {
      fact_key.erase(s);
      orphans.insert(s);
    }
    const TypeId type = keys[k].type;
    by_act.sweep_key(k);
    kremove(entries, k);
    return RouteDecision{f, std::make_pair(type, std::move(vals))};
  }
  std::erase(e.stated, f);
  fact_key.erase(f);
  if (rhs && e.stated.empty() && !e.justifs.empty() && e.value) {
    std::vector<Value> vals = std::move(*e.value);
    e.value.reset();
    if (tms_debug()) tms_trace("TMS key[route-del/unstage] f" + store::debug(f) + " vals=" + store::debug_seq(vals) + "\n");
    return RouteDecision{f, std::make_pair(keys[k].type, std::move(vals))};
  }
  if (tms_debug())
    tms_trace("TMS key[route-del/plain] f" + store::debug(f) + " beliefs-cleared=" + std::to_string(e.justifs.size()) +
              " stated-remainder=" + store::debug_seq(e.stated) + " pending-still=" + (e.value ? "true" : "false") + "\n");
  if (e.stated.empty()) {
    e.justifs.clear();
    by_act.sweep_key(k);
    kremove(entries, k);
  }
  return RouteDecision{f, std::nullopt};
}

store::Expected<FactId> TruthMaintenance::materialize(TypeId type, std::vector<Value> values) {
  EqKey key{type, {}};
  key.vals.reserve(values.size());
  for (const Value& v : values) key.vals.push_back(KeyVal::from(v));
  const uint32_t id = intern(key);
  auto res = low_.store.insert(type, std::span<const Value>(values));
  if (!res) return store::Error{res.error()};
  const FactId m = *res;
  if (tms_debug()) tms_trace("TMS key[materialize] key=" + tms_key_debug(key) + " f" + store::debug(m) + "\n");
  del_survive.insert(m);
  materialized.push_back(m);
  if (entries[id]) {
    entries[id]->materialised = m;
    entries[id]->had_justified = true;
    fact_key[m] = id;
  }
  host_.propagate_insert(m);
  return m;
}

}  // namespace varlox::engine

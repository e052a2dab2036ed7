// Stated and logical facts: noting stated facts of logically inserted types,
// the backfill at the first logical insertion, the justification of a
// logical insertion (materialising a fact when none stands for the value),
// and the release of justifications an activation did not renew when it
// fired again.
#include <algorithm>
#include <span>

#include "tms/truth_maintenance.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

// Keeps one entry per equality key, shared by the stated facts and logical insertions of that
// value. Stated facts are queued until the first justify call runs the backfill, and are filed
// directly after that. Justifying adds an activation's support and inserts a fact only when none
// stands for the value. It also collects key ids in fired_keys, which the release step compares
// with the previous firing's keys, so that step must run before the list is cleared. Clearing
// keeps logical_types, because noting a stated fact depends on it.
void TruthMaintenance::clear() {
  auto logical = std::move(logical_types);
  static_cast<TmsState&>(*this) = TmsState();
  logical_types = std::move(logical);
}

EqKey TruthMaintenance::key_of(TypeId type, FactId fact) const {
  const store::FactStore& store = low_.store;
  EqKey k{type, {}};
  // Values are taken in schema field order; justify builds its key from the caller's values, so
  // both must use the same order to meet in one entry.
  const std::size_t n = store.schemas.at(type.v).fields.size();
  k.vals.reserve(n);
  for (uint32_t i = 0; i < n; ++i) k.vals.push_back(KeyVal::from(store.value(fact, i)));
  return k;
}

void TruthMaintenance::note_stated(FactId f) {
  const store::FactStore& store = low_.store;
  check(f.v < store.facts.size(), "fact id out of range");
  const TypeId type = store.facts[f.v].type;
  if (logical_types.empty() || !logical_types.count(type)) return;
  // Until something is inserted logically no key is needed, so the fact is only queued; backfill
  // computes its key later if it is still alive.
  if (!logical_seen) {
    if (tms_debug()) tms_trace("TMS key[stated-note/pre] f" + store::debug(f) + "\n");
    pre_stated.push_back(f);
    return;
  }
  EqKey key = key_of(type, f);
  const uint32_t id = intern(key);
  if (!entries[id]) entries[id].emplace();
  entries[id]->stated.push_back(f);
  if (tms_debug()) tms_trace("TMS key[stated-note] f" + store::debug(f) + " key=" + tms_key_debug(key) + "\n");
  fact_key[f] = id;
}

void TruthMaintenance::backfill() {
  const store::FactStore& store = low_.store;
  logical_seen = true;
  std::vector<FactId> queued = std::move(pre_stated);
  pre_stated.clear();
  for (FactId f : queued) {
    if (!store.alive(f)) continue;
    EqKey key = key_of(store.type_of(f), f);
    const uint32_t id = intern(key);
    if (!entries[id]) entries[id].emplace();
    EqKeyEntry& e = *entries[id];
    // The last queued fact of a value replaces earlier ones. With facts 3 and 5 of equal value, 3
    // is filed first, then 5 leaves stated = {5} and removes 3 from fact_key, so a later delete of
    // 3 finds no key.
    std::vector<FactId> taken = std::move(e.stated);
    e.stated.clear();
    e.stated.push_back(f);
    for (FactId s : taken) fact_key.erase(s);
    if (tms_debug()) tms_trace("TMS key[backfill] f" + store::debug(f) + " key=" + tms_key_debug(key) + "\n");
    fact_key[f] = id;
  }
}

store::Expected<std::optional<FactId>> TruthMaintenance::justify(std::size_t r, const Tuple& t, TypeId type,
                                                                 const std::vector<Value>& values) {
  store::FactStore& store = low_.store;
  if (!logical_seen) backfill();
  EqKey key{type, {}};
  key.vals.reserve(values.size());
  for (const Value& v : values) key.vals.push_back(KeyVal::from(v));
  const uint32_t id = intern(key);
  // Taken even when the justification turns out to be a duplicate, so numbers can have gaps; only
  // their order matters.
  const uint64_t order = seq++;

  bool need_insert = false;
  if (!entries[id]) {
    entries[id].emplace();
    need_insert = true;
  } else {
    EqKeyEntry& e = *entries[id];
    // An entry can exist with no fact standing for it, for instance after a refused insert; the
    // value is then inserted as if new.
    if (!e.materialised && e.stated.empty()) {
      need_insert = true;
    } else {
      bool have = false;
      for (const Justif& j : e.justifs)
        if (j.rule == r && j.tuple == t) have = true;
      if (!have) e.justifs.push_back(Justif{t, r, order});
      // A stated fact already stands for the value, so the values are kept as pending;
      // route_delete can hand them back for materialising when a rule deletes that fact.
      if (!e.materialised && !e.value) e.value = values;
    }
  }

  std::optional<FactId> made;
  if (need_insert) {
    auto res = store.insert(type, std::span<const Value>(values));
    if (!res) return store::Error{res.error()};
    made = *res;
    EqKeyEntry& e = entry(id);
    e.materialised = *made;
    e.had_justified = true;
    e.justifs.push_back(Justif{t, r, order});
    fact_key[*made] = id;
  }

  if (tms_debug()) {
    const EqKeyEntry& e = entry(id);
    std::string line = "TMS key[logical] key=" + tms_key_debug(key) + " need_insert=" + (need_insert ? "true" : "false") +
                       " pending=" + (e.value ? "true" : "false") + " beliefs=" + std::to_string(e.justifs.size()) +
                       " stated=" + store::debug_seq(e.stated) + " justified=" + store::debug(e.materialised) + "\n";
    tms_trace(line);
  }
  // Recorded even when the justification already existed, since this is what marks the key as
  // renewed.
  fired_keys.push_back(id);

  // An activation that inserts logically while one of its own positive
  // facts no longer matches its pattern is remembered as a stale inserter.
  bool stale = false;
  const CompiledRule& rule = low_.rules.at(r);
  for (FactId f : t) {
    if (!store.alive(f)) {
      stale = true;
      break;
    }
    for (std::size_t i = 0; i < rule.patterns.size() && !stale; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      // Tests only patterns whose tuple position holds this fact; members and patterns without a
      // position are skipped.
      if (p.role.kind == SubRole::Kind::Member || !p.pos || *p.pos >= t.size() || t[*p.pos] != f) continue;
      if (!host_.alpha_passes(r, i, f)) stale = true;
    }
    if (stale) break;
  }
  if (stale) {
    auto st = std::make_pair(static_cast<uint32_t>(r), t);
    if (std::find(stale_inserters.begin(), stale_inserters.end(), st) == stale_inserters.end())
      stale_inserters.push_back(std::move(st));
  }

  by_act.record(r, t, id);
  return made;
}

void TruthMaintenance::release_unrenewed(std::size_t r, const Tuple& t, const std::vector<uint32_t>& old_keys) {
  store::FactStore& store = low_.store;
  const std::vector<CompiledRule>& rules = low_.rules;
  std::vector<uint32_t> dropped;
  // With old keys {4, 7} and fired keys {7, 9}, key 4 is dropped, 7 is kept and 9 counts as new
  // below.
  for (uint32_t k : old_keys)
    if (std::find(fired_keys.begin(), fired_keys.end(), k) == fired_keys.end()) dropped.push_back(k);
  if (dropped.empty()) return;

  if (auto it = by_act.index.find(std::make_pair(r, t)); it != by_act.index.end()) {
    check(it->second < by_act.slots.size() && by_act.slots[it->second], "idx points at live slot");
    std::vector<uint32_t>& live_keys = by_act.slots[it->second]->keys;
    std::erase_if(live_keys, [&](uint32_t k) { return std::find(dropped.begin(), dropped.end(), k) != dropped.end(); });
    if (live_keys.empty()) by_act.remove(r, t);
  }

  const std::vector<FactId> kill = release_justifications(dropped, r, t, ReleaseCaller::Unrenewed);

  // Facts that may unblock or block a `not` pattern: the killed ones and,
  // when this firing justified a new key, the facts standing for new keys.
  std::vector<FactId> affected;
  bool new_key = false;
  for (uint32_t k : fired_keys)
    if (std::find(old_keys.begin(), old_keys.end(), k) == old_keys.end()) new_key = true;
  // Without a new key the affected list stays empty, so the kills still happen but no rule is
  // marked dirty here.
  if (new_key) {
    affected = kill;
    for (uint32_t k : fired_keys) {
      if (std::find(old_keys.begin(), old_keys.end(), k) != old_keys.end()) continue;
      if (k < entries.size() && entries[k] && entries[k]->materialised)
        affected.push_back(*entries[k]->materialised);
    }
  }
  // Must be worked out before the kill loop, because the test needs the facts alive to match them
  // against the patterns.
  std::vector<std::size_t> affected_rules;
  for (std::size_t j = 0; j < rules.size() && !affected.empty(); ++j) {
    const CompiledRule& rule = rules[j];
    bool hit = false;
    for (std::size_t i = 0; i < rule.patterns.size() && !hit; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      if (p.kind != CeKind::Not || p.role.kind == SubRole::Kind::Member) continue;
      for (FactId f : affected) {
        if (store.alive(f) && store.type_of(f) == p.type_id && host_.alpha_passes(j, i, f)) {
          hit = true;
          break;
        }
      }
    }
    if (hit) affected_rules.push_back(j);
  }

  // The kills count as the firing rule's own retractions.
  for (FactId f : kill) {
    // Checked at each turn, so a fact already dead is not killed or propagated again.
    if (!store.alive(f)) continue;
    store.kill(f);
    host_.propagate_delete(f, true);
  }
  for (std::size_t j : affected_rules) host_.mark_dirty(j);
}

}  // namespace varlox::engine

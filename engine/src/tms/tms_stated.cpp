// Stated and logical facts: noting stated facts of logically inserted types,
// the backfill at the first logical insertion, the justification of a
// logical insertion (materialising a fact when none stands for the value),
// and the release of justifications an activation did not renew when it
// fired again.
#include <algorithm>
#include <span>

#include "engine/engine.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

EqKey Engine::tms_key_of(TypeId type, FactId fact) const {
  EqKey k{type, {}};
  const std::size_t n = store.schemas.at(type.v).fields.size();
  k.vals.reserve(n);
  for (uint32_t i = 0; i < n; ++i) k.vals.push_back(KeyVal::from(store.value(fact, i)));
  return k;
}

void Engine::tms_note_stated(FactId f) {
  check(f.v < store.facts.size(), "fact id out of range");
  const TypeId type = store.facts[f.v].type;
  if (tms.logical_types.empty() || !tms.logical_types.count(type)) return;
  if (!tms.logical_seen) {
    tms_trace("TMS key[stated-note/pre] f" + store::debug(f) + "\n");
    tms.pre_stated.push_back(f);
    return;
  }
  EqKey key = tms_key_of(type, f);
  const uint32_t id = tms.intern(key);
  if (!tms.entries[id]) tms.entries[id].emplace();
  tms.entries[id]->stated.push_back(f);
  if (tms_debug()) tms_trace("TMS key[stated-note] f" + store::debug(f) + " key=" + tms_key_debug(key) + "\n");
  tms.fact_key[f] = id;
}

void Engine::tms_backfill() {
  tms.logical_seen = true;
  std::vector<FactId> queued = std::move(tms.pre_stated);
  tms.pre_stated.clear();
  for (FactId f : queued) {
    if (!store.alive(f)) continue;
    EqKey key = tms_key_of(store.type_of(f), f);
    const uint32_t id = tms.intern(key);
    if (!tms.entries[id]) tms.entries[id].emplace();
    EqKeyEntry& e = *tms.entries[id];
    std::vector<FactId> taken = std::move(e.stated);
    e.stated.clear();
    e.stated.push_back(f);
    for (FactId s : taken) tms.fact_key.erase(s);
    if (tms_debug()) tms_trace("TMS key[backfill] f" + store::debug(f) + " key=" + tms_key_debug(key) + "\n");
    tms.fact_key[f] = id;
  }
}

store::Expected<std::optional<FactId>> Engine::tms_justify(std::size_t r, const Tuple& t, TypeId type,
                                                             const std::vector<Value>& values) {
  EqKey key{type, {}};
  key.vals.reserve(values.size());
  for (const Value& v : values) key.vals.push_back(KeyVal::from(v));
  const uint32_t id = tms.intern(key);
  const uint64_t seq = tms.seq++;

  bool need_insert = false;
  if (!tms.entries[id]) {
    tms.entries[id].emplace();
    need_insert = true;
  } else {
    EqKeyEntry& e = *tms.entries[id];
    if (!e.materialised && e.stated.empty()) {
      need_insert = true;
    } else {
      bool have = false;
      for (const Justif& j : e.justifs)
        if (j.rule == r && j.tuple == t) have = true;
      if (!have) e.justifs.push_back(Justif{t, r, seq});
      if (!e.materialised && !e.value) e.value = values;
    }
  }

  std::optional<FactId> made;
  if (need_insert) {
    auto res = store.insert(type, std::span<const Value>(values));
    if (!res) return store::Error{res.error()};
    made = *res;
    EqKeyEntry& e = tms.entry(id);
    e.materialised = *made;
    e.had_justified = true;
    e.justifs.push_back(Justif{t, r, seq});
    tms.fact_key[*made] = id;
  }

  if (tms_debug()) {
    const EqKeyEntry& e = tms.entry(id);
    std::string line = "TMS key[logical] key=" + tms_key_debug(key) + " need_insert=" + (need_insert ? "true" : "false") +
                       " pending=" + (e.value ? "true" : "false") + " beliefs=" + std::to_string(e.justifs.size()) +
                       " stated=" + store::debug_seq(e.stated) + " justified=" + store::debug(e.materialised) + "\n";
    tms_trace(line);
  }
  tms.fired_keys.push_back(id);

  // An activation that inserts logically while one of its own positive
  // facts no longer matches its pattern is remembered as a stale inserter.
  bool stale = false;
  const CompiledRule& rule = rules.at(r);
  for (FactId f : t) {
    if (!store.alive(f)) {
      stale = true;
      break;
    }
    for (std::size_t i = 0; i < rule.patterns.size() && !stale; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      if (p.role.kind == SubRole::Kind::Member || !p.pos || *p.pos >= t.size() || t[*p.pos] != f) continue;
      if (!network.alpha_passes_fields(r, i, f)) stale = true;
    }
    if (stale) break;
  }
  if (stale) {
    auto st = std::make_pair(static_cast<uint32_t>(r), t);
    if (std::find(tms.stale_inserters.begin(), tms.stale_inserters.end(), st) == tms.stale_inserters.end())
      tms.stale_inserters.push_back(std::move(st));
  }

  tms.by_act.record(r, t, id);
  return made;
}

void Engine::tms_release_unrenewed(std::size_t r, const Tuple& t, const std::vector<uint32_t>& old_keys) {
  std::vector<uint32_t> dropped;
  for (uint32_t k : old_keys)
    if (std::find(tms.fired_keys.begin(), tms.fired_keys.end(), k) == tms.fired_keys.end()) dropped.push_back(k);
  if (dropped.empty()) return;

  if (auto it = tms.by_act.index.find(std::make_pair(r, t)); it != tms.by_act.index.end()) {
    check(it->second < tms.by_act.slots.size() && tms.by_act.slots[it->second], "idx points at live slot");
    std::vector<uint32_t>& live_keys = tms.by_act.slots[it->second]->keys;
    std::erase_if(live_keys, [&](uint32_t k) { return std::find(dropped.begin(), dropped.end(), k) != dropped.end(); });
    if (live_keys.empty()) tms.by_act.remove(r, t);
  }

  std::vector<FactId> kill;
  for (uint32_t k : dropped)
    if (std::optional<FactId> m = tms.release_justification(k, r, t, Tms::ReleaseCaller::Unrenewed))
      kill.push_back(*m);

  // Facts that may unblock or block a `not` pattern: the killed ones and,
  // when this firing justified a new key, the facts standing for new keys.
  std::vector<FactId> affected;
  bool new_key = false;
  for (uint32_t k : tms.fired_keys)
    if (std::find(old_keys.begin(), old_keys.end(), k) == old_keys.end()) new_key = true;
  if (new_key) {
    affected = kill;
    for (uint32_t k : tms.fired_keys) {
      if (std::find(old_keys.begin(), old_keys.end(), k) != old_keys.end()) continue;
      if (k < tms.entries.size() && tms.entries[k] && tms.entries[k]->materialised)
        affected.push_back(*tms.entries[k]->materialised);
    }
  }
  std::vector<std::size_t> affected_rules;
  for (std::size_t j = 0; j < rules.size() && !affected.empty(); ++j) {
    const CompiledRule& rule = rules[j];
    bool hit = false;
    for (std::size_t i = 0; i < rule.patterns.size() && !hit; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      if (p.kind != CeKind::Not || p.role.kind == SubRole::Kind::Member) continue;
      for (FactId f : affected) {
        if (store.alive(f) && store.type_of(f) == p.type_id && network.alpha_passes_fields(j, i, f)) {
          hit = true;
          break;
        }
      }
    }
    if (hit) affected_rules.push_back(j);
  }

  rhs_retracting = true;
  for (FactId f : kill) {
    if (!store.alive(f)) continue;
    store.kill(f);
    on_delete(f, std::nullopt, false);
  }
  rhs_retracting = false;
  for (std::size_t j : affected_rules) {
    network.rule_nets[j].dirty = true;
    network.rule_nets[j].dirty_stamp = arrival;
    network.rule_nets[j].attention = true;
  }
}

}  // namespace varlox::engine

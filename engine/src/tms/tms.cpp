// The truth-maintenance state (tms.h): interning of equality keys, entry
// and justification release, and `ByAct` with its compaction.
#include <cstdio>

#include "tms/tms.h"
#include "store/value_text.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

// Gives each equality key a dense id and keeps under it what supports the key. TmsState::intern
// hands out the ids, and ByAct leads from an activation back to the ids it justifies. When an
// activation goes, ByAct::remove yields its ids and release_justifications takes them, returning
// the logical facts that lost their last support; the caller does the killing. Ids stay valid for
// good, while ByAct slot positions hold only until the next compaction.
bool tms_debug() {
  static const bool on = env::is_set("VARLO_TMS_DEBUG");
  return on;
}

void tms_trace(const std::string& line) {
  if (tms_debug()) std::fputs(line.c_str(), stderr);
}

std::string tms_key_debug(const EqKey& key) {
  std::string out = "(";
  store::debug_to(out, key.type);
  out += ", ";
  store::debug_seq_to(out, key.vals.begin(), key.vals.end());
  out += ')';
  return out;
}

// The size of keys before the push is the new id, so the first key gets 0 and the third 2. keys
// and entries must grow together, since one id indexes both.
uint32_t TmsState::intern(const EqKey& key) {
  if (auto it = key_ids.find(key); it != key_ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(keys.size());
  keys.push_back(key);
  key_ids.emplace(key, id);
  entries.emplace_back();
  return id;
}

void TmsState::kremove(std::vector<std::optional<EqKeyEntry>>& entries, uint32_t id) {
  check(id < entries.size(), "key id out of range");
  entries[id].reset();
}

EqKeyEntry& TmsState::entry(uint32_t id) {
  check(id < entries.size(), "key id out of range");
  check(entries[id].has_value(), "key");
  return *entries[id];
}

std::vector<FactId> TmsState::release_justifications(const std::vector<uint32_t>& released, std::size_t rule,
                                                     const Tuple& tuple, ReleaseCaller caller) {
  std::vector<FactId> kill;
  for (uint32_t k : released) {
    check(k < entries.size(), "key id out of range");
    if (!entries[k]) continue;
    EqKeyEntry& e = *entries[k];
    std::erase_if(e.justifs, [&](const Justif& j) { return j.rule == rule && j.tuple == tuple; });
    if (!e.justifs.empty()) continue;
    if (e.materialised) {
      kill.push_back(*e.materialised);
      // The fact id is still needed for this erase, so the reset comes after it.
      fact_key.erase(*e.materialised);
      e.materialised.reset();
      for (FactId s : e.stated) {
        fact_key.erase(s);
        orphans.insert(s);
        if (caller == ReleaseCaller::Cascade && tms_debug())
          tms_trace("TMS key[l6-orphan] f" + store::debug(s) + " key=" + tms_key_debug(keys[k]) + "\n");
      }
      // This destroys the entry that e refers to, so nothing may touch e afterwards.
      kremove(entries, k);
      continue;
    }
    if (caller == ReleaseCaller::Cascade || e.value) {
      e.value.reset();
      if (e.stated.empty()) kremove(entries, k);
    }
  }
  return kill;
}

// ---- ByAct ------------------------------------------------------------------

const std::vector<uint32_t>* ByAct::get(std::size_t rule, const Tuple& tuple) const {
  auto it = index.find(std::make_pair(rule, tuple));
  if (it == index.end()) return nullptr;
  check(it->second < slots.size() && slots[it->second].has_value(), "idx points at live slot");
  // The pointer reaches into slots, so a later record, remove or sweep_key can invalidate it.
  return &slots[it->second]->keys;
}

std::optional<std::vector<uint32_t>> ByAct::remove(std::size_t rule, const Tuple& tuple) {
  auto it = index.find(std::make_pair(rule, tuple));
  if (it == index.end()) return std::nullopt;
  const std::size_t pos = it->second;
  index.erase(it);
  check(pos < slots.size() && slots[pos].has_value(), "idx points at live slot");
  std::vector<uint32_t> keys = std::move(slots[pos]->keys);
  slots[pos].reset();
  --live;
  // Compaction renumbers the slots, so pos means nothing from here on; the keys were moved out
  // beforehand.
  maybe_compact();
  return keys;
}

void ByAct::sweep_key(uint32_t key) {
  for (std::size_t pos = 0; pos < slots.size(); ++pos) {
    if (!slots[pos]) continue;
    ActSlot& s = *slots[pos];
    bool had = false;
    for (uint32_t k : s.keys)
      if (k == key) had = true;
    if (had) std::erase(s.keys, key);
    if (!had && !s.keys.empty()) continue;
    if (!s.keys.empty()) continue;
    index.erase(std::make_pair(s.rule, s.tuple));
    check(live > 0, "checked live");
    slots[pos].reset();
    --live;
  }
  // Runs after the loop because compaction would shift the positions being walked.
  maybe_compact();
}

void ByAct::record(std::size_t rule, const Tuple& tuple, uint32_t key) {
  if (auto it = index.find(std::make_pair(rule, tuple)); it != index.end()) {
    check(it->second < slots.size() && slots[it->second].has_value(), "idx points at live slot");
    std::vector<uint32_t>& keys = slots[it->second]->keys;
    for (uint32_t k : keys)
      if (k == key) return;
    keys.push_back(key);
    return;
  }
  const std::size_t pos = slots.size();
  for (FactId f : tuple) {
    std::vector<std::size_t>& l = by_fact[f];
    // Positions only grow, so comparing with the last one is enough to list a slot once when a
    // tuple repeats a fact: (f5, f5) yields a single entry.
    if (l.empty() || l.back() != pos) l.push_back(pos);
  }
  index.emplace(std::make_pair(rule, tuple), pos);
  slots.emplace_back(ActSlot{rule, tuple, {key}});
  ++live;
}

void ByAct::maybe_compact() {
  // With 64 slots, 32 live ones give 2 * 32 = 64 and nothing happens; 31 give 62 and the slots are
  // packed.
  if (slots.size() < 64 || 2 * live >= slots.size()) return;
  std::vector<std::optional<ActSlot>> kept;
  kept.reserve(live);
  for (auto& s : slots)
    if (s) kept.push_back(std::move(s));
  slots = std::move(kept);
  // Packing changes positions, so both lookups are rebuilt; this also drops the dead positions
  // from by_fact.
  index.clear();
  by_fact.clear();
  for (std::size_t pos = 0; pos < slots.size(); ++pos) {
    check(slots[pos].has_value(), "compacted slots are live");
    const ActSlot& s = *slots[pos];
    index.emplace(std::make_pair(s.rule, s.tuple), pos);
    for (FactId f : s.tuple) {
      std::vector<std::size_t>& l = by_fact[f];
      if (l.empty() || l.back() != pos) l.push_back(pos);
    }
  }
}

}  // namespace varlox::engine

// Views of a firing's facts, as reported outward: plain facts rendered from
// the store, aggregation results with their members, and "QueryArgs" views
// for query-call and groupby positions.
#include <algorithm>

#include "engine/engine.h"
#include "store/fault.h"

namespace varlox::engine {

FactView scalar_view(Value v) {
  FactView out;
  switch (v.kind()) {
    case Value::Kind::I64: out.type_name = "Long"; break;
    case Value::Kind::F64: out.type_name = "Double"; break;
    case Value::Kind::Str: out.type_name = "String"; break;
    case Value::Kind::Bool: out.type_name = "Boolean"; break;
    case Value::Kind::Null: out.type_name = "Null"; break;
    case Value::Kind::Dec: out.type_name = "BigDecimal"; break;
  }
  out.fields.emplace_back("value", std::move(v));
  out.id = store::kNoFact;
  return out;
}

std::optional<FactView> Engine::render_qargs(std::size_t r, std::size_t pos, FactId f) const {
  const CompiledRule& rule = rules.at(r);
  for (const CompiledPattern& p : rule.patterns) {
    if (!p.pos || *p.pos != pos) continue;
    if (!p.qce) return std::nullopt;
    FactView v;
    v.type_name = "QueryArgs";
    v.id = store::kNoFact;
    std::vector<std::optional<FactView>> members;
    for (std::size_t k = 0; k < p.qce->args.size(); ++k) {
      if ((p.qce->input_mask >> (k & 63)) & 1u) {
        members.emplace_back(std::nullopt);
      } else {
        members.emplace_back(scalar_view(store.value(f, k)));
      }
    }
    v.members = std::move(members);
    return v;
  }
  return std::nullopt;
}

namespace {

// The view of fact f at position pos of a firing of rule r when it is not
// the store's plain rendering of f: query arguments, aggregation results with
// their members, groupby rows.
std::optional<FactView> special_view(const Engine& e, std::size_t r, std::size_t pos, FactId f) {
  if (auto q = e.render_qargs(r, pos, f)) return q;
  const auto& coll_members = e.accumulators.collection_members;
  const auto& coll_values = e.accumulators.collection_values;
  if (coll_members.empty() && coll_values.empty() && e.groupby_row_types.empty()) return std::nullopt;
  const auto cm = coll_members.find(f);
  const auto cv = coll_values.find(f);
  const TypeId ty = e.store.facts.at(f.v).type;
  const bool gb = std::find(e.groupby_row_types.begin(), e.groupby_row_types.end(), ty) != e.groupby_row_types.end();
  if (cm == coll_members.end() && cv == coll_values.end() && !gb) return std::nullopt;
  FactView v = e.store.render(f);
  if (cm != coll_members.end()) {
    std::vector<std::optional<FactView>> m;
    for (FactId g : cm->second) m.emplace_back(e.store.render(g));
    v.members = std::move(m);
  }
  if (cv != coll_values.end()) {
    std::vector<std::optional<FactView>> m;
    for (const Value& x : cv->second) m.emplace_back(scalar_view(x));
    v.members = std::move(m);
  }
  if (gb) {
    FactView g;
    g.type_name = "QueryArgs";
    g.id = f;
    std::vector<std::optional<FactView>> m;
    m.emplace_back(scalar_view(e.store.value(f, 0)));
    m.emplace_back(scalar_view(e.store.value(f, 1)));
    g.members = std::move(m);
    v = std::move(g);
  }
  return v;
}

bool has_query_call(const CompiledRule& rule) {
  for (const CompiledPattern& p : rule.patterns)
    if (p.qce) return true;
  return false;
}

}  // namespace

std::vector<FactView> Engine::firing_views(std::size_t r, const Tuple& t) const {
  std::vector<FactView> out;
  out.reserve(t.size());
  for (std::size_t p = 0; p < t.size(); ++p) {
    if (auto v = special_view(*this, r, p, t[p])) out.push_back(std::move(*v));
    else out.push_back(store.render(t[p]));
  }
  return out;
}

void Engine::record_firing(FiringLog& log, std::size_t r, const Tuple& t) {
  check(r < rules.size(), "rule index out of range");
  // Most firings name plain facts only: their ids are kept, and the store's
  // write watch is told to warn before any of them changes.
  const bool qcall = r < rule_quick.size() ? rule_quick[r].query_call : has_query_call(rules[r]);
  const bool special =
      qcall || !accumulators.collection_members.empty() || !accumulators.collection_values.empty() ||
      !groupby_row_types.empty();
  std::vector<uint32_t>& stamp = store.watch_stamp;
  for (std::size_t p = 0; p < t.size(); ++p) {
    const FactId f = t[p];
    check(f.v < store.facts.size(), "fact id out of range");
    const uint64_t at = log.facts.size();
    log.facts.push_back(f);
    if (special) {
      if (auto v = special_view(*this, r, p, f)) {
        log.fixed.emplace_back(at, std::move(*v));
        continue;
      }
    }
    if (stamp.size() <= f.v) stamp.resize(store.facts.size(), 0);
    stamp[f.v] = store.watch_now;
  }
  log.starts.push_back(log.facts.size());
  log.rules.push_back(static_cast<uint32_t>(r));
  fired_views.recorded = log.rules.size();
}

void Engine::freeze_fired_view(void* ctx, FactId f) {
  Engine& e = *static_cast<Engine*>(ctx);
  e.store.watch_stamp[f.v] = 0;
  FrozenViews& fz = e.fired_views.frozen;
  const uint64_t off = fz.values.size();
  // The values the store's rendering would show.
  const store::FactRecord& r = e.store.facts[f.v];
  for (const store::Column& c : e.store.data[r.type.v].columns) fz.values.push_back(c.get(r.row));
  fz.at[f].emplace_back(e.fired_views.recorded, off);
}

void Engine::begin_firing_log(FiringLog& log) {
  ++fired_views.serial;
  fired_views.recorded = 0;
  fired_views.frozen.clear();
  // Stamp 0 means unwatched; a serial whose low bits are 0 watches with 1
  // (a stale stamp that happens to match only costs a needless frozen view).
  const auto low = static_cast<uint32_t>(fired_views.serial);
  store.watch_now = low != 0 ? low : 1;
  store.on_watched_write = &Engine::freeze_fired_view;
  store.watch_ctx = this;
  log.serial = fired_views.serial;
}

const std::string& Engine::firing_rule(const FiringLog& log, std::size_t k) const {
  check(k < log.size(), "firing index out of range");
  return rules.at(log.rules[k]).name();
}

FactView Engine::firing_view(const FiringLog& log, std::size_t k, std::size_t pos) const {
  check(log.serial == fired_views.serial, "firing log read after a later fire or reset");
  check(k < log.size() && pos < log.width(k), "firing position out of range");
  const uint64_t i = log.starts[k] + pos;
  auto fx = std::lower_bound(log.fixed.begin(), log.fixed.end(), i,
                             [](const std::pair<uint64_t, FactView>& a, uint64_t b) { return a.first < b; });
  if (fx != log.fixed.end() && fx->first == i) return fx->second;
  const FactId f = log.facts[i];
  if (!fired_views.frozen.empty()) {
    const FrozenViews& fz = fired_views.frozen;
    if (auto it = fz.at.find(f); it != fz.at.end()) {
      // The first view frozen after firing k was recorded. Views are appended
      // as the fire goes on, so `before` ascends: a binary search keeps a fact
      // changed by every firing from making the whole audit quadratic.
      const auto& views = it->second;
      auto first_after = std::upper_bound(
          views.begin(), views.end(), k,
          [](uint64_t key, const std::pair<uint64_t, uint64_t>& v) { return key < v.first; });
      if (first_after != views.end()) {
        // Laid out as the store renders it.
        const store::FactRecord& r = store.facts[f.v];
        const store::TypeSchema& s = store.schemas[r.type.v];
        FactView v;
        v.type_name = s.name;
        v.fields.reserve(s.fields.size());
        for (std::size_t i = 0; i < s.fields.size(); ++i)
          v.fields.emplace_back(s.fields[i].first, fz.values[first_after->second + i]);
        v.id = f;
        return v;
      }
    }
  }
  return store.render(f);
}

Firing Engine::firing(const FiringLog& log, std::size_t k) const {
  Firing out;
  out.rule = firing_rule(log, k);
  const std::size_t n = log.width(k);
  out.facts.reserve(n);
  for (std::size_t p = 0; p < n; ++p) out.facts.push_back(firing_view(log, k, p));
  return out;
}

}  // namespace varlox::engine

// The firing record (agenda/firing_record.h): recording firings, and the
// views of a firing's facts as reported outward: plain facts rendered from
// the store, aggregation results with their members, and "QueryArgs" views
// for query-call and groupby positions.
#include <algorithm>

#include "agenda/firing_record.h"
#include "store/fault.h"

namespace varlox::engine {

using store::FactId;
using store::FactView;
using store::Value;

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

std::optional<FactView> FiringRecord::query_args_view(std::size_t r, std::size_t pos, FactId f) const {
  const CompiledRule& rule = rules_.at(r);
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
        members.emplace_back(scalar_view(store_.value(f, k)));
      }
    }
    v.members = std::move(members);
    return v;
  }
  return std::nullopt;
}

// The view of fact f at position pos of a firing of rule r when it is not
// the store's plain rendering of f: query arguments, aggregation results with
// their members, groupby rows.
std::optional<FactView> FiringRecord::special_view(std::size_t r, std::size_t pos, FactId f) const {
  if (auto q = query_args_view(r, pos, f)) return q;
  const SpecialFacts& sp = special_;
  if (sp.collection_members.empty() && sp.collection_values.empty() && sp.groupby_row_types.empty())
    return std::nullopt;
  const auto cm = sp.collection_members.find(f);
  const auto cv = sp.collection_values.find(f);
  const store::TypeId ty = store_.facts.at(f.v).type;
  const bool gb =
      std::find(sp.groupby_row_types.begin(), sp.groupby_row_types.end(), ty) != sp.groupby_row_types.end();
  if (cm == sp.collection_members.end() && cv == sp.collection_values.end() && !gb) return std::nullopt;
  FactView v = store_.render(f);
  if (cm != sp.collection_members.end()) {
    std::vector<std::optional<FactView>> m;
    for (FactId g : cm->second) m.emplace_back(store_.render(g));
    v.members = std::move(m);
  }
  if (cv != sp.collection_values.end()) {
    std::vector<std::optional<FactView>> m;
    for (const Value& x : cv->second) m.emplace_back(scalar_view(x));
    v.members = std::move(m);
  }
  if (gb) {
    FactView g;
    g.type_name = "QueryArgs";
    g.id = f;
    std::vector<std::optional<FactView>> m;
    m.emplace_back(scalar_view(store_.value(f, 0)));
    m.emplace_back(scalar_view(store_.value(f, 1)));
    g.members = std::move(m);
    v = std::move(g);
  }
  return v;
}

namespace {

bool has_query_call(const CompiledRule& rule) {
  for (const CompiledPattern& p : rule.patterns)
    if (p.qce) return true;
  return false;
}

}  // namespace

void FiringRecord::record(FiringLog& log, std::size_t r, const Tuple& t) {
  check(r < rules_.size(), "rule index out of range");
  // Most firings name plain facts only: their ids are kept, and the store's
  // write watch is told to warn before any of them changes.
  const std::vector<AgendaRule>& info = agenda_.rule_info();
  const bool qcall = r < info.size() ? info[r].query_call : has_query_call(rules_[r]);
  const bool special = qcall || !special_.collection_members.empty() || !special_.collection_values.empty() ||
                       !special_.groupby_row_types.empty();
  std::vector<uint32_t>& stamp = store_.watch_stamp;
  for (std::size_t p = 0; p < t.size(); ++p) {
    const FactId f = t[p];
    check(f.v < store_.facts.size(), "fact id out of range");
    const uint64_t at = log.facts.size();
    log.facts.push_back(f);
    if (special) {
      if (auto v = special_view(r, p, f)) {
        log.fixed.emplace_back(at, std::move(*v));
        continue;
      }
    }
    if (stamp.size() <= f.v) stamp.resize(store_.facts.size(), 0);
    stamp[f.v] = store_.watch_now;
  }
  log.starts.push_back(log.facts.size());
  log.rules.push_back(static_cast<uint32_t>(r));
  recorded_ = log.rules.size();
  if (r >= numbers_.size()) numbers_.resize(rules_.size());
  numbers_[r].push_back(count_++);
}

void FiringRecord::freeze_view(void* ctx, FactId f) {
  FiringRecord& fr = *static_cast<FiringRecord*>(ctx);
  fr.store_.watch_stamp[f.v] = 0;
  FrozenViews& fz = fr.frozen_;
  const uint64_t off = fz.values.size();
  // The values the store's rendering would show.
  const store::FactRecord& r = fr.store_.facts[f.v];
  for (const store::Column& c : fr.store_.data[r.type.v].columns) fz.values.push_back(c.get(r.row));
  fz.at[f].emplace_back(fr.recorded_, off);
}

void FiringRecord::begin(FiringLog& log) {
  ++serial_;
  recorded_ = 0;
  frozen_.clear();
  // Stamp 0 means unwatched; a serial whose low bits are 0 watches with 1
  // (a stale stamp that happens to match only costs a needless frozen view).
  const auto low = static_cast<uint32_t>(serial_);
  store_.watch_now = low != 0 ? low : 1;
  store_.on_watched_write = &FiringRecord::freeze_view;
  store_.watch_ctx = this;
  log.serial = serial_;
}

void FiringRecord::forget_views() {
  ++serial_;
  recorded_ = 0;
  frozen_.clear();
  store_.watch_now = 0;
}

const std::string& FiringRecord::rule_name(const FiringLog& log, std::size_t k) const {
  check(k < log.size(), "firing index out of range");
  return rules_.at(log.rules[k]).name();
}

FactView FiringRecord::view(const FiringLog& log, std::size_t k, std::size_t pos) const {
  check(log.serial == serial_, "firing log read after a later fire or reset");
  check(k < log.size() && pos < log.width(k), "firing position out of range");
  const uint64_t i = log.starts[k] + pos;
  auto fx = std::lower_bound(log.fixed.begin(), log.fixed.end(), i,
                             [](const std::pair<uint64_t, FactView>& a, uint64_t b) { return a.first < b; });
  if (fx != log.fixed.end() && fx->first == i) return fx->second;
  const FactId f = log.facts[i];
  if (!frozen_.empty()) {
    const FrozenViews& fz = frozen_;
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
        const store::FactRecord& r = store_.facts[f.v];
        const store::TypeSchema& s = store_.schemas[r.type.v];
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
  return store_.render(f);
}

Firing FiringRecord::firing(const FiringLog& log, std::size_t k) const {
  Firing out;
  out.rule = rule_name(log, k);
  const std::size_t n = log.width(k);
  out.facts.reserve(n);
  for (std::size_t p = 0; p < n; ++p) out.facts.push_back(view(log, k, p));
  return out;
}

}  // namespace varlox::engine

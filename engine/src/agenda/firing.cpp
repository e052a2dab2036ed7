// The firing record (agenda/firing_record.h): recording firings, and the
// views of a firing's facts as reported outward: plain facts rendered from
// the store, aggregation results with their members, and "QueryArgs" views
// for query-call and groupby positions.
#include <algorithm>
#include <bit>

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

[[gnu::hot]]
void FiringRecord::record(FiringLog& log, std::size_t r, const Tuple& t) {
  check(r < rules_.size(), "rule index out of range");
  // Most firings name plain facts only: their ids are kept, and the store's
  // write watch is told to warn before any of them changes.
  const std::vector<AgendaRule>& info = agenda_.rule_info();
  const bool qcall = r < info.size() ? info[r].query_call : has_query_call(rules_[r]);
  const bool special = qcall || !special_.collection_members.empty() || !special_.collection_values.empty() ||
                       !special_.groupby_row_types.empty();
  std::vector<uint64_t>& stamp = store_.watch_stamp;
  for (std::size_t p = 0; p < t.size(); ++p) {
    const FactId f = t[p];
    check(f.v < store_.facts.size(), "fact id out of range");
    const uint64_t at = log.facts.size();
    log.facts.push_back(f);
    if (special) [[unlikely]] {
      if (auto v = special_view(r, p, f)) {
        log.fixed.emplace_back(at, std::move(*v));
        continue;
      }
    }
    if (stamp.size() <= f.v) [[unlikely]] stamp.resize(store_.facts.size(), 0);
    stamp[f.v] = count_ + 1;
  }
  log.starts.push_back(log.facts.size());
  log.rules.push_back(static_cast<uint32_t>(r));
  fired_.push_back(r);
  ++count_;
  if (r >= fired_flag_.size()) [[unlikely]] fired_flag_.resize(rules_.size(), 0);
  fired_flag_[r] = 1;
}

void FiringRecord::number_rules() const {
  if (numbers_.size() < rules_.size()) numbers_.resize(rules_.size());
  for (; numbered_ < fired_.size(); ++numbered_) numbers_[fired_[numbered_]].push_back(numbered_);
}

void FiringRecord::KeptValues::clear() {
  for (FactId f : facts) slot_of[f.v] = 0;
  facts.clear();
  heads.clear();
  log.clear();
  others.clear();
}

void FiringRecord::note_write(void* ctx, FactId f, uint32_t field) {
  FiringRecord& fr = *static_cast<FiringRecord*>(ctx);
  KeptValues& kv = fr.kept_;
  const store::FactRecord& rec = fr.store_.facts[f.v];
  const store::TypeData& d = fr.store_.data[rec.type.v];
  if (kv.slot_of.size() <= f.v) [[unlikely]] kv.slot_of.resize(std::max<std::size_t>(f.v + 1, fr.store_.facts.size()), 0);
  if (kv.slot_of[f.v] == 0) {
    check(kv.heads.size() + d.columns.size() < UINT32_MAX, "too many facts written in one fire");
    kv.slot_of[f.v] = static_cast<uint32_t>(kv.heads.size() + 1);
    kv.heads.resize(kv.heads.size() + d.columns.size(), 0);
    kv.facts.push_back(f);
  }
  const uint32_t head = kv.heads[kv.slot_of[f.v] - 1 + field];
  // A kept value answers for every firing up to its write: a new one is
  // needed only if a firing named the fact after that.
  if (head != 0 && kv.log[head - 1].at >= fr.store_.watch_stamp[f.v]) return;
  check(kv.log.size() < UINT32_MAX - 1, "too many writes kept in one fire");
  Kept k;
  k.at = fr.count_;
  const store::Column& c = d.columns[field];
  if (c.is_null(rec.row)) {
    k.kind = Value::Kind::Null;
  } else {
    switch (c.kind()) {
      case store::FieldType::Kind::I64:
        k.kind = Value::Kind::I64;
        k.bits = static_cast<uint64_t>(c.i64s()[rec.row]);
        break;
      case store::FieldType::Kind::F64:
        k.kind = Value::Kind::F64;
        k.bits = std::bit_cast<uint64_t>(c.f64s()[rec.row]);
        break;
      case store::FieldType::Kind::Bool:
        k.kind = Value::Kind::Bool;
        k.bits = c.bools()[rec.row] != 0;
        break;
      default:
        k.kind = Value::Kind::Str;  // a text or a decimal, as the store renders it
        k.bits = kv.others.size();
        kv.others.push_back(c.get(rec.row));
        break;
    }
  }
  const auto id = static_cast<uint32_t>(kv.log.size() + 1);
  k.parent = head;
  if (head == 0) {
    k.jump = id;
  } else {
    // The jump skips as far as the parent's two jumps when they span equal
    // lengths, else it is the parent: every entry reaches any ancestor in a
    // logarithmic number of jumps and parent steps.
    const Kept& p = kv.log[head - 1];
    const Kept& pj = kv.log[p.jump - 1];
    const Kept& pjj = kv.log[pj.jump - 1];
    k.depth = p.depth + 1;
    k.jump = p.jump != head && p.depth - pj.depth == pj.depth - pjj.depth ? pj.jump : head;
  }
  kv.log.push_back(k);
  kv.heads[kv.slot_of[f.v] - 1 + field] = id;
}

std::optional<Value> FiringRecord::kept_value(FactId f, uint32_t field, uint64_t number) const {
  const KeptValues& kv = kept_;
  const uint32_t head = kv.heads[kv.slot_of[f.v] - 1 + field];
  if (head == 0 || kv.log[head - 1].at < number) return std::nullopt;
  // The oldest entry written at or after the firing: from the newest, take
  // the jump while it still lands at or after it, else the parent.
  uint32_t x = head;
  for (;;) {
    const Kept& e = kv.log[x - 1];
    if (e.parent == 0 || kv.log[e.parent - 1].at < number) break;
    x = kv.log[e.jump - 1].at >= number ? e.jump : e.parent;
  }
  const Kept& e = kv.log[x - 1];
  switch (e.kind) {
    case Value::Kind::I64: return Value::i64(static_cast<int64_t>(e.bits));
    case Value::Kind::F64: return Value::f64(std::bit_cast<double>(e.bits));
    case Value::Kind::Bool: return Value::boolean(e.bits != 0);
    case Value::Kind::Null: return Value::null();
    default: return kv.others[e.bits];
  }
}

void FiringRecord::begin(FiringLog& log) {
  ++serial_;
  base_ = count_;
  kept_.clear();
  // Stamps of earlier fires are session numbers below this one's first.
  store_.watch_now = count_ + 1;
  store_.on_watched_write = &FiringRecord::note_write;
  store_.watch_ctx = this;
  log.serial = serial_;
}

void FiringRecord::forget_views() {
  ++serial_;
  kept_.clear();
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
  if (!kept_.empty() && f.v < kept_.slot_of.size() && kept_.slot_of[f.v] != 0) {
    // Laid out as the store renders it, with the values kept since.
    const store::FactRecord& r = store_.facts[f.v];
    const store::TypeSchema& s = store_.schemas[r.type.v];
    const store::TypeData& d = store_.data[r.type.v];
    const uint64_t number = base_ + k + 1;
    FactView v;
    v.type_name = s.name;
    v.fields.reserve(s.fields.size());
    for (std::size_t j = 0; j < s.fields.size(); ++j) {
      std::optional<Value> old = kept_value(f, static_cast<uint32_t>(j), number);
      v.fields.emplace_back(s.fields[j].first, old ? std::move(*old) : d.columns[j].get(r.row));
    }
    v.id = f;
    return v;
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

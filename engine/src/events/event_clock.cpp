// Event types and the pseudo-clock (event_clock.h).
#include "events/event_clock.h"

#include <algorithm>

#include "compiler/engine_error.h"
#include "events/shadow_set.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {

using store::FactId;
using store::FieldType;
using store::TypeId;
using store::Value;

namespace {

int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

void EventClock::declare(TypeId type, EventDecl decl) {
  if (decl.expires_ms) expiring_types_.insert(type);
  decls_[type] = decl;
}

void EventClock::declare(std::string_view type_name, std::string_view ts_field, std::optional<int64_t> expires_ms,
                         std::optional<std::string_view> duration_field) {
  auto tid = store_.type_id(type_name);
  if (!tid) throw EngineError("unknown type " + std::string(type_name));
  auto ts = store_.field_index(*tid, ts_field);
  if (!ts) throw EngineError(std::string(type_name) + " has no field " + std::string(ts_field));
  if (store_.field_type(*tid, *ts).kind != FieldType::Kind::I64)
    throw EngineError(std::string(type_name) + "." + std::string(ts_field) +
                      ": event timestamps are i64 epoch-ms (E1 point events)");
  std::optional<uint32_t> dur;
  if (duration_field) {
    dur = store_.field_index(*tid, *duration_field);
    if (!dur) throw EngineError(std::string(type_name) + " has no field " + std::string(*duration_field));
    if (store_.field_type(*tid, *dur).kind != FieldType::Kind::I64)
      throw EngineError(std::string(type_name) + "." + std::string(*duration_field) +
                        ": @duration fields are i64 ms (E2 item E)");
  }
  if (expires_ms && *expires_ms < 0) throw EngineError("expires_ms must be >= 0");
  declare(*tid, EventDecl{*ts, expires_ms, dur});
}

void EventClock::apply_inferred_expiry(const EventInference& inference) {
  for (auto& [t, decl] : decls_) {
    if (expiring_types_.count(t)) continue;
    if (inference.unbounded_event_types.count(t)) {
      decl.expires_ms.reset();
    } else if (auto it = inference.inferred_expiry.find(t); it != inference.inferred_expiry.end()) {
      decl.expires_ms = it->second;
    } else {
      decl.expires_ms.reset();
    }
  }
}

void EventClock::record_ts(FactId f) {
  const TypeId t = store_.facts.at(f.v).type;
  auto it = decls_.find(t);
  if (it == decls_.end()) return;
  Value ts = store_.value(f, it->second.ts_field);
  if (ts.is_i64()) store_.event_ts[f] = ts.as_i64();
}

bool EventClock::type_matched(store::TypeId type) {
  if (matched_rules_seen_ > rules_.size()) {  // a rule base replaced as a whole
    matched_types_.clear();
    matched_rules_seen_ = 0;
  }
  for (; matched_rules_seen_ < rules_.size(); ++matched_rules_seen_)
    for (const CompiledPattern& p : rules_[matched_rules_seen_].patterns) {
      if (p.type_id.v >= matched_types_.size()) matched_types_.resize(std::size_t(p.type_id.v) + 1, 0);
      matched_types_[p.type_id.v] = 1;
    }
  return type.v < matched_types_.size() && matched_types_[type.v];
}

ExpiryOutcome EventClock::schedule_expiration(FactId f) {
  const TypeId t = store_.facts.at(f.v).type;
  auto it = decls_.find(t);
  if (it == decls_.end() || !it->second.expires_ms) return ExpiryOutcome::NotApplicable;
  const EventDecl& d = it->second;
  Value ts = store_.value(f, d.ts_field);
  if (!ts.is_i64()) return ExpiryOutcome::NotApplicable;
  int64_t dur = 0;
  if (d.duration_field) {
    Value v = store_.value(f, *d.duration_field);
    if (v.is_i64()) dur = v.as_i64();
  }
  int64_t time = wrap_add(wrap_add(ts.as_i64(), *d.expires_ms), dur);
  // A type that some rule matches on lives one millisecond past its expiry.
  if (type_matched(t)) time = wrap_add(time, 1);
  if (time < 0) return ExpiryOutcome::Negative;
  if (time > now_) {
    schedules_.expiry[time].push_back(f);
    return ExpiryOutcome::Scheduled;
  }
  // Inserted at or past its expiry time: expired from its insert on, as if
  // an advance had passed that time after it, so that it matches nothing
  // before the fire retracts it (it has met no pattern yet, so nothing is
  // to undo).
  if (store_.facts.at(f.v).alive) {
    host_.event_expired(f);
    store_.mark_expired(f, f.v + 1);
  }
  due_now_.push_back(f);
  return ExpiryOutcome::DueNow;
}

void EventClock::schedule_window_evictions(FactId f) {
  if (schedules_.window_specs.empty()) return;
  const TypeId t = store_.facts.at(f.v).type;
  auto it = decls_.find(t);
  if (it == decls_.end()) return;
  Value ts = store_.value(f, it->second.ts_field);
  if (!ts.is_i64()) return;
  for (const WindowSpec& w : schedules_.window_specs) {
    if (w.type != t || !w.time_ms) continue;
    const int64_t when = wrap_add(ts.as_i64(), *w.time_ms);
    if (now_ < when) schedules_.eviction[when].emplace_back(w.node, f);
  }
}

void EventClock::advance(int64_t ms, ShadowSet& shadows) {
  if (ms < 0) throw EngineError("advance must be >= 0");
  const int64_t to = wrap_add(now_, ms);
  // A tuple that has not reached its timed not yet (it waits staged, say
  // behind a join the rule was not evaluated through since) would meet it
  // only at the fire, its events gone by then, and never arm its timer:
  // the rules bring their tuples there first, while the clock still stands.
  std::vector<TypeId> expiring;
  for (auto it = schedules_.expiry.begin(); it != schedules_.expiry.end() && it->first <= to; ++it)
    for (FactId f : it->second)
      if (store_.facts.at(f.v).alive &&
          std::find(expiring.begin(), expiring.end(), store_.facts[f.v].type) == expiring.end())
        expiring.push_back(store_.facts[f.v].type);
  if (!expiring.empty()) host_.before_expiry(expiring);
  now_ = to;

  std::vector<FactId> expired;
  while (!schedules_.expiry.empty() && schedules_.expiry.begin()->first <= now_) {
    auto node = schedules_.expiry.extract(schedules_.expiry.begin());
    expired.insert(expired.end(), node.mapped().begin(), node.mapped().end());
  }
  // The event shadows hear of every expiry, also of facts already deleted.
  if (shadows.any())
    for (FactId f : expired) shadows.on_expire(f);
  std::vector<FactId> gone;
  for (FactId f : expired) {
    if (!store_.facts.at(f.v).alive) continue;
    host_.event_expired(f);
    store_.mark_expired(f);
    due_now_.push_back(f);
    gone.push_back(f);
    // It leaves every accumulate over its type, a windowed one too: the
    // window would otherwise count it until the fire retracts it at rest,
    // and the fire would act on it first.
    const TypeId t = store_.facts[f.v].type;
    for (const WindowSpec& w : schedules_.window_specs)
      if (w.type == t) host_.leave_window(w.node, f);
  }
  if (!gone.empty()) host_.events_gone(gone);
  while (!schedules_.eviction.empty() && schedules_.eviction.begin()->first <= now_) {
    auto node = schedules_.eviction.extract(schedules_.eviction.begin());
    for (const auto& [n, f] : node.mapped()) host_.leave_window(n, f);
  }
}

std::vector<TimerEntry> EventClock::take_due_timers() {
  struct Due {
    int64_t time;
    TimerEntry e;
  };
  std::vector<Due> due;
  while (timer_due()) {
    for (TimerEntry& e : timers_.begin()->second) due.push_back(Due{timers_.begin()->first, std::move(e)});
    timers_.erase(timers_.begin());
  }
  if (now_ != 0) {
    varlox::stable_sort(due, [](const Due& a, const Due& b) {
      if (a.time != b.time) return a.time > b.time;
      return a.e.seq < b.e.seq;
    });
  } else {
    varlox::stable_sort(due, [](const Due& a, const Due& b) { return a.e.seq < b.e.seq; });
  }
  // Released from the back of that order.
  std::vector<TimerEntry> out;
  out.reserve(due.size());
  for (auto it = due.rbegin(); it != due.rend(); ++it) out.push_back(std::move(it->e));
  return out;
}

void EventClock::evaluate_watchers(TypeId type) {
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    bool watches = false;
    for (const CompiledPattern& p : rules_[r].patterns)
      if (p.type_id == type && (p.kind == CeKind::Not || p.kind == CeKind::Exists)) watches = true;
    if (watches) host_.evaluate_now(r);
  }
}

void EventClock::reset() {
  now_ = 0;
  schedules_.expiry.clear();
  schedules_.eviction.clear();
  due_now_.clear();
  timers_.clear();
  timer_seq_ = 0;
}

}  // namespace varlox::engine

// Event types and the pseudo-clock: declaring an event type, filing event
// facts for expiry and time-window eviction, and advancing the clock. The
// clock only moves through `advance`, which never fires anything: expired
// facts are retracted by the next fire (from `due_now`) and window evictions
// are staged into the accumulate nodes for the next evaluation.
#include <algorithm>

#include "engine/engine.h"
#include "engine/fault_gate.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

void Engine::declare_event(TypeId type, EventDecl decl) {
  if (decl.expires_ms) expiring_types.insert(type);
  events[type] = decl;
}

void Engine::declare_event(std::string_view type_name, std::string_view ts_field, std::optional<int64_t> expires_ms,
                           std::optional<std::string_view> duration_field) {
  auto tid = store.type_id(type_name);
  if (!tid) throw EngineError("unknown type " + std::string(type_name));
  auto ts = store.field_index(*tid, ts_field);
  if (!ts) throw EngineError(std::string(type_name) + " has no field " + std::string(ts_field));
  if (store.field_type(*tid, *ts).kind != FieldType::Kind::I64)
    throw EngineError(std::string(type_name) + "." + std::string(ts_field) +
                      ": event timestamps are i64 epoch-ms (E1 point events)");
  std::optional<uint32_t> dur;
  if (duration_field) {
    dur = store.field_index(*tid, *duration_field);
    if (!dur) throw EngineError(std::string(type_name) + " has no field " + std::string(*duration_field));
    if (store.field_type(*tid, *dur).kind != FieldType::Kind::I64)
      throw EngineError(std::string(type_name) + "." + std::string(*duration_field) +
                        ": @duration fields are i64 ms (E2 item E)");
  }
  if (expires_ms && *expires_ms < 0) throw EngineError("expires_ms must be >= 0");
  declare_event(*tid, EventDecl{*ts, expires_ms, dur});
}

void Engine::record_event_ts(FactId f) {
  const TypeId t = store.facts.at(f.v).type;
  auto it = events.find(t);
  if (it == events.end()) return;
  Value ts = store.value(f, it->second.ts_field);
  if (ts.is_i64()) store.event_ts[f] = ts.as_i64();
}

ExpiryOutcome Engine::schedule_expiration(FactId f) {
  const TypeId t = store.facts.at(f.v).type;
  auto it = events.find(t);
  if (it == events.end() || !it->second.expires_ms) return ExpiryOutcome::NotApplicable;
  const EventDecl& d = it->second;
  Value ts = store.value(f, d.ts_field);
  if (!ts.is_i64()) return ExpiryOutcome::NotApplicable;
  int64_t dur = 0;
  if (d.duration_field) {
    Value v = store.value(f, *d.duration_field);
    if (v.is_i64()) dur = v.as_i64();
  }
  int64_t time = wrap_add(wrap_add(ts.as_i64(), *d.expires_ms), dur);
  // A type that some rule matches on lives one millisecond past its expiry.
  bool matched = false;
  for (const CompiledRule& r : rules) {
    for (const CompiledPattern& p : r.patterns)
      if (p.type_id == t) {
        matched = true;
        break;
      }
    if (matched) break;
  }
  if (matched) time = wrap_add(time, 1);
  if (time < 0) return ExpiryOutcome::Negative;
  if (time > clock) {
    schedules.expiry[time].push_back(f);
    return ExpiryOutcome::Scheduled;
  }
  due_now.push_back(f);
  return ExpiryOutcome::DueNow;
}

void Engine::schedule_window_evictions(FactId f) {
  if (schedules.window_specs.empty()) return;
  const TypeId t = store.facts.at(f.v).type;
  auto it = events.find(t);
  if (it == events.end()) return;
  Value ts = store.value(f, it->second.ts_field);
  if (!ts.is_i64()) return;
  for (const WindowSpec& w : schedules.window_specs) {
    if (w.type != t || !w.time_ms) continue;
    const int64_t when = wrap_add(ts.as_i64(), *w.time_ms);
    if (clock < when) schedules.eviction[when].emplace_back(w.node, f);
  }
}

void Engine::advance(int64_t ms) {
  FaultGate gate(*this);
  EvalErrorScope scope(eval_error);
  if (ms < 0) throw EngineError("advance must be >= 0");
  clock = wrap_add(clock, ms);

  std::vector<FactId> expired;
  while (!schedules.expiry.empty() && schedules.expiry.begin()->first <= clock) {
    auto node = schedules.expiry.extract(schedules.expiry.begin());
    expired.insert(expired.end(), node.mapped().begin(), node.mapped().end());
  }
  // The event shadows hear of every expiry, also of facts already deleted.
  for (FactId f : expired) {
    for (RuleNet& net : network.rule_nets) {
      if (net.event_not) net.event_not->on_expire(f);
      if (net.event_exists) net.event_exists->on_expire(f);
    }
  }
  for (FactId f : expired) {
    if (!store.facts.at(f.v).alive) continue;
    tms.expiring_facts.insert(f);
    store.expired.insert(f);
    due_now.push_back(f);
    const TypeId t = store.facts[f.v].type;
    for (const WindowSpec& w : schedules.window_specs)
      if (w.type == t && !w.time_ms && !w.length) accumulators.stage_removal(w.node, f);
  }
  if (!schedules.eviction.empty()) {
    while (!schedules.eviction.empty() && schedules.eviction.begin()->first <= clock) {
      auto node = schedules.eviction.extract(schedules.eviction.begin());
      for (const auto& [n, f] : node.mapped()) accumulators.stage_removal(n, f);
    }
  }
  if (auto msg = take_eval_error()) throw EngineError(*msg);
}

}  // namespace varlox::engine

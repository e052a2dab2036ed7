// Event types and the pseudo-clock: the declared event types, the filing of
// event facts for expiry and time-window eviction, the deferred not-node
// children waiting for the clock, and the clock itself. The clock only moves
// through `advance`, which never fires anything: expired facts are retracted
// by the next fire (from the due list) and window evictions are staged into
// the accumulate nodes for the next evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/compiled_rule.h"
#include "compiler/program.h"
#include "events/event_host.h"
#include "events/event_schedules.h"
#include "store/fact_store.h"

namespace varlox::engine {

class ShadowSet;

// What `EventClock::schedule_expiration` did with a fact.
enum class ExpiryOutcome : uint8_t { DueNow, Scheduled, NotApplicable, Negative };

class EventClock {
 public:
  EventClock(store::FactStore& store, const std::vector<CompiledRule>& rules, EventHost& host)
      : store_(store), rules_(rules), host_(host) {}

  // ---- Declarations --------------------------------------------------------

  // Declares `type` an event type (again: the new declaration replaces the
  // old one; a type once given an explicit expiry keeps that mark).
  void declare(store::TypeId type, EventDecl decl);
  // Declares an event type by names, checking the type and its fields.
  // Throws EngineError.
  void declare(std::string_view type_name, std::string_view ts_field, std::optional<int64_t> expires_ms,
               std::optional<std::string_view> duration_field);
  bool declared(store::TypeId type) const { return decls_.contains(type); }
  bool any_declared() const { return !decls_.empty(); }
  const EventDecl* decl_of(store::TypeId type) const {
    auto it = decls_.find(type);
    return it == decls_.end() ? nullptr : &it->second;
  }
  const std::unordered_map<store::TypeId, EventDecl>& decls() const { return decls_; }
  // Declared with an explicit expiry at least once.
  bool expires_explicitly(store::TypeId type) const { return expiring_types_.contains(type); }
  // After the rules are compiled: every type without an explicit expiry
  // takes the one the rules imply (none for a type some rule keeps unbounded).
  void apply_inferred_expiry(const EventInference& inference);

  // ---- Filing an inserted fact ---------------------------------------------

  // Records an event fact's timestamp in the store (insert road).
  void record_ts(store::FactId fact);
  ExpiryOutcome schedule_expiration(store::FactId fact);
  void schedule_window_evictions(store::FactId fact);
  // The time windows of the accumulate nodes (set with the network).
  void set_windows(std::vector<WindowSpec> specs) { schedules_.window_specs = std::move(specs); }

  // ---- The clock -----------------------------------------------------------

  // The clock's time (a reference: the accumulate windows keep it).
  const int64_t& now() const { return now_; }
  // Moves the clock forward by `ms`: the due events become expired (the
  // event shadows hear of each) and due time-window evictions are staged.
  // Throws EngineError for a negative `ms`.
  void advance(int64_t ms, ShadowSet& shadows);
  // The expired or due-at-insert events the next fire retracts.
  const std::vector<store::FactId>& due_now() const { return due_now_; }
  std::vector<store::FactId> take_due() {
    std::vector<store::FactId> due = std::move(due_now_);
    due_now_.clear();
    return due;
  }
  const EventSchedules& schedules() const { return schedules_; }

  // ---- Deferred not-node children ------------------------------------------

  void add_timer(int64_t time, network::Pos origin, network::Tuple tuple, std::size_t node) {
    timers_[time].push_back(TimerEntry{origin, std::move(tuple), node, timer_seq_++});
  }
  bool timer_due() const { return !timers_.empty() && timers_.begin()->first <= now_; }
  // Takes the timers whose time has come, in the order they are released:
  // at clock 0 the last armed first; later the earliest time first and,
  // within a time, the last armed first.
  std::vector<TimerEntry> take_due_timers();

  // ---- Retraction of events ------------------------------------------------

  // Re-evaluates at once every rule with a not/exists pattern over `type`.
  void evaluate_watchers(store::TypeId type);

  // Back to clock 0 with nothing filed; keeps the declarations.
  void reset();

 private:
  store::FactStore& store_;
  const std::vector<CompiledRule>& rules_;
  EventHost& host_;
  std::unordered_map<store::TypeId, EventDecl> decls_;
  std::unordered_set<store::TypeId> expiring_types_;  // declared with an explicit expiry
  std::vector<store::FactId> due_now_;
  std::map<int64_t, std::vector<TimerEntry>> timers_;
  EventSchedules schedules_;
  int64_t now_ = 0;
  uint64_t timer_seq_ = 0;

  // Whether some rule has a pattern on the type: kept per type and extended
  // as rules are added (rules are never removed), so scheduling an expiry
  // does not read every rule's patterns.
  bool type_matched(store::TypeId type);
  std::vector<uint8_t> matched_types_;
  std::size_t matched_rules_seen_ = 0;
};

}  // namespace varlox::engine

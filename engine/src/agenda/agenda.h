// The agenda component: which rule's best activation fires next. Rules are
// evaluated lazily, so the agenda is not one global queue: each rule keeps
// its own queue and flags (its RuleAgenda record), and the agenda decides,
// step by step, which rule to bring up to date (through its host) and
// whether it then has something to fire. Every step counts against the step
// guard, which stops a cycle that would never settle.
//
// It owns the agenda's state (AgendaState: order, groups, focus, index of
// the rules wanting attention, eager rules), the compact per-rule facts every
// walk reads (AgendaRule), the step guard and the error an agenda step
// leaves; it reads the rules, the fact store and the queries in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agenda/agenda_host.h"
#include "agenda/agenda_state.h"
#include "agenda/rule_agenda.h"
#include "compiler/compiled_rule.h"
#include "queries/compiled_query.h"
#include "store/expected.h"
#include "store/fact_store.h"

namespace varlox::engine {

// What every walk of the agenda asks of a rule, kept compact (rebuilt with
// the network by Agenda::index_rules).
struct AgendaRule {
  uint64_t order_key = 0;
  uint32_t group = 0;  // index into AgendaState::groups
  int32_t static_salience = 0;
  bool dynamic_salience = false;
  bool query_call = false;  // some pattern is a query call
  // Read at every evaluation and firing of the rule, kept here so that
  // neither reads the compiled rule.
  bool no_loop = false;
  bool one_pattern = false;  // exactly one pattern
  bool query_deps = false;   // reads some query's results
};

class Agenda : public AgendaState {
 public:
  Agenda(AgendaHost& host, const std::vector<CompiledRule>& rules, const store::FactStore& store,
         const std::vector<queries::CompiledQuery>& queries, std::vector<uint8_t>& query_pending)
      : host_(host), rules_(rules), store_(store), queries_(queries), query_pending_(query_pending) {}
  Agenda(const Agenda&) = delete;
  Agenda& operator=(const Agenda&) = delete;

  // Lays the agenda out over the rules and their records (`recs`, one per
  // rule, each a RuleAgenda; `order` must hold every rule): groups, the
  // compact per-rule facts, the eager rules, whether the order is static,
  // and the index, with the rules whose flags are already on marked.
  template <class Rec, class Alloc>
  void index_rules(std::vector<Rec, Alloc>& recs) {
    recs_.attach(recs);
    index_rules();
  }
  RuleAgenda& rec(std::size_t rule) const { return recs_[rule]; }
  const std::vector<AgendaRule>& rule_info() const { return info_; }

  // ---- Activations (salience.cpp) ----------------------------------------

  // Queues an activation of `rule` with its salience and, for a rule of
  // dynamic salience, the tuple's sequence number.
  void push_activation(std::size_t rule, Tuple tuple);
  // After a rule of dynamic salience lost or gained activations: its top
  // salience, and attention when the top moved.
  void update_item_salience(std::size_t rule, int32_t previous_top) {
    if (rule < info_.size() ? info_[rule].dynamic_salience : !rules_[rule].salience.is_static)
      update_dynamic_top(rule, previous_top);
  }
  int32_t rule_salience(std::size_t rule) const {
    const AgendaRule& q = info_[rule];
    return q.dynamic_salience ? recs_[rule].top_salience : q.static_salience;
  }

  // ---- The choice (agenda.cpp) -------------------------------------------

  // The rule whose best activation fires next (`last`: the rule that fired
  // last), or none: quiescent, or the step guard tripped (then take_error()
  // holds the message).
  std::optional<std::size_t> next_activation(std::optional<std::size_t> last);
  // Counts one step against the guard; false (with the error parked) when
  // it trips, or when an error is parked already.
  bool take_step();
  // An evaluation's error (a failed query call) ends the choice; the fire
  // loop raises it.
  void park_error(std::string message) { error_ = std::move(message); }
  bool has_error() const { return error_.has_value(); }
  // The parked error, taken (success when none).
  store::Status take_error();
  void clear_error() { error_.reset(); }
  // The index of an agenda group name, or UINT32_MAX when no rule names it.
  uint32_t group_index(const std::string& name) const;
  // The group the empty focus stack stands for.
  static inline const std::string kMainGroup{"MAIN"};

  // The step guard: steps of the current choice, and its limit.
  uint64_t steps = 0;
  uint64_t step_limit = 0;
  // The last sequence number given to a queued tuple.
  uint64_t act_seq = 0;

 private:
  void index_rules();
  void update_dynamic_top(std::size_t rule, int32_t previous_top);
  bool of_focus(std::size_t rule, uint32_t group) const { return info_[rule].group == group; }
  // group_index of the current focus (the empty stack's MAIN comes from the
  // index kept by index_rules).
  uint32_t focus_group(const std::string& focus) const;
  const std::string& focus() const { return focus_stack.empty() ? kMainGroup : focus_stack.back(); }
  // The phases of next_activation. A phase either answers (a rule, or none:
  // quiescent or the step guard tripped) or leaves the decision to the next
  // phase.
  struct Decision {
    bool answered = false;
    std::optional<std::size_t> rule;
    static Decision pass() { return {}; }
    static Decision answer(std::optional<std::size_t> r) { return {true, r}; }
  };
  struct AfterFiring {
    bool higher = false;        // a rule of greater salience wants attention
    bool peer = false;          // an earlier rule of equal salience does
    std::size_t queued = 0;     // the last rule's queue length before settling
    bool may_continue = false;  // the last rule still has an activation
  };
  Decision settle_last(std::size_t last, AfterFiring& after);
  Decision continue_last(std::size_t last, const AfterFiring& after);
  std::optional<std::size_t> choose_next();
  // One round of the choice: a rule or query of the focus, else a pop of the
  // focus, else what quiescence releases (Stop: nothing left, or the step
  // guard tripped).
  enum class Round { Fire, Stepped, Next, Stop };
  Round choose_round(std::size_t& chosen);
  Round release_at_quiescence();
  // Walks the rules of group g marked in the agenda index from rank `from`
  // in agenda order, taking back the marks of rules that want nothing;
  // stops when `f(rule)` returns true.
  template <class F>
  void walk_marked(uint32_t g, uint32_t from, F&& f);
  // Hints the host at the rules marked after rule b in group g: with static
  // order and nothing new queued, the next choices. Once per run of
  // choices of the same rule (a rule firing again and again has its
  // successors on their way already).
  void prefetch_after(uint32_t g, uint32_t b);
  // The rank in group g's agenda order of its first rule of static salience
  // `s` or less.
  uint32_t salience_band(uint32_t g, int32_t s) const;

  AgendaHost& host_;
  const std::vector<CompiledRule>& rules_;
  const store::FactStore& store_;
  const std::vector<queries::CompiledQuery>& queries_;
  std::vector<uint8_t>& query_pending_;
  RuleAgendaTable recs_;
  std::vector<AgendaRule> info_;
  uint32_t prefetched_after_ = UINT32_MAX;
  // The message of an agenda step that failed (a query's evaluation, or the
  // step guard tripped).
  std::optional<std::string> error_;
};

}  // namespace varlox::engine

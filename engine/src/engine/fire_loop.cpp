// The fire loop: prime the network on the first fire, then repeatedly ask
// the agenda for a rule, take one of its activations, run its actions and
// record the firing, until the agenda is quiescent or a limit is hit.
#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/fault_gate.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

std::string fire_limit_message(const TruthMaintenance& tms, const std::vector<CompiledRule>& rules,
                               uint64_t limit) {
  std::string msg = "fire limit " + std::to_string(limit) + " reached (non-terminating?)";
  if (tms.parked_rules.empty()) return msg;
  std::vector<std::string> names;
  for (uint32_t r : tms.parked_rules) names.push_back(rules.at(r).name());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  msg += "; self-defeating insertLogical relay: rule(s) ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += names[i];
  }
  msg += " derive facts that falsify their own 'not' support";
  return msg;
}

// Below this many facts the store stays in cache: reading ahead would only
// cost.
constexpr std::size_t kReadAheadFacts = std::size_t{1} << 16;

}  // namespace

// The activation after a firing is most often the rule's next one, and the
// facts it names lie anywhere in the store (a join's activations come in the
// order of its right side, not of its left). So the loop reads ahead in two
// steps along the rule's queue: the fact records of the activation four
// places on, and the cells the actions read of the one two places on, whose
// records were asked for two firings earlier. A quiet firing (below) takes
// a few hundred nanoseconds, so one place ahead would be too late. Only
// hints: nothing is read that a firing would not read anyway, and whichever
// activation actually comes next is correct all the same. (Kept out of the
// optimiser's reach: a function that only prefetches has no effect it can
// see, and it would drop the call.)
[[gnu::noipa]] void Engine::read_ahead(std::size_t r, const ActQueue& acts) const {
  constexpr int kCells = 2;
  constexpr int kRecords = 4;
  if (r >= rhs_cell_reads.size()) return;
  const uint32_t nfacts = static_cast<uint32_t>(store.facts.size());
  auto it = acts.begin();
  for (int d = 1; d < kCells; ++d)
    if (it == acts.end() || ++it == acts.end()) return;
  if (it == acts.end()) return;
  for (auto [p, field] : rhs_cell_reads[r]) {
    if (p >= it->tuple.size() || it->tuple[p].v >= nfacts) continue;
    const store::FactRecord& rec = store.facts[it->tuple[p].v];
    if (rec.type.v >= store.data.size() || field >= store.data[rec.type.v].columns.size()) continue;
    if (const void* at = store.data[rec.type.v].columns[field].cell_address(rec.row)) __builtin_prefetch(at);
  }
  // The firing's record stamps each fact of the tuple (the store's write
  // watch), at the same scattered places.
  const std::vector<uint64_t>& stamp = store.watch_stamp;
  for (std::size_t p = 0; p < it->tuple.size(); ++p)
    if (it->tuple[p].v < stamp.size()) __builtin_prefetch(stamp.data() + it->tuple[p].v, 1);
  for (int d = kCells; d < kRecords; ++d)
    if (++it == acts.end()) return;
  for (std::size_t p = 0; p < it->tuple.size(); ++p)
    if (it->tuple[p].v < nfacts) __builtin_prefetch(&store.facts[it->tuple[p].v]);
}

// A quiet firing changes nothing the agenda's choice reads: its actions are
// plain inserts of types that no pattern of any rule reads, so nothing is
// staged anywhere and no rule's flags move; only the rule's own queue is one
// activation shorter. The choice after it would settle the rule (a forced
// evaluation with nothing staged does nothing), find no rule above it or
// before it wanting attention (none did when it was chosen, and none was
// touched since), and choose it again. So while it still has activations
// the fire loop takes the next one at once. A derived-facts table built by
// a few rules over a large input is this case: the choice, with its walks
// over the rules, would otherwise be most of each firing's cost.
//
// What could make the choice read anything else rules the shortcut out for
// the whole session state: truth maintenance with work pending, queries
// (any insert marks them pending), event types (an insert may expire
// others), shadows, eager rules (no-loop or dynamic salience: the eager
// flush runs before each choice), dynamic salience and the traces.
void Engine::mark_quiet_rules() {
  quiet_rules.assign(rules.size(), 0);
  quiet_plans.assign(rules.size(), std::nullopt);
  if (!agenda.static_order || agenda.any_eager_rule || !queries.empty() || event_clock.any_declared() ||
      shadows.any())
    return;
  const MatchNetwork& net = prop.network_state();
  auto read = [&](TypeId t) {
    return t.v >= net.sites_by_type.size() || t.v >= net.nodes_by_type.size() || !net.sites_by_type[t.v].empty() ||
           !net.nodes_by_type[t.v].empty();
  };
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (!rules[r].salience.is_static) continue;
    bool quiet = true;
    for (const CompiledAction& a : rules[r].actions)
      if (a.kind != CompiledAction::Kind::Insert || read(a.type_id)) quiet = false;
    quiet_rules[r] = quiet;
    if (quiet) quiet_plans[r] = quiet_insert_plan(store, rules[r]);
  }
}

bool Engine::fires_again_quietly(std::size_t l) const {
  if (l >= quiet_rules.size() || !quiet_rules[l] || agenda.debug || eval_debug || agenda.has_error()) return false;
  if (!tms.deferred.empty() || !tms.exp_deferred.empty() || !tms.materialized.empty() || !tms.parked.empty())
    return false;
  const RuleNet& L = prop.network_state().rule_nets[l];
  return !L.acts.empty() && !L.dirty;
}

std::vector<Firing> Engine::fire_all(uint64_t limit) {
  FiringLog log = fire(limit);
  std::vector<Firing> out;
  out.reserve(log.size());
  for (std::size_t k = 0; k < log.size(); ++k) out.push_back(firing_record.firing(log, k));
  return out;
}

FiringLog Engine::fire(uint64_t limit) {
  // Taken before the gate, which would settle it.
  std::optional<SuspendedFire> resume = std::exchange(suspended_fire, std::nullopt);
  FaultGate gate(*this, "fire");
  EvalErrorScope scope(eval_error);
  try {
    return fire_run(limit, std::move(resume));
  } catch (...) {
    gate.failed();
    throw;
  }
}

void Engine::fire_start(std::optional<uint32_t> prime_from) {
  const bool first = !prop.primed() || prime_from;
  if (!prime_from) {
    in_fire_loop = false;
    tms.parked_rules.clear();
    prop.network_state().forget_restore_places();
  }
  if (!prop.primed()) {
    prop.prepare_priming();
    prime_from = 0;
  }
  if (prime_from) {
    if (std::optional<uint32_t> stop = prop.prime(*prime_from)) {
      suspended_fire = SuspendedFire{std::nullopt, eval_error.message, *stop};
      throw FireInterrupted(true);
    }
  }
  prop.after_priming();
  shadows.catch_up(first);
}

void Engine::settle_suspended_fire() {
  std::optional<SuspendedFire> s = std::exchange(suspended_fire, std::nullopt);
  if (!s || !s->prime_from) return;
  // The priming is finished first: the engine then stands where a fire
  // stopped before its first firing would have left it.
  FaultGate gate(*this, "fire");
  EvalErrorScope scope(eval_error);
  try {
    interrupt.begin();
    fire_start(s->prime_from);
    in_fire_loop = true;
  } catch (...) {
    gate.failed();
    throw;
  }
}

[[gnu::hot]]
FiringLog Engine::fire_run(uint64_t limit, std::optional<SuspendedFire> resume) {
  interrupt.begin();
  eval_debug = env::is_set("VARLO_EVAL_DEBUG");
  agenda.debug = env::is_set("VARLO_AG_DEBUG");
  std::optional<std::size_t> last;
  if (resume) {
    // Going on from where an interrupted fire stopped: between two firings
    // (it did the steps before the loop), or while priming.
    last = resume->last;
    if (resume->eval_error && !eval_error.message) eval_error.message = std::move(resume->eval_error);
    if (resume->prime_from) fire_start(resume->prime_from);
  } else {
    fire_start(std::nullopt);
  }
  mark_quiet_rules();

  in_fire_loop = true;
  FiringLog firings;
  firing_record.begin(firings);
  for (;;) {
    if (interrupt.at_boundary()) [[unlikely]] {
      suspended_fire = SuspendedFire{last, eval_error.message, std::nullopt};
      throw FireInterrupted(true);
    }
    std::optional<std::size_t> next;
    if (last && fires_again_quietly(*last)) {
      // What the choice would have reset (settling the rule evaluates it,
      // forced, which finds nothing staged).
      agenda.focus_changed = false;
      prop.network_state().rule_nets[*last].pending_eval = false;
      if (quiet_plans[*last] && fire_quiet_run(*last, *quiet_plans[*last], firings, limit)) continue;
      next = last;
    } else {
      next = agenda.next_activation(last);
    }
    if (!next) break;
    if (agenda.has_error()) [[unlikely]] throw EngineError(agenda.take_error().error());
    if (firings.size() >= limit) [[unlikely]] throw EngineError(fire_limit_message(tms, rules, limit));
    const std::size_t b = *next;
    RuleNet& B = prop.network_state().rule_nets[b];
    const AgendaRule& info = agenda.rule_info()[b];
    if (!B.picked) [[unlikely]] {
      B.picked = true;
      // (A rule of more patterns has nodes; its record's node list is not read.)
      if (!prop.external_update_seen() && !info.one_pattern && !firing_record.has_fired(b))
        prop.reorder_pair_acts_by_origin(b);
    }
    check(!B.acts.empty(), "pick idx in queue");
    const bool dynamic = info.dynamic_salience;
    ActQueue::iterator pick = !dynamic ? shadows.pick(b, B.acts) : B.acts.best_by_salience();
    Act act = B.acts.erase(pick);
    if (store.facts.size() >= kReadAheadFacts) read_ahead(b, B.acts);
    if (auto st = execute_rhs(b, act.tuple); !st) [[unlikely]] throw EngineError(st.error());
    if (dynamic && !B.acts.empty()) {
      int32_t top = B.acts.max_salience();
      if (top != B.top_salience) B.top_salience = top;
    }
    firing_record.record(firings, b, act.tuple);
    last = b;
  }
  in_fire_loop = false;
  if (agenda.has_error()) throw EngineError(agenda.take_error().error());
  // Only the rules that keep a shadow have outputs to clear: the end of a
  // fire must not walk every rule of a large rule base.
  shadows.clear_outputs();
  prop.fire_ended();
  if (auto msg = take_eval_error()) throw EngineError(*msg);
  return firings;
}

}  // namespace varlox::engine

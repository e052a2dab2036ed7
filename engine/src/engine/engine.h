// The rule engine: one object holding a rule session's whole state (the fact
// store, the compiled rules and queries, the shared matching network with its
// per-rule state, the agenda, truth maintenance, the pseudo-clock and its
// schedules) and the operations the session layer calls on it.
//
// Error convention: an operation that fails for a reason the user can act on
// throws `EngineError` carrying the message; a broken invariant throws
// `varlox::InternalFault` (store/fault.h). Effects made before a failure stay
// unless the operation says otherwise.
//
// Where the state lives: the engine owns one component per subsystem where
// that subsystem's state has been given its own type, each defined in the
// subsystem's folder: `store` (store/fact_store.h), `tms` (tms/truth_maintenance.h),
// `query_runtime` (queries/query_runtime.h), `agenda` (agenda/agenda.h),
// `firing_record` (agenda/firing_record.h), `accumulators`
// (accumulate/accumulators.h), `event_clock`, `shadows` (events/), `prop`
// (propagate/propagator.h: the match network and all propagation state,
// with one road per kind of change), `event_inference` (compiler/program.h,
// written by the compiler through compile_target()). The rule compiler works
// on a CompileTarget, never on the engine. The engine itself keeps the
// session's own state: entry points, queries and their runtime, the fire
// loop's state, and the fault and interrupt bookkeeping.
//
// Single-threaded: one engine per session, used from one thread at a time.
// Hash maps and sets in here are indexes only; every order the user can
// observe comes from the explicit sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "accumulate/accumulators.h"
#include "agenda/activation.h"
#include "agenda/agenda.h"
#include "agenda/agenda_host.h"
#include "agenda/firing_record.h"
#include "compiler/compiled_rule.h"
#include "compiler/program.h"
#include "events/event_clock.h"
#include "events/event_host.h"
#include "events/event_schedules.h"
#include "events/shadow_set.h"
#include "propagate/network.h"
#include "propagate/network_records.h"
#include "propagate/propagate_host.h"
#include "propagate/propagator.h"
#include "tms/truth_maintenance.h"
#include "values/value_arith.h"
#include "network/tuple.h"
#include "queries/compiled_query.h"
#include "queries/query_mem.h"
#include "queries/query_runtime.h"
#include "queries/run.h"
#include "store/fact_store.h"
#include "store/interrupt.h"
#include "store/value.h"

namespace varlox::engine {

using store::FactId;
using store::FactStore;
using store::FactView;
using store::FieldType;
using store::TypeId;
using store::TypeSchema;
using store::Value;



// The names of the built-in fact types, in the order they follow the
// declared types.
inline constexpr const char* kBuiltinTypes[] = {"InitialFact", "Long", "Double",
                                                "Collection", "SetCollection", "BigDecimal"};

class FaultGate;
struct EngineInternals;

// Why an operation was abandoned midway (see Health).
enum class Abandon : uint8_t { None, Interrupted, OutOfMemory, Failed };

// Whether the engine still accepts operations (see fault_gate.h).
struct Health {
  // Set when an internal fault aborted an operation midway: the state may be
  // half changed, so every later operation is refused.
  std::optional<std::string> fault_text;
  // Set when an operation was abandoned midway (a fire on an interrupt, any
  // operation on memory running out or a failure from below): the state is
  // half changed the same way, but it holds no broken invariant, so reset,
  // which rebuilds everything it could touch, is still accepted. The
  // operation's name is a static text and the cause an enum, so that marking
  // cannot fail when memory has run out; the failure's own text is kept when
  // it can be.
  Abandon abandoned = Abandon::None;
  const char* abandoned_op = "";
  std::string abandoned_detail;
};

// How a quiet rule's firings are fired as a batch: its one action inserts a
// fact of `type` whose fields are integer or floating-point literals or
// fields of the tuple's facts of the same kind that are never null.
struct QuietInsertPlan {
  struct Arg {
    FieldType::Kind kind = FieldType::Kind::I64;
    bool from_fact = false;
    Value lit;           // !from_fact
    uint32_t pos = 0;    // from_fact: the tuple position and field read
    uint32_t field = 0;
    TypeId src_type;     // from_fact: the type of the fact at `pos`
  };
  TypeId type;
  std::vector<Arg> args;
};
std::optional<QuietInsertPlan> quiet_insert_plan(const store::FactStore& store, const CompiledRule& rule);

class Engine {
 public:
  // Builds an engine over the declared types (in order), appending the
  // built-in types. Throws EngineError for a duplicate, reserved or
  // over-wide declared type.
  explicit Engine(std::vector<TypeSchema> schemas);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Session operations -------------------------------------------------

  // Declares an event type by names, checking the type and its fields.
  void declare_event(std::string_view type_name, std::string_view ts_field, std::optional<int64_t> expires_ms,
                     std::optional<std::string_view> duration_field) {
    event_clock.declare(type_name, ts_field, expires_ms, duration_field);
  }
  // Parses `drl`, compiles its queries and rules, builds the network.
  void add_rules_drl(std::string_view drl);

  // Inserts one fact from outside, by an entry point (none, "" or
  // "DEFAULT": the default one); `fields` in any order. Returns its id.
  FactId insert(std::string_view type_name, std::vector<std::pair<std::string, Value>> fields,
                std::optional<std::string_view> entry_point = std::nullopt);
  // The columnar road: appends rows [begin, end) of a columnar slice of an
  // outside type (cells already of their field types, checked by the
  // caller; default entry point) to the store in one pass per column and
  // stages each new fact as `insert` does after storing it; returns the
  // first id. Several rows at once only while `stages_in_bulk()`: nothing
  // then evaluates an expression per fact, so no error can arise after some
  // of them are stored. Else one row per call, so that an evaluation error
  // leaves the later rows unstored as `insert` does.
  FactId insert_rows(TypeId type, std::span<const store::ColumnSource> cols, int64_t begin, int64_t end);
  bool stages_in_bulk() const { return !prop.primed() && !shadows.any(); }
  // Capacity hint before a bulk insert of n more facts of a type.
  void reserve_facts(TypeId type, std::size_t n) { store.reserve(type, n); }
  // Changes named fields of a live fact and propagates the change. Every
  // change is checked before any is written.
  void update_fact(FactId fact, std::vector<std::pair<std::string, Value>> changes);
  // Retracts a fact; a dead fact is a no-op.
  void delete_fact(FactId fact);
  // Moves the pseudo-clock forward: due events become expired (retracted
  // by the next fire) and due time-window evictions are staged.
  void advance(int64_t ms);

  // Fires rules to quiescence or until `limit` firings; returns the firings
  // in order. Throws EngineError with the fire's error text, and
  // FireInterrupted when the interrupt hook asked it to stop.
  FiringLog fire(uint64_t limit);
  // The same with every firing's views made at once.
  std::vector<Firing> fire_all(uint64_t limit);
  // Runs a named query (an absent argument is unbound). Throws EngineError,
  // and FireInterrupted when the interrupt hook asked it to stop; a run
  // that does not finish leaves the engine as it found it.
  queries::QueryOutput run_query(std::string_view name, const std::vector<std::optional<Value>>& args);
  // Installs the hook a running fire or query asks whether to stop (an
  // empty hook: none); the caller installs it for the run's length.
  // `timing`: how often to ask and how long a stop waits (kept until set
  // again; the defaults suit a user's Ctrl-C).
  void set_interrupt_hook(InterruptHook hook, std::optional<InterruptTiming> timing = std::nullopt) {
    interrupt.hook = hook;
    if (timing) interrupt.timing = *timing;
  }
  // Clears working memory, network memories, agenda and clock; keeps types,
  // rules, queries, event declarations and the step limit.
  void reset();

  // ---- Read-only views ------------------------------------------------------

  // The fact store, as the session layer reads it (its facts and columns).
  const FactStore& fact_store() const { return store; }
  // The store's part that a reader outside watches: the kill log and the
  // change watch (the rest of the store is read through fact_store()).
  FactStore::SessionWatch& session_watch() { return store.session_watch; }
  // The live facts a result reports, in fact-id order.
  std::vector<FactView> facts() const;
  // The entry point a fact came in by (0: the default one).
  uint32_t entry_point_of(FactId f) const {
    return f.v < fact_entry_point.size() ? fact_entry_point[f.v] : 0;
  }
  // The justification of a logically inserted fact (none for a stated or
  // dead one), and those of every justified fact.
  std::optional<JustificationView> why(FactId fact) const { return tms.why(fact); }
  std::vector<JustificationView> justifications() const { return tms.justifications(); }
  // The (source fact, value) pairs an aggregation result was made of, in
  // order; none for a fact that is no aggregation result.
  const std::vector<std::pair<FactId, Value>>* aggregation_sources(FactId fact) const {
    return accumulators.sources(fact);
  }
  // The views of the firings a fire returned (rule names, the facts as they
  // stood when each firing ran).
  const FiringRecord& firing_views() const { return firing_record; }
  // Whether the engine still accepts operations; see unusable_text.
  const Health& health() const { return health_; }

  // A fire that an interrupt stopped between two firings, with no operation
  // run since: the next fire takes up its loop there (the rule that fired
  // last, the evaluation error recorded so far) instead of starting afresh,
  // and so reaches what the uninterrupted fire would have. Any other
  // operation settles it first (fault_gate.h); a fire then starts as after
  // any failed fire.
  struct SuspendedFire {
    std::optional<std::size_t> last;
    std::optional<std::string> eval_error;
    // Set when it stopped while priming the network: the fact to go on from.
    std::optional<uint32_t> prime_from;
  };
  // Drops the suspended fire before another operation; a priming it left
  // halfway is finished first, since every other operation counts on a
  // network that holds all the facts or none.
  void settle_suspended_fire();

 private:
  // The fault gate around every operation (fault_gate.h) reads and marks
  // the health, and settles a suspended fire.
  friend class FaultGate;
  // White-box tests and benchmarks reach the components through one seam
  // (engine/engine_internals.h).
  friend struct EngineInternals;

  // ---- Propagation ----------------------------------------------------------
  // What propagation asks of the engine: the query memory.
  class PropagateHostImpl final : public PropagateHost {
   public:
    explicit PropagateHostImpl(Engine& e) : e_(e) {}
    void queries_changed() override;
    void drain_query(uint32_t query) override;
    bool eval_query_node(std::size_t node, network::TupleStaged left, network::TupleStaged& out) override;

   private:
    Engine& e_;
  };
  PropagateHostImpl propagate_host{*this};
  // The fire loop runs (the shadows read it through propagation).
  bool in_fire_loop = false;
  // Propagation (propagate/propagator.h). Declared before the components
  // below it that call up into it (they are built with its hosts); it binds
  // them by reference and reads none of them while constructed.
  Propagator prop{{store, rules, rule_family, fact_entry_point, queries, query_pending, agenda, tms, accumulators,
                   event_clock, shadows, firing_record, interrupt, in_fire_loop},
                  propagate_host};

  // ---- Events, expiry and shadows -------------------------------------------
  // The event types, the clock and its schedules (events/event_clock.h) and
  // the rules' shadows (events/shadow_set.h) are components; they ask what
  // lies above them through propagation's event host.
  EventClock event_clock;
  ShadowSet shadows;

  // ---- Queries -----------------------------------------------------------------

  void mark_queries_pending();
  // Brings every pattern node of query q up to date in the query memory.
  void drain_query_nodes(uint32_t q);
  // Evaluates a query-call node: runs the query for its left tuples and
  // writes the child tuples into `out`. False when an error was parked in
  // the agenda (the rule's evaluation ends).
  bool eval_query_node(std::size_t node, TupleStaged left, TupleStaged& out);

  // ---- Activations, agenda, fire loop, actions -----------------------------

  // (Queuing activations and choosing the next one: `agenda`; recording
  // firings: `firing_record`.)
  // The agenda's calls up (agenda_host.cpp).
  class AgendaHostImpl final : public AgendaHost {
   public:
    explicit AgendaHostImpl(Engine& e) : e_(e) {}
    void evaluate(std::size_t rule, bool forced, const char* trace_label) override;
    void flush_eager() override;
    bool settle_fired(std::size_t rule, bool higher, bool peer) override;
    bool any_deferred() const override;
    bool has_deferred(std::size_t rule) const override;
    void drain_deferred(std::size_t rule) override;
    void drain_query(uint32_t query) override;
    Release release_at_quiescence() override;
    bool trace_linked(std::size_t rule) const override;
    void prefetch(std::size_t rule, int ahead) const override;

   private:
    Engine& e_;
  };
  AgendaHostImpl agenda_host{*this};
  // Runs the rule's actions for one activation; returns an error message.
  store::Status execute_rhs(std::size_t rule, const Tuple& tuple);
  // Asks the memory for what the rule's next activation will read (see
  // fire_loop.cpp).
  void read_ahead(std::size_t rule, const ActQueue& acts) const;
  // Quiet firings (see fire_loop.cpp): which rules' firings change nothing
  // the agenda's choice reads, worked out at the start of each fire.
  void mark_quiet_rules();
  bool fires_again_quietly(std::size_t last) const;
  std::vector<uint8_t> quiet_rules;
  // The quiet rules whose firings can be fired as a batch (quiet_run.cpp).
  std::vector<std::optional<QuietInsertPlan>> quiet_plans;
  bool fire_quiet_run(std::size_t rule, const QuietInsertPlan& plan, FiringLog& firings, uint64_t limit);
  std::vector<Tuple> quiet_run_tuples;
  std::vector<std::vector<int64_t>> quiet_run_ints;
  std::vector<std::vector<double>> quiet_run_reals;
  std::vector<uint64_t> quiet_run_order;
  std::vector<uint64_t> quiet_run_spare;
  // execute_rhs's parts, each out of line so that its loop stays short: the
  // snapshot of the cells the actions read, the insert and setter actions,
  // and the rarer paths (a snapshot of every cell, a focus move).
  [[gnu::noinline]] void rhs_snapshot(std::size_t rule, const Tuple& tuple, std::vector<std::vector<Value>>& snap);
  [[gnu::noinline]] store::Status rhs_insert(std::size_t rule_index, const CompiledRule& rule, const CompiledAction& a,
                                             const Tuple& tuple, const std::vector<std::vector<Value>>& snap,
                                             std::vector<Value>& vals);
  [[gnu::noinline]] store::Status rhs_set_field(const CompiledRule& rule, const CompiledAction& a, const Tuple& tuple,
                                                const std::vector<std::vector<Value>>& snap);
  [[gnu::noinline]] void rhs_snap_all(const Tuple& tuple, std::vector<std::vector<Value>>& snap);
  [[gnu::noinline]] void rhs_set_focus(const std::string& group);
  // Evaluates a right-hand-side expression; an error message on failure.
  store::Expected<Value> eval_cexpr(const std::string& rule_name, const CExpr& e, const Tuple& tuple,
                                    const std::vector<std::vector<Value>>& snap) const;
  [[gnu::noinline]] store::Expected<Value> eval_cexpr_arith(const std::string& rule_name, const CExpr& e,
                                                            const Tuple& tuple,
                                                            const std::vector<std::vector<Value>>& snap) const;

  // ---- Truth maintenance ---------------------------------------------------

  // The component (tms/truth_maintenance.h): the state of logical
  // insertions and the operations over it; it reaches the network and the
  // agenda through propagation's tms host. Declared here, before the members
  // it binds by reference, which it does not read while constructed.
  TruthMaintenance tms{{store, rules, rule_family, event_clock.decls(), prop.expiring_flag(), prop.hold_for_tms()},
                       prop.tms_host()};

  // ---- Engine state ------------------------------------------------------------

  // The agenda (agenda/agenda.h): its state, the choice of the next
  // activation, the step guard; it calls up through agenda_host.
  Agenda agenda{agenda_host, rules, store, queries, query_pending};
  FactStore store;
  std::vector<CompiledRule> rules;        // rule order = index
  std::vector<std::string> entry_points;  // [0] = "DEFAULT"
  std::unordered_map<std::string, uint32_t> entry_point_index;
  std::vector<uint32_t> fact_entry_point;  // by fact id; beyond the end: 0
  std::vector<uint64_t> rule_family;       // source-rule number per rule
  void index_rules();
  // Per rule, the (position, field) cells of the bound facts its actions
  // read from the snapshot taken when a firing starts.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rhs_snap_reads;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rhs_cell_reads;
  std::vector<queries::CompiledQuery> queries;
  std::vector<TypeId> query_row_types;
  std::vector<TypeId> groupby_row_types;
  // The accumulate component (accumulate/accumulators.h).
  Accumulators accumulators{store, rules, event_clock.decls(), event_clock.now(), prop.acc_host()};
  std::vector<uint8_t> query_pending;
  queries::QueryRuntime query_runtime;
  // The firings: of the session, of each fire, and the frozen views of
  // the facts they name (agenda/firing_record.h).
  FiringRecord firing_record{
      store, rules, agenda,
      SpecialFacts{accumulators.collection_members, accumulators.collection_values, groupby_row_types}};

  // Written by the rule loader and the compiler.
  EventInference event_inference;
  std::vector<uint64_t> rule_order_keys;

  std::optional<FactId> initial_fact;
  // The trace switch VARLO_EVAL_DEBUG (and agenda.debug, VARLO_AG_DEBUG),
  // read once at the start of each fire.
  bool eval_debug = false;

  // Stopping a running fire or query from outside (store/interrupt.h). The
  // caller installs the hook for the run's length (the propagation polls it).
  InterruptPoll interrupt;
  std::optional<SuspendedFire> suspended_fire;

  // The type name of a live fact; none for a dead one.
  std::optional<std::string> fact_type_name(FactId fact) const;

  // The engine's evaluation error slot (installed around every operation).
  EvalErrorSlot eval_error;
  // Set by the fault gate when an operation faults or is abandoned midway.
  Health health_;

  // What the rule compiler reads and writes of this engine
  // (compile_rule in compiler/program.h).
  CompileTarget compile_target();

  void insert_initial_fact_if_used();
  // What insert does with a fact once stored (events, shadows, truth
  // maintenance, and past the first fire its propagation); the caller takes
  // the evaluation error.
  void stage_stored(FactId f, TypeId type);
  // The steps of a fire before its loop (priming the network on the first
  // one; `prime_from`: going on with a priming an interrupt stopped before
  // that fact), and the fire after its gate: from those steps, or from where
  // an interrupted fire stopped.
  void fire_start(std::optional<uint32_t> prime_from);
  FiringLog fire_run(uint64_t limit, std::optional<SuspendedFire> resume);
};

// Evaluates a right-hand-side expression made only of integer literals,
// integer fields and snapshot cells and int/long arithmetic, without
// building values: 1 with the result in `out`; 0 when the expression is not
// of that kind and 2 on a division by zero (eval_cexpr then gives the value
// or the error).
int eval_cexpr_int(const CExpr& e, const FactStore& store, const Tuple& tuple,
                   const std::vector<std::vector<Value>>& snap, int64_t& out);

// The snapshot cells (tuple position, field) a rule's actions read.
std::vector<std::pair<uint32_t, uint32_t>> rhs_snap_reads_of(const CompiledRule& rule);
// Every cell (tuple position, field) a rule's actions read, snapshot or not,
// sorted and distinct.
std::vector<std::pair<uint32_t, uint32_t>> rhs_cell_reads_of(const CompiledRule& rule);

// Parses a VARLO_SPIN_GUARD value: an optional "+" then ASCII digits, no
// overflow. Anything else, and absence, gives kDefaultStepLimit.
inline constexpr uint64_t kDefaultStepLimit = 50000000;
uint64_t parse_step_limit(std::optional<std::string_view> text);

// Why the engine refuses operations, when it does: after an internal fault
// every operation, after an abandoned one every operation but reset.
std::optional<std::string> unusable_text(const Engine& e);
// What happened to the abandoned operation, as the refusals say it: "its
// last fire ran out of memory midway".
std::string abandoned_cause(const Engine& e);


}  // namespace varlox::engine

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
// (accumulate/accumulators.h), `event_clock`, `shadows` (events/),
// `flush_hold` (events/flush_hold.h), `walk` (propagate/walk_scratch.h),
// `network` (propagate/network.h: the alpha sites, shared nodes and rule
// networks with their link state),
// `event_inference` (compiler/program.h, written by the compiler through
// compile_target()). The rule compiler works on a CompileTarget, never on the
// engine. The other members below are still shared by the propagation
// files and the fire loop; their member functions are defined in
// the files of VARLOX_ENGINE_MEMBER_SOURCES (engine/CMakeLists.txt).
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
#include "engine/tms_host_impl.h"
#include "events/event_clock.h"
#include "events/event_host.h"
#include "events/event_schedules.h"
#include "events/flush_hold.h"
#include "events/shadow_set.h"
#include "propagate/network.h"
#include "propagate/network_records.h"
#include "propagate/walk_scratch.h"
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

// Where a propagated fact came from (written for every propagated fact).
struct FactOrigin {
  bool known = false;      // an entry exists
  bool by_action = false;  // inserted by a rule action
  uint32_t number = 0;     // firings of the session so far (by action) or fire_count
};

// An event-type update being flushed.
struct Updating {
  uint64_t mask = 0;
  FactId fact;
  TypeId type;
};


// The names of the built-in fact types, in the order they follow the
// declared types.
inline constexpr const char* kBuiltinTypes[] = {"InitialFact", "Long", "Double",
                                                "Collection", "SetCollection", "BigDecimal"};

struct FlushPass;
class FaultGate;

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
  // Moves the pseudo-clock forward: due events become expired (retracted
  // by the next fire) and due time-window evictions are staged.
  void advance(int64_t ms);

  // ---- Events, expiry, eager flush and shadows -----------------------------
  // The event types, the clock and its schedules (events/event_clock.h) and
  // the rules' shadows (events/shadow_set.h) are components; they ask the
  // engine what lies above them through `event_host` (declared before them:
  // they are built with it). The eager flush (event_flush.cpp) still works
  // on the network's nodes here.
 private:
  std::unique_ptr<EventHost> event_host;
 public:
  EventClock event_clock;
  ShadowSet shadows;

  // With event types declared and the engine primed, pushes the change made
  // since `snap` through the network and evaluates the touched rules.
  void flush_event_changes(StageSnapshot snap, bool after_action);
  // What flush_event_changes holds out of the network while it runs.
  FlushHold flush_hold;
  void reconcile_held_left(std::size_t node);
  // Per node: 1 when some rule has it inside a grouped not/exists.
  std::vector<uint8_t> subnet_members() const;
  // The shadows' view of the engine's state for a pattern-1 change.
  ShadowSet::EngineState shadow_state() const { return {in_fire_loop, rhs_retracting, deleting}; }
  // Fire loop: hands the output held back by the eager flush to the
  // terminals of its nodes.
  void deliver_flush_out();

  // Parses `drl`, compiles its queries and rules, builds the network.
  void add_rules_drl(std::string_view drl);

  // Inserts one fact from outside; `fields` in any order. Returns its id.
  FactId insert(std::string_view type_name, std::vector<std::pair<std::string, Value>> fields);
  FactId insert_into(std::string_view type_name, std::vector<std::pair<std::string, Value>> fields,
                     std::optional<std::string_view> entry_point);

  // The columnar road: appends rows [begin, end) of a columnar slice of an
  // outside type (cells already of their field types, checked by the
  // caller; default entry point) to the store in one pass per column and
  // stages each new fact as `insert` does after storing it; returns the
  // first id. Several rows at once only while `stages_in_bulk()`: nothing
  // then evaluates an expression per fact, so no error can arise after some
  // of them are stored. Else one row per call, so that an evaluation error
  // leaves the later rows unstored as `insert` does.
  FactId insert_rows(TypeId type, std::span<const store::ColumnSource> cols, int64_t begin, int64_t end);
  bool stages_in_bulk() const { return !primed && !shadows.any(); }

  // The fact store, as the session layer reads it (its facts and columns).
  const FactStore& fact_store() const { return store; }
  // The entry point a fact came in by (0: the default one).
  uint32_t entry_point_of(FactId f) const {
    return f.v < fact_entry_point.size() ? fact_entry_point[f.v] : 0;
  }
  // Installs the hook a running fire or query asks whether to stop (an
  // empty hook: none); the caller installs it for the run's length.
  // `timing`: how often to ask and how long a stop waits (kept until set
  // again; the defaults suit a user's Ctrl-C).
  void set_interrupt_hook(InterruptHook hook, std::optional<InterruptTiming> timing = std::nullopt) {
    interrupt.hook = hook;
    if (timing) interrupt.timing = *timing;
  }

  // Fires rules to quiescence or until `limit` firings; returns the firings
  // in order. Throws EngineError with the fire's error text, and
  // FireInterrupted when the hook of `interrupt` asked it to stop.
  FiringLog fire(uint64_t limit);
  // The same with every firing's views made at once.
  std::vector<Firing> fire_all(uint64_t limit);

  // Clears working memory, network memories, agenda and clock; keeps types,
  // rules, queries, event declarations and the step limit.
  void reset();

  // ---- Read-only views ------------------------------------------------------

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
  // A fire an interrupt stopped between two firings, when no operation ran
  // since (the next fire goes on from it).
  const auto& suspended() const { return suspended_fire; }
  // Whether the engine still accepts operations; see unusable_text.
  const Health& health() const { return health_; }
  // The store's part that a reader outside watches: the kill log and the
  // change watch (the rest of the store is read through fact_store()).
  FactStore::SessionWatch& session_watch() { return store.session_watch; }
  // Capacity hint before a bulk insert of n more facts of a type.
  void reserve_facts(TypeId type, std::size_t n) { store.reserve(type, n); }

  // ---- The matching network -----------------------------------------------

  // What a link pass reads of the propagation under way.
  LinkStamp link_stamp() const { return LinkStamp{arrival, fire_epoch, expiring}; }
  // During an update: records a terminal tuple of a two-pattern temporal
  // rule that ends with the updated fact as movable (its activation may move).
  void mark_update_movable(std::size_t rule, const Tuple& tuple);

  // ---- Propagation and evaluation -----------------------------------------

  void on_insert(FactId fact, Origin origin);
  // Whether f, just admitted at a not node without beta tests, is its first
  // blocker: the only fact it admits, or the others are all expired events
  // (gone for every pattern, though not yet retracted), which left the rule
  // linked through the node.
  bool first_live_blocker(const TrieNode& node, FactId f) const;
  // The first fire's priming in batches (propagate_prime.cpp): whether the
  // network allows it, and the priming of the facts [from, count) in chunks
  // of ids, site by site; returns the fact id at which a requested stop
  // halted it, or `count`.
  bool prime_batch_ready() const;
  uint32_t prime_batched(uint32_t from, uint32_t count);
  void prime_chunk(uint32_t from, uint32_t to);
  void mark_queries_pending();
  // Runs a named query (an absent argument is unbound). Throws EngineError,
  // and FireInterrupted when the hook of `interrupt` asked it to stop; a run
  // that does not finish leaves the engine as it found it.
  queries::QueryOutput run_query(std::string_view name, const std::vector<std::optional<Value>>& args);
  // Brings every pattern node of query q up to date in the query memory.
  void drain_query_nodes(uint32_t q);
  // Evaluates a query-call node: runs the query for its left tuples and
  // writes the child tuples into `out`. False when an error was parked in
  // the agenda (the rule's evaluation ends).
  bool eval_query_node(std::size_t node, TupleStaged left, TupleStaged& out);
  void evaluate_rule(std::size_t rule);
  void evaluate_rule_inner(std::size_t rule, bool force);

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
 private:
  AgendaHostImpl agenda_host{*this};
  // Evaluates the eager rules ahead of the agenda (no-op without events).
  void eager_flush();
  [[gnu::noinline]] void eager_materialized();  // eager_flush's truth-maintenance tail
  // Runs the rule's actions for one activation; returns an error message.
  store::Status execute_rhs(std::size_t rule, const Tuple& tuple);
  // execute_rhs's parts, each out of line so that its loop stays short: the
  // snapshot of the cells the actions read, the insert and setter actions,
  // and the rarer paths (a snapshot of every cell, a logical insert, an
  // insert while events are declared, a delete, a focus move).
  [[gnu::noinline]] void rhs_snapshot(std::size_t rule, const Tuple& tuple, std::vector<std::vector<Value>>& snap);
  [[gnu::noinline]] store::Status rhs_insert(std::size_t rule_index, const CompiledRule& rule, const CompiledAction& a,
                                             const Tuple& tuple, const std::vector<std::vector<Value>>& snap,
                                             std::vector<Value>& vals);
  [[gnu::noinline]] store::Status rhs_set_field(const CompiledRule& rule, const CompiledAction& a, const Tuple& tuple,
                                                const std::vector<std::vector<Value>>& snap);
  [[gnu::noinline]] void rhs_snap_all(const Tuple& tuple, std::vector<std::vector<Value>>& snap);
  [[gnu::noinline]] store::Status rhs_insert_logical(std::size_t rule, const Tuple& tuple, TypeId type,
                                                     const std::vector<Value>& vals);
  [[gnu::noinline]] void rhs_insert_events(std::size_t rule, FactId fact, TypeId type);
  [[gnu::noinline]] store::Status rhs_delete(std::size_t rule, FactId fact);
  [[gnu::noinline]] void rhs_set_focus(const std::string& group);
  // Evaluates a right-hand-side expression; an error message on failure.
  store::Expected<Value> eval_cexpr(const std::string& rule_name, const CExpr& e,
                                              const Tuple& tuple,
                                              const std::vector<std::vector<Value>>& snap) const;
  [[gnu::noinline]] store::Expected<Value> eval_cexpr_arith(const std::string& rule_name, const CExpr& e,
                                                          const Tuple& tuple,
                                                          const std::vector<std::vector<Value>>& snap) const;

 public:
  // ---- Multi-pattern evaluation, updates and deletes ----------------------
  // (implemented with the node-chain walk and the rule terminal)

  // Walks rule r's chain of shared nodes and processes its terminal.
  void eval_chain_and_terminal(std::size_t rule, bool no_loop, uint64_t source_rule);
  // chain_walk.cpp: delivery of a node's output, and the bulk teardown of a
  // chain run whose head lost its whole left side.
  void deliver_output(std::size_t node, TupleStaged& trg, TupleStaged& prev, bool swap_first);
  std::size_t bulk_teardown(std::size_t r, const std::vector<std::size_t>& chain, std::size_t i,
                            const TupleStaged& left, FactStaged& staged_right, bool timers_due);
  bool terminal_ignores_deletes(std::size_t r) const;
  // After a node of a chain evaluated into `trg`: deferred timers, wave
  // reorder, delivery to the subscribers (`prev`: the first one's pending
  // input, taken out or in place).
  void after_node_eval(std::size_t node, network::Kind kind, bool fresh_right, TupleStaged& trg,
                       TupleStaged& prev);
  // Scratch buffers of the chain walk and the terminal.
  WalkScratch walk;
  // Carries an update of `fact` (changed-field mask) into the network.
  void on_update(FactId fact, uint64_t mask, Origin origin);
  // Carries the retraction of a killed fact into the network.
  void on_delete(FactId fact, Origin origin, bool restrict);
  // Events the clock expired are gone before the fire retracts them: the
  // activations holding one leave the agenda, and the not/exists tuples
  // one blocks look for another blocker (propagate_delete.cpp).
  void expired_events_gone(const std::vector<FactId>& facts);
  // Reorders a rule's first-picked two-fact activations by the origin rank
  // of their facts.
  void reorder_pair_acts_by_origin(std::size_t rule);
  // The rule terminal: retracts deleted tuples, queues inserted and updated
  // ones (`timers_due`: some node of the walked chain had released timers).
  void rule_terminal(std::size_t rule, bool no_loop, uint64_t source_rule, bool timers_due);
  void consume_term_ins(std::size_t rule, const network::TupleList& ins, bool no_loop, uint64_t source_rule);
  void consume_term_upds(std::size_t rule, const TupleStaged& delta, bool no_loop, uint64_t source_rule);
  // Re-sorts the inserts of a not-node's output by the wave of their facts.
  void reorder_not_output_by_wave(std::size_t node, TupleStaged& delta);
  // Evaluates a grouped not/exists node (its sub-network results are in
  // `in_left`) against the outer tuples of `left`.
  void eval_subnet_node(std::size_t node, TupleStaged left, network::Out out);

  // ---- Accumulate, groupby and windows (acc_*.cpp) --------------------------

  // The accumulate component's calls up into the network (acc_host.cpp).
  class AccHostImpl final : public AccHost {
   public:
    explicit AccHostImpl(Engine& e) : e_(e) {}
    AccNodeView acc_node(std::size_t n) override;
    const std::vector<uint32_t>& acc_nodes_of_type(TypeId t) override;
    bool acc_alpha_passes(std::size_t n, FactId f) override;
    void acc_rekey_right(std::size_t n, FactId f) override;
    void acc_reevaluate_rules_through(std::size_t n) override;
    std::vector<bool> acc_link_flags() override;
    void acc_note_link_effects(std::vector<bool>& before) override;
    void acc_mark_queries_pending() override;

   private:
    Engine& e_;
  };
 private:
  AccHostImpl acc_host{*this};
 public:

  // ---- Updating and deleting facts from outside, listing facts ------------

  // Changes named fields of a live fact and propagates the change. Every
  // change is checked before any is written.
  void update_fact(FactId fact, std::vector<std::pair<std::string, Value>> changes);
  // Retracts a fact; a dead fact is a no-op.
  void delete_fact(FactId fact);
  // The type name of a live fact; none for a dead one.
  std::optional<std::string> fact_type_name(FactId fact) const;
  // The live facts a result reports, in fact-id order.
  std::vector<FactView> facts() const;

  // ---- Truth maintenance ---------------------------------------------------

  // The component (tms/truth_maintenance.h): the state of logical
  // insertions and the operations over it; it reaches the network and the
  // agenda through `tms_host`. Declared here, before the members it binds
  // by reference, which it does not read while constructed.
 private:
  TmsHostImpl tms_host{*this};
 public:
  TruthMaintenance tms{{store, rules, rule_family, event_clock.decls(), expiring, flush_hold}, tms_host};

  // ---- Engine state (field names are those the whole engine uses) --------

  std::vector<uint64_t> touched_rules;
  std::vector<uint8_t> rule_flags;
  // The agenda (agenda/agenda.h): its state, the choice of the next
  // activation, the step guard; it calls up through agenda_host.
  Agenda agenda{agenda_host, rules, store, queries, query_pending};
  FactStore store;
  std::vector<CompiledRule> rules;        // rule order = index
  std::vector<std::string> entry_points;  // [0] = "DEFAULT"
  std::unordered_map<std::string, uint32_t> entry_point_index;
  std::vector<uint32_t> fact_entry_point;  // by fact id; beyond the end: 0
 private:
  std::vector<uint64_t> rule_family;       // source-rule number per rule
 public:
  // The shared matching network and its link state (propagate/network.h);
  // it reads the store, the rules and the entry points above.
  MatchNetwork network{store, rules, fact_entry_point};
  void index_rules();
  // Per rule, the (position, field) cells of the bound facts its actions
  // read from the snapshot taken when a firing starts.
 private:
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rhs_snap_reads;
 public:
  // The first fire primes in batches where it may (tests turn it off to
  // compare with the fact-by-fact road).
  bool prime_batch = true;
  // The rules whose `movable` map is not empty (cleared at the end of a fire).
  std::vector<uint32_t> movable_rules;
  std::vector<FactOrigin> fact_origin;     // by fact id
  [[gnu::cold, gnu::noinline]] void grow_fact_origin(uint32_t fact);  // room for `fact` at least
  std::vector<queries::CompiledQuery> queries;
  std::vector<TypeId> query_row_types;
  std::vector<TypeId> groupby_row_types;
  // The accumulate component (accumulate/accumulators.h).
  Accumulators accumulators{store, rules, event_clock.decls(), event_clock.now(), acc_host};
 private:
  std::vector<uint8_t> query_pending;
  queries::QueryRuntime query_runtime;
  // The firings: of the session, of each fire, and the frozen views of
  // the facts they name (agenda/firing_record.h).
  FiringRecord firing_record{
      store, rules, agenda,
      SpecialFacts{accumulators.collection_members, accumulators.collection_values, groupby_row_types}};
 public:

  // Written by the rule loader and the compiler.
  EventInference event_inference;
 private:
  std::vector<uint64_t> rule_order_keys;
 public:

  // Scalars.
  std::optional<Updating> updating;
  std::optional<FactId> deleting;
  std::optional<TypeId> flushing_type;
  std::optional<FactId> initial_fact;
  uint64_t fire_epoch = 0;
  uint64_t arrival = 0;
 private:
  uint32_t fire_count = 0;
 public:
  bool expiring = false;
  bool in_fire_loop = false;
  bool rhs_retracting = false;
 private:
  bool primed = false;
  bool external_update_seen = false;
  // The trace switch VARLO_EVAL_DEBUG (and agenda.debug, VARLO_AG_DEBUG),
  // read once at the start of each fire.
  bool eval_debug = false;
 public:

  // Stopping a running fire or query from outside (store/interrupt.h). The
  // caller installs the hook for the run's length (the propagation polls it).
  InterruptPoll interrupt;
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
 private:
  std::optional<SuspendedFire> suspended_fire;
 public:
  // Drops the suspended fire before another operation; a priming it left
  // halfway is finished first, since every other operation counts on a
  // network that holds all the facts or none.
  void settle_suspended_fire();

  // The engine's evaluation error slot (installed around every operation).
 private:
  EvalErrorSlot eval_error;
 public:

  // ---- Rule compilation ---------------------------------------------------

  // What the rule compiler reads and writes of this engine
  // (compile_rule in compiler/program.h).
  CompileTarget compile_target();

 private:
  friend class FaultGate;
  // Set by the fault gate (fault_gate.h) when an operation faults or is
  // abandoned midway.
  Health health_;

  // The phases of flush_event_changes, in order (event_flush.cpp).
  void flush_note_changes(const StageSnapshot& snap, FlushPass& pass);
  void flush_hold_pending(const StageSnapshot& snap, FlushPass& pass);
  void flush_evaluate_touched(const StageSnapshot& snap, FlushPass& pass);
  void flush_temporal_nodes(FlushPass& pass);
  void flush_restore_held(FlushPass& pass);
  void flush_requeue_restored(FlushPass& pass);
  // One pass of on_update over the shared nodes of the fact's type
  // (propagate_update.cpp). Pass A tells whether some node holds the fact
  // that it no longer passes (pass B has a delete to stage).
  // `walk` gives the positions of the type's nodes to visit.
  bool update_type_nodes(FactId fact, uint64_t mask, Origin origin, bool pass_a, ChangeLinkPass& link,
                         int8_t* node_pass, PositionWalk walk);

  void insert_initial_fact_if_used();
  // What insert does with a fact once stored (events, shadows, truth
  // maintenance, and past the first fire its propagation); the caller takes
  // the evaluation error.
  void stage_stored(FactId f, TypeId type);
  void purge_stale(std::size_t rule);
  void eval_single_pattern(std::size_t rule, bool no_loop, uint64_t source_rule);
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

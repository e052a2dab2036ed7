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
// (accumulate/accumulators.h), `schedules` (events/event_schedules.h),
// `flush_hold` (events/flush_hold.h), `walk` (propagate/walk_scratch.h),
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
#include "events/event_schedules.h"
#include "events/flush_hold.h"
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

// Counts of staged work taken before a change batch; the eager flush
// compares them with the state after the change.
struct StageSnapshot {
  struct NodeCounts {
    uint64_t c[9] = {};  // ins: first_left, staged_left, staged_right; then del, then upd
  };
  std::vector<NodeCounts> nodes;
  std::vector<uint64_t> window_totals;
  std::vector<bool> linked;
  std::vector<uint8_t> rule_flags;
  std::vector<std::vector<uint64_t>> window_updates;
};

// What `Engine::schedule_expiration` did with a fact.
enum class ExpiryOutcome : uint8_t { DueNow, Scheduled, NotApplicable, Negative };

// The names of the built-in fact types, in the order they follow the
// declared types.
inline constexpr const char* kBuiltinTypes[] = {"InitialFact", "Long", "Double",
                                                "Collection", "SetCollection", "BigDecimal"};

struct FlushPass;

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

  // Declares `type` an event type.
  void declare_event(TypeId type, EventDecl decl);
  // Declares an event type by names, checking the type and its fields.
  void declare_event(std::string_view type_name, std::string_view ts_field, std::optional<int64_t> expires_ms,
                     std::optional<std::string_view> duration_field);
  // Moves the pseudo-clock forward: due events become expired (retracted
  // by the next fire) and due time-window evictions are staged.
  void advance(int64_t ms);

  // ---- Events, expiry, eager flush and shadows -----------------------------
  // (event_clock.cpp, event_flush.cpp, shadow_feed.cpp)

  ExpiryOutcome schedule_expiration(FactId fact);
  void schedule_window_evictions(FactId fact);
  // Records an event fact's timestamp in the store (insert road).
  void record_event_ts(FactId fact);
  // With event types declared and the engine primed, pushes the change made
  // since `snap` through the network and evaluates the touched rules.
  void flush_event_changes(StageSnapshot snap, bool after_action);
  // What flush_event_changes holds out of the network while it runs.
  FlushHold flush_hold;
  void reconcile_held_left(std::size_t node);
  // Per node: 1 when some rule has it inside a grouped not/exists.
  std::vector<uint8_t> subnet_members() const;
  // Re-evaluates at once every rule with a not/exists pattern over `type`.
  void eval_event_watchers(TypeId type);
  // Shadow feeds of an outside insert, update and delete.
  void shadows_on_insert(FactId fact, bool due_now);
  void shadows_on_update(FactId fact);
  void shadows_on_delete(FactId fact);
  // Pattern-1 changes of the not/exists shadows (insert and delete roads).
  void shadows_cond_insert(FactId fact);
  void shadows_cond_delete(FactId fact);
  // The fire loop's shadow catch-up before the first pick (`first`: the
  // first fire after a build or reset, which also closes every shadow).
  void shadows_catch_up(bool first);
  // The activation a static-salience rule fires next: the front of its
  // queue, or for a rule with a shadow the one whose member fact comes
  // first in the shadow's output.
  ActQueue::iterator static_pick(std::size_t rule);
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
  bool stages_in_bulk() const { return !primed && !any_shadow; }

  // Fires rules to quiescence or until `limit` firings; returns the firings
  // in order. Throws EngineError with the fire's error text, and
  // FireInterrupted when the hook of `interrupt` asked it to stop.
  FiringLog fire(uint64_t limit);
  // The same with every firing's views made at once.
  std::vector<Firing> fire_all(uint64_t limit);

  // Clears working memory, network memories, agenda and clock; keeps types,
  // rules, queries, event declarations and the step limit.
  void reset();

  // ---- Network construction and link state --------------------------------

  // Builds alpha sites, shared nodes and rule networks from the rules and
  // their node-sharing keys (one list per rule, one key per pattern).
  void build_network(const std::vector<std::vector<std::string>>& keys);
  bool pos_linked(std::size_t rule, std::size_t pos) const;
  // How position `pos` of a rule reads whether it is linked, and that reading.
  struct LinkProbe;
  LinkProbe link_probe(std::size_t rule, std::size_t pos) const;
  bool probe_linked(std::size_t rule, const LinkProbe& probe) const;
  std::vector<bool> linked_flags(std::size_t start, std::size_t end) const;
  // linked_flags over all rules, into `out` (its memory reused).
  void linked_flags_into(std::vector<bool>& out) const;
  bool rule_dirty(std::size_t rule) const;
  // Every position of the rule is linked (pos_linked of each, read through
  // the prepared probes once the rules are indexed).
  bool rule_linked(std::size_t rule) const;
  void note_link_effects(std::vector<bool>& linked_before);
  // One rule's share of note_link_effects (`was`/`now`: linked before the
  // staging and after it).
  void link_visit(std::size_t rule, bool was, bool now);
  // The insert road's narrower pass (link_state.cpp), usable once the rules
  // are indexed: the link flags of the rules of more patterns, and the pass.
  bool link_fast_ready() const;
  void linked_flags_multi(std::vector<bool>& out) const;
  void note_link_fast(std::vector<bool>& linked_before);
  // Brings `s0_cands` up to date when some stage-0 list has filled since.
  void refresh_s0_cands();
  // After a staging into one-pattern rule k's stage-0 list, when the fill
  // count was `fills_before`: adds k to an up-to-date `s0_cands` and counts
  // the fill as seen, so the next refresh need not rescan every rule.
  void s0_cand_after(uint32_t k, uint64_t fills_before);
  // The update and delete roads' targeted pass (link_state.cpp). A rule's
  // link and dirty state reads only its own alpha site, stage-0 list,
  // terminal and nodes, and after every pass each linked rule with staged
  // work already carries the flags a visit gives it; so a pass need visit
  // only the rules whose site or nodes the staging since the last pass
  // reached. Before a staging, `reach_touch_site`/`reach_touch_node` note
  // those rules (with their link flag before it); `note_link_reach` visits
  // them as note_link_effects would. False from reach_begin when the full
  // pass is needed (rules not indexed yet, an expiry, a windowed accumulate
  // on the type).
  bool reach_begin(TypeId type);
  // The link pass of one outside change (an update or a delete) to a fact of
  // one type, run after each of its stagings: the targeted pass where
  // reach_begin allows it, else the full pass against the link flags as they
  // stood before the change.
  struct ChangeLinkPass {
    bool reach = false;
    std::vector<bool> linked_before;  // the full pass only
  };
  ChangeLinkPass begin_change_link_pass(TypeId type);
  void note_change_link_pass(ChangeLinkPass& pass) {
    if (pass.reach) note_link_reach();
    else note_link_effects(pass.linked_before);
  }
  // Builds the index the targeted pass reads, once the rules are indexed;
  // false before.
  bool reach_index();
  // The fields one-pattern rule r's plain positive pattern on type t tests;
  // none for any other rule.
  std::optional<uint64_t> one_rule_fields(std::size_t r, TypeId t) const;
  void reach_touch_site(uint32_t site);
  void reach_touch_node(uint32_t node);
  void reach_touch_rule(uint32_t rule);
  void note_link_reach();
  // After an evaluation of rule r (which clears its flags and may leave work
  // staged, or stage into nodes it shares): r and the rules sharing its
  // nodes wait for the next targeted pass, as the full pass would visit them.
  void reach_carry_eval(std::size_t rule);
  StageSnapshot stage_snapshot() const;
  // During an update: records a terminal tuple of a two-pattern temporal
  // rule that ends with the updated fact as movable (its activation may move).
  void mark_update_movable(std::size_t rule, const Tuple& tuple);

  // ---- Propagation and evaluation -----------------------------------------

  void on_insert(FactId fact, Origin origin);
  // The first fire's priming in batches (propagate_prime.cpp): whether the
  // network allows it, and the priming of the facts [from, count) in chunks
  // of ids, site by site; returns the fact id at which a requested stop
  // halted it, or `count`.
  bool prime_batch_ready() const;
  uint32_t prime_batched(uint32_t from, uint32_t count);
  void prime_chunk(uint32_t from, uint32_t to);
  void mark_queries_pending();
  // Runs a named query (an absent argument is unbound). Throws EngineError.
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

   private:
    Engine& e_;
  };
  AgendaHostImpl agenda_host{*this};
  // Evaluates the eager rules ahead of the agenda (no-op without events).
  void eager_flush();
  // Runs the rule's actions for one activation; returns an error message.
  store::Status execute_rhs(std::size_t rule, const Tuple& tuple);
  // Evaluates a right-hand-side expression; an error message on failure.
  store::Expected<Value> eval_cexpr(const std::string& rule_name, const CExpr& e,
                                              const Tuple& tuple,
                                              const std::vector<std::vector<Value>>& snap) const;
  // The stage-0 windows of every rule are closed after each outside change.
  void close_s0_windows();

  // ---- Multi-pattern evaluation, updates and deletes ----------------------
  // (implemented with the node-chain walk and the rule terminal)

  // Walks rule r's chain of shared nodes and processes its terminal.
  void eval_chain_and_terminal(std::size_t rule, bool no_loop, uint64_t source_rule);
  // chain_walk.cpp: delivery of a node's output, and the bulk teardown of a
  // chain run whose head lost its whole left side.
  void deliver_output(std::size_t node, TupleStaged& trg, TupleStaged& prev, bool swap_first);
  std::size_t bulk_teardown(const std::vector<std::size_t>& chain, std::size_t i, const TupleStaged& left,
                            FactStaged& staged_right, bool timers_due);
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
  AccHostImpl acc_host{*this};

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
  TmsHostImpl tms_host{*this};
  TruthMaintenance tms{{store, rules, rule_family, events, expiring, flush_hold}, tms_host};

  // ---- Engine state (field names are those the whole engine uses) --------

  std::unordered_map<TypeId, EventDecl> events;            // declared event types ("event_decls")
  std::unordered_set<TypeId> expiring_types;                // explicit expiry ("explicit_expiry_types")
  std::vector<FactId> due_now;
  std::map<int64_t, std::vector<TimerEntry>> timers;
  EventSchedules schedules;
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
  std::vector<uint64_t> rule_family;       // source-rule number per rule
  std::vector<AlphaSite> alpha_sites;      // ("lias")
  std::vector<TrieNode> nodes;             // ("trie_nodes")
  std::vector<RuleNet> rule_nets;
  std::vector<S0Stage> s0_spares;  // emptied stage-0 lists kept for reuse
  std::vector<bool> linked_spare;  // a linked-before list kept for reuse
  // Scratch of the batched priming: the chunk's live facts per type, and a
  // site's or node's selection with its rows.
  struct PrimeScratch {
    std::vector<std::vector<FactId>> by_type;
    std::vector<uint32_t> rows, sel_rows;
    std::vector<FactId> sel;
    // The chunk's facts ordered by the indexed field's integer, then id.
    std::vector<std::pair<int64_t, uint32_t>> keyed;
    std::vector<FactId> kfacts;
    std::vector<uint32_t> krows;
    // Candidate sites: (position, first, count) into kfacts; first ==
    // UINT32_MAX for a site that takes every fact of the chunk.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> cands;
  } prime_scratch;
  // What the link bookkeeping asks of every rule on every step, kept
  // compact (rebuilt with the network by index_rules; the agenda keeps its
  // own, Agenda::rule_info).
  struct RuleQuick {
    uint32_t one_site = UINT32_MAX;      // alpha site of a one-pattern rule
  };
  std::vector<RuleQuick> rule_quick;
  // How each position of a rule reads whether it is linked, so the test of
  // a whole rule (asked of every rule of more patterns after every staging)
  // reads one flag or set per position: positions that are always linked
  // are left out; the probes of rule r are
  // link_probes[link_probe_start[r], link_probe_start[r + 1]) (index_rules).
  struct LinkProbe {
    enum Kind : uint8_t { Always, Site, Admitted, NotBlocker, General } kind = General;
    uint32_t pos = 0;    // pattern position (General)
    uint32_t index = 0;  // alpha site or node
  };
  std::vector<LinkProbe> link_probes;
  std::vector<uint32_t> link_probe_start;
  // Some rule keeps a shadow (set by index_rules). Without one the shadow
  // feeds have nothing to do.
  bool any_shadow = false;
  void index_rules();
  // For the insert road's link pass: the rules of more than one pattern, in
  // rule order; the one-pattern rules that may hold staged work; the count
  // of stage-0 fills when that list was last rebuilt.
  std::vector<uint32_t> multi_rules;
  // Per rule, the (position, field) cells of the bound facts its actions
  // read from the snapshot taken when a firing starts.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rhs_snap_reads;
  std::vector<uint32_t> s0_cands;
  std::vector<uint8_t> s0_cand_flag;  // per rule: in `s0_cands` (when up to date)
  uint64_t s0_fills_seen = UINT64_MAX;
  // For the targeted pass: the rules a staging at each alpha site reaches
  // (its rules and those sharing a node it feeds), and those sharing each
  // node, as ranges of one list each; per type, whether the full pass is
  // needed. Built on first use after the network (`reach_ready`).
  std::vector<uint32_t> reach_site_start, reach_site_rules;
  std::vector<uint32_t> reach_node_start, reach_node_rules;
  std::vector<uint8_t> reach_type_full;
  std::vector<uint32_t> reach_one_start;
  std::vector<std::pair<uint32_t, uint64_t>> reach_one;
  bool reach_ready = false;
  // Per rule: the pass serial when first noted before a staging
  // (`reach_seen`) and its link flag then or at its last visit. The rules
  // waiting for a visit (noted before a staging, or their flags changed
  // since their last visit) are in the sink every rule reports to; rules
  // still waiting when a pass ends wait for the first visit of the next.
  std::vector<uint64_t> reach_seen;
  std::vector<uint8_t> reach_was;
  std::unique_ptr<FlagSink> reach_sink;
  std::vector<uint32_t> reach_visit;
  uint64_t reach_serial = 0;
  // VARLO_LINK_CHECK: every targeted pass is compared with the full one.
  std::vector<bool> reach_check_before;
  int8_t reach_check = -1;
  bool link_fast = false;
  // The first fire primes in batches where it may (tests turn it off to
  // compare with the fact-by-fact road).
  bool prime_batch = true;
  // The alpha sites are indexed by constant where they may be (tests turn
  // it off, before the rules are added, to compare with visiting every site).
  bool alpha_index_on = true;
  // The alpha sites and the shared nodes (group markers excepted) whose
  // pattern reads each fact type, in index order; rebuilt with the network.
  // Insert propagation walks only these.
  std::vector<std::vector<uint32_t>> sites_by_type;
  std::vector<std::vector<uint32_t>> nodes_by_type;
  // The alpha sites of each type indexed by the integer a field must equal:
  // a site whose first single-fact test that reads a value is `field ==
  // integer` on the type's indexed field sits in the list of that integer,
  // every other site in `rest` (lists of positions in sites_by_type, in
  // order). A fact whose field is an integer column fails the test of every
  // site listed under another integer, so only its own list and `rest` need
  // visiting (propagate/alpha_index.cpp).
  struct AlphaIndex {
    uint32_t field = UINT32_MAX;  // none
    std::unordered_map<int64_t, std::vector<uint32_t>> by_const;
    std::vector<uint32_t> rest;
  };
  std::vector<AlphaIndex> alpha_index;  // by type, rebuilt with the network
  // By fact id: the indexed field's value when the fact was last carried
  // past its type's sites (Unknown when they were all visited, or not yet).
  // A listed site holds the fact only if listed under that value.
  struct AlphaKey {
    enum State : uint8_t { Unknown, Null, Int } state = Unknown;
    int64_t value = 0;
  };
  std::vector<AlphaKey> alpha_keys;
  // The fact's key now (Unknown when its type's sites are not indexed).
  AlphaKey alpha_key_now(uint32_t ty, FactId f) const;
  void build_alpha_index();
  // Calls fn(k) for each position of two disjoint ascending lists, in
  // ascending order (`a` may be null).
  template <class Fn>
  static void merge_each(const std::vector<uint32_t>* a, const std::vector<uint32_t>& b, Fn&& fn) {
    std::size_t i = 0, j = 0;
    const std::size_t na = a ? a->size() : 0;
    while (i < na || j < b.size()) {
      if (j == b.size() || (i < na && (*a)[i] < b[j])) fn((*a)[i++]);
      else fn(b[j++]);
    }
  }
  // The sites of type `ty` (positions in sites_by_type[ty], ascending) a
  // fact of that type at `row` may pass: false when every site is a
  // candidate; else `keyed` (the list of the fact's integer, or null) and
  // `rest` are both candidates, all others fail.
  bool alpha_candidates(uint32_t ty, uint32_t row, const std::vector<uint32_t>*& keyed,
                        const std::vector<uint32_t>*& rest) const;
  // The rules whose `movable` map is not empty (cleared at the end of a fire).
  std::vector<uint32_t> movable_rules;
  std::vector<FactOrigin> fact_origin;     // by fact id
  std::vector<queries::CompiledQuery> queries;
  std::vector<TypeId> query_row_types;
  std::vector<TypeId> groupby_row_types;
  // The accumulate component (accumulate/accumulators.h).
  Accumulators accumulators{store, rules, events, clock, acc_host};
  std::vector<uint8_t> query_pending;
  queries::QueryRuntime query_runtime;
  // The firings: of the session, of each fire, and the frozen views of
  // the facts they name (agenda/firing_record.h).
  FiringRecord firing_record{
      store, rules, agenda,
      SpecialFacts{accumulators.collection_members, accumulators.collection_values, groupby_row_types}};

  // Written by the rule loader and the compiler.
  std::vector<uint64_t> rule_order_keys;
  EventInference event_inference;

  // Scalars.
  std::optional<Updating> updating;
  std::optional<FactId> deleting;
  std::optional<TypeId> flushing_type;
  std::optional<FactId> initial_fact;
  int64_t clock = 0;
  uint64_t timer_seq = 0;
  uint64_t recency = 0;
  uint64_t fire_epoch = 0;
  uint64_t arrival = 0;
  uint32_t fire_count = 0;
  bool expiring = false;
  bool in_fire_loop = false;
  bool rhs_retracting = false;
  bool primed = false;
  bool external_update_seen = false;
  // The trace switch VARLO_EVAL_DEBUG (and agenda.debug, VARLO_AG_DEBUG),
  // read once at the start of each fire.
  bool eval_debug = false;
  // Set when an internal fault aborted an operation midway: the state may be
  // half changed, so every later operation is refused (see fault_gate.h).
  std::optional<std::string> fault_text;
  // The operation aborted midway was a fire abandoned on an interrupt: the
  // state is half changed the same way, but it holds no broken invariant,
  // so reset, which rebuilds everything it could touch, is still accepted.
  bool fault_resettable = false;

  // Stopping a running fire from outside (store/interrupt.h). The caller of
  // a fire installs the hook for its length.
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
  std::optional<SuspendedFire> suspended_fire;
  // Drops the suspended fire before another operation; a priming it left
  // halfway is finished first, since every other operation counts on a
  // network that holds all the facts or none.
  void settle_suspended_fire();

  // The engine's evaluation error slot (installed around every operation).
  EvalErrorSlot eval_error;

  // ---- Rule compilation ---------------------------------------------------

  // What the rule compiler reads and writes of this engine
  // (compile_rule in compiler/program.h).
  CompileTarget compile_target();
  // The fact passes every single-fact test of pattern `pos` of `rule`.
  bool alpha_passes_fields(std::size_t rule, std::size_t pos, FactId fact) const;
  // The same test over a batch: writes to (facts, rows), in order, the
  // facts of `in_facts` (ascending ids, all of one type, with their rows in
  // `in_rows`) that pass, reading the typed columns in place
  // (propagate/alpha_test.cpp).
  void alpha_select(std::size_t rule, std::size_t pos, std::span<const FactId> in_facts,
                    std::span<const uint32_t> in_rows, std::vector<FactId>& facts, std::vector<uint32_t>& rows) const;

 private:
  // The phases of flush_event_changes, in order (event_flush.cpp).
  void flush_note_changes(const StageSnapshot& snap, FlushPass& pass);
  void flush_hold_pending(const StageSnapshot& snap, FlushPass& pass);
  void flush_evaluate_touched(const StageSnapshot& snap, FlushPass& pass);
  void flush_temporal_nodes(FlushPass& pass);
  void flush_restore_held(FlushPass& pass);
  void flush_requeue_restored(FlushPass& pass);
  // The phases of on_update: one pass over the shared nodes of the fact's
  // type, and the marking of the single-pattern rules the change leaves
  // unread (propagate_update.cpp).
  void update_type_nodes(FactId fact, uint64_t mask, Origin origin, bool pass_a, ChangeLinkPass& link,
                         int8_t* node_pass);
  void mark_unread_single_pattern_rules(TypeId type, uint64_t mask);

  uint32_t entry_point_of(FactId f) const {
    return f.v < fact_entry_point.size() ? fact_entry_point[f.v] : 0;
  }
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


}  // namespace varlox::engine

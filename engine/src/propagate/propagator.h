// Propagation: carrying the changes of working memory through the match
// network and bringing rules up to date. The propagator owns the network
// (propagate/network.h) and everything only propagation reads: the walk's
// scratch buffers, what the eager flush holds out of the network, each
// fact's origin, the arrival counter, the fire epoch and count, the rules
// touched by an update and those with a movable tuple, and the modes of the
// change under way (an outside update, an outside delete, an expiry, a
// retraction by an action).
//
// There is one road per kind of change: a fact stored, a fact changed, a
// fact retracted, the first fire's priming, a rule's evaluation and the
// eager flush. Each road closes the stage-0 windows it opened before it
// returns, so a caller never has to. The modes are set by the roads
// themselves for their length (scoped), never by a caller around a call;
// the expiry mode, which spans a whole release of expired events, is a
// scope the caller holds (`expiry_scope`).
//
// It works directly on the components below it (the store, the rules, the
// agenda, truth maintenance, the accumulators, the clock and the shadows)
// and calls up only through PropagateHost (propagate_host.h) for the query
// memory. It implements the host interfaces of truth maintenance, the
// accumulate component and the event components (tms_host(), acc_host(),
// event_host()): what they ask is the network's and the agenda's.
//
// Single-threaded, as the engine it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "accumulate/acc_host.h"
#include "accumulate/accumulators.h"
#include "agenda/agenda.h"
#include "agenda/firing_record.h"
#include "compiler/compiled_rule.h"
#include "events/event_clock.h"
#include "events/event_host.h"
#include "events/flush_hold.h"
#include "events/shadow_set.h"
#include "network/tuple.h"
#include "propagate/network.h"
#include "propagate/network_records.h"
#include "propagate/propagate_host.h"
#include "propagate/walk_scratch.h"
#include "queries/compiled_query.h"
#include "store/fact_store.h"
#include "store/interrupt.h"
#include "tms/tms_host.h"
#include "tms/truth_maintenance.h"

namespace varlox::engine {

using store::FactId;
using store::FactStore;
using store::TypeId;

// Where a propagated fact came from (written for every propagated fact).
struct FactOrigin {
  bool known = false;      // an entry exists
  bool by_action = false;  // inserted by a rule action
  uint32_t number = 0;     // firings of the session so far (by action) or fires so far
};

// An outside update of an event-type fact being carried through.
struct Updating {
  uint64_t mask = 0;
  FactId fact;
  TypeId type;
};

struct FlushPass;

class Propagator {
 public:
  // The components below propagation it works on. They are members of the
  // engine, bound here by reference before they are built; the constructor
  // reads none of them.
  struct Lower {
    FactStore& store;
    std::vector<CompiledRule>& rules;
    const std::vector<uint64_t>& rule_family;
    std::vector<uint32_t>& fact_entry_point;
    const std::vector<queries::CompiledQuery>& queries;
    std::vector<uint8_t>& query_pending;
    Agenda& agenda;
    TruthMaintenance& tms;
    Accumulators& accumulators;
    EventClock& event_clock;
    ShadowSet& shadows;
    const FiringRecord& firing_record;
    InterruptPoll& interrupt;
    // The fire loop runs (read for the shadows; the fire loop owns it).
    const bool& in_fire_loop;
  };
  Propagator(Lower lower, PropagateHost& host);
  Propagator(const Propagator&) = delete;
  Propagator& operator=(const Propagator&) = delete;

  // ---- What the components below ask of propagation -----------------------

  TmsHost& tms_host() { return tms_host_; }
  AccHost& acc_host() { return acc_host_; }
  EventHost& event_host() { return event_host_; }
  // Shared with truth maintenance, which reads the expiry mode and files
  // the withdrawn support into the hold.
  const bool& expiring_flag() const { return expiring; }
  FlushHold& hold_for_tms() { return flush_hold; }

  // ---- The network --------------------------------------------------------

  MatchNetwork& network_state() { return network; }
  const MatchNetwork& network_state() const { return network; }
  // Empties every memory and per-fact record (the network's shape stays
  // until the next build).
  void reset();
  // Builds the network for the rules (`keys`: the pattern keys of each
  // rule's patterns), and the rules' indexes over it.
  void build(const std::vector<std::vector<std::string>>& keys);

  // ---- The roads of a change ----------------------------------------------

  // A fact just stored (from outside, one row or a batch, or by an insert
  // action: `origin`, the rule) is carried into the network, once the first
  // fire has primed it (before, the priming will).
  void fact_stored(FactId fact, TypeId type, Origin origin);
  // `fact_stored` of facts first .. first + n - 1 of `type`, inserted by
  // consecutive firings of rule `origin` (the first after `firings_before`
  // firings of the session), when nothing can read them: no site or node
  // takes the type, and no shadow, query or event type is about. What the
  // insert road then leaves behind is each fact's origin and alpha keys, and
  // the stage-0 windows closed.
  void unread_facts_stored(FactId first, uint32_t n, TypeId type, uint64_t firings_before);
  // A logical insert action: truth maintenance justifies the values (it may
  // store a new fact, or find one already supported), which is carried in.
  store::Status logical_stored(std::size_t rule, const Tuple& tuple, TypeId type, const std::vector<Value>& vals);
  // A fact's fields changed (`mask`: the fields written; all ones: unknown),
  // from outside or by an update action (`origin`).
  void fact_changed(FactId fact, uint64_t mask, Origin origin);
  // Retracts a live fact from outside or on its expiry: truth maintenance
  // routes the delete (it may absorb it, or pick another fact), the fact is
  // killed and carried out of the network.
  void retract_outside(FactId fact);
  // A delete action of `rule`: the same through truth maintenance, which
  // may put a waiting logical insertion in the fact's place.
  store::Status retract_by_action(std::size_t rule, FactId fact);
  // The expiry mode, held across one release of expired events: each
  // delete meanwhile is an expiry retraction.
  class ExpiryScope {
   public:
    explicit ExpiryScope(Propagator& p) : p_(p) { p_.expiring = true; }
    ~ExpiryScope() { p_.expiring = false; }
    ExpiryScope(const ExpiryScope&) = delete;
    ExpiryScope& operator=(const ExpiryScope&) = delete;

   private:
    Propagator& p_;
  };
  ExpiryScope expiry_scope() { return ExpiryScope(*this); }
  bool expiring_now() const { return expiring; }

  // ---- The first fire ------------------------------------------------------

  bool primed() const { return primed_; }
  // The network's shape marks the first fire sets (once per build).
  void prepare_priming();
  // Primes the facts [from, store size): in batches where the network
  // allows it, else fact by fact with the eager flush after each. Returns
  // the fact at which a requested stop halted it (none: all primed).
  std::optional<uint32_t> prime(uint32_t from);
  // What follows the priming (or a later fire's start): the accumulate work
  // queued so far, and the output the eager flush held back.
  void after_priming();
  // Whether the batched priming may run, and turning it off (tests compare
  // the two roads).
  bool prime_batch_ready() const;
  void set_prime_batch(bool on) { prime_batch = on; }
  // Turning off the joins' column kernels for the tests of a batch's pairs
  // (tests compare them with the pair-by-pair road).
  void set_pair_kernels(bool on) { pair_kernels = on; }

  // ---- Rules ---------------------------------------------------------------

  // Brings rule r up to date: forced (truth maintenance sees a forced
  // evaluation), or unforced with truth maintenance's flag as given.
  void evaluate_forced(std::size_t rule);
  void evaluate_unforced(std::size_t rule, bool tms_forced);
  // Evaluates the eager rules ahead of the agenda (no-op without events).
  void eager_flush();
  // Reorders a rule's first-picked two-fact activations by the origin rank
  // of their facts.
  void reorder_pair_acts_by_origin(std::size_t rule);
  // Some update came from outside this session (the first-pick reorder is
  // off from then on).
  bool external_update_seen() const { return external_update_seen_; }
  // The end of a fire: the movable tuples are dropped, the temporal nodes
  // start a new epoch, and the fire counters move on.
  void fire_ended();

  // Whether f, just admitted at a not node without beta tests, is its first
  // blocker: the only fact it admits, or the others are all expired events
  // (gone for every pattern, though not yet retracted), which left the rule
  // linked through the node.
  bool first_live_blocker(const SharedNode& node, FactId f) const;

 private:
  // ---- The lower hosts (lower_hosts.cpp) -----------------------------------
  class TmsHostImpl final : public TmsHost {
   public:
    explicit TmsHostImpl(Propagator& p) : p_(p) {}
    bool alpha_passes(std::size_t rule, std::size_t pattern, FactId fact) const override;
    bool any_fact_passes(std::size_t rule, std::size_t pattern) const override;
    bool joins(std::size_t rule, std::size_t pattern, const network::Tuple& left, FactId fact) const override;
    bool not_blocked(std::size_t rule, std::size_t pattern, const network::Tuple& left) const override;
    std::vector<network::Tuple> withdraw_blocked(std::size_t rule, std::size_t pattern, FactId blocker) override;
    void reverse_blocked(std::size_t rule, std::size_t pattern, FactId blocker) override;
    std::size_t queued(std::size_t rule) const override;
    void push_activation(std::size_t rule, network::Tuple tuple) override;
    void evaluate_now(std::size_t rule) override;
    void mark_dirty(std::size_t rule) override;
    void propagate_insert(FactId fact) override;
    void propagate_delete(FactId fact, bool by_action) override;

   private:
    Propagator& p_;
  };
  class AccHostImpl final : public AccHost {
   public:
    explicit AccHostImpl(Propagator& p) : p_(p) {}
    AccNodeView acc_node(std::size_t n) override;
    const std::vector<uint32_t>& acc_nodes_of_type(TypeId t) override;
    bool acc_alpha_passes(std::size_t n, FactId f) override;
    void acc_rekey_right(std::size_t n, FactId f) override;
    void acc_reevaluate_rules_through(std::size_t n) override;
    std::vector<bool> acc_link_flags() override;
    void acc_note_link_effects(std::vector<bool>& before) override;
    void acc_mark_queries_pending() override;

   private:
    Propagator& p_;
  };
  class EventHostImpl final : public EventHost {
   public:
    explicit EventHostImpl(Propagator& p) : p_(p) {}
    bool passes_pattern(std::size_t rule, std::size_t pos, FactId fact) const override;
    std::size_t queued_activations(std::size_t rule) const override;
    void event_expired(FactId fact) override;
    void events_gone(const std::vector<FactId>& facts) override;
    void leave_window(std::size_t node, FactId fact) override;
    void evaluate_now(std::size_t rule) override;
    void before_expiry(const std::vector<TypeId>& types) override;

   private:
    Propagator& p_;
  };

  // A mode set for the length of one road: the field holds the value while
  // the scope lives and is cleared after.
  template <class T>
  class ModeScope {
   public:
    ModeScope(std::optional<T>& field, T value) : field_(field) { field_ = std::move(value); }
    ~ModeScope() { field_.reset(); }
    ModeScope(const ModeScope&) = delete;
    ModeScope& operator=(const ModeScope&) = delete;

   private:
    std::optional<T>& field_;
  };

  // ---- Carrying one change into the network (no windows closed) ----------
  void on_insert(FactId fact, Origin origin);
  void on_update(FactId fact, uint64_t mask, Origin origin);
  // `restrict`: the accumulate side is left to the queued accumulate work.
  void on_delete(FactId fact, Origin origin, bool restrict);
  // Events the clock expired are gone before the fire retracts them: the
  // activations holding one leave the agenda, and the not/exists tuples
  // one blocks look for another blocker (propagate_delete.cpp).
  void expired_events_gone(const std::vector<FactId>& facts);
  // Before an advance expires live events of `types`: the rules with a
  // timed not and a positive pattern over such a type are brought up to
  // date (event_flush.cpp).
  void reach_timed_nots(const std::vector<TypeId>& types);
  // One pass of on_update over the shared nodes of the fact's type
  // (propagate_update.cpp). Pass A tells whether some node holds the fact
  // that it no longer passes (pass B has a delete to stage).
  // `walk` gives the positions of the type's nodes to visit.
  bool update_type_nodes(FactId fact, uint64_t mask, Origin origin, bool pass_a, ChangeLinkPass& link,
                         int8_t* node_pass, PositionWalk walk);
  // The first fire's priming in batches (propagate_prime.cpp): the facts
  // [from, count) in chunks of ids, site by site; returns the fact id at
  // which a requested stop halted it, or `count`.
  uint32_t prime_batched(uint32_t from, uint32_t count);
  void prime_chunk(uint32_t from, uint32_t to);
  [[gnu::cold, gnu::noinline]] void grow_fact_origin(uint32_t fact);  // room for `fact` at least
  void mark_queries_pending() {
    if (!queries.empty()) host_.queries_changed();
  }
  // What a link pass reads of the propagation under way.
  LinkStamp link_stamp() const { return LinkStamp{arrival, fire_epoch, expiring}; }
  // The shadows' view of the change under way.
  ShadowSet::EngineState shadow_state() const { return {in_fire_loop, rhs_retracting, deleting}; }

  // ---- Evaluation ----------------------------------------------------------
  void evaluate_rule_inner(std::size_t rule, bool force);
  void purge_stale(std::size_t rule);
  void eval_single_pattern(std::size_t rule, bool no_loop, uint64_t source_rule);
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
  // The rule terminal: retracts deleted tuples, queues inserted and updated
  // ones (`timers_due`: some node of the walked chain had released timers).
  void rule_terminal(std::size_t rule, bool no_loop, uint64_t source_rule, bool timers_due);
  void consume_term_ins(std::size_t rule, const network::TupleList& ins, bool no_loop, uint64_t source_rule);
  void consume_term_upds(std::size_t rule, const TupleStaged& delta, bool no_loop, uint64_t source_rule);
  // During an update: records a terminal tuple of a two-pattern temporal
  // rule that ends with the updated fact as movable (its activation may move).
  void mark_update_movable(std::size_t rule, const Tuple& tuple);
  // Re-sorts the inserts of a not-node's output by the wave of their facts.
  void reorder_not_output_by_wave(std::size_t node, TupleStaged& delta);
  // Evaluates a grouped not/exists node (its sub-network results are in
  // `in_left`) against the outer tuples of `left`.
  void eval_subnet_node(std::size_t node, TupleStaged left, network::Out out);

  // ---- The eager flush (event_flush.cpp) -----------------------------------
  // With event types declared and the network primed, pushes the change
  // made since `snap` through the network and evaluates the touched rules
  // (`changed_type`: the type of the fact the change stored or changed, whose
  // not/exists watchers a parked node must not skip).
  void flush_event_changes(StageSnapshot snap, bool after_action, std::optional<TypeId> changed_type);
  void flush_note_changes(const StageSnapshot& snap, FlushPass& pass);
  void flush_hold_pending(const StageSnapshot& snap, FlushPass& pass);
  void flush_evaluate_touched(const StageSnapshot& snap, FlushPass& pass);
  void flush_temporal_nodes(FlushPass& pass);
  void flush_restore_held(FlushPass& pass);
  void flush_requeue_restored(FlushPass& pass);
  void reconcile_held_left(std::size_t node);
  // Per node: 1 when some rule has it inside a grouped not/exists.
  std::vector<uint8_t> subnet_members() const;
  // Hands the output held back by the eager flush to the terminals of its
  // nodes.
  void deliver_flush_out();
  [[gnu::noinline]] void eager_materialized();  // eager_flush's truth-maintenance tail

  // ---- The components below (see Lower) -----------------------------------
  FactStore& store;
  std::vector<CompiledRule>& rules;
  const std::vector<uint64_t>& rule_family;
  const std::vector<queries::CompiledQuery>& queries;
  std::vector<uint8_t>& query_pending;
  Agenda& agenda;
  TruthMaintenance& tms;
  Accumulators& accumulators;
  EventClock& event_clock;
  ShadowSet& shadows;
  const FiringRecord& firing_record;
  InterruptPoll& interrupt;
  const bool& in_fire_loop;
  PropagateHost& host_;
  TmsHostImpl tms_host_{*this};
  AccHostImpl acc_host_{*this};
  EventHostImpl event_host_{*this};

  // ---- Propagation's own state ----------------------------------------------
  // The shared matching network and its link state; it reads the store,
  // the rules and the entry points.
  MatchNetwork network;
  // Scratch buffers of the chain walk and the terminal.
  WalkScratch walk;
  // What flush_event_changes holds out of the network while it runs.
  FlushHold flush_hold;
  std::vector<FactOrigin> fact_origin;  // by fact id
  // The rules an outside update of an event-type fact touched.
  std::vector<uint64_t> touched_rules;
  // The rules' flags the stage snapshot records for the eager flush.
  std::vector<uint8_t> rule_flags;
  // The rules whose `movable` map is not empty (cleared at the end of a fire).
  std::vector<uint32_t> movable_rules;
  uint64_t fire_epoch = 0;
  uint64_t arrival = 0;
  uint32_t fire_count = 0;
  // The modes of the change under way.
  std::optional<Updating> updating;  // an outside update of an event-type fact
  std::optional<FactId> deleting;    // an outside delete
  bool expiring = false;             // expired events are being retracted
  bool rhs_retracting = false;       // truth maintenance retracts for an action
  bool primed_ = false;
  bool external_update_seen_ = false;
  // The first fire primes in batches where it may.
  bool prime_batch = true;
  bool pair_kernels = true;
};

}  // namespace varlox::engine

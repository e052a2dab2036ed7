// The shared matching network and its link state: the alpha sites, shared
// nodes and per-rule network records (network_records.h), the indexes that
// narrow which sites and nodes a fact visits, the single-fact tests, and the
// bookkeeping that keeps every rule's link and dirty flags current after
// each staging.
//
// The propagation roads (insert, update, delete, the chain walk and the
// terminal) stage into these records directly and run a link pass here after
// each staging. The network reads the fact store, the compiled rules and the
// facts' entry points through references set at construction; it calls
// nothing above it. What a link pass needs of the propagation under way (its
// arrival stamp, whether it is an expiry) is handed in per pass.
//
// Single-threaded, like the engine that owns it.
#pragma once

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/compiled_rule.h"
#include "compiler/program.h"
#include "events/event_clock.h"
#include "events/event_schedules.h"
#include "events/shadow_set.h"
#include "propagate/network_records.h"
#include "store/fact_store.h"
#include "store/large_array.h"

namespace varlox::engine {

// Counts of staged work taken before a change batch; the eager flush
// compares them with the state after the change. The nodes are those the
// change reached (the staging record, filled in when the flush starts),
// with their counts before it: every node not in `busy` holds what it held
// at the snapshot. Every rule not in `s0_rules` had an empty stage-0 list.
struct StageSnapshot {
  struct NodeCounts {
    uint64_t c[9] = {};  // ins: first_left, staged_left, staged_right; then del, then upd
  };
  std::vector<uint32_t> busy;  // ascending
  std::vector<NodeCounts> counts;  // by place in `busy`
  std::vector<uint32_t> s0_rules;  // ascending
  std::vector<uint64_t> window_totals;  // by place in `s0_rules`
  std::vector<std::vector<uint64_t>> window_updates;  // by place in `s0_rules`
  // The rules with a not/exists pattern that some flush before found linked
  // at its end (flagged), ascending, with whether each is linked now. No
  // other rule's flag is read.
  std::vector<uint32_t> flagged;
  std::vector<uint8_t> flagged_linked;
  std::size_t node_total = 0, rule_total = 0;
  // The full counts, also taken under VARLO_LINK_CHECK to check the lists
  // above against.
  struct Full {
    std::vector<NodeCounts> nodes;
    std::vector<uint64_t> window_totals;
    std::vector<bool> linked;
    std::vector<uint8_t> rule_flags;
  };
  std::unique_ptr<Full> full;

  // Place of rule r in `s0_rules`, or SIZE_MAX.
  std::size_t s0_at(uint32_t r) const {
    auto it = std::lower_bound(s0_rules.begin(), s0_rules.end(), r);
    return it == s0_rules.end() || *it != r ? SIZE_MAX : static_cast<std::size_t>(it - s0_rules.begin());
  }
};

// What a link pass reads of the propagation under way.
struct LinkStamp {
  uint64_t arrival = 0;     // the stamp of the rules the pass makes dirty
  uint64_t fire_epoch = 0;  // the join environment's counter (expiry drain)
  bool expiring = false;    // the change is an expiry retraction
};

// How a position of a rule reads whether it is linked, so the test of a
// whole rule (asked of every rule of more patterns after every staging)
// reads one flag or set per position.
struct LinkProbe {
  enum Kind : uint8_t { Always, Site, Admitted, NotBlocker, General } kind = General;
  uint32_t pos = 0;    // pattern position (General)
  uint32_t index = 0;  // alpha site or node
};

// The alpha sites of one type indexed by the integer a field must equal: a
// site whose first single-fact test that reads a value is `field ==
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

// The shared nodes of one type (positions in nodes_by_type) grouped by the
// single-fact tests of their patterns: nodes of one group pass and fail the
// same facts, so a change tests each group once. `reads[g]` holds the fields
// the group's tests read (bit `field & 63`), or every bit when a test may
// record something as it runs: a fact a group held before a change that
// misses those fields still passes without the tests being run
// (propagate/alpha_index.cpp).
// The same fields for each of the type's alpha sites (positions in
// sites_by_type), which are shared already.
struct NodeTestGroups {
  std::vector<uint32_t> group;       // by position
  std::vector<uint64_t> reads;       // by group
  std::vector<uint64_t> site_reads;  // by site position
};

// A fact's indexed field value when it was last carried past its type's
// sites (Unknown when they were all visited, or not yet). A listed site
// holds the fact only if listed under that value.
// Ascending positions of a list: all `count` of them (`every`), or those of
// up to three disjoint ascending lists of positions.
struct PositionWalk {
  bool every = true;
  uint32_t count = 0;
  uint32_t next_all = 0;
  const std::vector<uint32_t>* lists[3] = {nullptr, nullptr, nullptr};
  std::size_t at[3] = {0, 0, 0};
  bool next(uint32_t& k) {
    if (every) {
      if (next_all >= count) return false;
      k = next_all++;
      return true;
    }
    int best = -1;
    for (int i = 0; i < 3; ++i)
      if (lists[i] && at[i] < lists[i]->size() && (best < 0 || (*lists[i])[at[i]] < k)) {
        best = i;
        k = (*lists[i])[at[i]];
      }
    if (best < 0) return false;
    ++at[best];
    return true;
  }
};

struct AlphaKey {
  enum State : uint8_t { Unknown, Null, Int } state = Unknown;
  int64_t value = 0;
};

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
  // The chunk's facts of one type that pass a first test several patterns
  // of the type share, by that test's key (propagate_prime.cpp).
  struct Shared {
    std::vector<FactId> facts;
    std::vector<uint32_t> rows;
    uint32_t uses = 0;
    bool done = false;
  };
  std::unordered_map<std::string, Shared> shared;
};

// The link pass of one outside change (an update or a delete) to a fact of
// one type, run after each of its stagings: the targeted pass where the
// network allows it, else the full pass against the link flags as they
// stood before the change.
struct ChangeLinkPass {
  bool reach = false;
  // While set (the targeted pass only), a staging's pass is owed instead of
  // run: `settle_change_link_pass` runs one pass for all owed so far.
  bool merge = false;
  bool owed = false;
  std::vector<bool> linked_before;  // the full pass only
};

class MatchNetwork {
 public:
  MatchNetwork(const store::FactStore& store, const std::vector<CompiledRule>& rules,
               const std::vector<uint32_t>& fact_entry_point)
      : store(store), rules(rules), fact_entry_point(fact_entry_point) {}
  MatchNetwork(const MatchNetwork&) = delete;
  MatchNetwork& operator=(const MatchNetwork&) = delete;

  // ---- Construction -------------------------------------------------------

  // Builds alpha sites, shared nodes and rule networks from the rules and
  // their node-sharing keys (one list per rule, one key per pattern), on an
  // empty network. The declared event types decide the shadow gates; the
  // shadows of the rules that keep one are built into `shadows`.
  void build(const std::vector<std::vector<std::string>>& keys, const EventClock& event_clock,
             ShadowSet& shadows);
  // Empties the network (a reset, before it is built again).
  void clear();
  // The windows of the accumulate nodes, in node order.
  std::vector<WindowSpec> window_specs() const;
  // Indexes the rules for the link passes once the network is built and the
  // rules are ordered: which rules have one pattern, how each position reads
  // its link state. Turns on the narrower passes (`link_fast`).
  void index_links();

  // ---- Single-fact tests and the alpha index --------------------------------

  // The fact passes every single-fact test of pattern `pos` of `rule`.
  bool alpha_passes_fields(std::size_t rule, std::size_t pos, FactId fact) const;
  // The same test over a batch: writes to (facts, rows), in order, the
  // facts of `in_facts` (ascending ids, all of one type, with their rows in
  // `in_rows`) that pass, reading the typed columns in place
  // (propagate/alpha_test.cpp). Only the pattern's tests [first_test,
  // end_test) run; from a first test past 0 the caller vouches that the
  // input holds facts of the pattern's type and entry point that passed the
  // tests before it.
  void alpha_select(std::size_t rule, std::size_t pos, std::span<const FactId> in_facts,
                    std::span<const uint32_t> in_rows, std::vector<FactId>& facts, std::vector<uint32_t>& rows,
                    std::size_t first_test = 0, std::size_t end_test = SIZE_MAX) const;
  // The sites of type `ty` (positions in sites_by_type[ty], ascending) a
  // fact of that type at `row` may pass: false when every site is a
  // candidate; else `keyed` (the list of the fact's integer, or null) and
  // `rest` are both candidates, all others fail.
  bool alpha_candidates(uint32_t ty, uint32_t row, const std::vector<uint32_t>*& keyed,
                        const std::vector<uint32_t>*& rest) const;
  // The fact's key now (Unknown when its type's sites are not indexed).
  AlphaKey alpha_key_now(uint32_t ty, FactId f) const;
  // The same for the shared nodes that read a type (positions in
  // nodes_by_type[ty]), indexed apart from the sites.
  AlphaKey node_alpha_key_now(uint32_t ty, FactId f) const;
  // The positions of a type's sites (`index` = alpha_index) or nodes
  // (node_alpha_index), `count` of them, that a fact carried past them under
  // `before` and now under `now` may be held by or pass, ascending: every
  // position when they are not indexed or a key is not known.
  // (Inline: every insert, update and delete asks it.)
  static PositionWalk alpha_walk(const std::vector<AlphaIndex>& index, uint32_t ty, AlphaKey before, AlphaKey now,
                                 std::size_t count) {
    PositionWalk w;
    w.count = static_cast<uint32_t>(count);
    if (ty >= index.size() || before.state == AlphaKey::Unknown || now.state == AlphaKey::Unknown) return w;
    const AlphaIndex& ix = index[ty];
    if (ix.field == UINT32_MAX) return w;
    auto list_of = [&](const AlphaKey& k) -> const std::vector<uint32_t>* {
      if (k.state != AlphaKey::Int) return nullptr;
      auto it = ix.by_const.find(k.value);
      return it == ix.by_const.end() ? nullptr : &it->second;
    };
    w.every = false;
    w.lists[0] = &ix.rest;
    w.lists[1] = list_of(before);
    w.lists[2] = list_of(now);
    if (w.lists[2] == w.lists[1]) w.lists[2] = nullptr;
    return w;
  }
  // The key a fact was last carried past a type's sites or nodes by
  // (`keys` = alpha_keys or node_alpha_keys; Unknown when none was kept),
  // and keeping it.
  static AlphaKey kept_key(const std::vector<AlphaKey>& keys, FactId f) {
    return f.v < keys.size() ? keys[f.v] : AlphaKey{};
  }
  static void keep_key(std::vector<AlphaKey>& keys, FactId f, AlphaKey key) {
    if (key.state != AlphaKey::Unknown && keys.size() <= f.v) keys.resize(f.v + 1);
    if (f.v < keys.size()) keys[f.v] = key;
  }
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

  // ---- Link and dirty state -------------------------------------------------

  // Whether position `pos` of a rule can contribute now.
  bool pos_linked(std::size_t rule, std::size_t pos) const;
  // Every position of the rule is linked (read through the prepared probes
  // once the rules are indexed).
  bool rule_linked(std::size_t rule) const;
  // The rule has staged work its evaluation has not consumed.
  bool rule_dirty(std::size_t rule) const;
  std::vector<bool> linked_flags(std::size_t start, std::size_t end) const;
  // linked_flags over all rules, into `out` (its memory reused).
  void linked_flags_into(std::vector<bool>& out) const;

  // The full link pass after a staging: visits every rule, comparing its
  // link state with `linked_before` (updated to the state now).
  void note_link_effects(std::vector<bool>& linked_before, const LinkStamp& stamp);
  // The insert road's narrower pass, usable once the rules are indexed: the
  // link flags of the rules of more patterns (all `linked_before` needs),
  // and the pass.
  bool link_fast_ready() const {
    return link_fast && one_site.size() == rules.size() && rule_nets.size() >= rules.size();
  }
  // Whether the insert road should take the targeted pass: when the rules
  // of more patterns, which its own pass visits after every staging, are
  // more than the reach bookkeeping costs, and always while the targeted
  // passes are checked (VARLO_LINK_CHECK), so the check covers it.
  bool insert_reach_pays() const { return multi_rules.size() > 16 || link_check_wanted(); }
  static bool link_check_wanted();
  void linked_flags_multi(std::vector<bool>& out) const;
  // `moved`: some link state may differ from `linked_before` (when false,
  // the link state is as it was, and `linked_before` is not read).
  void note_link_fast(std::vector<bool>& linked_before, const LinkStamp& stamp, bool moved = true);
  // After a staging into one-pattern rule k's stage-0 list, when the fill
  // count was `fills_before`: adds k to an up-to-date list of the rules that
  // may hold staged work and counts the fill as seen, so the next refresh
  // need not rescan every rule.
  void s0_cand_after(uint32_t k, uint64_t fills_before);
  // Closes the open stage-0 window of every rule (after each outside change
  // and each action).
  void close_s0_windows();
  // Stages the delete of f into node n's first left input. A delete that
  // withdraws a pending insert leaves the insert's place for its return
  // (`restore_pos`); the node is then listed so the fire loop forgets those
  // places without visiting every node.
  void stage_first_left_del(std::size_t n, FactId f, network::Pos origin) {
    network::FactStaged& in = nodes[n].first_left;
    const bool had = !in.restore_pos.empty();
    in.add_del(f, origin);
    if (!had && !in.restore_pos.empty()) restore_nodes.push_back(static_cast<uint32_t>(n));
  }
  // Forgets the places kept by `stage_first_left_del`.
  void forget_restore_places() {
    for (uint32_t n : restore_nodes)
      if (n < nodes.size()) nodes[n].first_left.restore_pos.clear();
    restore_nodes.clear();
  }

  // The update and delete roads' targeted pass. A rule's link and dirty
  // state reads only its own alpha site, stage-0 list, terminal and nodes,
  // and after every pass each linked rule with staged work already carries
  // the flags a visit gives it; so a pass need visit only the rules whose
  // site or nodes the staging since the last pass reached. Before a staging,
  // `reach_touch_site`/`reach_touch_node` note those rules (with their link
  // flag before it); the pass visits them as note_link_effects would. The
  // full pass is taken when the rules are not indexed yet, on an expiry,
  // and for a type a windowed accumulate reads.
  ChangeLinkPass begin_change_link_pass(TypeId type, bool expiring);
  void note_change_link_pass(ChangeLinkPass& pass, const LinkStamp& stamp) {
    if (pass.merge) pass.owed = true;
    else if (pass.reach) note_link_reach(stamp);
    else note_link_effects(pass.linked_before, stamp);
  }
  // One targeted pass for the stagings whose passes were owed, if any. It
  // leaves every rule as a pass after each of them would, provided those
  // stagings only linked rules and added staged work, the link stamp did not
  // move between them, and nothing read the rules' flags in between: each
  // rule is visited once, from its link state before its first staging to
  // its state now, and a dirty rule gets the same flags and stamp.
  void settle_change_link_pass(ChangeLinkPass& pass, const LinkStamp& stamp) {
    if (!pass.owed) return;
    pass.owed = false;
    note_link_reach(stamp, true);
  }
  void reach_touch_site(uint32_t site);
  void reach_touch_node(uint32_t node);
  // The targeted pass by itself, for the insert road (which keeps its own
  // flags when this cannot be taken): `reach_begin` opens it (false when the
  // full pass is needed), `note_link_reach` is the pass after a staging.
  bool reach_begin(TypeId type, bool expiring);
  // `grew` vouches that the stagings since the pass began only linked
  // rules: a rule linked before its first staging is linked now.
  void note_link_reach(const LinkStamp& stamp, bool grew = false);
  // After an evaluation of rule r (which clears its flags and may leave work
  // staged, or stage into nodes it shares): r and the rules sharing its
  // nodes wait for the next targeted pass, as the full pass would visit them.
  void reach_carry_eval(std::size_t rule);
  // After an update of a fact of type t (changed-field mask): marks for
  // evaluation each one-pattern rule whose plain positive pattern reads the
  // type and tests none of the changed fields.
  void mark_unread_one_pattern_rules(TypeId t, uint64_t changed, uint64_t arrival);
  // The staged work now, and the link state of the flagged rules that
  // `watch_rules` lists. The nodes' counts are not taken here: the snapshot
  // opens the staging record (below), which takes a node's counts when the
  // change first reaches it.
  StageSnapshot stage_snapshot(const std::vector<uint8_t>& rule_flags);

  // ---- The staging record ---------------------------------------------------
  //
  // Between a stage snapshot and the eager flush after it, each node the
  // change may stage into is recorded before its first staging, with its
  // nine counts as they stood then; a node left out still holds what it
  // held at the snapshot, so the flush need not look at it. The roads
  // record by type (a fact's own road stages only into the nodes its type
  // feeds) and by evaluation (an evaluation stages only into its rule's
  // nodes and the nodes they deliver to). Under VARLO_LINK_CHECK the flush
  // compares the record with counts taken of every node at the snapshot.
  bool recording() const { return rec_on_; }
  void record_node(std::size_t n) {
    if (rec_seen_[n] == rec_serial_) return;
    rec_seen_[n] = rec_serial_;
    rec_nodes_.push_back(static_cast<uint32_t>(n));
    rec_counts_.push_back(node_counts(nodes[n]));
  }
  // Records the nodes a fact of type t is staged into straight: those whose
  // pattern reads the type, and those its first-pattern sites feed.
  void record_type(TypeId t);
  // Records rule r's nodes and the nodes they deliver to.
  void record_eval(std::size_t r);
  // Records every accumulate node (their queued work may be applied).
  void record_acc_nodes();
  // Closes the record: the nodes recorded, ascending, with their counts.
  void end_record(std::vector<uint32_t>& busy, std::vector<StageSnapshot::NodeCounts>& counts);
  static StageSnapshot::NodeCounts node_counts(const SharedNode& t);
  // The rules with a not or exists pattern, ascending (derived once per
  // build).
  const std::vector<uint32_t>& watch_rules();
  // A list that holds every rule whose stage-0 list has live entries now
  // (maybe more), or null when every rule must be asked.
  const std::vector<uint32_t>* live_s0_rules();

  // ---- Records ----------------------------------------------------------------

  std::vector<AlphaSite, store::LargeArrayAlloc<AlphaSite>> alpha_sites;  // ("lias")
  std::vector<SharedNode> nodes;
  // One record per rule, visited one after another by a fire over a large
  // rule base (hence the allocator).
  std::vector<RuleNet, store::LargeArrayAlloc<RuleNet>> rule_nets;
  // The alpha sites and the shared nodes (group markers excepted) whose
  // pattern reads each fact type, in index order; rebuilt with the network.
  // Insert propagation walks only these.
  std::vector<std::vector<uint32_t>> sites_by_type;
  std::vector<std::vector<uint32_t>> nodes_by_type;
  std::vector<std::vector<uint32_t>> acc_nodes_by_type;  // the accumulates among them
  std::vector<AlphaIndex> alpha_index;  // by type, rebuilt with the network
  std::vector<AlphaKey> alpha_keys;     // by fact id
  std::vector<AlphaIndex> node_alpha_index;  // by type, over nodes_by_type
  std::vector<AlphaKey> node_alpha_keys;     // by fact id
  std::vector<NodeTestGroups> node_tests;    // by type, over nodes_by_type
  std::vector<S0Stage> s0_spares;       // emptied stage-0 lists kept for reuse
  // The nodes given output held back for the fire loop (`Node::flush_out`)
  // since it last handed such output over; may repeat a node or name one
  // whose held output was since withdrawn.
  std::vector<uint32_t> flush_out_nodes;
  // Counts the builds of the network, so what is derived from its shape can
  // tell when to derive it again.
  uint64_t build_serial = 0;
  // The nodes with temporal tests (rebuilt with the network), and those
  // whose first left input keeps places of withdrawn inserts.
  std::vector<uint32_t> temporal_nodes;
  std::vector<uint32_t> restore_nodes;
  // The rules listing each node (its owner and every rule sharing it),
  // ascending, without repeats:
  // node_rule_list[node_rule_start[n], node_rule_start[n + 1]). Rebuilt
  // with the network.
  std::vector<uint32_t> node_rule_start, node_rule_list;
  // Per rule, in rule order and then in the order the rule lists its
  // nodes: the exists nodes without temporal tests (rebuilt with the
  // network). The quiescence check of staged exists input reads only these.
  struct RuleNode {
    uint32_t rule;
    uint32_t node;
  };
  std::vector<RuleNode> exists_watch;
  std::vector<bool> linked_spare;       // a linked-before list kept for reuse
  PrimeScratch prime_scratch;
  // The alpha sites and the shared nodes are indexed by constant where they
  // may be (tests turn it off, before the rules are added, to compare with
  // visiting every site and node).
  bool alpha_index_on = true;
  // The narrower link passes are on (set by index_links; tests turn it off
  // to compare with the full pass).
  bool link_fast = false;

 private:
  LinkProbe link_probe(std::size_t rule, std::size_t pos) const;
  bool probe_linked(std::size_t rule, const LinkProbe& probe) const;
  inline bool all_linked(std::size_t rule) const;
  // One rule's share of a link pass (`was`/`now`: linked before the staging
  // and after it).
  void link_visit(std::size_t rule, bool was, bool now, const LinkStamp& stamp);
  // Brings `s0_cands` up to date when some stage-0 list has filled since.
  void refresh_s0_cands();
  // Builds the index the targeted pass reads, once the rules are indexed;
  // false before.
  void index_node_rules();
  bool reach_index();
  void reach_touch_rule(uint32_t rule);
  // The fields one-pattern rule r's plain positive pattern on type t tests;
  // none for any other rule.
  std::optional<uint64_t> one_rule_fields(std::size_t r, TypeId t) const;
  void build_alpha_index();

  const store::FactStore& store;
  const std::vector<CompiledRule>& rules;
  const std::vector<uint32_t>& fact_entry_point;  // by fact id; beyond the end: 0

  // Per rule: the alpha site of a one-pattern rule, else UINT32_MAX (set by
  // index_links).
  std::vector<uint32_t> one_site;
  // The probes of rule r are link_probes[link_probe_start[r],
  // link_probe_start[r + 1]); positions that are always linked are left out.
  std::vector<LinkProbe> link_probes;
  std::vector<uint32_t> link_probe_start;
  // For the insert road's link pass: the rules of more than one pattern, in
  // rule order; the one-pattern rules that may hold staged work; the count
  // of stage-0 fills when that list was last rebuilt.
  std::vector<uint32_t> multi_rules;
  std::vector<uint32_t> s0_cands;
  std::vector<uint8_t> s0_cand_flag;  // per rule: in `s0_cands` (when up to date)
  uint64_t s0_fills_seen = UINT64_MAX;
  std::vector<uint32_t> watch_rules_;
  uint64_t watch_build_ = UINT64_MAX;
  // For the targeted pass: the rules a staging at each alpha site reaches
  // (its rules and those sharing a node it feeds), as ranges of one list;
  // per type, whether the full pass is needed. Built on first use after the
  // network (`reach_ready`).
  std::vector<uint32_t> reach_site_start, reach_site_rules;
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
  // The staging record: on between a snapshot and its flush; per node, the
  // serial of the record that holds it; the nodes recorded, in order, and
  // their counts; per type, the nodes record_type records (derived once
  // per build).
  bool rec_on_ = false;
  uint64_t rec_serial_ = 0;
  std::vector<uint64_t> rec_seen_;
  std::vector<uint32_t> rec_nodes_;
  std::vector<StageSnapshot::NodeCounts> rec_counts_;
  std::vector<std::vector<uint32_t>> rec_type_nodes_;
  uint64_t rec_build_ = UINT64_MAX;
};

}  // namespace varlox::engine
